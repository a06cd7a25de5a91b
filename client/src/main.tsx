// Starts the client: theme, router, the one WebSocket, the first reads, then the page.
import { render } from 'preact';

import './styles.css';
import { socket } from './api/ws';
import { App } from './App';
import { startClock } from './store/clock';
import { startRouter } from './store/router';
import { readReturnTo } from './store/demo';
import { followServerStatus, isDemo, load, refreshDemoState } from './store/session';
import { applyTheme } from './store/settings';

applyTheme();
readReturnTo();
startRouter();
startClock();
socket.start();
followServerStatus();
void load();
// After a reconnect the server may have restarted: read the session, Rigs and runtime again.
let seen = 0;
socket.connections.subscribe((count) => {
  if (count > 1 && count !== seen) void load();
  seen = count;
});
// The demo's running or paused state for the header.
setInterval(() => {
  if (isDemo.peek()) void refreshDemoState();
}, 5000);
render(<App />, document.getElementById('app')!);
