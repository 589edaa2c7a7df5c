import { describe, expect, it } from 'vitest';
import { usePages, UUID } from './fixture';
import { until } from './support/harness.mjs';

// The page in each web view's transport: WebKit's message handler (Linux) and
// WebView2's web messages (Windows). The rest of the page tests use the first.
const pages = usePages();
const PAIRED = { uuid: UUID, code: '4321', paired: 'true', device_token: 'tok' };

describe.each(['webkit', 'webview'] as const)('over %s', (transport) => {
  it('loads: version, subscription, settings, and the worker start when paired', async () => {
    const h = await pages.open({ settings: PAIRED, transport });
    await h.loaded();
    await h.page.locator('.paired').waitFor();
    expect(h.double.flow()).toEqual([
      ['plugin:app|version', {}],
      ['plugin:event|listen', { event: 'auth-error', handler: expect.any(Number) }],
      ['get_settings', {}],
      ['start_cloud_now', {}],
    ]);
    expect(await h.page.locator('.version').textContent()).toBe('v1.0.9');
    expect(h.errors).toEqual([]);
  });

  it('an "auth-error" from the native side brings the form back', async () => {
    const h = await pages.open({ settings: PAIRED, transport });
    await h.loaded();
    await h.page.locator('.paired').waitFor();
    await h.emit('auth-error', null);
    await h.page.locator('form.pairing').waitFor();
    expect(await h.page.locator('#business-code').inputValue()).toBe(UUID);
  });

  it('a refused call reaches the page as its failure text', async () => {
    const h = await pages.open({
      settings: PAIRED,
      transport,
      setup: (d) => d.fail('start_cloud_now', 'worker refused'),
    });
    await h.loaded();
    await until(() => h.logs.some((l) => l.startsWith('load settings failed')), 'the failure line');
    expect(h.logs).toContain('load settings failed worker refused');
  });

  it('disconnecting ends in the native dialog', async () => {
    const h = await pages.open({ settings: PAIRED, transport });
    await h.loaded();
    await h.page.locator('button.disconnect').click();
    await until(() => h.double.count('plugin:dialog|message') === 1, 'the dialog');
    expect(h.double.calls.find((c) => c.cmd === 'plugin:dialog|message')?.args).toEqual({
      message: 'Device has been unpaired.',
      title: 'Information',
      kind: 'info',
    });
    expect(h.alerts).toEqual([]);
  });
});
