// Dialogs of a failed pairing. Here the service cannot be reached at all (its
// host name resolves nowhere), which is the quickest way to a failure.
import { describe, expect, it } from 'vitest';
import { typeInto, usePages, UUID, type PageHandle } from './fixture';
import { until } from './support/harness.mjs';
import { dialogModulePath } from './support/static-server.mjs';

const pages = usePages();

async function pairAndFail(h: PageHandle) {
  await h.loaded();
  await typeInto(h, '#business-code', UUID);
  await typeInto(h, '#pairing-code', '1234');
  await h.page.locator('button.pair').click();
  await until(() => h.logs.some((l) => l.startsWith('Pairing error:')), 'the pairing error');
}

it('loads the dialog module only at the first dialog, which reaches the native side', async () => {
  const dialogModule = await dialogModulePath();
  const loaded: string[] = [];
  const h = await pages.open({
    route: async (context) => {
      context.on('request', (r) => loaded.push(new URL(r.url()).pathname));
    },
  });
  await h.loaded();
  expect(loaded).not.toContain(dialogModule);
  await pairAndFail(h);
  await until(() => h.double.count('plugin:dialog|message') === 1, 'the dialog');
  expect(loaded).toContain(dialogModule);
  expect(h.double.calls.find((c) => c.cmd === 'plugin:dialog|message')!.args).toEqual({
    message: 'Pairing failed!',
    title: 'Warning',
    kind: 'error',
  });
  expect(h.logs.find((l) => l.startsWith('Pairing error:'))).toMatch(/^Pairing error: TypeError: Failed to fetch/);
  expect(h.alerts).toEqual([]);
  expect(h.double.count('save_settings')).toBe(0);
  // The form stays as typed.
  expect(await h.page.locator('#business-code').inputValue()).toBe(UUID);
});

describe('the alert box stands in', () => {
  it.each([
    ['the dialog command fails', 'en-US', 'Warning: Pairing failed!'],
    ['the dialog command fails', 'tr-TR', 'Uyarı: Eşleşme başarısız!'],
    ['the dialog module cannot be loaded', 'en-US', 'Warning: Pairing failed!'],
  ])('when %s (%s)', async (failure, locale, alert) => {
    const dialogModule = await dialogModulePath();
    const h = await pages.open({
      locale,
      setup: (d) => {
        if (failure === 'the dialog command fails')
          d.fail('plugin:dialog|message', 'Command plugin:dialog|message not allowed by ACL');
      },
      route: async (context) => {
        if (failure === 'the dialog module cannot be loaded')
          await context.route(`**${dialogModule}`, (route) => route.fulfill({ status: 404, body: 'gone' }));
      },
    });
    await pairAndFail(h);
    await until(() => h.alerts.length === 1, 'the alert');
    expect(h.alerts).toEqual([alert]);
    expect(h.double.count('plugin:dialog|message')).toBe(failure === 'the dialog command fails' ? 1 : 0);
  });
});
