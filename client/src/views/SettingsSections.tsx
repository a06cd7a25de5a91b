// The parts of the Settings view beside the Sig-Net keys: the server settings a user changes,
// telemetry consent, the session log and the theme.
import { useEffect, useState } from 'preact/hooks';

import '../admin.css';
import { useAction, Verdict } from '../components/Action';
import { pollingIntervals, settingsPatch, settingsProblem, type ServerSettingsForm } from '../live/serverSettings';
import { hasLive } from '../store/liveNetwork';
import { downloadSessionLog, loadTelemetry, saveServerSettings, serverSettings, setTelemetryConsent, telemetry } from '../store/serverAdmin';
import { setTheme, theme } from '../store/settings';

const intervalText: Record<number, string> = { 10: '10 s', 60: '1 min', 900: '15 min', 1800: '30 min' };

export function ServerSettingsSection() {
  const reported = serverSettings.value;
  // The form starts from what the server reports and follows it until the user changes it.
  const [draft, setDraft] = useState<ServerSettingsForm | null>(null);
  const form = draft ?? reported;
  const edit = (patch: Partial<ServerSettingsForm>) => setDraft({ ...form, ...patch });
  const [saving, save] = useAction(async () => saveServerSettings(reported, form));
  // A saved draft stays until the server reports it (its live document follows within a
  // second), so the form does not flash the old values.
  useEffect(() => {
    if (draft && saving.phase === 'done' && settingsPatch(reported, draft) === null) setDraft(null);
  }, [reported, saving.phase]);
  const problem = draft ? settingsProblem(form) : '';
  if (!hasLive.value) return <p class="muted">Waiting for the server…</p>;
  return (
    <form
      class="card"
      aria-labelledby="server-settings-title"
      data-testid="server-settings"
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      <h2 id="server-settings-title">Server</h2>
      <fieldset>
        <legend>Sensor polling</legend>
        <label class="inline">
          <input type="radio" name="polling" value="on_demand" checked={form.pollingMode === 'on_demand'} onChange={() => edit({ pollingMode: 'on_demand' })} /> When a
          sensor is shown
        </label>
        <label class="inline">
          <input type="radio" name="polling" value="interval" checked={form.pollingMode === 'interval'} onChange={() => edit({ pollingMode: 'interval' })} /> Every
        </label>
        <select
          name="polling-interval"
          aria-label="Polling interval"
          value={String(form.intervalSeconds)}
          disabled={form.pollingMode !== 'interval'}
          onChange={(event) => edit({ intervalSeconds: Number(event.currentTarget.value) })}
        >
          {pollingIntervals.map((seconds) => (
            <option key={seconds} value={String(seconds)}>
              {intervalText[seconds]}
            </option>
          ))}
        </select>
        <label>
          <input
            type="checkbox"
            name="passive-transport"
            checked={form.allowPassiveTransport}
            onChange={(event) => edit({ allowPassiveTransport: event.currentTarget.checked })}
          />{' '}
          Also poll through protocols in passive mode
        </label>
      </fieldset>
      <fieldset>
        <legend>Discovery</legend>
        <label>
          Discovery window at start-up, in seconds
          <input
            type="number"
            name="startup-discovery"
            min={0}
            max={3600}
            step={1}
            value={String(form.startupDiscoverySeconds)}
            onInput={(event) => edit({ startupDiscoverySeconds: Number(event.currentTarget.value) })}
          />
        </label>
      </fieldset>
      <fieldset>
        <legend>Sig-Net manager</legend>
        <label class="inline">
          <input type="radio" name="security" checked={form.securityMode === 'secure'} onChange={() => edit({ securityMode: 'secure' })} /> Secure
          (signed messages)
        </label>
        <label class="inline">
          <input type="radio" name="security" checked={form.securityMode === 'open'} onChange={() => edit({ securityMode: 'open' })} /> Open
        </label>
        <label>
          Scopes, separated by commas
          <input type="text" name="signet-scopes" spellcheck={false} value={form.scopes} onInput={(event) => edit({ scopes: event.currentTarget.value })} />
        </label>
        <label>
          <input
            type="checkbox"
            name="signed-debug"
            checked={form.signedDebugWarnings}
            onChange={(event) => edit({ signedDebugWarnings: event.currentTarget.checked })}
          />{' '}
          Warn about signed debug messages
        </label>
      </fieldset>
      <fieldset>
        <legend>Live table</legend>
        <label>
          <input
            type="checkbox"
            name="show-controller"
            checked={form.showController}
            onChange={(event) => edit({ showController: event.currentTarget.checked })}
          />{' '}
          Show this server's own row
        </label>
      </fieldset>
      {problem && (
        <p class="note note-error" role="alert">
          {problem}
        </p>
      )}
      <button type="submit" class="primary" disabled={saving.phase === 'sending' || draft === null || problem !== ''}>
        Save
      </button>{' '}
      {draft && (
        <button type="button" onClick={() => setDraft(null)}>
          Undo changes
        </button>
      )}{' '}
      <Verdict state={saving} />
      <p class="muted">Protocol modes and network interfaces are set under Protocols.</p>
    </form>
  );
}

export function TelemetrySection() {
  const state = telemetry.value;
  const [reading, read] = useAction(loadTelemetry);
  const [saving, save] = useAction((granted: boolean) => setTelemetryConsent(granted));
  useEffect(() => void read(), []);
  return (
    <div class="card" aria-labelledby="telemetry-title" data-testid="telemetry">
      <h2 id="telemetry-title">Crash reports and diagnostics</h2>
      <p>When allowed, the server sends crash reports and diagnostic files to the makers of Marlix. Device data and keys are not part of them.</p>
      {state === null ? (
        reading.phase === 'failed' ? <Verdict state={reading} retry={() => void read()} /> : <p class="muted">Reading…</p>
      ) : (
        <>
          <p data-testid="telemetry-state">
            {state.promptRequired ? 'Not decided yet: nothing is sent until you choose.' : state.granted ? 'Allowed.' : 'Not allowed: nothing is sent.'}
          </p>
          <button type="button" disabled={saving.phase === 'sending' || (state.granted && !state.promptRequired)} onClick={() => void save(true)}>
            Allow
          </button>{' '}
          <button type="button" disabled={saving.phase === 'sending' || (!state.granted && !state.promptRequired)} onClick={() => void save(false)}>
            Do not allow
          </button>{' '}
          <Verdict state={saving} />
        </>
      )}
    </div>
  );
}

export function SessionLogSection() {
  const [saving, save] = useAction(downloadSessionLog);
  return (
    <div class="card" aria-labelledby="log-title">
      <h2 id="log-title">Log of this session</h2>
      <p class="muted">The server's log file since it started, for a report of a problem.</p>
      <button type="button" onClick={() => void save()} disabled={saving.phase === 'sending'}>
        Download the log
      </button>{' '}
      <Verdict state={saving} retry={() => void save()} />
    </div>
  );
}

export function ThemeSection() {
  return (
    <div class="card" aria-labelledby="theme-title">
      <h2 id="theme-title">Theme</h2>
      <label class="inline">
        <input type="radio" name="theme" checked={theme.value === 'dark'} onChange={() => setTheme('dark')} /> Dark
      </label>
      <label class="inline">
        <input type="radio" name="theme" checked={theme.value === 'light'} onChange={() => setTheme('light')} /> Light
      </label>
    </div>
  );
}
