// What the sign-in screen offers, from the server's account state: the offline account's
// sign-in where one can sign in here, registration where the server has accounts, and in every
// other case the sentence that says why not. And the sentences of the account refusals.
import type { ApiError } from '../api/errors';
import type { AuthStateJson } from '../api/types';

export interface SignInOptions {
  // The offline account's form, with the address of the last account filled in.
  offline: boolean;
  lastEmail: string;
  // Why there is no offline sign-in, when there is none ('' when there is).
  offlineWhy: string;
  // Registration of an account for offline use: it needs the proof of an online sign-in.
  registration: boolean;
  registrationWhy: string;
  // Another account holds the server.
  lockedBy: string;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

// `now` as milliseconds since 1970; the server's times are UTC texts.
export function signInOptions(auth: AuthStateJson | null, now: number): SignInOptions {
  const lockedBy = auth?.singleUserLockHeld === true ? text(auth.lockedEmail) || 'Another account' : '';
  if (!auth || auth.userAccountsEnabled !== true)
    return {
      offline: false,
      lastEmail: '',
      offlineWhy: 'This server has no user accounts: continue as a guest.',
      registration: false,
      registrationWhy: 'This server has no user accounts, so no account can be registered here.',
      lockedBy,
    };
  const lastEmail = text(auth.lastAccountEmail);
  const expires = Date.parse(text(auth.offlineExpiresAt));
  let offlineWhy = '';
  if (lastEmail === '') offlineWhy = 'No account is registered on this server for offline use yet.';
  else if (auth.hasOfflineAccount !== true)
    offlineWhy = `Offline access for ${lastEmail} ended${Number.isNaN(expires) ? '' : ` on ${new Date(expires).toISOString().slice(0, 10)}`}: sign in online once to register it again.`;
  else if (auth.offlinePasswordAvailable !== true)
    offlineWhy = `${lastEmail} signs in with Google, which needs the internet; offline it can only resume a saved sign-in.`;
  else if (!Number.isNaN(expires) && expires <= now) offlineWhy = `Offline access for ${lastEmail} has ended: sign in online once to register it again.`;
  return {
    offline: offlineWhy === '',
    lastEmail,
    offlineWhy,
    registration: true,
    registrationWhy:
      'Registering needs the proof of an online sign-in with the Marlix online service; paste it here with the password this computer will ask for.',
    lockedBy,
  };
}

// The sentence for a refusal of a sign-in, a resume or a registration; null for other errors
// (the general explanation covers them).
export function accountRefusal(error: ApiError, lockedBy = ''): string | null {
  switch (error.code) {
    case 'session_locked':
    case 'SESSION_LOCKED':
      return `${lockedBy || 'Another account'} is signed in on this server, and only one account can work on it at a time. Ask them to sign out, then try again.`;
    case 'invalid_credentials':
      return 'The e-mail address or the password is wrong. Check both and try again.';
    case 'too_many_attempts':
      return 'Too many failed attempts: sign-in is paused for a few minutes. Wait, then try again.';
    case 'offline_expired':
      return 'Offline access for this account has ended. Connect to the internet, sign in online once, then sign in here again.';
    case 'password_unavailable_offline':
      return 'This account signs in with Google, which needs the internet. Reconnect and sign in online.';
    case 'invalid_ticket':
      return 'The saved sign-in of this browser is no longer valid. Sign in again with your e-mail and password.';
    case 'invalid_registration_proof':
    case 'registration_proof_used':
      return `${error.message} Get a new proof from an online sign-in and paste it again.`;
    default:
      return null;
  }
}
