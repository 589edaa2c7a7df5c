// The bridge wire, page side (the shell's src/shell/bridge.h holds the same text).
//   page -> native: window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify({ id, cmd, args }))
//   native -> page: window.__tarvioWire.reply(id, ok, value)  ok: value is the JSON result;
//                                                             else value is the failure text
//                   window.__tarvioWire.event(name, payload)
const pending = new Map();
const listeners = new Map();
let nextId = 1;

window.__tarvioWire = {
  reply(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    ok ? call.resolve(value) : call.reject(value);
  },
  event(name, payload) {
    for (const cb of listeners.get(name) ?? []) cb(payload);
  },
};

function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify({ id, cmd, args }));
  });
}

function show(id, promise) {
  const el = document.getElementById(id);
  promise.then(
    (value) => { el.textContent = JSON.stringify(value); },
    (error) => { el.textContent = String(error); el.className = 'failed'; },
  );
  return promise;
}

invoke('plugin:autostart|enable').catch((e) => console.error('Autostart enable failed', e));
show('version', invoke('plugin:app|version')).finally(() => show('settings', invoke('get_settings')));
