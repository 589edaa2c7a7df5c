import { describe, expect, it } from 'vitest';
import { usePages } from './fixture';

const pages = usePages();

describe('keys', () => {
  it('reload keys are stopped, other keys pass', async () => {
    const cases: [string, Record<string, boolean>, boolean][] = [
      // key, modifiers, blocked
      ['r', { ctrlKey: true }, true],
      ['R', { ctrlKey: true, shiftKey: true }, true],
      ['r', { metaKey: true }, true],
      ['R', { metaKey: true, altKey: true }, true],
      ['F5', {}, true],
      ['F5', { ctrlKey: true }, true],
      ['F5', { shiftKey: true }, true],
      ['r', {}, false],
      ['R', { shiftKey: true }, false],
      ['r', { altKey: true }, false],
      ['F4', {}, false],
      ['a', { ctrlKey: true }, false],
      ['t', { ctrlKey: true }, false],
    ];
    const h = await pages.open();
    await h.loaded();
    const results: unknown = await h.page.evaluate((cases: [string, Record<string, boolean>, boolean][]) => {
      return cases.map(([key, modifiers]) => {
        let reachedPage = false;
        const probe = () => (reachedPage = true);
        document.addEventListener('keydown', probe);
        const ev = new KeyboardEvent('keydown', { key, ...modifiers, bubbles: true, cancelable: true });
        document.getElementById('pairing-code')!.dispatchEvent(ev);
        document.removeEventListener('keydown', probe);
        return [key, modifiers, ev.defaultPrevented && !reachedPage];
      });
    }, cases);
    expect(results).toEqual(cases);
  });

  it('Ctrl+Shift+R, Ctrl+F5, Ctrl+R and F5 from the keyboard do not reload', async () => {
    const h = await pages.open();
    await h.loaded();
    await h.page.evaluate(() => ((window as unknown as { marker: number }).marker = 42));
    await h.page.locator('#business-code').focus();
    for (const keys of ['Control+Shift+R', 'Control+F5', 'Control+r', 'F5']) await h.page.keyboard.press(keys);
    await h.page.waitForTimeout(300);
    expect(await h.page.evaluate(() => (window as unknown as { marker?: number }).marker)).toBe(42);
    expect(h.double.count('get_settings')).toBe(1);
  });

  it('typing ordinary letters still works', async () => {
    const h = await pages.open();
    await h.loaded();
    await h.page.locator('#pairing-code').pressSequentially('rR5');
    expect(await h.page.locator('#pairing-code').inputValue()).toBe('rR5');
  });
});

it('right-clicking anywhere, inputs included, opens no menu', async () => {
  const selectors = ['body', '#business-code', '#pairing-code', 'button.pair', 'img.logo', '.version'];
  const h = await pages.open();
  await h.loaded();
  await h.page.evaluate(() => {
    const w = window as unknown as { menus: boolean[] };
    w.menus = [];
    window.addEventListener('contextmenu', (e) => w.menus.push(e.defaultPrevented));
  });
  for (const selector of selectors)
    await h.page.locator(selector).click({ button: 'right', force: true, position: { x: 2, y: 2 } });
  expect(await h.page.evaluate(() => (window as unknown as { menus: boolean[] }).menus)).toEqual(
    selectors.map(() => true),
  );
});
