import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

// The wire module installs itself on `window` when loaded; give it a window
// whose transport records the posted texts, once per transport: WebKit's message
// handler (answers by calls of window.__tarvioWire) and WebView2's web messages
// (answers and events as messages of JSON).
interface Transport {
  name: string;
  window(post: (m: string) => void, listeners: ((e: { data: unknown }) => void)[]): object;
  reply(win: Window, listeners: ((e: { data: unknown }) => void)[], id: number, ok: boolean, value: unknown): void;
  event(win: Window, listeners: ((e: { data: unknown }) => void)[], name: string, payload: unknown): void;
}

const transports: Transport[] = [
  {
    name: 'WebKit message handler',
    window: (post) => ({ webkit: { messageHandlers: { tarvio: { postMessage: post } } } }),
    reply: (win, _l, id, ok, value) => win.__tarvioWire!.reply(id, ok, value),
    event: (win, _l, name, payload) => win.__tarvioWire!.event(name, payload),
  },
  {
    name: 'WebView2 web messages',
    window: (post, listeners) => ({
      chrome: {
        webview: {
          postMessage: post,
          addEventListener: (type: string, l: (e: { data: unknown }) => void) => {
            if (type === 'message') listeners.push(l);
          },
        },
      },
    }),
    reply: (_w, listeners, id, ok, value) => listeners.forEach((l) => l({ data: { id, ok, value } })),
    event: (_w, listeners, name, payload) => listeners.forEach((l) => l({ data: { event: name, payload } })),
  },
];

describe.each(transports)('over the $name', (t) => {
  const posted: string[] = [];
  const listeners: ((e: { data: unknown }) => void)[] = [];
  let wire: typeof import('../../src/wire');
  let win: Window;
  const reply = (id: number, ok: boolean, value: unknown) => t.reply(win, listeners, id, ok, value);
  const event = (name: string, payload: unknown) => t.event(win, listeners, name, payload);

  beforeAll(async () => {
    win = t.window((m: string) => void posted.push(m), listeners) as unknown as Window;
    vi.stubGlobal('window', win);
    vi.resetModules();
    wire = await import('../../src/wire');
  });
  afterAll(() => {
    vi.unstubAllGlobals();
  });

  function lastCall(): { id: number; cmd: string; args: Record<string, unknown> } {
    const text = posted[posted.length - 1];
    expect(typeof text).toBe('string');
    return JSON.parse(text);
  }

  it('posts a JSON text with a fresh whole-number id and resolves with the answer', async () => {
    const first = wire.invoke('get_settings');
    const a = lastCall();
    const second = wire.invoke('save_settings', { key: 'uuid', value: 'x' });
    const b = lastCall();
    expect(a).toEqual({ id: a.id, cmd: 'get_settings', args: {} });
    expect(b.args).toEqual({ key: 'uuid', value: 'x' });
    expect(Number.isInteger(a.id) && Number.isInteger(b.id) && a.id !== b.id).toBe(true);

    // Answers may come in any order.
    reply(b.id, true, null);
    reply(a.id, true, { uuid: 'u', code: 'c', paired: 'false' });
    await expect(second).resolves.toBeNull();
    await expect(first).resolves.toEqual({ uuid: 'u', code: 'c', paired: 'false' });
  });

  it('rejects with the failure text', async () => {
    const call = wire.invoke('plugin:window|close');
    reply(lastCall().id, false, 'Command plugin:window|close not allowed by ACL');
    await expect(call).rejects.toBe('Command plugin:window|close not allowed by ACL');
  });

  it('ignores answers for unknown or already answered ids', async () => {
    const call = wire.invoke('plugin:app|version');
    const { id } = lastCall();
    reply(id + 1000, false, 'stray');
    reply(id, true, '1.0.9');
    reply(id, false, 'late');
    await expect(call).resolves.toBe('1.0.9');
  });

  it('delivers events to listeners until they unlisten', async () => {
    const seen: unknown[] = [];
    const listening = wire.listen('auth-error', (e) => seen.push(e));
    const listenCall = lastCall();
    expect(listenCall.cmd).toBe('plugin:event|listen');
    expect(listenCall.args).toEqual({ event: 'auth-error', handler: expect.any(Number) });
    reply(listenCall.id, true, 7);
    const stop = await listening;

    event('auth-error', null);
    event('other-event', { x: 1 }); // nobody listens: dropped
    expect(seen).toEqual([{ event: 'auth-error', payload: null }]);

    const stopping = stop();
    const unlistenCall = lastCall();
    expect(unlistenCall.cmd).toBe('plugin:event|unlisten');
    expect(unlistenCall.args).toEqual({ event: 'auth-error', eventId: 7 });
    reply(unlistenCall.id, true, null);
    await stopping;
    event('auth-error', null);
    expect(seen).toHaveLength(1);
  });

  it('drops the local listener when the native side refuses the subscription', async () => {
    const seen: unknown[] = [];
    const listening = wire.listen('auth-error', (e) => seen.push(e));
    reply(lastCall().id, false, 'Command plugin:event|listen not allowed by ACL');
    await expect(listening).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    event('auth-error', null);
    expect(seen).toEqual([]);
  });
});

it('drops web messages that are neither an answer nor an event', async () => {
  const listeners: ((e: { data: unknown }) => void)[] = [];
  const posted: string[] = [];
  vi.stubGlobal(
    'window',
    transports[1].window((m) => void posted.push(m), listeners),
  );
  vi.resetModules();
  const wire = await import('../../src/wire');
  const call = wire.invoke('plugin:app|version');
  const { id } = JSON.parse(posted[0]);
  for (const data of [null, 'text', 5, { id: String(id), ok: true, value: 'x' }, { id, value: 'x' }]) {
    listeners.forEach((l) => l({ data }));
  }
  listeners.forEach((l) => l({ data: { id, ok: true, value: '1.0.9' } }));
  await expect(call).resolves.toBe('1.0.9');
  vi.unstubAllGlobals();
});

it('fails a call when the web view offers no transport', async () => {
  vi.stubGlobal('window', {});
  vi.resetModules();
  const wire = await import('../../src/wire');
  await expect(wire.invoke('get_settings')).rejects.toBe('native bridge unavailable');
  vi.unstubAllGlobals();
});
