// The 512 levels of one universe as a grid of cells. The cells are made once; after that only
// the cells whose level changed are touched (their text and the --level their shade reads).
import { useEffect, useMemo, useRef } from 'preact/hooks';

import { slotCount, universeKey, universeLabel, type DmxProtocol } from '../dmx/universe';
import { attachGrid, followUniverse } from '../store/dmxMonitor';

export function UniverseGrid({ protocol, universe, compact }: { protocol: DmxProtocol; universe: number; compact: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const key = universeKey(protocol, universe);
  useEffect(() => {
    const stop = followUniverse(protocol, universe);
    const cells = ref.current!.children as HTMLCollectionOf<HTMLElement>;
    if (compact) for (let i = 0; i < cells.length; i++) cells[i].textContent = '';
    const detach = attachGrid(key, (changed, slots) => {
      for (let n = 0; n < changed.length; n++) {
        const i = changed[n];
        const cell = cells[i];
        const level = slots[i];
        if (!compact) cell.textContent = String(level);
        cell.style.setProperty('--level', String(level / 255));
      }
    });
    return () => {
      detach();
      stop();
    };
  }, [key, compact]);
  const cells = useMemo(
    () => Array.from({ length: slotCount }, (_, i) => <span key={i} class="dmx-cell" title={`Channel ${i + 1}`} />),
    [],
  );
  return (
    <div
      ref={ref}
      class={`dmx-grid${compact ? ' dmx-grid-compact' : ''}`}
      role="img"
      aria-label={`Levels of the 512 channels of ${universeLabel(protocol, universe)}`}
      data-grid={key}
    >
      {cells}
    </div>
  );
}
