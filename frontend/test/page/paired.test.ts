import { describe, expect, it } from 'vitest';
import { usePages, UUID, type PageHandle } from './fixture';
import { until } from './support/harness.mjs';
import type { NativeDouble } from './support/native-double.mjs';

const pages = usePages();
const PAIRED = { uuid: UUID, code: '4321', paired: 'true', device_token: 'tok-earlier' };

async function openPaired(setup?: (d: NativeDouble) => void): Promise<PageHandle> {
  const h = await pages.open({ settings: PAIRED, setup });
  await h.loaded();
  await h.page.locator('.paired').waitFor();
  return h;
}

it('shows the connected message and the disconnect button', async () => {
  const h = await openPaired();
  expect(await h.page.locator('.status').textContent()).toBe('Successfully connected to cloud.');
  expect(await h.page.locator('button.disconnect').textContent()).toBe('Disconnect');
  expect(await h.page.locator('form').count()).toBe(0);
  const look = await h.page.locator('button.disconnect').evaluate((b) => {
    const s = getComputedStyle(b);
    return [s.paddingTop, s.paddingLeft, s.backgroundColor, s.cursor];
  });
  expect(look).toEqual(['12px', '24px', 'rgb(88, 64, 255)', 'pointer']);
  const status = await h.page.locator('.status').evaluate((p) => {
    const s = getComputedStyle(p);
    return [s.fontWeight, s.fontSize, s.color];
  });
  expect(status).toEqual(['700', '17.6px', 'rgb(128, 128, 128)']);
});

it('disconnecting clears the form at once, then saves, stops the worker and tells the user', async () => {
  let releaseFirstSave: () => void = () => {};
  const h = await openPaired((d) => {
    releaseFirstSave = d.hold('save_settings');
  });
  const before = h.double.calls.length;
  await h.page.locator('button.disconnect').click();
  // The empty form shows before any save has answered.
  await h.page.locator('form.pairing').waitFor();
  expect(await h.page.locator('#business-code').inputValue()).toBe('');
  expect(await h.page.locator('#pairing-code').inputValue()).toBe('');
  releaseFirstSave();
  await until(() => h.double.count('plugin:dialog|message') === 1, 'the dialog');
  const flow = h.double.calls.slice(before).filter((c) => c.cmd !== 'plugin:autostart|enable');
  expect(flow.map((c) => [c.cmd, c.args])).toEqual([
    ['save_settings', { key: 'uuid', value: '' }],
    ['save_settings', { key: 'code', value: '' }],
    ['save_settings', { key: 'paired', value: 'false' }],
    ['stop_cloud_now', {}],
    ['plugin:dialog|message', { message: 'Device has been unpaired.', title: 'Information', kind: 'info' }],
  ]);
  // The stored token is left as it was.
  expect(h.double.settings).toEqual({ uuid: '', code: '', paired: 'false', device_token: 'tok-earlier' });
  expect(h.alerts).toEqual([]);
});

describe('a failed disconnection step ends the flow without a dialog', () => {
  it.each([
    ['save_settings', 'uuid', []],
    ['save_settings', 'code', ['uuid']],
    ['save_settings', 'paired', ['uuid', 'code']],
    ['stop_cloud_now', null, ['uuid', 'code', 'paired']],
  ])('%s %s', async (cmd, key, saved) => {
    const h = await openPaired((d) =>
      d.on(cmd, (args: { key?: string }, double: NativeDouble) => {
        if (key === null || args.key === key) throw 'store is locked';
        return double.builtin(cmd, args);
      }),
    );
    await h.page.locator('button.disconnect').click();
    await until(() => h.logs.includes('Unpair failed store is locked'), 'console line');
    await h.page.waitForTimeout(100);
    const saves = h.double.calls.filter((c) => c.cmd === 'save_settings').map((c) => c.args.key);
    expect(saves).toEqual(key ? [...saved, key] : saved);
    expect(h.double.count('stop_cloud_now')).toBe(cmd === 'stop_cloud_now' ? 1 : 0);
    expect(h.double.count('plugin:dialog|message')).toBe(0);
    expect(h.alerts).toEqual([]);
    await h.page.locator('form.pairing').waitFor();
  });
});

it('"auth-error" brings back the form with the texts read at load, and nothing else', async () => {
  const h = await openPaired();
  const before = h.double.calls.length;
  await h.emit('auth-error', { reason: 'unauthorized' });
  await h.page.locator('form.pairing').waitFor();
  expect(await h.page.locator('#business-code').inputValue()).toBe(UUID);
  expect(await h.page.locator('#pairing-code').inputValue()).toBe('4321');
  expect(await h.page.locator('button.pair').isEnabled()).toBe(true);
  await h.page.waitForTimeout(200);
  expect(h.double.calls.slice(before).filter((c) => c.cmd !== 'plugin:autostart|enable')).toEqual([]);
  expect(h.alerts).toEqual([]);
});

it('events nobody listens to are dropped', async () => {
  const h = await openPaired();
  await h.emit('usb-print-request', { copies: 1 });
  await h.page.waitForTimeout(100);
  expect(await h.page.locator('.paired').count()).toBe(1);
  expect(h.errors).toEqual([]);
});
