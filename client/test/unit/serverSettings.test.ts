import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readServerSettings, settingsPatch, settingsProblem, splitScopes } from '../../src/live/serverSettings';

const reported = {
  metadata: {
    sensorPolling: { mode: 'interval', intervalSeconds: 900, allowPassiveTransport: true },
    discovery: { startupDurationSeconds: 30, signet: { securityMode: 'open', scopes: ['local', 'stage'], signedDebugWarningsEnabled: true } },
  },
  settings: { hideController: false },
};

test('the form starts from what the live document reports, with the server defaults otherwise', () => {
  assert.deepEqual(readServerSettings(reported), {
    pollingMode: 'interval',
    intervalSeconds: 900,
    allowPassiveTransport: true,
    startupDiscoverySeconds: 30,
    securityMode: 'open',
    scopes: 'local, stage',
    signedDebugWarnings: true,
    showController: true,
  });
  assert.deepEqual(readServerSettings(null), {
    pollingMode: 'on_demand',
    intervalSeconds: 60,
    allowPassiveTransport: false,
    startupDiscoverySeconds: 60,
    securityMode: 'secure',
    scopes: 'local',
    signedDebugWarnings: false,
    showController: false,
  });
  // "onDemand" is on-demand too; an interval the server does not apply reads as its default
  const other = readServerSettings({ metadata: { sensorPolling: { mode: 'onDemand', intervalSeconds: 30 } } });
  assert.equal(other.pollingMode, 'on_demand');
  assert.equal(other.intervalSeconds, 60);
});

test('what the server would refuse is said before sending', () => {
  const base = readServerSettings(null);
  const cases: [Partial<typeof base>, RegExp | ''][] = [
    [{}, ''],
    [{ pollingMode: 'interval', intervalSeconds: 30 }, /10 s, 1 min, 15 min or 30 min/],
    [{ pollingMode: 'on_demand', intervalSeconds: 30 }, ''], // not used on demand
    [{ startupDiscoverySeconds: -1 }, /0 to 3600/],
    [{ startupDiscoverySeconds: 2.5 }, /whole number/],
    [{ scopes: ' , ' }, /at least one/],
    [{ scopes: 'local, back stage' }, /"back stage"/],
    [{ scopes: 'a'.repeat(33) }, /1 to 32/],
    [{ scopes: 'a'.repeat(32) + ',x-y.z_~' }, ''],
  ];
  for (const [change, want] of cases) {
    const problem = settingsProblem({ ...base, ...change });
    if (want === '') assert.equal(problem, '', JSON.stringify(change));
    else assert.match(problem, want, JSON.stringify(change));
  }
  assert.deepEqual(splitScopes(' a, ,b ,'), ['a', 'b']);
});

test('the patch holds only what changed', () => {
  const before = readServerSettings(reported);
  assert.equal(settingsPatch(before, { ...before }), null);
  assert.equal(settingsPatch(before, { ...before, scopes: 'local,stage' }), null, 'the same scopes, spaced otherwise');
  assert.deepEqual(settingsPatch(before, { ...before, intervalSeconds: 10 }), { server: { sensorPolling: { intervalSeconds: 10 } } });
  assert.deepEqual(settingsPatch(before, { ...before, pollingMode: 'on_demand' }), { server: { sensorPolling: { mode: 'on_demand' } } });
  const fresh = readServerSettings(null);
  assert.deepEqual(settingsPatch(fresh, { ...fresh, pollingMode: 'interval' }), {
    server: { sensorPolling: { mode: 'interval', intervalSeconds: 60 } },
  });
  assert.deepEqual(
    settingsPatch(before, { ...before, securityMode: 'secure', scopes: 'stage', signedDebugWarnings: false, startupDiscoverySeconds: 90, showController: false }),
    {
      server: { discovery: { startupDurationSeconds: 90 }, protocols: { signet: { securityMode: 'secure', scopes: ['stage'], signedDebugWarningsEnabled: false } } },
      client: { hideController: true },
    },
  );
});
