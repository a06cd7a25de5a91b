// The 512 levels of one universe. Open, as a grid of numbered cells made once, after which
// only the cells whose level changed are touched; compact, as a canvas on which only the
// changed channels are written again (tens of universes stay cheap to draw).
import { useEffect, useMemo, useRef } from 'preact/hooks';

import { slotCount, universeKey, universeLabel, type DmxProtocol } from '../dmx/universe';
import { attachGrid, followUniverse } from '../store/dmxMonitor';
import { theme } from '../store/settings';

const columns = 32;
const rows = slotCount / columns;

function rgb(text: string): [number, number, number] | null {
  const hex = /^#([0-9a-f]{6})$/i.exec(text.trim());
  if (!hex) return null;
  const n = Number.parseInt(hex[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// The 256 shades of a level as RGB triples, as the stylesheet's cells would show them.
function shades(element: Element): Uint8Array {
  const style = getComputedStyle(element);
  const accent = rgb(style.getPropertyValue('--accent')) ?? [242, 168, 59];
  const ground = rgb(style.getPropertyValue('--panel-2')) ?? [29, 34, 42];
  const shade = (Number.parseFloat(style.getPropertyValue('--dmx-shade')) || 60) / 100;
  const out = new Uint8Array(256 * 3);
  for (let level = 0; level < 256; level++) {
    const t = (level / 255) * shade;
    for (let i = 0; i < 3; i++) out[level * 3 + i] = Math.round(accent[i] * t + ground[i] * (1 - t));
  }
  return out;
}

// One pixel per channel, scaled up by the stylesheet: a frame writes the changed pixels and
// puts the picture once.
function CompactGrid({ protocol, universe }: { protocol: DmxProtocol; universe: number }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const key = universeKey(protocol, universe);
  const currentTheme = theme.value;
  useEffect(() => {
    const stop = followUniverse(protocol, universe);
    const canvas = ref.current!;
    const context = canvas.getContext('2d');
    if (!context) return stop;
    const colours = shades(canvas);
    const picture = context.createImageData(columns, rows);
    const pixels = picture.data;
    const detach = attachGrid(key, (changed, slots) => {
      for (let n = 0; n < changed.length; n++) {
        const i = changed[n];
        const c = slots[i] * 3;
        const p = i * 4;
        pixels[p] = colours[c];
        pixels[p + 1] = colours[c + 1];
        pixels[p + 2] = colours[c + 2];
        pixels[p + 3] = 255;
      }
      context.putImageData(picture, 0, 0);
    });
    return () => {
      detach();
      stop();
    };
  }, [key, currentTheme]);
  return (
    <canvas
      ref={ref}
      class="dmx-grid dmx-grid-compact"
      width={columns}
      height={rows}
      role="img"
      aria-label={`Levels of the 512 channels of ${universeLabel(protocol, universe)}`}
      data-grid={key}
    />
  );
}

function OpenGrid({ protocol, universe }: { protocol: DmxProtocol; universe: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const key = universeKey(protocol, universe);
  useEffect(() => {
    const stop = followUniverse(protocol, universe);
    const cells = ref.current!.children as HTMLCollectionOf<HTMLElement>;
    const detach = attachGrid(key, (changed, slots) => {
      for (let n = 0; n < changed.length; n++) {
        const i = changed[n];
        const cell = cells[i];
        const level = slots[i];
        cell.textContent = String(level);
        cell.style.setProperty('--level', String(level / 255));
      }
    });
    return () => {
      detach();
      stop();
    };
  }, [key]);
  const cells = useMemo(
    () => Array.from({ length: slotCount }, (_, i) => <span key={i} class="dmx-cell" title={`Channel ${i + 1}`} />),
    [],
  );
  return (
    <div ref={ref} class="dmx-grid" role="img" aria-label={`Levels of the 512 channels of ${universeLabel(protocol, universe)}`} data-grid={key}>
      {cells}
    </div>
  );
}

export function UniverseGrid({ protocol, universe, compact }: { protocol: DmxProtocol; universe: number; compact: boolean }) {
  return compact ? <CompactGrid protocol={protocol} universe={universe} /> : <OpenGrid protocol={protocol} universe={universe} />;
}
