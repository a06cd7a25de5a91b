// The universe list of the Rig form: numbers and ranges separated by commas or blanks
// ("1, 2, 10-12"), each from 0 to 63999, as the server accepts them.

export const highestUniverse = 63999;
const largestRange = 4096;

export type UniverseList = { universes: number[] } | { error: string };

export function parseUniverseList(text: string): UniverseList {
  const seen = new Set<number>();
  const parts = text.split(/[\s,;]+/).filter((part) => part !== '');
  for (const part of parts) {
    const range = /^(\d{1,5})(?:\s*[-–]\s*(\d{1,5}))?$/.exec(part);
    if (!range) return { error: `"${part}" is not a universe number or a range such as 10-12.` };
    const first = Number(range[1]);
    const last = range[2] === undefined ? first : Number(range[2]);
    if (first > highestUniverse || last > highestUniverse)
      return { error: `Universes go from 0 to ${highestUniverse}; "${part}" is outside.` };
    if (last < first) return { error: `The range "${part}" ends before it starts.` };
    if (last - first >= largestRange) return { error: `The range "${part}" is too long.` };
    for (let universe = first; universe <= last; universe++) seen.add(universe);
  }
  return { universes: [...seen].sort((a, b) => a - b) };
}

export function formatUniverseList(universes: readonly number[]): string {
  const sorted = [...universes].sort((a, b) => a - b);
  const parts: string[] = [];
  for (let i = 0; i < sorted.length; ) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
    parts.push(j > i + 1 ? `${sorted[i]}-${sorted[j]}` : j === i + 1 ? `${sorted[i]}, ${sorted[j]}` : `${sorted[i]}`);
    i = j + 1;
  }
  return parts.join(', ');
}
