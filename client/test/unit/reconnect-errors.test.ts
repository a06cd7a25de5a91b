import assert from 'node:assert/strict';
import { test } from 'node:test';

import { errorFromHttp, explain } from '../../src/api/errors';
import { backoffDelay } from '../../src/api/reconnect';

test('backoffDelay doubles to the ceiling and jitter only shortens', () => {
  const fixed = (random: number) => ({ baseMs: 500, maxMs: 15000, random: () => random });
  const cases: [number, number, number][] = [
    [0, 0, 500],
    [1, 0, 1000],
    [4, 0, 8000],
    [5, 0, 15000],
    [60, 0, 15000],
    [-3, 0, 500],
    [2, 1, 1600],
    [2, 7, 1600], // a random source out of range is clamped
  ];
  for (const [attempt, random, expected] of cases)
    assert.equal(backoffDelay(attempt, fixed(random)), expected, `attempt ${attempt}, random ${random}`);
});

test('errorFromHttp gives one shape for both server error bodies and for bodies that are no JSON', () => {
  const cases: [number, string, { status: number; code: string; message: string }][] = [
    [
      403,
      '{"code":"forbidden","message":"A session user is required"}',
      { status: 403, code: 'forbidden', message: 'A session user is required' },
    ],
    [
      503,
      '{"code":"runtime_inactive","message":"Open a Rig before using this feature."}',
      { status: 503, code: 'runtime_inactive', message: 'Open a Rig before using this feature.' },
    ],
    [
      404,
      '{"message":"Group not found","status":"404"}',
      { status: 404, code: 'http_404', message: 'Group not found' },
    ],
    [
      409,
      '{"code":"runtime_busy","message":"runtime_busy"}',
      { status: 409, code: 'runtime_busy', message: 'runtime_busy' },
    ],
    [
      500,
      '',
      {
        status: 500,
        code: 'http_500',
        message: 'The Marlix server could not complete the request. Please retry. If the problem continues, restart Marlix.',
      },
    ],
    [502, '<html>Bad gateway</html>', { status: 502, code: 'http_502', message: errorFromHttp(500, '').message }],
    [400, '["not","an","object"]', { status: 400, code: 'http_400', message: 'The server answered with status 400.' }],
    [404, '{"code":"","message":"  "}', { status: 404, code: 'http_404', message: 'The server does not offer this request.' }],
  ];
  for (const [status, body, expected] of cases) assert.deepEqual(errorFromHttp(status, body), expected, body);
});

test('explain names the step that resolves each refusal', () => {
  const cases: [{ status: number; code: string; message: string }, string][] = [
    [{ status: 403, code: 'forbidden', message: 'A session user is required' }, 'sign-in'],
    [{ status: 503, code: 'runtime_inactive', message: 'Open a Rig before using this feature.' }, 'open-rig'],
    [{ status: 0, code: 'runtime_inactive', message: 'Open a Rig before using this feature.' }, 'open-rig'],
    [{ status: 409, code: 'runtime_busy', message: 'runtime_busy' }, 'stop-runtime'],
    [{ status: 0, code: 'unreachable', message: 'x' }, 'retry'],
    [{ status: 500, code: 'rig_request_failed', message: 'Rig request failed' }, 'retry'],
    [{ status: 400, code: 'invalid_rig', message: 'Rig name must not be empty' }, 'none'],
    // Another forbidden text is the server's own sentence, not a missing sign-in.
    [{ status: 403, code: 'forbidden', message: 'Sign in to sync this Rig.' }, 'none'],
  ];
  for (const [error, remedy] of cases) assert.equal(explain(error).remedy, remedy, error.code);
  assert.equal(
    explain({ status: 503, code: 'runtime_inactive', message: 'Open a Rig before using this feature.' }).sentence,
    'Open a Rig before using this feature.',
  );
});
