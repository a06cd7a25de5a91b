// The bar across the top: what is open, the runtime and connection state, the theme switch and
// the signed-in user; below it the navigation that later views add their entries to.
import { computed } from '@preact/signals';

import { socket } from '../api/ws';
import { now } from '../store/clock';
import { returnTo } from '../store/demo';
import { navigate, path } from '../store/router';
import {
  hasSessionUser,
  isDemo,
  openRig,
  rigRuntime,
  runtimeControl,
  settledStatus,
  sessionUser,
  signOut,
} from '../store/session';
import { setTheme, theme } from '../store/settings';
import { navEntries } from '../views/routes';
import { NotificationsLink } from './NotificationsLink';

const runtimeText = computed(() => {
  switch (settledStatus.value) {
    case 'RUNNING':
      return rigRuntime.value?.mode === 'discover' ? 'Discovering (no Rig open)' : 'Running';
    case 'RESETTING':
      return 'Rediscovering';
    case 'STARTING':
      return 'Starting';
    case 'IDLE':
      return 'No Rig open';
    default:
      return '';
  }
});

const demoText = computed(() => {
  if (!isDemo.value) return '';
  const state = runtimeControl.value?.state;
  return state ? `Demo ${state}` : 'Demo';
});

export const connectionText = computed(() => {
  const state = socket.state.value;
  if (state === 'open') return 'Connected';
  if (state === 'connecting') return 'Connecting…';
  if (state === 'stopped') return 'Disconnected';
  const at = socket.retryAt.value;
  const seconds = at === null ? 0 : Math.max(0, Math.ceil((at - now.value) / 1000));
  return seconds > 0 ? `Connection lost, retrying in ${seconds} s` : 'Connection lost, retrying…';
});

function userText(): string {
  const user = sessionUser.value;
  if (!user) return '';
  if (user.guest) return 'Guest';
  return user.name || user.email || user.id || '';
}

export function Header() {
  const rig = openRig.value;
  const connection = socket.state.value;
  return (
    <header class="app-header">
      <a
        class="brand"
        href="/client"
        onClick={(event) => {
          event.preventDefault();
          navigate('/client');
        }}
      >
        Marlix
      </a>
      <div class="header-state" aria-live="polite">
        {rig && (
          <span class="open-rig" data-testid="open-rig">
            {rig.name}
          </span>
        )}
        {runtimeText.value && (
          <span class="runtime-state" data-testid="runtime-state">
            {runtimeText.value}
          </span>
        )}
        {demoText.value && (
          <span class="demo-state" data-testid="demo-state">
            {demoText.value}
          </span>
        )}
      </div>
      <div class="header-tools">
        <span class={`connection connection-${connection}`} data-testid="connection" role="status">
          {connectionText.value}
        </span>
        <NotificationsLink />
        <button
          type="button"
          class="theme-switch"
          aria-pressed={theme.value === 'light'}
          onClick={() => setTheme(theme.value === 'dark' ? 'light' : 'dark')}
        >
          {theme.value === 'dark' ? 'Light theme' : 'Dark theme'}
        </button>
        {returnTo.value && (
          <a class="back-to-server" href={`${returnTo.value}/client/demo`}>
            Back to the server
          </a>
        )}
        {!hasSessionUser.value && path.value !== '/client/sign-in' && (
          <button type="button" class="link" onClick={() => navigate('/client/sign-in')}>
            Sign in
          </button>
        )}
        {hasSessionUser.value && (
          <span class="user">
            <span data-testid="session-user">{userText()}</span>{' '}
            <button type="button" class="link" onClick={() => void signOut().catch(() => undefined)}>
              Sign out
            </button>
          </span>
        )}
      </div>
      <nav class="app-nav" aria-label="Views">
        {navEntries().map((entry) => (
          <a
            key={entry.href}
            href={entry.href}
            aria-current={path.value.startsWith(entry.href) ? 'page' : undefined}
            onClick={(event) => {
              event.preventDefault();
              navigate(entry.href);
            }}
          >
            {entry.label}
          </a>
        ))}
      </nav>
    </header>
  );
}
