// Demo mode. The demo server shows its simulated venue's state with pause, resume and reset;
// the server program starts and stops its demo child and opens the demo's client, which links
// back here. A server with neither says so.
import { useEffect } from 'preact/hooks';

import '../admin.css';
import { useAction, Verdict } from '../components/Action';
import { demoRuntimeView, demoStateText } from '../server/demo';
import { demoAddress, demoChild, demoChildOffered, pauseDemo, refreshDemoChild, resetDemo, resumeDemo, returnTo, startDemoChild, stopDemoChild } from '../store/demo';
import { isDemo, refreshDemoState, runtimeControl } from '../store/session';

const stateLabel = (state: string) => demoStateText[state] ?? state;

function DemoRuntimeControls() {
  const view = demoRuntimeView(runtimeControl.value);
  const [pausing, pause] = useAction(pauseDemo);
  const [resuming, resume] = useAction(resumeDemo);
  const [resetting, reset] = useAction(resetDemo);
  useEffect(() => {
    void refreshDemoState();
    const timer = setInterval(() => void refreshDemoState(), 1000);
    return () => clearInterval(timer);
  }, []);
  if (!view) return <p class="muted">Reading the demo's state…</p>;
  const last = [resetting, resuming, pausing].find((state) => state.phase !== 'idle') ?? pausing;
  return (
    <div class="card" aria-labelledby="demo-runtime-title">
      <h2 id="demo-runtime-title">Simulated venue</h2>
      <dl class="facts">
        <dt>State</dt>
        <dd data-testid="demo-runtime-state" data-state={view.state}>
          {stateLabel(view.state)}
        </dd>
        <dt>Devices</dt>
        <dd>{`${view.connected} of ${view.responders} connected`}</dd>
      </dl>
      {view.failure && (
        <p class="note note-error" role="alert">
          {view.failure}
        </p>
      )}
      <div class="actions">
        {view.paused ? (
          <button type="button" class="primary" onClick={() => void resume()} disabled={!view.canResume || resuming.phase === 'sending'}>
            Resume
          </button>
        ) : (
          <button type="button" onClick={() => void pause()} disabled={!view.canPause || pausing.phase === 'sending'}>
            Pause
          </button>
        )}
        <button type="button" onClick={() => void reset()} disabled={!view.canReset || resetting.phase === 'sending'}>
          Reset the venue
        </button>
        <Verdict state={last} />
      </div>
      <p class="muted">Pausing freezes every simulated device where it is; a reset puts the venue back as it was at the first start.</p>
      {returnTo.value && (
        <p>
          <a class="button-link" href={`${returnTo.value}/client/demo`} data-testid="back-to-server">
            Back to the Marlix server
          </a>
        </p>
      )}
    </div>
  );
}

function DemoChildControls() {
  const child = demoChild.value;
  const [starting, start] = useAction(startDemoChild);
  const [stopping, stop] = useAction(stopDemoChild);
  useEffect(() => {
    void refreshDemoChild().catch(() => undefined);
    const timer = setInterval(() => void refreshDemoChild().catch(() => undefined), 2000);
    return () => clearInterval(timer);
  }, []);
  if (demoChildOffered.value === false)
    return <p class="note">This server offers no demo mode. Start marlix-demo-server to try Marlix with a simulated venue.</p>;
  if (!child) return <p class="muted">Reading the demo's state…</p>;
  const running = child.state === 'running';
  const busy = child.state === 'starting' || child.state === 'stopping';
  const last = stopping.phase !== 'idle' && starting.phase !== 'sending' ? stopping : starting;
  return (
    <div class="card" aria-labelledby="demo-child-title">
      <h2 id="demo-child-title">Demo server</h2>
      <p class="muted">
        The demo runs as a second program beside this server, with a simulated venue and a store of its own; this server's
        Rigs and devices are not touched.
      </p>
      <dl class="facts">
        <dt>State</dt>
        <dd data-testid="demo-child-state" data-state={child.state}>
          {stateLabel(child.state)}
        </dd>
      </dl>
      {!child.supported && <p class="note">This build cannot start the demo: the demo program is not installed beside the server.</p>}
      {child.error && child.state === 'failed' && (
        <p class="note note-error" role="alert">
          {`The last start failed: ${child.error}`}
        </p>
      )}
      <div class="actions">
        {running || child.state === 'stopping' ? (
          <button type="button" onClick={() => void stop()} disabled={stopping.phase === 'sending' || child.state === 'stopping'}>
            Stop the demo
          </button>
        ) : (
          <button type="button" class="primary" onClick={() => void start()} disabled={!child.supported || busy || starting.phase === 'sending'}>
            Start the demo
          </button>
        )}
        {running && child.clientUrl && (
          <a class="button-link" href={demoAddress(child.clientUrl)} data-testid="open-demo">
            Open the demo
          </a>
        )}
        <Verdict state={last} />
      </div>
      {starting.phase === 'sending' && <p class="muted">Starting takes a few seconds while the simulated devices come up.</p>}
    </div>
  );
}

export function DemoView() {
  return (
    <section class="view" aria-labelledby="demo-title">
      <h1 id="demo-title">Demo</h1>
      {isDemo.value ? <DemoRuntimeControls /> : <DemoChildControls />}
    </section>
  );
}
