import { invoke } from './wire';

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
}

// A native message dialog of the shell's dialog plug-in.
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invoke('plugin:dialog|message', { message: text, title: options.title, kind: options.kind });
}
