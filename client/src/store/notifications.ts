// Notices the server sends on notifications/live, with the count of those not yet seen, and
// the firmware update session of server/firmware-update-session. Both are followed for the
// whole page; while no Rig is open the server refuses them, and they are asked for again as
// soon as one runs.
import { computed, effect, signal } from '@preact/signals';

import { toApiError, type ApiError } from '../api/errors';
import { socket } from '../api/ws';
import { addNotice, idleSession, markAllRead, readFirmwareSession, unreadCount, type FirmwareSession, type Notice } from '../notifications/list';
import { settledStatus } from './session';

export const notices = signal<readonly Notice[]>([]);
export const unread = computed(() => unreadCount(notices.value));
export const firmwareSession = signal<FirmwareSession>(idleSession);
export const firmwareError = signal<ApiError | null>(null);

const noticeTopic = 'notifications/live';
const firmwareTopic = 'server/firmware-update-session';
let nextKey = 1;
let started = false;

export function followNotifications(): void {
  if (started) return;
  started = true;
  socket.subscribe(noticeTopic, {
    onData(payload) {
      notices.value = addNotice(notices.peek(), payload, Date.now(), nextKey++);
    },
  });
  socket.subscribe(firmwareTopic, {
    onData(payload) {
      firmwareSession.value = readFirmwareSession(payload);
      firmwareError.value = null;
    },
    onError(error) {
      firmwareError.value = error;
    },
  });
  effect(() => {
    if (settledStatus.value !== 'RUNNING') return;
    socket.retrySubscription(noticeTopic);
    socket.retrySubscription(firmwareTopic);
  });
}

export function readAll(): void {
  notices.value = markAllRead(notices.peek());
}

export function clearNotices(): void {
  notices.value = [];
}

export async function abortFirmwareSession(sessionId: string): Promise<string> {
  try {
    const reply = await socket.request<{ aborted?: boolean }>('server/firmware-update-session/abort', { sessionId });
    return reply?.aborted ? 'The firmware update was stopped.' : 'The update had already ended; nothing was stopped.';
  } catch (error) {
    throw toApiError(error);
  }
}
