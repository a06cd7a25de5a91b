// Sensor values of devices shown on dashboards: each device's details are read every few
// seconds while a widget shows it, and the values seen are kept as a timeline.
import { signal, type Signal } from '@preact/signals';

import { toApiError, type ApiError } from '../api/errors';
import { socket } from '../api/ws';
import { addSamples, type Timeline } from '../device/timeline';
import type { DetailsJson, SensorJson } from './devicePanel';

export interface DeviceSensors {
  sensors: SensorJson[];
  timeline: Timeline;
  error: ApiError | null;
  loaded: boolean;
}

interface Entry {
  state: Signal<DeviceSensors>;
  users: number;
  timer: ReturnType<typeof setInterval>;
}

const entries = new Map<string, Entry>();
const refreshMs = 5000;

async function read(id: string, entry: Entry): Promise<void> {
  try {
    const reply = await socket.request<DetailsJson>('device/details/request', { deviceId: id });
    const sensors = Array.isArray(reply?.sensors) ? reply.sensors : [];
    const current = entry.state.peek();
    entry.state.value = { sensors, timeline: addSamples(current.timeline, sensors, Date.now()), error: null, loaded: true };
  } catch (error) {
    entry.state.value = { ...entry.state.peek(), error: toApiError(error), loaded: true };
  }
}

export function followSensors(id: string): { state: Signal<DeviceSensors>; stop: () => void } {
  let entry = entries.get(id);
  if (!entry) {
    const created: Entry = {
      state: signal<DeviceSensors>({ sensors: [], timeline: new Map(), error: null, loaded: false }),
      users: 0,
      timer: setInterval(() => void read(id, created), refreshMs),
    };
    entries.set(id, created);
    void read(id, created);
    entry = created;
  }
  const current = entry;
  current.users += 1;
  let done = false;
  return {
    state: current.state,
    stop: () => {
      if (done) return;
      done = true;
      current.users -= 1;
      if (current.users > 0) return;
      clearInterval(current.timer);
      entries.delete(id);
    },
  };
}
