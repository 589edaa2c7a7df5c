import { describe, expect, it } from 'vitest';
import { usePages, UUID } from './fixture';
import { until } from './support/harness.mjs';

const pages = usePages();

const EN = ['Business Code', 'Pairing Code', 'Connect to Tarvio Printer'];
const TR = ['İşletme Kodu', 'Eşleşme Kodu', 'Tarvio Yazıcıya Bağlan'];

async function formTexts(h: Awaited<ReturnType<typeof pages.open>>) {
  return [
    await h.page.locator('label[for=business-code]').textContent(),
    await h.page.locator('label[for=pairing-code]').textContent(),
    await h.page.locator('button.pair').textContent(),
  ];
}

describe('first run', () => {
  it.each([
    // preferred language, stored beforehand, texts, stored afterwards
    ['tr-TR', undefined, TR, 'tr'],
    ['tr', undefined, TR, 'tr'],
    ['en-US', undefined, EN, 'en'],
    ['de-DE', undefined, EN, 'en'],
    ['az-Latn-AZ', undefined, EN, 'en'],
    ['tr-TR', '', TR, 'tr'],
    ['tr-TR', 'en', EN, 'en'],
    ['en-US', 'tr', TR, 'tr'],
    ['tr-TR', 'de', EN, 'de'],
  ])('%s with %j stored', async (locale, storedLanguage, texts, storedAfter) => {
    const h = await pages.open({ locale, storedLanguage });
    await h.loaded();
    expect(await formTexts(h)).toEqual(texts);
    expect(await h.page.evaluate(() => localStorage.getItem('language'))).toBe(storedAfter);
    expect(await h.page.locator('#business-code').getAttribute('placeholder')).toBe(
      '00000000-0000-0000-0000-000000000000',
    );
  });
});

it('a later run keeps the stored choice even when the system language changed', async () => {
  const h = await pages.open({ locale: 'en-US' });
  await h.loaded();
  expect(await h.page.evaluate(() => localStorage.getItem('language'))).toBe('en');
  // Same storage, now a Turkish system language.
  await h.context.addInitScript(() =>
    Object.defineProperty(Navigator.prototype, 'language', { get: () => 'tr-TR', configurable: true }),
  );
  await h.page.reload();
  await until(() => h.double.count('get_settings') === 2, 'second load');
  expect(await h.page.evaluate(() => navigator.language)).toBe('tr-TR');
  expect(await formTexts(h)).toEqual(EN);
});

it('in Turkish the paired view and the dialogs are Turkish too', async () => {
  const h = await pages.open({
    locale: 'tr-TR',
    settings: { uuid: UUID, code: '1234', paired: 'true' },
  });
  await h.loaded();
  expect(await h.page.locator('.status').textContent()).toBe('Buluta başarıyla bağlandınız.');
  expect(await h.page.locator('button.disconnect').textContent()).toBe('Bağlantıyı kes');
  await h.page.locator('button.disconnect').click();
  await until(() => h.double.count('plugin:dialog|message') === 1, 'the dialog');
  expect(h.double.calls.find((c) => c.cmd === 'plugin:dialog|message')!.args).toEqual({
    message: 'Cihaz eşleşmesi kaldırıldı.',
    title: 'Bilgilendirme',
    kind: 'info',
  });
});
