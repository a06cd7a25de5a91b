// A page of another origin cannot drive the server from the browser: its API requests and its
// WebSocket are refused, and nothing changes on the server; the client's own page can.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';

import { freePort, launchBrowser, openPage, startDemo, withShot } from './harness.mjs';

function foreignSite(t, port) {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>elsewhere</title><p>another site</p>');
  });
  // Chromium keeps a connection open that has sent no request yet; close would wait for the
  // server's header time-out (a minute) before it ends.
  t.after(() => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  }));
  return new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
}

test('a foreign page is refused by the API and the WebSocket; the client itself is not', async (t) => {
  const demo = await startDemo(t);
  const sitePort = await freePort();
  await foreignSite(t, sitePort);
  const browser = await launchBrowser(t);
  if (!browser) return;
  const page = await openPage(browser, t, `http://127.0.0.1:${sitePort}/`);
  await withShot(page, 'foreign-origin', async () => {
    const before = demo.curl('GET', '/api/server/session/user');
    assert.equal(before.status, 200);
    const attempts = await page.evaluate(async (base) => {
      const outcome = {};
      // A JSON request needs a preflight, which the server does not grant to this origin.
      try {
        const reply = await fetch(`${base}/api/server/session/user`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ guest: true }),
        });
        outcome.json = `answered ${reply.status}`;
      } catch (error) {
        outcome.json = 'refused';
      }
      // A "simple" request goes without preflight; the server must refuse it by its Origin.
      try {
        await fetch(`${base}/api/rig/runtime`, { method: 'POST', mode: 'no-cors', body: '{"mode":"discover"}' });
        outcome.simple = 'sent';
      } catch {
        outcome.simple = 'refused';
      }
      // Browsers apply no CORS to WebSocket: the server checks the Origin of the upgrade.
      outcome.socket = await new Promise((resolve) => {
        const socket = new WebSocket(`${base.replace('http', 'ws')}/ws`);
        const timer = setTimeout(() => resolve('no answer'), 5000);
        socket.onopen = () => {
          clearTimeout(timer);
          socket.close();
          resolve('opened');
        };
        socket.onerror = () => {
          clearTimeout(timer);
          resolve('refused');
        };
      });
      return outcome;
    }, demo.url('').replace(/\/$/, ''));
    assert.equal(attempts.json, 'refused');
    assert.equal(attempts.socket, 'refused');
    // Whatever the simple request did in the browser, the server did not act on it.
    assert.equal(demo.curl('GET', '/api/server/session/user').body, before.body);
    const runtime = demo.curl('GET', '/api/rig/runtime');
    assert.notEqual(JSON.parse(runtime.body || '{}').mode, 'discover');

    // The client on the server's own origin signs in and follows the live network.
    const own = await openPage(browser, t, demo.url('/client/network'));
    await own.waitForSelector('tr.device-line', { timeout: 60000 });
    assert.equal(await own.$eval('[data-testid="connection"]', (e) => e.textContent), 'Connected');
  });
});
