import { useEffect, useState } from 'preact/hooks';
import { invoke, listen, type UnlistenFn } from './wire';
import { lookup, type TextKey } from './texts';
import { canPair } from './validation';
import { requestPairing } from './pairing';
import { showDialog } from './show-dialog';

interface Settings {
  uuid?: string;
  code?: string;
  paired?: string;
}

export interface AppProps {
  language: string;
  /** Called once after the first drawing. */
  onFirstDraw?: () => void;
}

function isReloadKey(e: KeyboardEvent): boolean {
  if (e.key === 'F5') return true;
  return (e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R');
}

export function App({ language, onFirstDraw }: AppProps) {
  const t = (key: TextKey) => lookup(language, key);
  const [businessCode, setBusinessCode] = useState('');
  const [pairingCode, setPairingCode] = useState('');
  const [paired, setPaired] = useState(false);
  const [version, setVersion] = useState('loading...');

  // Start at login is switched on again at every drawing, never waited for.
  useEffect(() => {
    invoke('plugin:autostart|enable').catch((e) => console.error('Autostart enable failed', e));
  });

  useEffect(() => {
    onFirstDraw?.();

    const onContextMenu = (e: Event) => e.preventDefault();
    const onKeyDown = (e: KeyboardEvent) => {
      if (!isReloadKey(e)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    document.addEventListener('contextmenu', onContextMenu);
    window.addEventListener('keydown', onKeyDown, true);

    invoke<string>('plugin:app|version')
      .then(
        (v) => setVersion(v),
        (e) => console.error('getVersion failed', e),
      )
      .then(() => invoke<Settings>('get_settings'))
      .then((s) => {
        setBusinessCode(s?.uuid ?? '');
        setPairingCode(s?.code ?? '');
        const isPaired = s?.paired === 'true';
        setPaired(isPaired);
        if (isPaired) return invoke('start_cloud_now');
      })
      .catch((e) => console.error('load settings failed', e));

    // Subscribed without waiting for the version.
    let takenDown = false;
    let stopListening: UnlistenFn | undefined;
    listen('auth-error', () => setPaired(false)).then(
      (fn) => {
        if (takenDown) fn().catch(() => {});
        else stopListening = fn;
      },
      (e) => console.error('auth-error listen failed', e),
    );

    return () => {
      takenDown = true;
      document.removeEventListener('contextmenu', onContextMenu);
      window.removeEventListener('keydown', onKeyDown, true);
      stopListening?.().catch(() => {});
    };
  }, []);

  async function pair() {
    // The texts as they are at the press, whatever is typed meanwhile.
    const uuid = businessCode.trim();
    const code = pairingCode.trim();
    try {
      const token = await requestPairing(uuid, code);
      if (token === null) return;
      await invoke('save_settings', { key: 'uuid', value: uuid });
      await invoke('save_settings', { key: 'code', value: code });
      await invoke('save_settings', { key: 'device_token', value: token });
      await invoke('save_settings', { key: 'paired', value: 'true' });
      setPaired(true);
      await invoke('start_cloud_now');
    } catch (e) {
      console.error('Pairing error:', e);
      void showDialog(t('pairingFailed'), t('warning'), 'error');
    }
  }

  async function disconnect() {
    setBusinessCode('');
    setPairingCode('');
    setPaired(false);
    try {
      // The stored device token is left as it is.
      await invoke('save_settings', { key: 'uuid', value: '' });
      await invoke('save_settings', { key: 'code', value: '' });
      await invoke('save_settings', { key: 'paired', value: 'false' });
      await invoke('stop_cloud_now');
      await showDialog(t('deviceUnpaired'), t('information'), 'info');
    } catch (e) {
      console.error('Unpair failed', e);
    }
  }

  return (
    <>
      <main class="container">
        <img class="logo" src="/tarvio-logo-2x.png" alt="Logo" />
        {paired ? (
          <div class="paired">
            <p class="status">{t('connectedSuccessfully')}</p>
            <button type="button" class="disconnect" onClick={disconnect}>
              {t('disconnect')}
            </button>
          </div>
        ) : (
          <form
            class="pairing"
            onSubmit={(e) => {
              e.preventDefault();
            }}
          >
            <div class="field business">
              <label for="business-code">{t('businessCode')}</label>
              <input
                id="business-code"
                type="text"
                value={businessCode}
                placeholder={t('businessCodePlaceholder')}
                onInput={(e) => setBusinessCode(e.currentTarget.value)}
              />
            </div>
            <div class="field pairing-code">
              <label for="pairing-code">{t('pairingCode')}</label>
              <input
                id="pairing-code"
                type="text"
                value={pairingCode}
                onInput={(e) => setPairingCode(e.currentTarget.value)}
              />
            </div>
            <button type="button" class="pair" disabled={!canPair(businessCode, pairingCode)} onClick={pair}>
              {t('connectToPrinter')}
            </button>
          </form>
        )}
      </main>
      <div class="version">v{version}</div>
    </>
  );
}
