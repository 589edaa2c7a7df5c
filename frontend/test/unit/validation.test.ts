import { describe, expect, it } from 'vitest';
import { canPair, isValidBusinessCode, isValidPairingCode } from '../../src/validation';

const V4 = '3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b';

describe('business code', () => {
  it.each([
    [V4, true],
    [V4.toUpperCase(), true],
    ['3F2b8C1e-9A4d-4e6F-Ab2a-1c3D5e7f9a0B', true],
    [`  ${V4}\t`, true],
    [`\n${V4}\u2028`, true],
    ['3f2b8c1e-9a4d-4e6f-9b2a-1c3d5e7f9a0b', true],
    ['3f2b8c1e-9a4d-4e6f-bb2a-1c3d5e7f9a0b', true],
    // third group must begin with 4
    ['3f2b8c1e-9a4d-1e6f-8b2a-1c3d5e7f9a0b', false],
    ['3f2b8c1e-9a4d-5e6f-8b2a-1c3d5e7f9a0b', false],
    // fourth group must begin with 8, 9, a or b
    ['3f2b8c1e-9a4d-4e6f-0b2a-1c3d5e7f9a0b', false],
    ['3f2b8c1e-9a4d-4e6f-7b2a-1c3d5e7f9a0b', false],
    ['3f2b8c1e-9a4d-4e6f-cb2a-1c3d5e7f9a0b', false],
    ['3f2b8c1e-9a4d-4e6f-fb2a-1c3d5e7f9a0b', false],
    ['00000000-0000-0000-0000-000000000000', false],
    ['', false],
    ['3f2b8c1e9a4d4e6f8b2a1c3d5e7f9a0b', false],
    [`{${V4}}`, false],
    [`${V4}0`, false],
    ['3f2b8c1g-9a4d-4e6f-8b2a-1c3d5e7f9a0b', false],
    [`${V4.slice(0, 8)} ${V4.slice(9)}`, false],
  ])('%j valid: %s', (text, valid) => {
    expect(isValidBusinessCode(text)).toBe(valid);
  });
});

describe('pairing code', () => {
  it.each([
    ['1234', true],
    ['0000', true],
    [' 1234 ', true],
    ['\t1234\n', true],
    ['123', false],
    ['12345', false],
    ['12 34', false],
    ['12a4', false],
    ['１２３４', false], // full-width digits
    ['١٢٣٤', false], // Arabic-Indic digits
    ['-123', false],
    ['', false],
  ])('%j valid: %s', (text, valid) => {
    expect(isValidPairingCode(text)).toBe(valid);
  });
});

it('pairing needs both texts valid', () => {
  expect(canPair(V4, '1234')).toBe(true);
  expect(canPair(V4, '123')).toBe(false);
  expect(canPair('00000000-0000-0000-0000-000000000000', '1234')).toBe(false);
});
