// The pairing request from the page in Chromium to the project's fake cloud
// service over real TLS and CORS. Chromium reaches the service under the
// page's built-in origin: its host name is mapped to the fake service's port
// and the fake service's certificate key is the one trusted.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { cloudOrigin } from '../../cloud-origin.js';
import { launchChromium } from './support/browser.mjs';
import { serveDist } from './support/static-server.mjs';
import { openPage, until } from './support/harness.mjs';
import { FakeCloud, FAKE_CLOUD_MISSING, fakeCloudBinary, header, STRICT } from './support/fake-cloud.mjs';
import type { NativeDouble } from './support/native-double.mjs';
import { typeInto, UUID, type PageHandle } from './fixture';

const SERVICE = new URL(cloudOrigin());
const PAIR_PATH = '/device/printer/pair.php';

/** A served dist/, a fake cloud that allows `allowOrigin(pageOrigin)`, and a Chromium that reaches it. */
function useCloud(allowOrigin: (pageOrigin: string) => string) {
  const env: { server?: Awaited<ReturnType<typeof serveDist>>; cloud?: FakeCloud; browser?: Browser } = {};
  const open: PageHandle[] = [];
  beforeAll(async () => {
    env.server = await serveDist();
    env.cloud = await FakeCloud.start({ name: SERVICE.hostname, allowOrigin: allowOrigin(env.server.origin) });
    env.browser = await launchChromium({ hostRules: [env.cloud.hostRule()], trustSpki: [env.cloud.spki] });
  });
  beforeEach(async () => {
    await env.cloud!.reset();
  });
  afterAll(async () => {
    for (const h of open) await h.close().catch(() => {});
    await env.browser?.close();
    await env.cloud?.stop();
    await env.server?.close();
  });
  return {
    cloud: () => env.cloud!,
    pageOrigin: () => env.server!.origin,
    async open(options?: Parameters<typeof openPage>[2]) {
      const h = await openPage(env.browser!, env.server!.origin, options);
      open.push(h);
      await h.loaded();
      return h;
    },
  };
}

async function pair(h: PageHandle, business = UUID, code = '1234') {
  await typeInto(h, '#business-code', business);
  await typeInto(h, '#pairing-code', code);
  await h.page.locator('button.pair').click();
}

if (!fakeCloudBinary()) {
  if (STRICT) throw new Error(`pairing tests cannot run: ${FAKE_CLOUD_MISSING}`);
  console.warn(`pairing tests skipped: ${FAKE_CLOUD_MISSING}`);
}

const posts = async (cloud: FakeCloud) =>
  (await cloud.requests()).filter((r) => r.path === PAIR_PATH && r.method === 'POST');

describe.skipIf(!fakeCloudBinary())(
  `pairing against the fake cloud${fakeCloudBinary() ? '' : ` (skipped: ${FAKE_CLOUD_MISSING})`}`,
  () => {
    describe('with the page origin allowed', () => {
      const env = useCloud((pageOrigin) => pageOrigin);

      it('sends the trimmed codes as typed, saves in order, shows the paired view and starts the worker', async () => {
        const cloud = env.cloud();
        await cloud.answerPairing(200, { success: true, device_token: 'tok-new' });
        const h = await env.open({ settings: { device_token: 'tok-old' } });
        const typedBusiness = `  ${UUID.toUpperCase()}\t`;
        const typedCode = ' 1234 ';
        await pair(h, typedBusiness, typedCode);
        await until(() => h.double.count('start_cloud_now') === 1, 'worker start');
        await h.page.locator('.paired').waitFor();

        const requests = await cloud.requests();
        const post = requests.find((r) => r.method === 'POST' && r.path === PAIR_PATH)!;
        expect(post.body).toBe(`uuid=${UUID.toUpperCase()}&code=1234`);
        expect(header(post, 'content-type')).toBe('application/x-www-form-urlencoded');
        expect(header(post, 'x-tarvio-agent')).toBe('TarvioCloudPrint/1.0');
        expect(header(post, 'origin')).toBe(env.pageOrigin());
        expect(header(post, 'authorization')).toBeUndefined();
        expect(header(post, 'cookie')).toBeUndefined();
        // X-Tarvio-Agent is not a safelisted header: a preflight went first.
        const preflight = requests.find((r) => r.method === 'OPTIONS' && r.path === PAIR_PATH)!;
        expect(requests.indexOf(preflight)).toBeLessThan(requests.indexOf(post));
        expect(header(preflight, 'access-control-request-method')).toBe('POST');
        expect(String(header(preflight, 'access-control-request-headers'))).toContain('x-tarvio-agent');

        expect(h.double.flow().slice(3)).toEqual([
          ['save_settings', { key: 'uuid', value: UUID.toUpperCase() }],
          ['save_settings', { key: 'code', value: '1234' }],
          ['save_settings', { key: 'device_token', value: 'tok-new' }],
          ['save_settings', { key: 'paired', value: 'true' }],
          ['start_cloud_now', {}],
        ]);
        expect(h.logs).toContain(`Pairing request: {uuid: ${UUID.toUpperCase()}, code: 1234}`);
        expect(h.logs).toContain('Response status: 200 OK');
        expect(h.logs).toContain('Response data: {success: true, device_token: tok-new}');
        expect(h.double.count('plugin:dialog|message')).toBe(0);

        // The typed texts stay: an "auth-error" shows them again.
        await h.emit('auth-error', null);
        await h.page.locator('form.pairing').waitFor();
        expect(await h.page.locator('#business-code').inputValue()).toBe(typedBusiness);
        expect(await h.page.locator('#pairing-code').inputValue()).toBe(typedCode);
        expect(await h.page.locator('button.pair').isEnabled()).toBe(true);
      });

      it('a success given as the text "false" still counts as success', async () => {
        await env.cloud().answerPairing(200, { success: 'false', device_token: 'tok-x' });
        const h = await env.open();
        await pair(h);
        await until(() => h.double.count('start_cloud_now') === 1, 'worker start');
        expect(h.double.settings).toMatchObject({ device_token: 'tok-x', paired: 'true' });
      });

      describe('success without a token does nothing', () => {
        it.each([
          ['no token', { success: true, message: 'pending approval' }],
          ['an empty token', { success: true, device_token: '' }],
          ['a null token', { success: true, device_token: null }],
        ])('%s', async (_name, body) => {
          await env.cloud().answerPairing(200, body);
          const h = await env.open();
          await pair(h);
          await until(() => h.logs.some((l) => l.startsWith('Response data:')), 'the answer');
          await h.page.waitForTimeout(200);
          expect(h.double.count('save_settings')).toBe(0);
          expect(h.double.count('plugin:dialog|message')).toBe(0);
          expect(h.alerts).toEqual([]);
          expect(h.logs.filter((l) => l.startsWith('Pairing error:'))).toEqual([]);
          expect(await h.page.locator('#business-code').inputValue()).toBe(UUID);
        });
      });

      describe('a refused pairing shows the failure dialog and saves nothing', () => {
        it.each([
          [
            'success false with a message',
            200,
            '{"success":false,"message":"Invalid pairing code"}',
            'application/json',
            'Pairing error: Error: Invalid pairing code',
          ],
          [
            'success false without a message',
            200,
            '{"success":false}',
            'application/json',
            'Pairing error: Error: Pairing failed',
          ],
          [
            '403 with JSON',
            403,
            '{"success":false,"message":"Forbidden"}',
            'application/json',
            'Pairing error: Error: HTTP error! status: 403',
          ],
          [
            '500 with HTML',
            500,
            '<html><body><h1>500 Internal Server Error</h1></body></html>',
            'text/html',
            'Pairing error: SyntaxError',
          ],
          ['200 with a body that is not JSON', 200, 'OK', 'text/plain', 'Pairing error: SyntaxError'],
        ])('%s', async (_name, status, body, contentType, consoleLine) => {
          await env.cloud().answerPairing(status, body, contentType);
          const h = await env.open();
          await pair(h);
          await until(() => h.double.count('plugin:dialog|message') === 1, 'the dialog');
          expect(h.logs.find((l) => l.startsWith('Pairing error:'))).toContain(consoleLine);
          expect(h.logs.find((l) => l.startsWith('Response status:'))).toMatch(
            new RegExp(`^Response status: ${status}`),
          );
          expect(h.double.calls.find((c) => c.cmd === 'plugin:dialog|message')!.args).toEqual({
            message: 'Pairing failed!',
            title: 'Warning',
            kind: 'error',
          });
          expect(h.double.count('save_settings')).toBe(0);
          expect(await h.page.locator('form.pairing').count()).toBe(1);
        });
      });

      it('a failed preflight fails the request before the POST is sent', async () => {
        const cloud = env.cloud();
        await cloud.respond({ method: 'OPTIONS', path: PAIR_PATH, status: 403, body: '' });
        await cloud.answerPairing(200, { success: true, device_token: 'never' });
        const h = await env.open();
        await pair(h);
        await until(() => h.double.count('plugin:dialog|message') === 1, 'the dialog');
        expect(h.logs.find((l) => l.startsWith('Pairing error:'))).toMatch(
          /^Pairing error: TypeError: Failed to fetch/,
        );
        expect(h.logs.filter((l) => l.startsWith('Response status:'))).toEqual([]);
        expect(await posts(cloud)).toEqual([]);
        expect(h.double.count('save_settings')).toBe(0);
      });

      describe('a failure after the service paired the device', () => {
        it.each([
          ['saving the token', 'save_settings', ['uuid', 'code', 'device_token'], false],
          ['starting the worker', 'start_cloud_now', ['uuid', 'code', 'device_token', 'paired'], true],
        ])('%s ends the flow with the dialog; earlier saves stay', async (_name, cmd, saves, pairedView) => {
          await env.cloud().answerPairing(200, { success: true, device_token: 'tok-y' });
          const h = await env.open({
            setup: (d) =>
              d.on(cmd, (args: { key?: string }, double: NativeDouble) => {
                if (cmd === 'start_cloud_now' || args.key === 'device_token') throw 'database is locked';
                return double.builtin(cmd, args);
              }),
          });
          await pair(h);
          await until(() => h.double.count('plugin:dialog|message') === 1, 'the dialog');
          expect(h.logs).toContain('Pairing error: database is locked');
          expect(h.double.calls.filter((c) => c.cmd === 'save_settings').map((c) => c.args.key)).toEqual(saves);
          expect(await h.page.locator('.paired').count()).toBe(pairedView ? 1 : 0);
        });
      });
    });

    describe('with another origin allowed', () => {
      const env = useCloud(() => 'app://another-page');

      it('the CORS check fails the request and the failure dialog shows', async () => {
        const cloud = env.cloud();
        await cloud.answerPairing(200, { success: true, device_token: 'never' });
        const h = await env.open();
        await pair(h);
        await until(() => h.double.count('plugin:dialog|message') === 1, 'the dialog');
        expect(h.logs.find((l) => l.startsWith('Pairing error:'))).toMatch(
          /^Pairing error: TypeError: Failed to fetch/,
        );
        expect(h.double.count('save_settings')).toBe(0);
        expect(await posts(cloud)).toEqual([]);
      });
    });
  },
);
