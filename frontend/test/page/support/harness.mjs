// One page of the built app in its own browser context (own storage, own
// preflight cache), with the native test double wired in and the page's
// console lines, alert boxes and errors collected.
import { NativeDouble } from './native-double.mjs';

/**
 * @param {import('playwright-core').Browser} browser
 * @param {string} origin where dist/ is served
 * @param {{ settings?: Record<string,string>, locale?: string, storedLanguage?: string,
 *           setup?: (d: NativeDouble) => void, route?: (ctx: import('playwright-core').BrowserContext) => Promise<void>,
 *           transport?: 'webkit' | 'webview' }} [options]
 */
export async function openPage(browser, origin, options = {}) {
  const context = await browser.newContext({
    locale: options.locale ?? 'en-US',
    viewport: { width: 800, height: 600 },
  });
  const double = new NativeDouble(options.settings);
  options.setup?.(double);
  await double.attach(context, options.transport);
  if (options.storedLanguage !== undefined) {
    // Seed local storage once, before the first load only.
    await context.addInitScript((value) => {
      if (!sessionStorage.getItem('__seeded')) {
        localStorage.setItem('language', value);
        sessionStorage.setItem('__seeded', '1');
      }
    }, options.storedLanguage);
  }
  await options.route?.(context);
  const page = await context.newPage();
  /** @type {string[]} */
  const logs = [];
  /** @type {string[]} */
  const alerts = [];
  /** @type {string[]} */
  const errors = [];
  page.on('console', (m) => logs.push(m.text()));
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.goto(`${origin}/`);
  return {
    context,
    page,
    double,
    logs,
    alerts,
    errors,
    origin,
    /** Sends an event from the native side. */
    emit: (name, payload) => double.emit(page, name, payload),
    /** Resolves once the page's load sequence has read the settings. */
    async loaded() {
      await page.waitForFunction(() => true); // let the page run
      const deadline = Date.now() + 10000;
      while (!double.calls.some((c) => c.cmd === 'get_settings')) {
        if (Date.now() > deadline) throw new Error(`no get_settings; calls: ${double.commands().join(', ')}`);
        await new Promise((r) => setTimeout(r, 20));
      }
      // the answer and the redraw that follows it
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    },
    close: () => context.close(),
  };
}

/** Waits until `predicate` holds, polling. */
export async function until(predicate, what = 'condition', timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
