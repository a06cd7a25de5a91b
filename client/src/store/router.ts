// Where the user is: the path under /client, kept in a signal and in the browser's history,
// so that deep links open the view they name and the back button moves between views.
import { signal } from '@preact/signals';

export const base = '/client';

function currentPath(): string {
  if (typeof location === 'undefined') return base;
  return location.pathname.replace(/\/+$/, '') || base;
}

export const path = signal(currentPath());
export const search = signal(typeof location === 'undefined' ? '' : location.search);

export function navigate(to: string, options: { replace?: boolean } = {}): void {
  const target = to.startsWith('/') ? to : `${base}/${to}`;
  if (target === path.value + search.value) return;
  if (options.replace) history.replaceState(null, '', target);
  else history.pushState(null, '', target);
  path.value = currentPath();
  search.value = location.search;
}

export function startRouter(): void {
  window.addEventListener('popstate', () => {
    path.value = currentPath();
    search.value = location.search;
  });
}

// A route pattern such as "/client/devices/:id" against a path; the named parts, or null.
export function matchPath(pattern: string, candidate: string): Record<string, string> | null {
  const want = pattern.split('/').filter(Boolean);
  const have = candidate.split('/').filter(Boolean);
  if (want.length !== have.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith(':')) {
      try {
        params[want[i].slice(1)] = decodeURIComponent(have[i]);
      } catch {
        return null;
      }
    } else if (want[i] !== have[i]) return null;
  }
  return params;
}
