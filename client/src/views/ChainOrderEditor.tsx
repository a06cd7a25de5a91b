// The order of the RDM devices on one node port's line, as they are cabled: drag a device to
// its place, or focus it and move it with Alt+Up and Alt+Down (Alt+Home, Alt+End to the ends),
// or with its buttons; then save. The server keeps the order and the table shows it from its
// next refresh on.
import { useEffect, useRef, useState } from 'preact/hooks';

import '../admin.css';
import { useAction, Verdict } from '../components/Action';
import { keyMove, moveItem, reconcileDraft, sameOrder } from '../live/chainOrder';
import type { PortGroup } from '../live/rows';
import { editingChain, saveChainOrder } from '../store/chainOrder';
import { rowSignal, tree } from '../store/liveNetwork';

function findGroup(key: string): PortGroup | null {
  const nodeId = key.slice(0, key.lastIndexOf('#'));
  return tree.value.groups.get(nodeId)?.find((group) => group.key === key) ?? null;
}

function deviceText(id: string): { name: string; detail: string } {
  const row = rowSignal(id)?.value;
  if (!row) return { name: id, detail: '' };
  const detail = [row.uid, row.address !== null ? `DMX ${row.address}` : ''].filter(Boolean).join(' · ');
  return { name: row.name, detail };
}

export function ChainOrderEditor() {
  const key = editingChain.value;
  const group = key ? findGroup(key) : null;
  const line = group?.members ?? [];
  const [draft, setDraft] = useState<string[] | null>(null);
  const [dragging, setDragging] = useState<number | null>(null);
  const [focus, setFocus] = useState<number | null>(null);
  const list = useRef<HTMLOListElement>(null);
  const order = draft ? reconcileDraft(draft, line) : line;
  const [saving, save] = useAction(async () => {
    if (!group) throw new Error('This line is no longer on the network.');
    const message = await saveChainOrder(group.nodeId, group.index, order);
    return `${message}. The table shows the new order at the server's next refresh.`;
  });
  // Once the table shows the saved order the draft has done its work.
  useEffect(() => {
    if (draft && saving.phase === 'done' && sameOrder(line, order)) setDraft(null);
  }, [line, saving.phase]);
  useEffect(() => {
    if (focus === null) return;
    list.current?.querySelectorAll<HTMLElement>('li')[focus]?.focus();
  }, [focus, order.join('\n')]);
  if (!key) return null;
  const node = group ? rowSignal(group.nodeId)?.value : undefined;
  const title = group ? `${node?.name ?? group.nodeId} · ${group.name || `Port ${group.index + 1}`}` : '';
  const move = (from: number, to: number) => {
    if (from === to) return;
    setDraft(moveItem(order, from, to));
    setFocus(to);
  };
  const close = () => {
    editingChain.value = null;
    setDraft(null);
  };
  return (
    <div class="card chain-order" role="dialog" aria-labelledby="chain-order-title" data-testid="chain-order">
      <h2 id="chain-order-title">{group ? `Cable order: ${title}` : 'Cable order'}</h2>
      {!group ? (
        <p class="note">This line is no longer on the network.</p>
      ) : (
        <>
          <p class="muted">Drag a device to its place on the cable, or focus it and press Alt+↑ or Alt+↓. The first device is the one nearest the node.</p>
          <ol class="chain-list" ref={list} aria-label={`Devices of ${title}, in cable order`}>
            {order.map((id, index) => {
              const { name, detail } = deviceText(id);
              return (
                <li
                  key={id}
                  data-id={id}
                  tabIndex={0}
                  draggable
                  class={dragging === index ? 'dragging' : ''}
                  aria-label={`${index + 1} of ${order.length}: ${name}`}
                  onKeyDown={(event) => {
                    const to = keyMove(event.key, event.altKey || event.ctrlKey, index, order.length);
                    if (to !== null) {
                      event.preventDefault();
                      move(index, to);
                    } else if (event.key === 'ArrowUp' || event.key === 'ArrowDown') {
                      event.preventDefault();
                      setFocus(Math.min(order.length - 1, Math.max(0, index + (event.key === 'ArrowUp' ? -1 : 1))));
                    }
                  }}
                  onFocus={() => setFocus(index)}
                  onDragStart={(event) => {
                    setDragging(index);
                    event.dataTransfer?.setData('text/plain', String(index));
                    if (event.dataTransfer) event.dataTransfer.effectAllowed = 'move';
                  }}
                  onDragOver={(event) => {
                    event.preventDefault();
                    if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
                  }}
                  onDrop={(event) => {
                    event.preventDefault();
                    const from = dragging ?? Number(event.dataTransfer?.getData('text/plain'));
                    setDragging(null);
                    if (Number.isInteger(from)) move(from, index);
                  }}
                  onDragEnd={() => setDragging(null)}
                >
                  <span class="chain-position">{index + 1}</span>
                  <span class="chain-name">{name}</span>
                  <span class="chain-detail mono">{detail}</span>
                  <span class="chain-buttons">
                    <button type="button" tabIndex={-1} aria-label={`Move ${name} up`} disabled={index === 0} onClick={() => move(index, index - 1)}>
                      ↑
                    </button>
                    <button
                      type="button"
                      tabIndex={-1}
                      aria-label={`Move ${name} down`}
                      disabled={index === order.length - 1}
                      onClick={() => move(index, index + 1)}
                    >
                      ↓
                    </button>
                  </span>
                </li>
              );
            })}
          </ol>
        </>
      )}
      <div class="actions">
        <button type="button" class="primary" disabled={!group || draft === null || sameOrder(order, line) || saving.phase === 'sending'} onClick={() => void save()}>
          Save order
        </button>
        {draft && (
          <button type="button" onClick={() => setDraft(null)}>
            Undo
          </button>
        )}
        <button type="button" onClick={close}>
          Close
        </button>
        <Verdict state={saving} retry={() => void save()} />
      </div>
    </div>
  );
}
