// Takes screenshots of both views of the built page, in English and Turkish,
// in Chromium at the window's opening size: docs/page-{form,paired}-{en,tr}.png.
// Run `npm run build` first.
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../test/page/support/browser.mjs';
import { serveDist } from '../test/page/support/static-server.mjs';
import { openPage } from '../test/page/support/harness.mjs';

const DOCS = fileURLToPath(new URL('../../docs/', import.meta.url));
const UUID = '3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b';

mkdirSync(DOCS, { recursive: true });
const server = await serveDist();
const browser = await launchChromium();
try {
  for (const [language, locale] of [
    ['en', 'en-US'],
    ['tr', 'tr-TR'],
  ]) {
    const form = await openPage(browser, server.origin, { locale });
    await form.loaded();
    await form.page.locator('#business-code').fill(UUID);
    await form.page.locator('#pairing-code').fill('4821');
    await form.page.locator('#pairing-code').blur();
    await form.page.screenshot({ path: `${DOCS}page-form-${language}.png` });
    await form.close();

    const paired = await openPage(browser, server.origin, {
      locale,
      settings: { uuid: UUID, code: '4821', paired: 'true' },
    });
    await paired.loaded();
    await paired.page.locator('.paired').waitFor();
    await paired.page.screenshot({ path: `${DOCS}page-paired-${language}.png` });
    await paired.close();
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots in ${DOCS}`);
