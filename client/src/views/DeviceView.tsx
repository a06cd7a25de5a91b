// One device, as far as the live network knows it.
import { formatAddress, formatSeen, stateText } from '../live/format';
import { followLive, rowSignal } from '../store/liveNetwork';
import { useEffect } from 'preact/hooks';

export function DeviceView({ id }: { id: string }) {
  useEffect(() => followLive(), []);
  const row = rowSignal(id)?.value;
  return (
    <section class="view" aria-labelledby="device-title">
      <button type="button" class="link" onClick={() => history.back()}>
        ← Back
      </button>
      {!row ? (
        <p class="muted">This device is not in the live network (yet).</p>
      ) : (
        <>
          <h1 id="device-title">{row.name}</h1>
          <dl class="facts">
            <dt>Maker</dt>
            <dd>{row.maker}</dd>
            <dt>Model</dt>
            <dd>{row.model}</dd>
            <dt>IP</dt>
            <dd>{row.ip}</dd>
            <dt>MAC</dt>
            <dd>{row.mac}</dd>
            <dt>RDM UID</dt>
            <dd>{row.uid}</dd>
            <dt>Universe</dt>
            <dd>{row.universes.join(', ')}</dd>
            <dt>DMX address</dt>
            <dd>{formatAddress(row)}</dd>
            <dt>Firmware</dt>
            <dd>{row.firmware}</dd>
            <dt>State</dt>
            <dd>{stateText[row.state]}</dd>
            <dt>Last seen</dt>
            <dd>{formatSeen(row.lastSeen)}</dd>
          </dl>
        </>
      )}
    </section>
  );
}
