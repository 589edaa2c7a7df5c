import { describe, expect, it } from 'vitest';
import { usePages, UUID } from './fixture';
import { until } from './support/harness.mjs';

const pages = usePages();

it('asks for the version, subscribes, then reads the settings; an empty store shows the form', async () => {
  const h = await pages.open();
  await h.loaded();
  expect(h.double.calls[0].cmd).toBe('plugin:autostart|enable');
  expect(h.double.flow()).toEqual([
    ['plugin:app|version', {}],
    ['plugin:event|listen', { event: 'auth-error', handler: expect.any(Number) }],
    ['get_settings', {}],
  ]);
  expect(await h.page.locator('.version').textContent()).toBe('v1.0.9');
  expect(await h.page.locator('#business-code').inputValue()).toBe('');
  expect(await h.page.locator('#pairing-code').inputValue()).toBe('');
  expect(await h.page.locator('button.pair').isDisabled()).toBe(true);
  expect(h.errors).toEqual([]);
});

it('reads the settings only after the version has answered, and shows an empty form until then', async () => {
  let release: () => void = () => {};
  let releaseSettings: () => void = () => {};
  const h = await pages.open({
    settings: { uuid: UUID, code: '1234', paired: 'true' },
    setup: (d) => {
      release = d.hold('plugin:app|version');
      releaseSettings = d.hold('get_settings');
    },
  });
  await until(() => h.double.count('plugin:event|listen') === 1, 'subscription');
  expect(await h.page.locator('.version').textContent()).toBe('vloading...');
  expect(h.double.count('get_settings')).toBe(0);
  release();
  await until(() => h.double.count('get_settings') === 1, 'settings read');
  expect(await h.page.locator('.version').textContent()).toBe('v1.0.9');
  expect(await h.page.locator('#business-code').inputValue()).toBe('');
  expect(await h.page.locator('.paired').count()).toBe(0);
  releaseSettings();
  await h.page.locator('.paired').waitFor();
  await until(() => h.double.count('start_cloud_now') === 1, 'worker start');
});

describe('stored paired value', () => {
  it.each([
    ['true', true],
    ['TRUE', false],
    ['True', false],
    ['1', false],
    ['false', false],
    ['', false],
    [' true', false],
  ])('%j: paired view %s, worker started only then', async (paired, shown) => {
    const h = await pages.open({ settings: { uuid: UUID, code: '0007', paired } });
    await h.loaded();
    expect(await h.page.locator('.paired').count()).toBe(shown ? 1 : 0);
    expect(h.double.count('start_cloud_now')).toBe(shown ? 1 : 0);
    if (!shown) {
      expect(await h.page.locator('#business-code').inputValue()).toBe(UUID);
      expect(await h.page.locator('#pairing-code').inputValue()).toBe('0007');
      expect(await h.page.locator('button.pair').isEnabled()).toBe(true);
    }
  });
});

it('starts the cloud worker once per page load', async () => {
  const h = await pages.open({ settings: { uuid: UUID, code: '1234', paired: 'true' } });
  await h.loaded();
  for (let load = 2; load <= 3; load++) {
    await h.page.reload();
    await until(() => h.double.count('get_settings') === load, `load ${load}`);
    await h.page.locator('.paired').waitFor();
  }
  await h.page.waitForTimeout(100);
  expect(h.double.count('start_cloud_now')).toBe(3);
  expect(h.double.count('plugin:app|version')).toBe(3);
  expect(h.double.count('plugin:event|listen')).toBe(3);
});

describe('load failures', () => {
  it('a failed version request keeps "loading..." and still reads the settings', async () => {
    const h = await pages.open({
      settings: { uuid: UUID, code: '1234', paired: 'true' },
      setup: (d) => d.fail('plugin:app|version', 'version unavailable'),
    });
    await h.loaded();
    await h.page.locator('.paired').waitFor();
    expect(await h.page.locator('.version').textContent()).toBe('vloading...');
    expect(h.logs).toContain('getVersion failed version unavailable');
    expect(h.double.count('start_cloud_now')).toBe(1);
  });

  it.each([
    ['get_settings', 0],
    ['start_cloud_now', 1],
  ])('a failed %s writes "load settings failed" and keeps what was set', async (cmd, pairedViews) => {
    const h = await pages.open({
      settings: { uuid: UUID, code: '1234', paired: 'true' },
      setup: (d) => d.fail(cmd, `${cmd} broke`),
    });
    await h.loaded();
    await until(() => h.logs.includes(`load settings failed ${cmd} broke`), 'console line');
    expect(await h.page.locator('.paired').count()).toBe(pairedViews);
    expect(await h.page.locator('.version').textContent()).toBe('v1.0.9');
    expect(h.alerts).toEqual([]);
    expect(h.double.count('plugin:dialog|message')).toBe(0);
  });
});

describe('start at login', () => {
  it('is switched on again at every drawing', async () => {
    const h = await pages.open();
    await h.loaded();
    const before = h.double.count('plugin:autostart|enable');
    expect(before).toBeGreaterThanOrEqual(1);
    await h.page.locator('#pairing-code').pressSequentially('12');
    await until(() => h.double.count('plugin:autostart|enable') === before + 2, 'one call per keystroke');
  });

  it('failing changes nothing but the console', async () => {
    const h = await pages.open({
      settings: { uuid: UUID, code: '1234', paired: 'true' },
      setup: (d) => d.fail('plugin:autostart|enable', 'autostart refused'),
    });
    await h.loaded();
    await h.page.locator('.paired').waitFor();
    expect(h.logs).toContain('Autostart enable failed autostart refused');
    expect(h.double.count('start_cloud_now')).toBe(1);
    expect(h.alerts).toEqual([]);
  });

  it('is not waited for', async () => {
    const h = await pages.open({ setup: (d) => void d.hold('plugin:autostart|enable') });
    await h.loaded();
    expect(await h.page.locator('.version').textContent()).toBe('v1.0.9');
  });
});

it('the document inline script stays idle without a global shell object', async () => {
  const h = await pages.open();
  await h.loaded();
  expect(h.logs.filter((l) => l.includes('USB'))).toEqual([]);
  expect(await h.page.evaluate(() => document.documentElement.lang)).toBe('en');
  expect(await h.page.title()).toBe('Tarvio Printer');
});

describe('the document inline script with a shell that has a global script interface', () => {
  it.each([
    [
      'with',
      [
        'USB print listener initialized',
        'USB print request received: {printerName: P1, dataBase64: QQ==, copies: 2}',
        'USB print forwarded to Android',
      ],
      [['P1', 'QQ==', 2]],
    ],
    [
      'without',
      [
        'USB print listener initialized',
        'USB print request received: {printerName: P1, dataBase64: QQ==, copies: 2}',
        'AndroidUSB interface not available',
      ],
      [],
    ],
  ])('%s an Android USB interface', async (withAndroid, lines, forwarded) => {
    const h = await pages.open({
      route: async (context) => {
        await context.addInitScript((withAndroid: boolean) => {
          const w = window as unknown as Record<string, unknown>;
          w.__usbForwarded = [];
          w.__TARVIO__ = {
            event: {
              listen: async (name: string, cb: (e: unknown) => void) => {
                if (name === 'usb-print-request') w.__usbEmit = (payload: unknown) => cb({ payload });
              },
            },
          };
          if (withAndroid)
            w.AndroidUSB = { handleUsbPrint: (...args: unknown[]) => (w.__usbForwarded as unknown[]).push(args) };
        }, withAndroid === 'with');
      },
    });
    await h.loaded();
    await until(() => h.logs.includes('USB print listener initialized'), 'listener');
    await h.page.evaluate(() =>
      (window as unknown as { __usbEmit(p: unknown): void }).__usbEmit({
        printerName: 'P1',
        dataBase64: 'QQ==',
        copies: 2,
      }),
    );
    await until(() => h.logs.some((l) => l === lines[2]), 'the outcome');
    expect(h.logs.filter((l) => l.includes('USB'))).toEqual(lines);
    expect(await h.page.evaluate(() => (window as unknown as { __usbForwarded: unknown[] }).__usbForwarded)).toEqual(
      forwarded,
    );
  });
});
