// The notices the server sent while this page was open, newest first, and the firmware
// update session with each device's stage and progress.
import { useEffect } from 'preact/hooks';

import { ErrorNote, useAction, Verdict } from '../components/Action';
import { ageText } from '../notifications/list';
import { now } from '../store/clock';
import { rowSignal } from '../store/liveNetwork';
import { navigate } from '../store/router';
import { abortFirmwareSession, clearNotices, firmwareError, firmwareSession, notices, readAll } from '../store/notifications';

function FirmwareSessionSection() {
  const session = firmwareSession.value;
  const [aborting, abort] = useAction(() => abortFirmwareSession(session.sessionId));
  return (
    <section class="panel firmware-session" aria-labelledby="firmware-title" data-testid="firmware-session">
      <h2 id="firmware-title">Firmware updates</h2>
      {firmwareError.value && <ErrorNote error={firmwareError.value} />}
      {!session.active && session.items.length === 0 ? (
        <p class="muted">No firmware update is running.</p>
      ) : (
        <>
          <p>
            {session.active ? 'Updating' : 'Last update'}: <strong>{session.progress}%</strong>
            {session.sessionId && <span class="muted"> · session {session.sessionId}</span>}
          </p>
          <progress max={100} value={session.progress} aria-label="Progress of the whole update" />
          <table class="firmware-items">
            <thead>
              <tr>
                <th scope="col">Device</th>
                <th scope="col">Stage</th>
                <th scope="col">Progress</th>
                <th scope="col">Message</th>
              </tr>
            </thead>
            <tbody>
              {session.items.map((item) => {
                const row = rowSignal(item.deviceId)?.value;
                return (
                  <tr key={item.deviceId + item.requestId}>
                    <td>
                      <a
                        href={`/client/devices/${encodeURIComponent(item.deviceId)}`}
                        onClick={(e) => {
                          e.preventDefault();
                          navigate(`/client/devices/${encodeURIComponent(item.deviceId)}`);
                        }}
                      >
                        {row?.name || item.deviceId}
                      </a>
                      {(item.firmwareFilename || item.webFilename) && (
                        <span class="muted"> · {[item.firmwareFilename, item.webFilename].filter(Boolean).join(', ')}</span>
                      )}
                    </td>
                    <td>{[item.stage, item.phase].filter(Boolean).join(' · ') || '–'}</td>
                    <td>
                      <progress max={100} value={item.progress} aria-label={`Progress of ${row?.name || item.deviceId}`} /> {item.progress}%
                    </td>
                    <td>{item.message}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          {session.active && session.sessionId && (
            <p>
              <button type="button" onClick={() => void abort()} disabled={aborting.phase === 'sending'}>
                Stop the update
              </button>{' '}
              <Verdict state={aborting} />
            </p>
          )}
        </>
      )}
    </section>
  );
}

export function NotificationsView() {
  const list = notices.value;
  // What is on the screen counts as seen, also what arrives while it is open.
  useEffect(() => readAll(), [list]);
  const tick = now.value;
  return (
    <section class="view" aria-labelledby="notifications-title">
      <h1 id="notifications-title">Notifications</h1>
      <FirmwareSessionSection />
      <section class="panel" aria-labelledby="notices-title">
        <h2 id="notices-title">Notices</h2>
        {list.length === 0 ? (
          <p class="muted">No notice since this page was opened. The server sends one when, for example, a device order is applied or a Rig is reset.</p>
        ) : (
          <>
            <ol class="notices" data-testid="notices">
              {list.map((notice) => (
                <li key={notice.key} class={notice.read ? undefined : 'unread'}>
                  <span class="notice-text">{notice.message}</span>
                  <time class="muted" dateTime={new Date(notice.at).toISOString()}>
                    {ageText(notice.at, tick)}
                  </time>
                </li>
              ))}
            </ol>
            <button type="button" onClick={clearNotices}>
              Clear the list
            </button>
          </>
        )}
      </section>
    </section>
  );
}
