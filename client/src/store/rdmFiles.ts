// Files of RDM devices that hold them (E1.37-4): the list, uploads and downloads with the
// progress the server reports while the slow transfer runs, and cancelling it.
import { signal } from '@preact/signals';

import { toApiError, type ApiError } from '../api/errors';
import { download, upload } from '../api/http';
import { socket } from '../api/ws';

export interface RdmFile {
  fileId: number;
  description: string;
  suffix: string;
  writable: boolean;
  downloadable: boolean;
  downloadSize: number;
}

export interface Transfer {
  deviceId: string;
  direction: 'upload' | 'download';
  fileId: number;
  transferred: number;
  total: number;
  phase: string;
  remainingMs: number;
  state: 'running' | 'done' | 'failed';
  message: string;
  error: ApiError | null;
}

export const files = signal<{ deviceId: string; list: RdmFile[]; truncated: boolean } | null>(null);
export const transfer = signal<Transfer | null>(null);

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function readFileList(payload: unknown): { list: RdmFile[]; truncated: boolean } {
  const p = payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
  const list = Array.isArray(p.files)
    ? p.files
        .filter((f): f is Record<string, unknown> => f !== null && typeof f === 'object' && typeof f.fileId === 'number')
        .map((f) => ({
          fileId: f.fileId as number,
          description: typeof f.description === 'string' ? f.description : '',
          suffix: typeof f.suffix === 'string' ? f.suffix : '',
          writable: f.writable === true,
          downloadable: f.downloadable === true,
          downloadSize: num(f.downloadSize),
        }))
    : [];
  return { list, truncated: p.truncated === true };
}

export async function listFiles(deviceId: string): Promise<string> {
  let reply: unknown;
  try {
    reply = await socket.request('device/rdm-ftc/files', { deviceId }, 60000);
  } catch (error) {
    // A list shown before is no longer known to be right.
    if (files.peek()?.deviceId === deviceId) files.value = null;
    throw error;
  }
  const { list, truncated } = readFileList(reply);
  files.value = { deviceId, list, truncated };
  return list.length === 0 ? 'The device lists no files.' : '';
}

// Follows the server's progress reports of this device's transfer while one runs.
function followProgress(deviceId: string): () => void {
  return socket.subscribe(`device/rdm-ftc/progress/${deviceId}`, {
    onData(data) {
      const current = transfer.peek();
      if (!current || current.state !== 'running' || data === null || typeof data !== 'object') return;
      const p = data as Record<string, unknown>;
      transfer.value = {
        ...current,
        transferred: num(p.transferred),
        total: num(p.total) || current.total,
        phase: typeof p.phase === 'string' ? p.phase : current.phase,
        remainingMs: num(p.estimatedRemainingMs),
      };
    },
  });
}

const base = (deviceId: string) => `/api/device/${encodeURIComponent(deviceId)}/rdm-ftc`;

export async function uploadRdmFile(deviceId: string, fileId: number, file: File): Promise<void> {
  transfer.value = { deviceId, direction: 'upload', fileId, transferred: 0, total: file.size, phase: 'sending to the server', remainingMs: 0, state: 'running', message: '', error: null };
  const stop = followProgress(deviceId);
  try {
    const reply = (await upload(`${base(deviceId)}/upload?fileId=${fileId}`, file, ({ sent, total }) => {
      const current = transfer.peek();
      if (current && current.state === 'running' && current.phase === 'sending to the server')
        transfer.value = { ...current, transferred: sent, total };
    })) as Record<string, unknown> | undefined;
    const size = num(reply?.size);
    transfer.value = { ...transfer.peek()!, state: 'done', transferred: size, total: size, message: `Stored on the device: ${size} bytes, checksum ${num(reply?.crc16)}` };
  } catch (error) {
    transfer.value = { ...transfer.peek()!, state: 'failed', error: toApiError(error) };
  } finally {
    stop();
  }
}

export async function downloadRdmFile(deviceId: string, file: RdmFile): Promise<void> {
  transfer.value = { deviceId, direction: 'download', fileId: file.fileId, transferred: 0, total: file.downloadSize, phase: '', remainingMs: 0, state: 'running', message: '', error: null };
  const stop = followProgress(deviceId);
  try {
    const { blob, name } = await download(`${base(deviceId)}/download?fileId=${file.fileId}`);
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    transfer.value = { ...transfer.peek()!, state: 'done', transferred: blob.size, total: blob.size, message: `Downloaded ${name} (${blob.size} bytes)` };
  } catch (error) {
    transfer.value = { ...transfer.peek()!, state: 'failed', error: toApiError(error) };
  } finally {
    stop();
  }
}

export async function cancelTransfer(deviceId: string): Promise<string> {
  const reply = (await socket.request('device/rdm-ftc/cancel', { deviceId })) as Record<string, unknown> | null;
  return reply?.cancelRequested === true ? 'The device was asked to stop the transfer.' : 'No transfer runs on this device.';
}
