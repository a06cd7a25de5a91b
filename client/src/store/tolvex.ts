// Tolvex nodes in the device panel: the pages on screen are demanded at active priority (the
// server refreshes them more often while they are shown, and stops when the panel closes),
// the firmware-update state of the node, and image uploads with the progress of their bytes.
import { signal } from '@preact/signals';

import { toApiError, type ApiError } from '../api/errors';
import { upload } from '../api/http';
import { socket } from '../api/ws';
import { track } from './operations';

export type UploadKind = 'firmware' | 'web-interface';

export interface UploadState {
  deviceId: string;
  kind: UploadKind;
  name: string;
  sent: number;
  total: number;
  phase: 'sending' | 'sent' | 'failed';
  error: ApiError | null;
}

export interface FirmwareState {
  phase?: string;
  stage?: string;
  message?: string;
  result?: string;
  firmwareVersion?: string;
  webVersion?: string;
  requestId?: string;
}

export const uploads = signal<UploadState | null>(null);
export const firmwareState = signal<FirmwareState | null>(null);
export const demandRefused = signal<ApiError | null>(null);

// While a session demands pages at active priority the server reads only those, so the
// switch pages are asked for too: a node without a switch simply has none.
export const shownPages = [
  'Settings',
  'DmxPorts',
  'IpConfig',
  'Cues',
  'CueSettings',
  'CueStatus',
  'Presets',
  'UserPresets',
  'NetworkPorts',
  'NetworkPortStatus',
];

// While a node's pages are on screen; the returned function gives the demand back.
export function showTolvexPages(deviceId: string, endpoints: readonly string[] = shownPages): () => void {
  const payload = { deviceId, endpoints: [...endpoints], priority: 'active' };
  demandRefused.value = null;
  firmwareState.value = null;
  socket.request('device/tolvex/request-endpoints', payload).catch((error) => (demandRefused.value = toApiError(error)));
  const stopFirmware = socket.subscribe(`device/firmware-state/${deviceId}`, {
    onData(data) {
      if (data !== null && typeof data === 'object') firmwareState.value = data as FirmwareState;
    },
  });
  return () => {
    stopFirmware();
    socket.request('device/tolvex/release-endpoints', payload).catch(() => undefined);
  };
}

const uploadPath = (deviceId: string, kind: UploadKind) =>
  `/api/device/${encodeURIComponent(deviceId)}/tolvex/${kind === 'firmware' ? 'firmware-upload' : 'web-interface-upload'}`;

export async function uploadImage(deviceId: string, kind: UploadKind, file: File): Promise<void> {
  const what = `${kind === 'firmware' ? 'Firmware' : 'Web interface'} upload: ${file.name}`;
  uploads.value = { deviceId, kind, name: file.name, sent: 0, total: file.size, phase: 'sending', error: null };
  try {
    const reply = await upload(uploadPath(deviceId, kind), file, ({ sent, total }) => {
      const current = uploads.peek();
      if (current && current.deviceId === deviceId) uploads.value = { ...current, sent, total };
    });
    const current = uploads.peek();
    if (current) uploads.value = { ...current, sent: current.total, phase: 'sent' };
    // The reply is a command reply: the node's verified result follows as for any change.
    track(deviceId, what, kind === 'firmware' ? 'tolvex/firmware-upload' : 'tolvex/web-interface-upload', reply);
  } catch (error) {
    const current = uploads.peek();
    if (current) uploads.value = { ...current, phase: 'failed', error: toApiError(error) };
  }
}
