import assert from 'node:assert/strict';
import { test } from 'node:test';

import { demoChildView, demoClientUrl, demoRefusal, demoRuntimeView, openDemoUrl, returnOrigin } from '../../src/server/demo';

test('the demo runtime offers the actions its state allows', () => {
  const cases: [doc: Record<string, unknown>, pause: boolean, resume: boolean, reset: boolean][] = [
    [{ state: 'running', paused: false, resetAvailable: true }, true, false, true],
    [{ state: 'paused', paused: true, resetAvailable: true }, false, true, true],
    [{ state: 'resetting', paused: false, resetAvailable: false }, false, false, false],
    [{ state: 'failed', paused: false, resetAvailable: true }, false, false, true],
  ];
  for (const [doc, pause, resume, reset] of cases) {
    const view = demoRuntimeView(doc)!;
    assert.deepEqual([view.canPause, view.canResume, view.canReset], [pause, resume, reset], String(doc.state));
  }
  assert.equal(demoRuntimeView(null), null);
  const counts = demoRuntimeView({ state: 'running', responderCount: 14, connectedCount: -1 })!;
  assert.deepEqual([counts.responders, counts.connected], [14, 0]);
});

test("the demo child's client address is the origin of its API address, and only while it runs", () => {
  assert.equal(demoClientUrl('http://127.0.0.1:3091/api'), 'http://127.0.0.1:3091/client');
  assert.equal(demoClientUrl('javascript:alert(1)'), '');
  assert.equal(demoClientUrl('not a url'), '');
  assert.equal(demoClientUrl(7), '');
  assert.equal(demoChildView({ state: 'running', supported: true, baseUrl: 'http://127.0.0.1:3091/api' })!.clientUrl, 'http://127.0.0.1:3091/client');
  assert.equal(demoChildView({ state: 'starting', supported: true, baseUrl: 'http://127.0.0.1:3091/api' })!.clientUrl, '');
  assert.deepEqual(demoChildView({ supported: false, error: 'no program' }), { state: 'stopped', supported: false, clientUrl: '', error: 'no program' });
  assert.equal(demoChildView([]), null);
});

test('the way back from the demo goes only to an http(s) origin on the same host', () => {
  const here = { hostname: '127.0.0.1' };
  const link = openDemoUrl('http://127.0.0.1:3091/client', 'http://127.0.0.1:3080');
  assert.equal(returnOrigin(new URL(link).search, here), 'http://127.0.0.1:3080');
  const cases: [search: string, want: string][] = [
    ['?from=http%3A%2F%2F127.0.0.1%3A3080%2Fclient%2Fx', 'http://127.0.0.1:3080'],
    ['?from=https%3A%2F%2Fevil.example', ''],
    ['?from=javascript%3Aalert(1)', ''],
    ['?from=', ''],
    ['', ''],
  ];
  for (const [search, want] of cases) assert.equal(returnOrigin(search, here), want, search);
});

test('every demo refusal says what happened and what to do', () => {
  const conflict = { status: 409, code: 'demo_transition_in_progress', message: 'Demo transition already in progress' };
  assert.match(demoRefusal(conflict, 'start'), /already starting or stopping.*Wait/);
  assert.match(demoRefusal(conflict, 'stop'), /starting or stopping right now.*Wait/);
  assert.match(demoRefusal({ status: 409, code: 'http_409', message: '' }, 'reset'), /already running/);
  assert.match(demoRefusal({ status: 500, code: 'demo_start_failed', message: 'The child exited.' }, 'start'), /did not start: The child exited\..*demo-server-console\.log/);
  assert.match(demoRefusal({ status: 503, code: 'demo_unsupported', message: 'Not here.' }, 'start'), /cannot run the demo/);
  assert.match(demoRefusal({ status: 501, code: 'not_implemented', message: '' }, 'pause'), /no demo runtime/);
});
