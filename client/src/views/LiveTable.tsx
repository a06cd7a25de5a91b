// The table of the live network: one line per device, the RDM chains nested under their node
// and port, sortable columns, keyboard selection. Only the lines in sight are drawn, and each
// device line redraws only when its own row changes.
import { Component } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

import { formatAddress, formatSeen, protocolLabel, stateText } from '../live/format';
import type { Column, Line } from '../live/rows';
import {
  collapsed,
  lineSignal,
  lines,
  moveSelection,
  seenSignal,
  selectedId,
  sort,
  sortBy,
  toggleCollapsed,
  tree,
} from '../store/liveNetwork';
import { editingChain } from '../store/chainOrder';
import { panelId } from '../store/devicePanel';
import { picked, togglePicked } from '../store/selection';
import { navigate } from '../store/router';

const columns: { key: Column; label: string; className: string }[] = [
  { key: 'name', label: 'Name', className: 'col-name' },
  { key: 'maker', label: 'Maker', className: 'col-maker' },
  { key: 'model', label: 'Model', className: 'col-model' },
  { key: 'ip', label: 'IP', className: 'col-ip' },
  { key: 'mac', label: 'MAC', className: 'col-mac' },
  { key: 'uid', label: 'RDM UID', className: 'col-uid' },
  { key: 'universe', label: 'Universe', className: 'col-universe' },
  { key: 'address', label: 'Address', className: 'col-address' },
  { key: 'firmware', label: 'Firmware', className: 'col-firmware' },
  { key: 'protocols', label: 'Protocols', className: 'col-protocols' },
  { key: 'state', label: 'State', className: 'col-state' },
  { key: 'lastSeen', label: 'Last seen', className: 'col-seen' },
];

const overscan = 6;

export function openDevice(id: string): void {
  navigate(`/client/devices/${encodeURIComponent(id)}`);
}

interface DeviceLineProps {
  id: string;
  depth: number;
  expandable: boolean;
  open: boolean;
  selected: boolean;
  picked: boolean;
}

// The last-seen time, redrawn on its own: nearly every push changes it and nothing else.
function SeenCell({ id }: { id: string }) {
  return <span class="cell-live">{formatSeen(seenSignal(id)?.value ?? '')}</span>;
}

function DeviceLineView({ id, depth, expandable, open, selected, picked: isPicked }: DeviceLineProps) {
  const row = lineSignal(id)?.value;
  if (!row) return null;
  const isCollapsed = expandable && !open;
  return (
    <tr
      class={`device-line state-${row.state}${selected ? ' selected' : ''}${isPicked ? ' picked' : ''}`}
      data-id={id}
      aria-selected={selected}
      aria-level={depth + 1}
      aria-expanded={expandable ? !isCollapsed : undefined}
      onClick={(event) => {
        selectedId.value = id;
        // Ctrl- or Cmd-click picks the device for a change to several, without opening it.
        if (event.ctrlKey || event.metaKey) togglePicked(id);
        else if (panelId.peek() !== id) openDevice(id);
      }}
      onDblClick={() => openDevice(id)}
    >
      <td class="col-name">
        <span class={`indent indent-${depth}`} />
        <input
          type="checkbox"
          class="pick"
          tabIndex={-1}
          checked={isPicked}
          aria-label={`Pick ${row.name}`}
          onClick={(event) => {
            event.stopPropagation();
            togglePicked(id);
          }}
        />
        {expandable ? (
          <button
            type="button"
            class="toggle"
            tabIndex={-1}
            aria-label={isCollapsed ? `Show the devices of ${row.name}` : `Hide the devices of ${row.name}`}
            onClick={(event) => {
              event.stopPropagation();
              toggleCollapsed(id);
            }}
          >
            {isCollapsed ? '▸' : '▾'}
          </button>
        ) : (
          <span class="toggle-space" />
        )}
        <span class="device-name" title={row.name}>
          {row.name}
        </span>
        {row.problem && (
          <span class="problem" title={row.problem} aria-label={row.problem}>
            !
          </span>
        )}
      </td>
      <td class="col-maker" title={row.maker}>
        {row.maker}
      </td>
      <td class="col-model" title={row.model}>
        {row.model}
      </td>
      <td class="col-ip mono">{row.ip}</td>
      <td class="col-mac mono">{row.mac}</td>
      <td class="col-uid mono">{row.uid}</td>
      <td class="col-universe">{row.universes.join(', ')}</td>
      <td class="col-address">{formatAddress(row)}</td>
      <td class="col-firmware" title={row.firmware}>
        {row.firmware}
      </td>
      <td class="col-protocols">
        {row.protocols.map((protocol) => (
          <span
            key={protocol.name}
            class={`badge badge-${protocol.name.toLowerCase()}${protocol.state && protocol.state !== 'connected' ? ' badge-faded' : ''}`}
            title={protocol.state ? `${protocolLabel(protocol.name)}: ${protocol.state}` : protocolLabel(protocol.name)}
          >
            {protocolLabel(protocol.name)}
          </span>
        ))}
      </td>
      <td class="col-state">
        <span class={`state state-${row.state}`}>{stateText[row.state]}</span>
      </td>
      <td class="col-seen">
        <SeenCell id={id} />
      </td>
    </tr>
  );
}

// Redrawn only when its props change or the row's own signal does (read inside the render).
class DeviceLine extends Component<DeviceLineProps> {
  shouldComponentUpdate(next: DeviceLineProps): boolean {
    const p = this.props;
    return (
      p.id !== next.id ||
      p.depth !== next.depth ||
      p.expandable !== next.expandable ||
      p.open !== next.open ||
      p.selected !== next.selected ||
      p.picked !== next.picked
    );
  }
  render() {
    return <DeviceLineView {...this.props} />;
  }
}

function PortLine({ line }: { line: Extract<Line, { kind: 'port' }> }) {
  const isCollapsed = !line.open;
  const universe = line.universe >= 0 ? ` · universe ${line.universe}` : '';
  const title = `${line.name || `Port ${line.index + 1}`}${universe} · ${line.count} ${line.count === 1 ? 'device' : 'devices'}`;
  return (
    <tr class="port-line" data-port-key={line.key} aria-level={2} aria-expanded={!isCollapsed}>
      <td colSpan={columns.length}>
        <span class="indent indent-1" />
        <button
          type="button"
          class="toggle"
          tabIndex={-1}
          aria-label={isCollapsed ? `Show ${title}` : `Hide ${title}`}
          onClick={() => toggleCollapsed(line.key)}
        >
          {isCollapsed ? '▸' : '▾'}
        </button>
        <span class="port-title">{title}</span>
        {line.count > 1 && (
          <button type="button" class="link chain-order-open" onClick={() => (editingChain.value = line.key)}>
            Cable order
          </button>
        )}
      </td>
    </tr>
  );
}

function rowHeightPx(): number {
  const root = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  return Math.round(root * 2);
}

export function LiveTable() {
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const [rowHeight, setRowHeight] = useState(rowHeightPx);
  const all = lines.value;
  const selected = selectedId.value;
  const pickedNow = picked.value;
  const current = sort.value;

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const measure = () => setView({ top: element.scrollTop, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // The lines' real height, once one is drawn (fonts and zoom decide it).
  useLayoutEffect(() => {
    const line = scroller.current?.querySelector<HTMLElement>('tr.device-line');
    const height = line?.getBoundingClientRect().height ?? 0;
    if (height > 0 && Math.abs(height - rowHeight) > 0.5) setRowHeight(height);
  });

  // Keeps the selected line in sight when the keyboard moves it.
  useEffect(() => {
    const element = scroller.current;
    if (!element || selected === null) return;
    const index = all.findIndex((line) => line.kind === 'device' && line.id === selected);
    if (index < 0) return;
    const head = rowHeight; // the sticky column headers
    const top = index * rowHeight;
    if (top < element.scrollTop) element.scrollTop = top;
    else if (top + rowHeight > element.scrollTop + element.clientHeight - head)
      element.scrollTop = top + 2 * rowHeight - element.clientHeight;
  }, [selected]);

  const first = Math.max(0, Math.floor(view.top / rowHeight) - overscan);
  const last = Math.min(all.length, Math.ceil((view.top + view.height) / rowHeight) + overscan);
  const shown = all.slice(first, last);

  const onKeyDown = (event: KeyboardEvent) => {
    const id = selectedId.peek();
    switch (event.key) {
      case 'ArrowDown':
        moveSelection(1);
        break;
      case 'ArrowUp':
        moveSelection(-1);
        break;
      case 'PageDown':
        moveSelection(Math.max(1, Math.floor(view.height / rowHeight) - 2));
        break;
      case 'PageUp':
        moveSelection(-Math.max(1, Math.floor(view.height / rowHeight) - 2));
        break;
      case 'Home':
        moveSelection(-all.length);
        break;
      case 'End':
        moveSelection(all.length);
        break;
      case 'Enter':
        if (id) openDevice(id);
        break;
      case ' ':
        if (id) togglePicked(id);
        break;
      case 'ArrowLeft':
      case 'ArrowRight': {
        if (!id) return;
        const open = !collapsed.peek().has(id);
        if (tree.peek().groups.has(id) && open === (event.key === 'ArrowLeft')) toggleCollapsed(id);
        break;
      }
      default:
        return;
    }
    event.preventDefault();
  };

  return (
    <div
      class="table-scroll"
      ref={scroller}
      tabIndex={0}
      role="region"
      aria-label="Devices"
      onScroll={(event) => setView({ top: event.currentTarget.scrollTop, height: event.currentTarget.clientHeight })}
      onKeyDown={onKeyDown}
    >
      <table class="live-table" data-lines={all.length}>
        <colgroup>
          {columns.map((column) => (
            <col key={column.key} class={column.className} />
          ))}
        </colgroup>
        <thead>
          <tr>
            {columns.map((column) => {
              const active = current?.column === column.key;
              return (
                <th
                  key={column.key}
                  scope="col"
                  class={column.className}
                  aria-sort={active ? (current!.descending ? 'descending' : 'ascending') : 'none'}
                >
                  <button type="button" class="sort" onClick={() => sortBy(column.key)}>
                    {column.label}
                    <span class="sort-mark" aria-hidden="true">
                      {active ? (current!.descending ? ' ↓' : ' ↑') : ''}
                    </span>
                  </button>
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {first > 0 && <tr class="spacer" style={{ height: `${first * rowHeight}px` }} aria-hidden="true" />}
          {shown.map((line) =>
            line.kind === 'device' ? (
              <DeviceLine
                key={line.id}
                id={line.id}
                depth={line.depth}
                expandable={line.expandable}
                open={line.open}
                selected={line.id === selected}
                picked={pickedNow.has(line.id)}
              />
            ) : (
              <PortLine key={line.key} line={line} />
            ),
          )}
          {last < all.length && (
            <tr class="spacer" style={{ height: `${(all.length - last) * rowHeight}px` }} aria-hidden="true" />
          )}
        </tbody>
      </table>
    </div>
  );
}
