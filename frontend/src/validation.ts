// String.prototype.trim removes white space and line terminators from both ends.
const BUSINESS_CODE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
// No "u" flag: \d stays the ten ASCII digits.
const PAIRING_CODE = /^\d{4}$/;

/** A version 4 UUID in any letter case. */
export function isValidBusinessCode(text: string): boolean {
  return BUSINESS_CODE.test(text.trim());
}

/** Exactly four ASCII digits. */
export function isValidPairingCode(text: string): boolean {
  return PAIRING_CODE.test(text.trim());
}

export function canPair(businessCode: string, pairingCode: string): boolean {
  return isValidBusinessCode(businessCode) && isValidPairingCode(pairingCode);
}
