// The open device panel: the device's details (asked for over the WebSocket, again every few
// seconds so sensor values stay live), its activity log, and the sensor values seen while the
// panel is open. One panel at a time.
import { computed, signal } from '@preact/signals';

import { api } from '../api/http';
import { toApiError, type ApiError } from '../api/errors';
import type { DeviceJson } from '../api/types';
import { socket } from '../api/ws';
import { addSamples, type Timeline } from '../device/timeline';
import { lastLive } from './liveNetwork';
import { followUpdates, onFinished } from './operations';

export interface SensorJson {
  id?: number;
  description?: string;
  displayUnit?: string;
  unitLabel?: string;
  currentValue?: number;
  rangeMin?: number;
  rangeMax?: number;
  normalMin?: number;
  normalMax?: number;
  status?: string;
}

export interface SlotJson {
  slotOffset?: number;
  slotType?: number;
  slotLabelId?: number;
  description?: string;
  defaultValue?: number;
}

export interface DetailsJson {
  id?: string;
  slots?: SlotJson[];
  sensors?: SensorJson[];
  sensorCount?: number;
  subDeviceCount?: number;
  bootSoftwareVersion?: string;
  deviceHours?: number;
  devicePowerCycles?: number;
  lampHours?: number;
  productDetails?: string[];
  tolvexInfo?: Record<string, unknown>;
}

export interface ActivityJson {
  id?: string;
  type?: string;
  timestamp?: string;
  summary?: string;
  details?: string;
  source?: string;
  requestId?: string;
  priority?: string;
}

export const panelId = signal<string | null>(null);
export const details = signal<DetailsJson | null>(null);
export const detailsError = signal<ApiError | null>(null);
export const activity = signal<ActivityJson[] | null>(null);
export const activityError = signal<ApiError | null>(null);
export const timeline = signal<Timeline>(new Map());

// The device as the live document has it (personalities, identify state, interfaces...).
export const panelDevice = computed<DeviceJson | null>(() => {
  const id = panelId.value;
  const live = lastLive.value;
  if (!id || !live) return null;
  const find = (list: unknown) =>
    Array.isArray(list) ? (list as DeviceJson[]).find((d) => d !== null && typeof d === 'object' && d.id === id) : undefined;
  return find(live.devices) ?? find(live.disconnected) ?? null;
});

const refreshMs = 5000;

export async function loadDetails(id: string): Promise<void> {
  try {
    const reply = await socket.request<DetailsJson>('device/details/request', { deviceId: id });
    if (panelId.peek() !== id) return;
    details.value = reply !== null && typeof reply === 'object' ? reply : null;
    detailsError.value = null;
    if (Array.isArray(details.value?.sensors)) timeline.value = addSamples(timeline.peek(), details.value.sensors, Date.now());
  } catch (error) {
    if (panelId.peek() === id) detailsError.value = toApiError(error);
  }
}

export async function loadActivity(id: string): Promise<void> {
  try {
    const entries = await api<ActivityJson[]>('GET', `/api/device/${encodeURIComponent(id)}/activity-logs`);
    if (panelId.peek() !== id) return;
    activity.value = Array.isArray(entries) ? entries : [];
    activityError.value = null;
  } catch (error) {
    if (panelId.peek() === id) activityError.value = toApiError(error);
  }
}

export async function refreshSensors(id: string): Promise<string> {
  await socket.request('device/sensors/refresh', { deviceId: id });
  void loadDetails(id);
  return 'Sensors asked for new values';
}

// Opens the panel of one device; the returned function closes it.
export function openPanel(id: string): () => void {
  panelId.value = id;
  details.value = null;
  detailsError.value = null;
  activity.value = null;
  activityError.value = null;
  timeline.value = new Map();
  void loadDetails(id);
  void loadActivity(id);
  const timer = setInterval(() => void loadDetails(id), refreshMs);
  const stopUpdates = followUpdates();
  const stopFinished = onFinished((op) => {
    if (op.deviceId !== id) return;
    void loadActivity(id);
    void loadDetails(id);
  });
  return () => {
    clearInterval(timer);
    stopUpdates();
    stopFinished();
    if (panelId.peek() === id) panelId.value = null;
  };
}
