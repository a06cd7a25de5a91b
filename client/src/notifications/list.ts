// The notices of notifications/live kept as a list with an unread count, and the firmware
// update session of server/firmware-update-session. Pure functions only.

export interface Notice {
  key: number;
  at: number; // when it arrived, in the browser's clock
  message: string;
  read: boolean;
}

export const keptNotices = 200;

// Adds the notice of one event payload ({"message": text}); newest first, at most 200.
export function addNotice(list: readonly Notice[], payload: unknown, at: number, key: number): Notice[] {
  const message =
    payload !== null && typeof payload === 'object' && typeof (payload as { message?: unknown }).message === 'string'
      ? (payload as { message: string }).message
      : '';
  const next = [{ key, at, message: message === '' ? '(a notice without text)' : message, read: false }, ...list];
  return next.length > keptNotices ? next.slice(0, keptNotices) : next;
}

export function unreadCount(list: readonly Notice[]): number {
  let n = 0;
  for (const notice of list) if (!notice.read) n++;
  return n;
}

export function markAllRead(list: readonly Notice[]): Notice[] {
  return list.some((n) => !n.read) ? list.map((n) => (n.read ? n : { ...n, read: true })) : (list as Notice[]);
}

export interface FirmwareItem {
  deviceId: string;
  requestId: string;
  kind: string;
  stage: string;
  phase: string;
  message: string;
  firmwareFilename: string;
  webFilename: string;
  progress: number;
}

export interface FirmwareSession {
  active: boolean;
  sessionId: string;
  progress: number;
  items: FirmwareItem[];
}

export const idleSession: FirmwareSession = { active: false, sessionId: '', progress: 0, items: [] };

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const percent = (value: unknown) =>
  typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.min(100, Math.round(value))) : 0;

export function readFirmwareSession(payload: unknown): FirmwareSession {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return idleSession;
  const p = payload as Record<string, unknown>;
  const items: FirmwareItem[] = [];
  if (Array.isArray(p.items))
    for (const raw of p.items as unknown[]) {
      if (raw === null || typeof raw !== 'object') continue;
      const i = raw as Record<string, unknown>;
      items.push({
        deviceId: text(i.deviceId),
        requestId: text(i.requestId),
        kind: text(i.kind),
        stage: text(i.stage),
        phase: text(i.phase),
        message: text(i.message),
        firmwareFilename: text(i.firmwareFilename),
        webFilename: text(i.webFilename),
        progress: percent(i.progress),
      });
    }
  return { active: p.active === true, sessionId: text(p.sessionId), progress: percent(p.progress), items };
}

// "12 s ago", "3 min ago", or the time of day for older notices.
export function ageText(at: number, now: number): string {
  const seconds = Math.max(0, Math.round((now - at) / 1000));
  if (seconds < 5) return 'just now';
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  return new Date(at).toLocaleTimeString();
}
