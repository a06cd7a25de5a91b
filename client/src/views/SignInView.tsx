// The first step: who is working. A guest is enough to open a Rig; an offline account signs in
// with its e-mail and password where one is registered on this server.
import { useState } from 'preact/hooks';

import { useAction, Verdict } from '../components/Action';
import { navigate, path } from '../store/router';
import { authState, hasSessionUser, signInAsGuest, signInOffline } from '../store/session';

function afterSignIn(then: string | undefined) {
  if (then && then !== path.peek()) navigate(then);
  else if (!then && path.peek() === '/client/sign-in') navigate('/client');
}

export function SignInView({ then }: { then?: string }) {
  const auth = authState.value;
  const [email, setEmail] = useState(auth?.lastAccountEmail ?? '');
  const [password, setPassword] = useState('');
  const [guest, signInGuest] = useAction(async () => {
    await signInAsGuest();
    afterSignIn(then);
  });
  const [account, signInAccount] = useAction(async () => {
    await signInOffline(email.trim(), password);
    setPassword('');
    afterSignIn(then);
  });
  if (hasSessionUser.value && !then)
    return (
      <section class="view narrow">
        <h1>Signed in</h1>
        <button type="button" onClick={() => navigate('/client')}>
          Continue
        </button>
      </section>
    );
  const offline = auth?.userAccountsEnabled && auth.hasOfflineAccount && auth.offlinePasswordAvailable;
  return (
    <section class="view narrow" aria-labelledby="sign-in-title">
      <h1 id="sign-in-title">Sign in</h1>
      <p>The server needs to know who is working before a Rig can be opened.</p>
      {auth?.singleUserLockHeld && auth.lockedEmail && (
        <p class="note">{`${auth.lockedEmail} is signed in on this server.`}</p>
      )}
      <div class="card">
        <h2>Guest</h2>
        <p class="muted">Work without an account on this computer.</p>
        <button type="button" class="primary" onClick={() => void signInGuest()} disabled={guest.phase === 'sending'}>
          Continue as guest
        </button>{' '}
        <Verdict state={guest} retry={() => void signInGuest()} />
      </div>
      {offline && (
        <form
          class="card"
          onSubmit={(event) => {
            event.preventDefault();
            void signInAccount();
          }}
        >
          <h2>Offline account</h2>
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
          <Verdict state={account} />
        </form>
      )}
    </section>
  );
}
