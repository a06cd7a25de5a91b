// The first step: who is working. A guest is enough to open a Rig; an offline account signs in
// with its e-mail and password, or resumes the sign-in this browser saved; an account of an
// online sign-in is registered for offline use where the server has accounts. Where something
// is not possible the screen says why. Passwords and proofs leave the fields once sent.
import { useState } from 'preact/hooks';

import type { ApiError } from '../api/errors';
import { ErrorNote, useAction, Verdict, type ActionState } from '../components/Action';
import { accountRefusal, signInOptions } from '../server/auth';
import { now } from '../store/clock';
import { navigate, path } from '../store/router';
import {
  authState,
  hasSavedSignIn,
  hasSessionUser,
  registerOffline,
  resumeProblem,
  resumeSavedSignIn,
  signInAsGuest,
  signInOffline,
} from '../store/session';

function afterSignIn(then: string | undefined) {
  if (then && then !== path.peek()) navigate(then);
  else if (!then && path.peek() === '/client/sign-in') navigate('/client');
}

function AccountNote({ error, lockedBy }: { error: ApiError; lockedBy: string }) {
  const sentence = accountRefusal(error, lockedBy);
  if (sentence === null) return <ErrorNote error={error} />;
  return (
    <p class="note note-error" role="alert">
      {sentence}
    </p>
  );
}

function AccountVerdict({ state, lockedBy }: { state: ActionState; lockedBy: string }) {
  if (state.phase === 'failed') return <AccountNote error={state.error} lockedBy={lockedBy} />;
  return <Verdict state={state} />;
}

function RegisterForm({ then, lockedBy }: { then?: string; lockedBy: string }) {
  const [proof, setProof] = useState('');
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const [registering, register] = useAction(async () => {
    if (password !== again) throw new Error('The two passwords differ. Type the same password twice.');
    const [sentProof, sentPassword] = [proof.trim(), password];
    setProof('');
    setPassword('');
    setAgain('');
    const message = await registerOffline(sentProof, sentPassword);
    afterSignIn(then);
    return message;
  });
  return (
    <form
      class="register"
      autoComplete="off"
      onSubmit={(event) => {
        event.preventDefault();
        void register();
      }}
    >
      <label>
        Proof of the online sign-in
        <textarea name="registration-proof" rows={3} spellcheck={false} value={proof} onInput={(e) => setProof(e.currentTarget.value)} required />
      </label>
      <label>
        Password for offline sign-in
        <input type="password" name="new-password" autoComplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} required />
      </label>
      <label>
        The same password again
        <input type="password" name="new-password-again" autoComplete="new-password" value={again} onInput={(e) => setAgain(e.currentTarget.value)} required />
      </label>
      <button type="submit" disabled={registering.phase === 'sending'}>
        Register
      </button>{' '}
      <AccountVerdict state={registering} lockedBy={lockedBy} />
    </form>
  );
}

export function SignInView({ then }: { then?: string }) {
  const auth = authState.value;
  const options = signInOptions(auth, now.value);
  const [email, setEmail] = useState(options.lastEmail);
  const [password, setPassword] = useState('');
  const [guest, signInGuest] = useAction(async () => {
    await signInAsGuest();
    afterSignIn(then);
  });
  const [account, signInAccount] = useAction(async () => {
    const sent = password;
    setPassword('');
    await signInOffline(email.trim(), sent);
    afterSignIn(then);
  });
  const [resuming, resume] = useAction(async () => {
    await resumeSavedSignIn();
    afterSignIn(then);
  });
  const lockedBy = options.lockedBy;
  const resumeFailed = resumeProblem.value;
  if (hasSessionUser.value && !then)
    return (
      <section class="view narrow">
        <h1>Signed in</h1>
        {resumeFailed && <AccountNote error={resumeFailed} lockedBy={lockedBy} />}
        <button type="button" onClick={() => navigate('/client')}>
          Continue
        </button>
      </section>
    );
  return (
    <section class="view narrow" aria-labelledby="sign-in-title">
      <h1 id="sign-in-title">Sign in</h1>
      <p>The server needs to know who is working before a Rig can be opened.</p>
      {lockedBy && (
        <p class="note" data-testid="lock-note">
          {`${lockedBy} is signed in on this server. Only one account works on a server at a time: until they sign out, others can only look on as a guest.`}
        </p>
      )}
      {resumeFailed && <AccountNote error={resumeFailed} lockedBy={lockedBy} />}
      <div class="card">
        <h2>Guest</h2>
        <p class="muted">Work without an account on this computer.</p>
        <button type="button" class="primary" onClick={() => void signInGuest()} disabled={guest.phase === 'sending'}>
          Continue as guest
        </button>{' '}
        <AccountVerdict state={guest} lockedBy={lockedBy} />
      </div>
      <div class="card" data-testid="offline-account">
        <h2>Offline account</h2>
        {hasSavedSignIn.value && (
          <p>
            <button type="button" onClick={() => void resume()} disabled={resuming.phase === 'sending'}>
              Resume the saved sign-in
            </button>{' '}
            <AccountVerdict state={resuming} lockedBy={lockedBy} />
          </p>
        )}
        {options.offline ? (
          <form
            onSubmit={(event) => {
              event.preventDefault();
              void signInAccount();
            }}
          >
            <label>
              E-mail
              <input type="email" autocomplete="username" value={email} onInput={(e) => setEmail(e.currentTarget.value)} required />
            </label>
            <label>
              Password
              <input
                type="password"
                autocomplete="current-password"
                value={password}
                onInput={(e) => setPassword(e.currentTarget.value)}
                required
              />
            </label>
            <button type="submit" disabled={account.phase === 'sending'}>
              Sign in
            </button>{' '}
            <AccountVerdict state={account} lockedBy={lockedBy} />
          </form>
        ) : (
          <p class="muted" data-testid="offline-why">
            {options.offlineWhy}
          </p>
        )}
        <details class="register-details" data-testid="registration">
          <summary>Register an account for offline use</summary>
          <p class="muted" data-testid="registration-why">
            {options.registrationWhy}
          </p>
          {options.registration && <RegisterForm then={then} lockedBy={lockedBy} />}
        </details>
      </div>
    </section>
  );
}
