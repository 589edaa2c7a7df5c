import { describe, expect, it } from 'vitest';
import {
  chooseLanguage,
  lookup,
  readStoredLanguage,
  storeLanguage,
  TEXTS,
  type LanguageStore,
  type TextKey,
} from '../../src/texts';

class MemoryStore implements LanguageStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

describe('language choice', () => {
  it.each([
    // stored, preferred, chosen
    [null, 'tr-TR', 'tr'],
    [null, 'TR', 'tr'],
    [null, 'tr', 'tr'],
    [null, 'en-US', 'en'],
    [null, 'de-DE', 'en'],
    [null, 'az-Latn-AZ', 'en'],
    [null, undefined, 'en'],
    ['', 'tr-TR', 'tr'],
    ['en', 'tr-TR', 'en'],
    ['tr', 'en-US', 'tr'],
    ['de', 'tr-TR', 'de'],
  ])('stored %j, preferred %j -> %s', (stored, preferred, chosen) => {
    expect(chooseLanguage(stored, preferred)).toBe(chosen);
  });

  it.each([
    ['en', 'en'],
    ['tr', 'tr'],
  ])('stores its own choice %s', (language, stored) => {
    const store = new MemoryStore();
    storeLanguage(store, language);
    expect(store.getItem('language')).toBe(stored);
  });

  it('leaves another stored value untouched', () => {
    const store = new MemoryStore();
    store.setItem('language', 'de');
    storeLanguage(store, chooseLanguage(readStoredLanguage(store), 'tr-TR'));
    expect(store.getItem('language')).toBe('de');
  });

  it('treats storage that throws as empty and writes nothing', () => {
    const broken: LanguageStore = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    expect(readStoredLanguage(broken)).toBeNull();
    expect(() => storeLanguage(broken, 'tr')).not.toThrow();
  });
});

describe('text tables', () => {
  const keys = Object.keys(TEXTS.en) as TextKey[];

  it('have the same twelve keys, none empty', () => {
    expect(keys).toHaveLength(12);
    expect(Object.keys(TEXTS.tr).sort()).toEqual([...keys].sort());
    for (const key of keys) {
      expect(TEXTS.en[key]).not.toBe('');
      expect(TEXTS.tr[key]).not.toBe('');
    }
  });

  it('hold the Turkish letters precomposed', () => {
    for (const text of Object.values(TEXTS.tr)) expect(text).toBe(text.normalize('NFC'));
    expect(TEXTS.tr.businessCode).toBe('\u0130\u015fletme Kodu');
  });

  it.each([
    ['tr', 'connectToPrinter', 'Tarvio Yazıcıya Bağlan'],
    ['tr', 'pairingFailed', 'Eşleşme başarısız!'],
    ['tr', 'warning', 'Uyarı'],
    ['en', 'pairingFailed', 'Pairing failed!'],
    ['de', 'warning', 'Warning'],
    ['', 'disconnect', 'Disconnect'],
  ])('%s %s -> %s', (language, key, text) => {
    expect(lookup(language, key as TextKey)).toBe(text);
  });
});
