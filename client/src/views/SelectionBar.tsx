// The devices picked in the live table and what can be done to all of them at once: identify
// on or off (each device keeps its own verdict), and the firmware update of the picked Tolvex
// nodes, offered only when the server does it.
import { useEffect, useState } from 'preact/hooks';

import { ErrorNote, useAction, Verdict } from '../components/Action';
import { finished, phaseSummary, verdictText } from '../device/updates';
import { rowSignal } from '../store/liveNetwork';
import { phaseCounts } from '../store/operations';
import {
  batchOffer,
  checkBatchOffer,
  clearPicked,
  identifyPicked,
  lastChange,
  lastChangeOps,
  pickedIds,
  startFirmwareBatch,
} from '../store/selection';

const isTolvex = (id: string) => rowSignal(id)?.peek().protocols.some((p) => p.name.toLowerCase() === 'tolvex') === true;

function FirmwareBatch({ ids }: { ids: readonly string[] }) {
  const nodes = ids.filter(isTolvex);
  const [confirming, setConfirming] = useState(false);
  const [onlyOutdated, setOnlyOutdated] = useState(true);
  const [state, start] = useAction(() => startFirmwareBatch(nodes, onlyOutdated));
  useEffect(() => {
    if (nodes.length > 0) void checkBatchOffer();
  }, [nodes.length > 0]);
  if (nodes.length === 0) return null;
  const offer = batchOffer.value;
  const label = `Update firmware of ${nodes.length} Tolvex ${nodes.length === 1 ? 'node' : 'nodes'}…`;
  return (
    <div class="selection-firmware" data-testid="batch-firmware" data-offer={offer.state}>
      <button type="button" disabled={offer.state !== 'offered' || state.phase === 'sending'} onClick={() => setConfirming(true)}>
        {label}
      </button>{' '}
      {offer.state === 'checking' && <span class="muted">Asking the server whether it offers this…</span>}
      {offer.state === 'not-offered' && (
        <span class="muted" data-testid="batch-not-offered">
          {offer.reason}
        </span>
      )}
      {offer.state === 'unclear' && <ErrorNote error={offer.error} retry={() => void checkBatchOffer()} />}
      {confirming && (
        <div class="confirm" role="alertdialog" aria-labelledby="batch-confirm-title" data-testid="confirm">
          <p id="batch-confirm-title" class="confirm-title">
            {`Update the firmware of ${nodes.length} Tolvex ${nodes.length === 1 ? 'node' : 'nodes'}?`}
          </p>
          <p>{`${nodes.map((id) => rowSignal(id)?.peek().name ?? id).join(', ')}. Each node restarts and is away for a while; do not switch them off meanwhile.`}</p>
          <label class="inline">
            <input type="checkbox" checked={onlyOutdated} onChange={(e) => setOnlyOutdated(e.currentTarget.checked)} /> Only nodes with older firmware
          </label>{' '}
          <button
            type="button"
            class="danger"
            onClick={() => {
              setConfirming(false);
              void start();
            }}
          >
            {`Update ${nodes.length} ${nodes.length === 1 ? 'node' : 'nodes'}`}
          </button>{' '}
          <button type="button" onClick={() => setConfirming(false)} autoFocus>
            Cancel
          </button>
        </div>
      )}
      <Verdict state={state} />
    </div>
  );
}

function LastChange() {
  const change = lastChange.value;
  const ops = lastChangeOps.value;
  if (!change || ops.length === 0) return null;
  const counts = phaseCounts(change.keys);
  const notGood = ops.filter((op) => finished(op.phase) && op.phase !== 'succeeded');
  return (
    <div class="selection-result">
      <p role="status">
        <span class="op-what">{`${change.what}: `}</span>
        <span data-testid="selection-result">{phaseSummary(counts)}</span>
      </p>
      {notGood.length > 0 && (
        <ul class="selection-failures">
          {notGood.map((op) => (
            <li key={op.key} data-device={op.deviceId}>
              {`${rowSignal(op.deviceId)?.peek().name ?? op.deviceId}: ${verdictText(op)}`}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function SelectionBar() {
  const ids = pickedIds.value;
  if (ids.length === 0) return null;
  const names = ids.slice(0, 4).map((id) => rowSignal(id)?.peek().name ?? id);
  return (
    <section class="selection-bar" aria-label="Picked devices" data-testid="selection-bar">
      <p>
        <strong data-testid="picked-count">{`${ids.length} ${ids.length === 1 ? 'device' : 'devices'} picked`}</strong>{' '}
        <span class="muted">{`${names.join(', ')}${ids.length > names.length ? ', …' : ''}`}</span>
      </p>
      <div class="selection-actions">
        <button type="button" onClick={() => identifyPicked(true)}>
          Identify picked on
        </button>{' '}
        <button type="button" onClick={() => identifyPicked(false)}>
          Identify picked off
        </button>{' '}
        <button type="button" class="link" onClick={clearPicked}>
          Clear the selection
        </button>
      </div>
      <LastChange />
      <FirmwareBatch ids={ids} />
    </section>
  );
}
