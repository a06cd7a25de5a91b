// An action the user starts has three visible states: sending, the server's verdict, and what
// to do next when it failed. `useAction` keeps them; `Verdict` shows the last one.
import { useCallback, useRef, useState } from 'preact/hooks';

import { explain, toApiError, type ApiError, type Remedy } from '../api/errors';
import { navigate } from '../store/router';
import { stopRuntime } from '../store/session';

export type ActionState =
  | { phase: 'idle' }
  | { phase: 'sending' }
  | { phase: 'done'; message: string }
  | { phase: 'failed'; error: ApiError };

export function useAction<A extends unknown[]>(
  run: (...args: A) => Promise<string | void>,
): [ActionState, (...args: A) => Promise<void>, () => void] {
  const [state, setState] = useState<ActionState>({ phase: 'idle' });
  const running = useRef(false);
  const start = useCallback(
    async (...args: A) => {
      if (running.current) return;
      running.current = true;
      setState({ phase: 'sending' });
      try {
        const message = await run(...args);
        setState({ phase: 'done', message: message ?? '' });
      } catch (error) {
        setState({ phase: 'failed', error: toApiError(error) });
      } finally {
        running.current = false;
      }
    },
    [run],
  );
  // Drops a verdict that no longer holds (what it was about has been settled elsewhere).
  const reset = useCallback(() => {
    if (!running.current) setState({ phase: 'idle' });
  }, []);
  return [state, start, reset];
}

function RemedyButton({ remedy, retry }: { remedy: Remedy; retry?: () => void }) {
  switch (remedy) {
    case 'sign-in':
      return (
        <button type="button" onClick={() => navigate('/client/sign-in')}>
          Sign in
        </button>
      );
    case 'open-rig':
      return (
        <button type="button" onClick={() => navigate('/client/rigs')}>
          Open a Rig
        </button>
      );
    case 'stop-runtime':
      return (
        <button type="button" onClick={() => void stopRuntime().catch(() => undefined)}>
          Stop the open Rig
        </button>
      );
    case 'retry':
      return retry ? (
        <button type="button" onClick={retry}>
          Try again
        </button>
      ) : null;
    default:
      return null;
  }
}

// A refusal as a plain sentence with the button that resolves it.
export function ErrorNote({ error, retry }: { error: ApiError; retry?: () => void }) {
  const { sentence, remedy } = explain(error);
  return (
    <p class="note note-error" role="alert">
      <span>{sentence}</span> <RemedyButton remedy={remedy} retry={retry} />
    </p>
  );
}

export function Verdict({ state, retry }: { state: ActionState; retry?: () => void }) {
  if (state.phase === 'sending')
    return (
      <span class="verdict verdict-sending" role="status">
        Sending…
      </span>
    );
  if (state.phase === 'done' && state.message)
    return (
      <span class="verdict verdict-done" role="status">
        {state.message}
      </span>
    );
  if (state.phase === 'failed') return <ErrorNote error={state.error} retry={retry} />;
  return null;
}
