export type TextKey =
  | 'businessCode'
  | 'pairingCode'
  | 'connectToPrinter'
  | 'connectedSuccessfully'
  | 'disconnect'
  | 'pairingFailed'
  | 'warning'
  | 'deviceUnpaired'
  | 'information'
  | 'businessCodePlaceholder'
  | 'notificationTitle'
  | 'notificationText';

export type TextTable = Record<TextKey, string>;

export const TEXTS: Record<'en' | 'tr', TextTable> = {
  en: {
    businessCode: 'Business Code',
    pairingCode: 'Pairing Code',
    connectToPrinter: 'Connect to Tarvio Printer',
    connectedSuccessfully: 'Successfully connected to cloud.',
    disconnect: 'Disconnect',
    pairingFailed: 'Pairing failed!',
    warning: 'Warning',
    deviceUnpaired: 'Device has been unpaired.',
    information: 'Information',
    businessCodePlaceholder: '00000000-0000-0000-0000-000000000000',
    notificationTitle: 'Tarvio Printer',
    notificationText: 'Listening for print jobs...',
  },
  tr: {
    businessCode: 'İşletme Kodu',
    pairingCode: 'Eşleşme Kodu',
    connectToPrinter: 'Tarvio Yazıcıya Bağlan',
    connectedSuccessfully: 'Buluta başarıyla bağlandınız.',
    disconnect: 'Bağlantıyı kes',
    pairingFailed: 'Eşleşme başarısız!',
    warning: 'Uyarı',
    deviceUnpaired: 'Cihaz eşleşmesi kaldırıldı.',
    information: 'Bilgilendirme',
    businessCodePlaceholder: '00000000-0000-0000-0000-000000000000',
    notificationTitle: 'Tarvio Printer',
    notificationText: 'Yazıcı görevleri bekleniyor...',
  },
};

export const LANGUAGE_KEY = 'language';

// The part of Web Storage that the language choice uses.
export interface LanguageStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// Any non-empty stored value wins, even one we have no table for; otherwise
// the web view's preferred language picks Turkish or English.
export function chooseLanguage(stored: string | null, preferred: string | undefined): string {
  if (stored) return stored;
  return (preferred ?? '').toLowerCase().startsWith('tr') ? 'tr' : 'en';
}

export function readStoredLanguage(store: LanguageStore | null): string | null {
  try {
    return store?.getItem(LANGUAGE_KEY) ?? null;
  } catch {
    return null; // storage switched off: choose as on a first run
  }
}

// Only our own two choices are written; another stored value stays untouched.
export function storeLanguage(store: LanguageStore | null, language: string): void {
  if (language !== 'en' && language !== 'tr') return;
  try {
    store?.setItem(LANGUAGE_KEY, language);
  } catch {
    // storage switched off: the choice is made again next time
  }
}

export function lookup(language: string, key: TextKey): string {
  const table = (TEXTS as Record<string, TextTable | undefined>)[language];
  return table?.[key] || TEXTS.en[key];
}
