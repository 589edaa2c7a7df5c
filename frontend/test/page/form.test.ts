import { expect, it } from 'vitest';
import { typeInto, usePages, UUID } from './fixture';

const pages = usePages();

it('the pair button follows validation', async () => {
  const cases: [string, string, boolean][] = [
    // business code, pairing code, enabled
    [UUID, '1234', true],
    [`  ${UUID}  `, ' 1234 ', true],
    [UUID.toUpperCase(), '0000', true],
    ['3f2b8c1e-9a4d-3e6f-8b2a-1c3d5e7f9a0b', '1234', false], // third group not 4
    ['3f2b8c1e-9a4d-4e6f-7b2a-1c3d5e7f9a0b', '1234', false], // fourth group 0-7
    ['3f2b8c1e-9a4d-4e6f-cb2a-1c3d5e7f9a0b', '1234', false], // fourth group c-f
    ['00000000-0000-0000-0000-000000000000', '1234', false], // the placeholder
    [UUID, '123', false],
    [UUID, '12345', false],
    [UUID, '12 34', false],
    [UUID, '12a4', false],
    [UUID, '１２３４', false], // full-width digits
    ['', '', false],
    [`${UUID}`.repeat(20), '1'.repeat(200), false],
  ];
  // One page for the whole table: each case types both texts afresh.
  const h = await pages.open();
  await h.loaded();
  const seen = [];
  for (const [business, code] of cases) {
    await typeInto(h, '#business-code', business);
    await typeInto(h, '#pairing-code', code);
    seen.push([
      business,
      code,
      await h.page.locator('button.pair').isEnabled(),
      // No filter and no length limit: the inputs keep exactly what was typed.
      (await h.page.locator('#business-code').inputValue()) === business &&
        (await h.page.locator('#pairing-code').inputValue()) === code,
    ]);
  }
  expect(seen).toEqual(cases.map(([b, c, enabled]) => [b, c, enabled, true]));
});

it('re-validates at every change, and a disabled button sends nothing', async () => {
  const h = await pages.open();
  await h.loaded();
  const button = h.page.locator('button.pair');
  await typeInto(h, '#business-code', UUID);
  await h.page.locator('#pairing-code').pressSequentially('123');
  expect(await button.isDisabled()).toBe(true);
  await h.page.locator('#pairing-code').press('4');
  expect(await button.isEnabled()).toBe(true);
  await h.page.locator('#pairing-code').press('5');
  expect(await button.isDisabled()).toBe(true);
  await button.click({ force: true });
  await h.page.waitForTimeout(200);
  expect(h.logs.filter((l) => l.startsWith('Pairing request:'))).toEqual([]);
});

it('has the look of the pairing form', async () => {
  const h = await pages.open();
  await h.loaded();
  const style = (selector: string, props: string[]) =>
    h.page
      .locator(selector)
      .evaluate(
        (el, names) => Object.fromEntries(names.map((n) => [n, getComputedStyle(el).getPropertyValue(n)])),
        props,
      );
  // Light also when the system theme is dark.
  await h.page.emulateMedia({ colorScheme: 'dark' });
  expect(await style('html', ['background-color', 'color'])).toEqual({
    'background-color': 'rgb(255, 255, 255)',
    color: 'rgb(0, 0, 0)',
  });
  expect(
    await style('button.pair', [
      'background-color',
      'color',
      'border-top-style',
      'border-top-left-radius',
      'font-size',
      'padding-top',
      'padding-left',
      'cursor',
      'opacity',
    ]),
  ).toEqual({
    'background-color': 'rgb(88, 64, 255)',
    color: 'rgb(255, 255, 255)',
    'border-top-style': 'none',
    'border-top-left-radius': '8px',
    'font-size': '16px',
    'padding-top': '16px',
    'padding-left': '32px',
    cursor: 'not-allowed',
    opacity: '0.5',
  });
  expect(
    await style('#business-code', [
      'border-top',
      'border-top-left-radius',
      'background-color',
      'padding-top',
      'font-size',
    ]),
  ).toEqual({
    'border-top': '2px solid rgb(204, 204, 204)',
    'border-top-left-radius': '5px',
    'background-color': 'rgb(238, 238, 238)',
    'padding-top': '16px',
    'font-size': '16px',
  });
  expect(
    await style('.version', ['position', 'bottom', 'right', 'font-size', 'font-weight', 'color', 'user-select']),
  ).toEqual({
    position: 'fixed',
    bottom: '8px',
    right: '12px',
    'font-size': '12px',
    'font-weight': '500',
    color: 'rgb(136, 136, 136)',
    'user-select': 'none',
  });
  expect(await style('label[for=pairing-code]', ['display', 'font-weight', 'margin-bottom'])).toEqual({
    display: 'block',
    'font-weight': '500',
    'margin-bottom': '8px',
  });
  const logo = await h.page.locator('img.logo').evaluate((img: HTMLImageElement) => ({
    alt: img.alt,
    height: img.getBoundingClientRect().height,
    natural: [img.naturalWidth, img.naturalHeight],
    below: getComputedStyle(img).marginBottom,
  }));
  expect(logo).toEqual({ alt: 'Logo', height: 80, natural: [280, 92], below: '16px' });
  // The column: at most 600 px wide, centred; the buttons and inputs span it.
  const column = await h.page.locator('.container').boundingBox();
  const button = await h.page.locator('button.pair').boundingBox();
  expect(column!.width).toBe(600);
  expect(column!.x).toBe(100);
  expect(button!.width).toBe(600 - 2 * 32);
  await typeInto(h, '#business-code', UUID);
  await typeInto(h, '#pairing-code', '1234');
  expect(await style('button.pair', ['cursor', 'opacity'])).toEqual({ cursor: 'pointer', opacity: '1' });
});
