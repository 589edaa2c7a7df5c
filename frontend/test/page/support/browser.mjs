// Debian's Chromium, headless, driven through playwright-core. No browser is
// ever downloaded.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TARVIO_CHROMIUM ?? '/usr/bin/chromium';

const BASE_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * @param {{ hostRules?: string[], trustSpki?: string[] }} [options]
 *   hostRules: host-resolver rules such as "MAP cloud.tarvio.com 127.0.0.1:4443";
 *   trustSpki: base64 SHA-256 hashes of certificate public keys to accept.
 */
export async function launchChromium(options = {}) {
  const args = [...BASE_ARGS];
  // Everything else resolves nowhere: the page can reach only what a test maps.
  const rules = [...(options.hostRules ?? []), 'EXCLUDE 127.0.0.1', 'MAP * ~NOTFOUND'];
  args.push(`--host-resolver-rules=${rules.join(', ')}`);
  if (options.trustSpki?.length) args.push(`--ignore-certificate-errors-spki-list=${options.trustSpki.join(',')}`);
  // Playwright gives each launch a fresh, empty user-data directory.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}
