// The state of one device change as the server verified it, with what to do next when it did
// not succeed.
import { unknownResult, verdictText, type Operation } from '../device/updates';

export function OperationVerdict({ op, retry, reload }: { op: Operation; retry?: () => void; reload?: () => void }) {
  const bad = op.phase === 'failed' || op.phase === 'timeout' || op.phase === 'partial';
  return (
    <p class={`op-verdict op-${op.phase}`} role={bad || op.phase === 'unknown' ? 'alert' : 'status'} data-testid="op-verdict" data-phase={op.phase}>
      <span class="op-what">{op.what}</span> <span class="op-text">{verdictText(op)}</span>
      {op.phase === 'succeeded' && op.willDisconnect && (
        <span class="muted"> The device may disappear from the list for a while.</span>
      )}
      {bad && retry && (
        <button type="button" onClick={retry}>
          Try again
        </button>
      )}
      {op.phase === 'unknown' && reload && (
        <button type="button" onClick={reload} title={unknownResult}>
          Reload
        </button>
      )}
    </p>
  );
}
