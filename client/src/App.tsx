// The page: the header, then the view the path names, or the step the user must take first
// (sign in, open a Rig) when the view needs it.
import { useEffect } from 'preact/hooks';

import { ErrorNote } from './components/Action';
import { Header } from './components/Header';
import { matchPath, navigate, path } from './store/router';
import { load, loadError, stage } from './store/session';
import { RigsView } from './views/RigsView';
import { routes, type RouteEntry } from './views/routes';
import { SignInView } from './views/SignInView';

function findRoute(current: string): { route: RouteEntry; params: Record<string, string> } | null {
  for (const route of routes) {
    const params = matchPath(route.pattern, current);
    if (params) return { route, params };
  }
  return null;
}

function NotFound() {
  return (
    <section class="view">
      <h1>Nothing here</h1>
      <p>This address names no view of the client.</p>
      <button type="button" onClick={() => navigate('/client')}>
        Go to the start
      </button>
    </section>
  );
}

function Content() {
  const current = path.value;
  const step = stage.value;
  if (step === 'loading')
    return (
      <section class="view" aria-busy="true">
        <p class="muted">Connecting to the Marlix server…</p>
      </section>
    );
  if (step === 'unreachable')
    return (
      <section class="view">
        <h1>The server does not answer</h1>
        {loadError.value && <ErrorNote error={loadError.value} retry={() => void load()} />}
      </section>
    );
  if (current === '/client' || current === '/client/index.html') {
    // The start leads to the step the user is at.
    const next = step === 'sign-in' ? '/client/sign-in' : step === 'rig' ? '/client/rigs' : '/client/network';
    queueMicrotask(() => navigate(next, { replace: true }));
    return null;
  }
  const found = findRoute(current);
  if (!found) return <NotFound />;
  const { route, params } = found;
  if (route.needs !== 'nothing' && step === 'sign-in') return <SignInView then={current} />;
  if (route.needs === 'runtime' && step === 'rig') return <RigsView reason={route.title} />;
  return route.render(params);
}

export function App() {
  const found = findRoute(path.value);
  useEffect(() => {
    document.title = found ? `${found.route.title} · Marlix` : 'Marlix';
  }, [found?.route.title]);
  return (
    <div class="app">
      <Header />
      <main class="app-main">
        <Content />
      </main>
    </div>
  );
}
