// The server settings a user changes in the client, read from what the live document reports
// (sensor polling, the start-up discovery window, the Sig-Net manager's security mode, scopes
// and warnings, the table's controller row) and turned into the settings patch the server
// merges. Each check says what the server would refuse, before anything is sent.
import type { LiveDataJson } from '../api/types';

export const pollingIntervals = [10, 60, 900, 1800] as const;

export interface ServerSettingsForm {
  pollingMode: 'on_demand' | 'interval';
  intervalSeconds: number;
  allowPassiveTransport: boolean;
  startupDiscoverySeconds: number;
  securityMode: 'secure' | 'open';
  scopes: string; // comma-separated, as typed
  signedDebugWarnings: boolean;
  showController: boolean;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);
const member = (value: unknown, key: string): unknown => (isObject(value) ? value[key] : undefined);

export function readServerSettings(live: LiveDataJson | null): ServerSettingsForm {
  const metadata = live?.metadata as unknown;
  const polling = member(metadata, 'sensorPolling');
  const discovery = member(metadata, 'discovery');
  const signet = member(discovery, 'signet');
  const mode = member(polling, 'mode');
  const interval = member(polling, 'intervalSeconds');
  const startup = member(discovery, 'startupDurationSeconds');
  const scopes = member(signet, 'scopes');
  return {
    pollingMode: typeof mode === 'string' && mode !== 'on_demand' && mode !== 'onDemand' ? 'interval' : 'on_demand',
    intervalSeconds: typeof interval === 'number' && (pollingIntervals as readonly number[]).includes(interval) ? interval : 60,
    allowPassiveTransport: member(polling, 'allowPassiveTransport') === true,
    startupDiscoverySeconds: typeof startup === 'number' && Number.isFinite(startup) ? Math.trunc(startup) : 60,
    securityMode: member(signet, 'securityMode') === 'open' ? 'open' : 'secure',
    scopes: Array.isArray(scopes) ? scopes.filter((s) => typeof s === 'string').join(', ') : 'local',
    signedDebugWarnings: member(signet, 'signedDebugWarningsEnabled') === true,
    // The server hides its own row unless told otherwise.
    showController: member(live?.settings, 'hideController') === false,
  };
}

// Sig-Net scopes: 1 to 32 characters a URI may carry unescaped.
const scopePattern = /^[A-Za-z0-9\-._~]{1,32}$/;

export function splitScopes(typed: string): string[] {
  return typed
    .split(',')
    .map((scope) => scope.trim())
    .filter((scope) => scope !== '');
}

// The sentence that says what is wrong with the form, or '' when the server would take it.
export function settingsProblem(form: ServerSettingsForm): string {
  if (form.pollingMode === 'interval' && !(pollingIntervals as readonly number[]).includes(form.intervalSeconds))
    return 'Sensors can be polled every 10 s, 1 min, 15 min or 30 min.';
  if (!Number.isInteger(form.startupDiscoverySeconds) || form.startupDiscoverySeconds < 0 || form.startupDiscoverySeconds > 3600)
    return 'The discovery window at start-up is a whole number of seconds from 0 to 3600.';
  const scopes = splitScopes(form.scopes);
  if (scopes.length === 0) return 'Give at least one Sig-Net scope, for example local.';
  const bad = scopes.find((scope) => !scopePattern.test(scope));
  if (bad !== undefined)
    return `The Sig-Net scope "${bad.length > 40 ? `${bad.slice(0, 40)}…` : bad}" is not 1 to 32 letters, digits or - . _ ~.`;
  return '';
}

// Only the members that differ from what the server reports go into the patch, so a save
// never rewrites a setting the user did not touch.
export function settingsPatch(before: ServerSettingsForm, after: ServerSettingsForm): Record<string, unknown> | null {
  const server: Record<string, unknown> = {};
  const polling: Record<string, unknown> = {};
  if (after.pollingMode !== before.pollingMode) polling.mode = after.pollingMode;
  if (after.pollingMode === 'interval' && (after.intervalSeconds !== before.intervalSeconds || after.pollingMode !== before.pollingMode))
    polling.intervalSeconds = after.intervalSeconds;
  if (after.allowPassiveTransport !== before.allowPassiveTransport) polling.allowPassiveTransport = after.allowPassiveTransport;
  if (Object.keys(polling).length > 0) server.sensorPolling = polling;
  if (after.startupDiscoverySeconds !== before.startupDiscoverySeconds)
    server.discovery = { startupDurationSeconds: after.startupDiscoverySeconds };
  const signet: Record<string, unknown> = {};
  if (after.securityMode !== before.securityMode) signet.securityMode = after.securityMode;
  const scopes = splitScopes(after.scopes);
  if (scopes.join(',') !== splitScopes(before.scopes).join(',')) signet.scopes = scopes;
  if (after.signedDebugWarnings !== before.signedDebugWarnings) signet.signedDebugWarningsEnabled = after.signedDebugWarnings;
  if (Object.keys(signet).length > 0) server.protocols = { signet };
  const patch: Record<string, unknown> = {};
  if (Object.keys(server).length > 0) patch.server = server;
  if (after.showController !== before.showController) patch.client = { hideController: !after.showController };
  return Object.keys(patch).length > 0 ? patch : null;
}
