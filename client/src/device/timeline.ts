// The sensor values seen while a device panel is open, and the line that draws them.

export interface Sample {
  at: number;
  value: number;
}

export type Timeline = ReadonlyMap<number, readonly Sample[]>;

export const keptSamples = 120;

export function addSamples(
  timeline: Timeline,
  sensors: readonly { id?: number; currentValue?: number }[],
  at: number,
): Timeline {
  const next = new Map(timeline);
  for (const sensor of sensors) {
    if (typeof sensor.id !== 'number' || typeof sensor.currentValue !== 'number' || !Number.isFinite(sensor.currentValue))
      continue;
    const list = [...(next.get(sensor.id) ?? []), { at, value: sensor.currentValue }];
    next.set(sensor.id, list.length > keptSamples ? list.slice(list.length - keptSamples) : list);
  }
  return next;
}

// An SVG polyline's points for the samples in a width x height box; a flat line for one value.
export function sparkPoints(samples: readonly Sample[], width: number, height: number): string {
  if (samples.length === 0) return '';
  let low = Infinity;
  let high = -Infinity;
  for (const s of samples) {
    low = Math.min(low, s.value);
    high = Math.max(high, s.value);
  }
  const first = samples[0].at;
  const span = samples[samples.length - 1].at - first;
  const range = high - low;
  return samples
    .map((s) => {
      const x = span > 0 ? ((s.at - first) / span) * width : samples.length === 1 ? width : 0;
      const y = range > 0 ? height - ((s.value - low) / range) * height : height / 2;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
}
