// The page's side of the bridge to the native shell. The shell injects no
// global object; this module installs the one entry point it calls back.
// Two transports carry the same texts: WebKit's message handler (Linux) and
// WebView2's web messages (Windows), whichever the web view offers.
//
//   page -> native (a call):
//     window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify({ id, cmd, args }))
//     window.chrome.webview.postMessage(JSON.stringify({ id, cmd, args }))
//       id   whole number, unique per page load, chosen here
//       cmd  command name: "get_settings", "plugin:app|version", ...
//       args JSON object, {} when there are none
//   native -> page (the answer):
//     window.__tarvioWire.reply(id, ok, value)
//       ok true:  value is the result as a JSON value (null for no value)
//       ok false: value is the failure text; the call's promise rejects with it
//   native -> page (an event):
//     window.__tarvioWire.event(name, payload)
//   Over WebView2 both come as web messages of JSON instead, handed to the same
//   two functions: { id, ok, value } and { event, payload }.
//
//   listen(name, cb) registers cb here and calls "plugin:event|listen"
//   { event, handler } (answer: an event id); unlisten calls
//   "plugin:event|unlisten" { event, eventId }. The shell delivers every event;
//   events that nobody here listens to are dropped.

export type Args = Record<string, unknown>;

export interface WireEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventCallback<T = unknown> = (event: WireEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

interface MessageHandler {
  postMessage(message: string): void;
}

interface WebView2 extends MessageHandler {
  addEventListener(type: 'message', listener: (e: { data: unknown }) => void): void;
}

export interface TarvioWire {
  reply(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tarvio?: MessageHandler } };
    chrome?: { webview?: WebView2 };
    __tarvioWire?: TarvioWire;
  }
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

let nextCallId = 1;
let nextHandlerId = 1;
const pending = new Map<number, Pending>();
// event name -> handler id -> callback
const listeners = new Map<string, Map<number, EventCallback>>();

function reply(id: number, ok: boolean, value: unknown): void {
  const call = pending.get(id);
  if (!call) return; // an answer for a call of an earlier page load, or a repeat
  pending.delete(id);
  if (ok) call.resolve(value === undefined ? null : value);
  else call.reject(value);
}

function event(name: string, payload: unknown): void {
  const forName = listeners.get(name);
  if (!forName) return;
  // A callback may unlisten while we dispatch: walk a copy.
  for (const cb of [...forName.values()]) {
    try {
      cb({ event: name, payload });
    } catch (e) {
      console.error(`listener for "${name}" failed`, e);
    }
  }
}

function transport(): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.tarvio ?? window.chrome?.webview;
}

// A web message from WebView2: an answer or an event; anything else is dropped.
function receive(data: unknown): void {
  if (typeof data !== 'object' || data === null) return;
  const m = data as Record<string, unknown>;
  if (typeof m.event === 'string') event(m.event, m.payload);
  else if (typeof m.id === 'number' && typeof m.ok === 'boolean') reply(m.id, m.ok, m.value);
}

export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const handler = transport();
    if (!handler) {
      reject('native bridge unavailable');
      return;
    }
    const id = nextCallId++;
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      handler.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
}

export async function unlisten(name: string, eventId: number): Promise<void> {
  await invoke('plugin:event|unlisten', { event: name, eventId });
}

export async function listen<T = unknown>(name: string, cb: EventCallback<T>): Promise<UnlistenFn> {
  const handler = nextHandlerId++;
  const forName = listeners.get(name) ?? new Map<number, EventCallback>();
  listeners.set(name, forName);
  forName.set(handler, cb as EventCallback);
  const drop = () => {
    forName.delete(handler);
    if (forName.size === 0 && listeners.get(name) === forName) listeners.delete(name);
  };
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event: name, handler });
  } catch (e) {
    drop();
    throw e;
  }
  return async () => {
    drop();
    await unlisten(name, eventId);
  };
}

export function installWire(): void {
  window.__tarvioWire = { reply, event };
  if (!window.webkit?.messageHandlers?.tarvio) {
    window.chrome?.webview?.addEventListener('message', (e) => receive(e.data));
  }
}

installWire();
