import { afterAll, beforeAll } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchChromium } from './support/browser.mjs';
import { serveDist } from './support/static-server.mjs';
import { openPage } from './support/harness.mjs';

export const UUID = '3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b';

export type PageHandle = Awaited<ReturnType<typeof openPage>>;
type OpenOptions = Parameters<typeof openPage>[2];

/**
 * One served dist/ and one Chromium for the file; each test opens its page
 * in a fresh context.
 */
export function usePages(launchOptions: () => Parameters<typeof launchChromium>[0] = () => ({})) {
  let browser: Browser | undefined;
  let server: Awaited<ReturnType<typeof serveDist>> | undefined;
  const open: PageHandle[] = [];
  beforeAll(async () => {
    server = await serveDist();
    browser = await launchChromium(launchOptions());
  });
  afterAll(async () => {
    for (const h of open) await h.close().catch(() => {});
    await browser?.close();
    await server?.close();
  });
  return {
    origin: () => server!.origin,
    async open(options?: OpenOptions): Promise<PageHandle> {
      const h = await openPage(browser!, server!.origin, options);
      open.push(h);
      return h;
    },
  };
}

export async function typeInto(h: PageHandle, selector: string, text: string) {
  await h.page.locator(selector).fill(text);
}
