import { render } from 'preact';
import { App } from './App';
import { chooseLanguage, readStoredLanguage, storeLanguage } from './texts';
import './style.css';

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const store = localStore();
const language = chooseLanguage(readStoredLanguage(store), navigator.language);

render(
  <App language={language} onFirstDraw={() => storeLanguage(store, language)} />,
  document.getElementById('root')!,
);
