// The client's own settings. The theme is kept in the browser (so the page opens in it before
// the server answers) and sent to the server's settings document under "client".
import { effect, signal } from '@preact/signals';

import { socket } from '../api/ws';

export type Theme = 'dark' | 'light';

const themeKey = 'marlix.theme';

function storedTheme(): Theme {
  try {
    return localStorage.getItem(themeKey) === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

export const theme = signal<Theme>(typeof localStorage === 'undefined' ? 'dark' : storedTheme());

export function applyTheme(): void {
  effect(() => {
    document.documentElement.dataset.theme = theme.value;
  });
}

export function setTheme(next: Theme): void {
  theme.value = next;
  try {
    localStorage.setItem(themeKey, next);
  } catch {
    // private mode: the choice lasts for this page only
  }
  // The settings document is open only while a runtime runs; until then the browser's copy holds.
  socket.request('server/settings', { settingsPatch: { client: { theme: next } } }).catch(() => undefined);
}
