import assert from 'node:assert/strict';
import { test } from 'node:test';

import { accountRefusal, signInOptions } from '../../src/server/auth';

const now = Date.parse('2026-12-19T10:00:00Z');

test('what the sign-in offers, and why not where it does not', () => {
  const cases: [name: string, auth: Parameters<typeof signInOptions>[0], offline: boolean, registration: boolean, why: RegExp | null][] = [
    ['no answer', null, false, false, /no user accounts/],
    ['accounts off', { userAccountsEnabled: false }, false, false, /no user accounts/],
    ['no account yet', { userAccountsEnabled: true }, false, true, /No account is registered/],
    [
      'a password account',
      { userAccountsEnabled: true, lastAccountEmail: 'a@b.c', hasOfflineAccount: true, offlinePasswordAvailable: true, offlineExpiresAt: '2027-06-01T00:00:00Z' },
      true,
      true,
      null,
    ],
    [
      'a Google account',
      { userAccountsEnabled: true, lastAccountEmail: 'a@b.c', hasOfflineAccount: true, offlinePasswordAvailable: false, offlineExpiresAt: '2027-06-01T00:00:00Z' },
      false,
      true,
      /Google/,
    ],
    [
      'expired',
      { userAccountsEnabled: true, lastAccountEmail: 'a@b.c', hasOfflineAccount: false, offlineExpiresAt: '2026-06-01T00:00:00Z' },
      false,
      true,
      /ended on 2026-06-01/,
    ],
    [
      'expired since the server said so',
      { userAccountsEnabled: true, lastAccountEmail: 'a@b.c', hasOfflineAccount: true, offlinePasswordAvailable: true, offlineExpiresAt: '2026-12-19T09:59:59Z' },
      false,
      true,
      /has ended/,
    ],
  ];
  for (const [name, auth, offline, registration, why] of cases) {
    const options = signInOptions(auth, now);
    assert.equal(options.offline, offline, name);
    assert.equal(options.registration, registration, name);
    if (why) assert.match(options.offlineWhy, why, name);
    else assert.equal(options.offlineWhy, '', name);
    assert.notEqual(options.registrationWhy, '', name);
  }
});

test('the lock holder is named, whoever asks', () => {
  assert.equal(signInOptions({ singleUserLockHeld: true, lockedEmail: 'x@y.z' }, now).lockedBy, 'x@y.z');
  assert.equal(signInOptions({ userAccountsEnabled: true, singleUserLockHeld: true }, now).lockedBy, 'Another account');
  assert.equal(signInOptions({ userAccountsEnabled: true, singleUserLockHeld: false, lockedEmail: 'x@y.z' }, now).lockedBy, '');
});

test('each account refusal is a sentence with what to do; others are left to the general one', () => {
  const cases: [code: string, status: number, want: RegExp | null][] = [
    ['session_locked', 409, /x@y\.z is signed in.*sign out/],
    ['SESSION_LOCKED', 0, /x@y\.z is signed in/],
    ['invalid_credentials', 401, /wrong/],
    ['too_many_attempts', 429, /Wait/],
    ['offline_expired', 401, /sign in online once/],
    ['password_unavailable_offline', 401, /Google/],
    ['invalid_ticket', 401, /saved sign-in/],
    ['registration_proof_used', 401, /new proof/],
    ['http_500', 500, null],
  ];
  for (const [code, status, want] of cases) {
    const sentence = accountRefusal({ status, code, message: 'Server text.' }, 'x@y.z');
    if (want) assert.match(sentence ?? '', want, code);
    else assert.equal(sentence, null, code);
  }
});
