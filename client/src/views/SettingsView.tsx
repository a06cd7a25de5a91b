// The server's settings a user changes here: the server's own settings, the Sig-Net K0 (shown
// only as whether it is set and when), telemetry consent, the session log and the theme.
import { useEffect, useState } from 'preact/hooks';

import { useAction, Verdict } from '../components/Action';
import { formatSeen } from '../live/format';
import type { K0Source } from '../live/signet';
import { followLive, hasLive } from '../store/liveNetwork';
import { setK0, signetView } from '../store/signetKeys';
import { ServerSettingsSection, SessionLogSection, TelemetrySection, ThemeSection } from './SettingsSections';

const when = (at: string) => (at ? formatSeen(at) : '');

function SignetKeys() {
  const view = signetView.value;
  const [source, setSource] = useState<K0Source>('passphrase');
  const [value, setValue] = useState('');
  const [saving, save] = useAction(async () => {
    const secret = value;
    // The field is emptied before the answer: the key is not kept in the page.
    setValue('');
    return setK0(source, secret);
  });
  return (
    <form
      class="card"
      aria-labelledby="signet-title"
      autoComplete="off"
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      <h2 id="signet-title">Sig-Net keys</h2>
      {view === null ? (
        <p class="muted">{!hasLive.value ? 'Waiting for the server…' : 'The server reports no Sig-Net settings.'}</p>
      ) : (
        <>
          <p data-testid="k0-state">
            {view.hasK0 ? `A K0 is set${view.k0SetAt ? ` (${when(view.k0SetAt)})` : ''}.` : 'No K0 is set: signed Sig-Net messages cannot be checked or sent.'}
          </p>
          {view.securityMode && <p class="muted">{`Security mode: ${view.securityMode}`}</p>}
          {view.keySets.length > 0 && (
            <table class="panel-table" data-testid="key-sets">
              <thead>
                <tr>
                  <th scope="col">Key set</th>
                  <th scope="col">K0</th>
                  <th scope="col">Set</th>
                </tr>
              </thead>
              <tbody>
                {view.keySets.map((set) => (
                  <tr key={set.id || set.name}>
                    <td>{set.name}</td>
                    <td>{set.hasK0 ? 'set' : 'not set'}</td>
                    <td>{when(set.k0SetAt)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
      <fieldset>
        <legend>New K0</legend>
        <label class="inline">
          <input type="radio" name="k0-source" checked={source === 'passphrase'} onChange={() => setSource('passphrase')} /> From a passphrase
        </label>
        <label class="inline">
          <input type="radio" name="k0-source" checked={source === 'hex'} onChange={() => setSource('hex')} /> As 64 hex digits
        </label>
        <input
          type="password"
          name="k0-value"
          aria-label={source === 'passphrase' ? 'Passphrase' : 'K0 in hex'}
          autoComplete="new-password"
          spellcheck={false}
          value={value}
          onInput={(e) => setValue(e.currentTarget.value)}
        />
      </fieldset>
      <p class="muted">The server keeps the key in its credential store and never shows it again.</p>
      <button type="submit" class="primary" disabled={saving.phase === 'sending' || value === ''}>
        Set K0
      </button>{' '}
      <Verdict state={saving} />
    </form>
  );
}

export function SettingsView() {
  useEffect(() => followLive(), []);
  return (
    <section class="view" aria-labelledby="settings-title">
      <h1 id="settings-title">Settings</h1>
      <ServerSettingsSection />
      <SignetKeys />
      <TelemetrySection />
      <SessionLogSection />
      <ThemeSection />
    </section>
  );
}
