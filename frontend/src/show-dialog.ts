import type { MessageKind } from './dialog';

// The dialog module is loaded at the first dialog only. When it cannot be
// loaded or the native dialog fails, the web view's alert box stands in.
export async function showDialog(text: string, title: string, kind: MessageKind): Promise<void> {
  try {
    const { message } = await import('./dialog');
    await message(text, { title, kind });
  } catch {
    window.alert(title ? `${title}: ${text}` : text);
  }
}
