// The server itself: protocol statistics and modes, the host's network interfaces, the
// settings a user changes, telemetry consent and the session log. What the live document
// reports is read from it; every change goes to the server and the live document is read again
// at once, so the screen does not wait for the next push.
import { computed, signal } from '@preact/signals';

import { toApiError } from '../api/errors';
import { api, fetchFile } from '../api/http';
import { modePatch, protocolStats, readInterfaces, type HostInterface, type Mode } from '../live/protocols';
import { readServerSettings, settingsPatch, settingsProblem, type ServerSettingsForm } from '../live/serverSettings';
import { lastLive, rereadLive, snapshot } from './liveNetwork';

export const stats = computed(() => protocolStats(lastLive.value, snapshot.value.rows.values()));
export const interfaces = computed(() => readInterfaces(lastLive.value?.networkInterfaces));
export const serverSettings = computed(() => readServerSettings(lastLive.value));

export async function setInterfaceEnabled(item: HostInterface, enabled: boolean): Promise<string> {
  const reply = await api<{ message?: string }>('PUT', `/api/server/interfaces/${item.index}/enabled`, { enabled });
  await rereadLive();
  const done = reply?.message ?? 'Network interface change applied.';
  return `${item.name || `Interface ${item.index}`} ${enabled ? 'enabled' : 'disabled'}. ${done} Discovery runs again for 40 s.`;
}

export async function setProtocolMode(protocol: string, mode: Mode): Promise<string> {
  await api('POST', '/api/server/settings', modePatch(protocol, mode));
  await rereadLive();
  return 'Mode saved';
}

export async function saveServerSettings(before: ServerSettingsForm, after: ServerSettingsForm): Promise<string> {
  const problem = settingsProblem(after);
  if (problem) throw new Error(problem);
  const patch = settingsPatch(before, after);
  if (!patch) return 'Nothing changed';
  const reply = await api<{ message?: string }>('POST', '/api/server/settings', patch);
  await rereadLive();
  const startup = (patch.server as { discovery?: unknown } | undefined)?.discovery !== undefined;
  return `${reply?.message ?? 'Settings saved'}${startup ? '. The discovery window applies from the next start.' : ''}`;
}

export interface Telemetry {
  granted: boolean;
  promptRequired: boolean;
  installId: string;
  serverVersion: string;
}

export const telemetry = signal<Telemetry | null>(null);

export async function loadTelemetry(): Promise<void> {
  const config = await api<{ telemetry?: Record<string, unknown> }>('GET', '/api/server/config');
  const t = config?.telemetry;
  if (!t || typeof t !== 'object') {
    telemetry.value = null;
    return;
  }
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  telemetry.value = {
    granted: t.consentGranted === true,
    promptRequired: t.consentPromptRequired === true,
    installId: text(t.installId),
    serverVersion: text(t.serverVersion),
  };
}

export async function setTelemetryConsent(granted: boolean): Promise<string> {
  const reply = await api<{ message?: string }>('POST', '/api/server/telemetry/consent', { granted });
  await loadTelemetry().catch(() => undefined);
  return reply?.message ?? (granted ? 'Telemetry enabled' : 'Telemetry disabled');
}

// The server's current log file, saved by the browser under the name the server gives it.
export async function downloadSessionLog(): Promise<string> {
  try {
    const { blob, headers } = await fetchFile('/api/server/session/logs');
    const disposition = headers.get('Content-Disposition') ?? '';
    const given = /filename="?([^";]+)"?/.exec(disposition)?.[1] ?? '';
    const fileName = given.replace(/[^A-Za-z0-9._-]+/g, '_') || 'marlix.log';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = fileName;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    return `Saved ${fileName} (${Math.max(1, Math.round(blob.size / 1024))} KiB)`;
  } catch (error) {
    const failure = toApiError(error);
    if (failure.status === 404) throw { ...failure, message: 'The server has no log file for this session (its file log may be turned off).' };
    throw failure;
  }
}
