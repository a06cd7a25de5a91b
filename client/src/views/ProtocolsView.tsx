// The network as the server sees it: per protocol its mode (changed here), how many devices
// speak it and in which state, its errors and held ports, the other controllers seen; and the
// host's network interfaces, each enabled or disabled for the server's traffic.
import { useEffect, useState } from 'preact/hooks';

import '../admin.css';
import { socket } from '../api/ws';
import { ErrorNote, useAction, Verdict } from '../components/Action';
import { formatSeen, protocolLabel } from '../live/format';
import { modes, modeText, type HostInterface, type Mode, type ProtocolStat } from '../live/protocols';
import { followLive, hasLive, refusal } from '../store/liveNetwork';
import { interfaces, setInterfaceEnabled, setProtocolMode, stats } from '../store/serverAdmin';

function ModeChoice({ stat }: { stat: ProtocolStat }) {
  const [saving, save] = useAction((mode: Mode) => setProtocolMode(stat.name, mode));
  if (stat.mode === null) return <span class="muted">always on</span>;
  return (
    <span class="mode-choice">
      <select
        aria-label={`Mode of ${protocolLabel(stat.name)}`}
        name={`mode-${stat.name}`}
        value={stat.mode}
        disabled={saving.phase === 'sending'}
        onChange={(event) => void save(event.currentTarget.value as Mode)}
      >
        {modes.map((mode) => (
          <option key={mode} value={mode} title={modeText[mode]}>
            {mode}
          </option>
        ))}
      </select>{' '}
      <Verdict state={saving} />
    </span>
  );
}

function Controllers({ stat }: { stat: ProtocolStat }) {
  const c = stat.controllers;
  if (!c) return null;
  if (!c.active && c.sourceIps.length === 0) return <span class="muted">none seen</span>;
  const ago = c.lastSeenMsAgo > 0 ? ` · ${Math.round(c.lastSeenMsAgo / 100) / 10} s ago` : '';
  return <span title={c.sourceIps.join(', ')}>{`${c.sourceIps.length || 1} (${c.sourceIps.slice(0, 3).join(', ')}${c.sourceIps.length > 3 ? ', …' : ''})${ago}`}</span>;
}

function ProtocolTable() {
  const list = stats.value;
  const errors = list.flatMap((stat) => stat.errors.map((error) => ({ ...error, protocol: stat.name })));
  return (
    <div class="card wide" aria-labelledby="protocols-title">
      <h2 id="protocols-title">Protocols</h2>
      <table class="panel-table stats-table" data-testid="protocol-stats">
        <thead>
          <tr>
            <th scope="col">Protocol</th>
            <th scope="col">Mode</th>
            <th scope="col" class="num">Devices</th>
            <th scope="col" class="num">Online</th>
            <th scope="col" class="num">Limited</th>
            <th scope="col" class="num">Offline</th>
            <th scope="col" class="num">Errors</th>
            <th scope="col">Port held elsewhere</th>
            <th scope="col">Other controllers</th>
          </tr>
        </thead>
        <tbody>
          {list.map((stat) => (
            <tr key={stat.name} data-protocol={stat.name}>
              <th scope="row">
                <span class={`badge badge-${stat.name}`}>{protocolLabel(stat.name)}</span>
              </th>
              <td>
                <ModeChoice stat={stat} />
              </td>
              <td class="num" data-stat="devices">{stat.devices}</td>
              <td class="num">{stat.online}</td>
              <td class="num">{stat.limited}</td>
              <td class="num">{stat.offline}</td>
              <td class={stat.errors.length > 0 ? 'num bad' : 'num'}>{stat.errors.length}</td>
              <td>{stat.conflictPorts.length > 0 ? stat.conflictPorts.map((port) => `UDP ${port}`).join(', ') : ''}</td>
              <td>
                <Controllers stat={stat} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <p class="muted">
        Active protocols discover and talk to devices, passive ones only listen, disabled ones are ignored. A port held elsewhere
        means another program on this computer already uses the protocol's port: stop it, then restart Marlix.
      </p>
      {errors.length > 0 && (
        <>
          <h3>Protocol errors</h3>
          <ul class="error-list" data-testid="protocol-errors">
            {errors.map((error) => (
              <li key={`${error.protocol}:${error.id}`}>
                <span class={`badge badge-${error.protocol}`}>{protocolLabel(error.protocol)}</span> {error.message}{' '}
                <span class="muted">{formatSeen(error.timestamp)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function InterfaceLine({ item }: { item: HostInterface }) {
  const [changing, change] = useAction((enabled: boolean) => setInterfaceEnabled(item, enabled));
  const [confirming, setConfirming] = useState(false);
  const label = item.name || `Interface ${item.index}`;
  return (
    <tr data-interface={item.name} class={item.enabled ? '' : 'dimmed'}>
      <th scope="row" class="mono">
        {label}
      </th>
      <td class="mono">{item.ipv4 ? `${item.ipv4}${item.mask ? ` / ${item.mask}` : ''}` : <span class="muted">no IPv4</span>}</td>
      <td class="mono">{item.mac}</td>
      <td class="mono">{item.gateway}</td>
      <td class="num">{item.devicesFound}</td>
      <td data-testid="interface-state">{item.enabled ? 'Enabled' : 'Disabled'}</td>
      <td>
        {item.enabled && confirming ? (
          <span class="confirm">
            {`Devices reached only through ${label} stop updating. `}
            <button type="button" class="danger" onClick={() => { setConfirming(false); void change(false); }}>
              {`Disable ${label}`}
            </button>{' '}
            <button type="button" onClick={() => setConfirming(false)}>
              Keep it
            </button>
          </span>
        ) : (
          <button
            type="button"
            disabled={changing.phase === 'sending'}
            onClick={() => (item.enabled ? setConfirming(true) : void change(true))}
          >
            {item.enabled ? 'Disable' : 'Enable'}
          </button>
        )}{' '}
        <Verdict state={changing} />
      </td>
    </tr>
  );
}

function InterfaceTable() {
  const list = interfaces.value;
  return (
    <div class="card wide" aria-labelledby="interfaces-title">
      <h2 id="interfaces-title">Network interfaces of this computer</h2>
      {list.length === 0 ? (
        <p class="muted">The server reports no network interfaces.</p>
      ) : (
        <table class="panel-table" data-testid="interfaces">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">IPv4</th>
              <th scope="col">MAC</th>
              <th scope="col">Gateway</th>
              <th scope="col" class="num">Devices</th>
              <th scope="col">State</th>
              <th scope="col" />
            </tr>
          </thead>
          <tbody>
            {list.map((item) => (
              <InterfaceLine key={item.index} item={item} />
            ))}
          </tbody>
        </table>
      )}
      <p class="muted">A disabled interface carries none of the server's traffic; the change is kept and discovery runs again.</p>
    </div>
  );
}

export function ProtocolsView() {
  useEffect(() => followLive(), []);
  const refused = refusal.value;
  return (
    <section class="view" aria-labelledby="protocols-view-title">
      <h1 id="protocols-view-title">Protocols and interfaces</h1>
      {refused && <ErrorNote error={refused} retry={() => socket.retrySubscription('network/live')} />}
      {!hasLive.value && !refused ? (
        <p class="muted" role="status">
          Waiting for the first update of the live network…
        </p>
      ) : (
        <>
          <ProtocolTable />
          <InterfaceTable />
        </>
      )}
    </section>
  );
}
