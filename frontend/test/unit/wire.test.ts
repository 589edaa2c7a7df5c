import { afterAll, beforeAll, expect, it, vi } from 'vitest';

// The wire module installs itself on `window` when loaded; give it a window
// whose message handler records the posted texts.
const posted: string[] = [];
let wire: typeof import('../../src/wire');
let win: Window;

beforeAll(async () => {
  win = {
    webkit: { messageHandlers: { tarvio: { postMessage: (m: string) => void posted.push(m) } } },
  } as unknown as Window;
  vi.stubGlobal('window', win);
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
  win.__tarvioWire!.reply(b.id, true, null);
  win.__tarvioWire!.reply(a.id, true, { uuid: 'u', code: 'c', paired: 'false' });
  await expect(second).resolves.toBeNull();
  await expect(first).resolves.toEqual({ uuid: 'u', code: 'c', paired: 'false' });
});

it('rejects with the failure text', async () => {
  const call = wire.invoke('plugin:window|close');
  win.__tarvioWire!.reply(lastCall().id, false, 'Command plugin:window|close not allowed by ACL');
  await expect(call).rejects.toBe('Command plugin:window|close not allowed by ACL');
});

it('ignores answers for unknown or already answered ids', async () => {
  const call = wire.invoke('plugin:app|version');
  const { id } = lastCall();
  win.__tarvioWire!.reply(id + 1000, false, 'stray');
  win.__tarvioWire!.reply(id, true, '1.0.9');
  win.__tarvioWire!.reply(id, false, 'late');
  await expect(call).resolves.toBe('1.0.9');
});

it('delivers events to listeners until they unlisten', async () => {
  const seen: unknown[] = [];
  const listening = wire.listen('auth-error', (e) => seen.push(e));
  const listenCall = lastCall();
  expect(listenCall.cmd).toBe('plugin:event|listen');
  expect(listenCall.args).toEqual({ event: 'auth-error', handler: expect.any(Number) });
  win.__tarvioWire!.reply(listenCall.id, true, 7);
  const stop = await listening;

  win.__tarvioWire!.event('auth-error', null);
  win.__tarvioWire!.event('other-event', { x: 1 }); // nobody listens: dropped
  expect(seen).toEqual([{ event: 'auth-error', payload: null }]);

  const stopping = stop();
  const unlistenCall = lastCall();
  expect(unlistenCall.cmd).toBe('plugin:event|unlisten');
  expect(unlistenCall.args).toEqual({ event: 'auth-error', eventId: 7 });
  win.__tarvioWire!.reply(unlistenCall.id, true, null);
  await stopping;
  win.__tarvioWire!.event('auth-error', null);
  expect(seen).toHaveLength(1);
});

it('drops the local listener when the native side refuses the subscription', async () => {
  const seen: unknown[] = [];
  const listening = wire.listen('auth-error', (e) => seen.push(e));
  win.__tarvioWire!.reply(lastCall().id, false, 'Command plugin:event|listen not allowed by ACL');
  await expect(listening).rejects.toBe('Command plugin:event|listen not allowed by ACL');
  win.__tarvioWire!.event('auth-error', null);
  expect(seen).toEqual([]);
});
