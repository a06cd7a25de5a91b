// Benchmark of the DMX monitor in Chromium: 64 universes watched at once, each receiving a
// universe document per frame in which all 512 levels change (the worst case: the server
// sends at most one document per universe every 50 ms, so a 60 Hz page sees about 21 per
// frame). Per frame, the 64 documents are handed to the page's WebSocket handler as if they
// came from the server, and the time until the frame is drawn is measured: the CPU time of
// the renderer's main thread from a trace (which a busy machine does not inflate) and
// Chromium's script, style and layout metrics.
//
//   node bench/dmx_monitor_render.mjs [BUILD_DIR]     (default build/release)
//   BENCH_TRACE=1 (or a .json path, where the trace is also saved): the slowest frames and
//   what they spent; BENCH_PROFILE=1: the functions that take the time.
//
// The demo serves the page; it has inputs on a few universes only, so the benchmark answers
// the subscriptions of the 64 universes itself: the server's refusals of those topics are
// turned into acknowledgements before the client sees them. Nothing in the client changes.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const { launchBrowser, startDemo } = await import(join(root, 'client/test/browser/harness.mjs'));
const { mainThreadCpu, median, ms, p95, slowestSpans } = await import(join(root, 'bench/trace.mjs'));

const frames = Number(process.env.FRAMES || 120);
const universes = 64;

// Records the page's sockets; error frames for universe topics become acknowledgements.
function instrumentSockets() {
  const Original = window.WebSocket;
  window.__benchSockets = [];
  window.WebSocket = class extends Original {
    constructor(...args) {
      super(...args);
      window.__benchSockets.push(this);
      let handler = null;
      Object.defineProperty(this, 'onmessage', {
        get: () => handler,
        set: (value) => {
          handler = (event) => {
            try {
              const frame = JSON.parse(event.data);
              if (frame.type === 'error' && String(frame.op).startsWith('network/dmx-universe/')) {
                value({ data: JSON.stringify({ id: frame.id, op: frame.op, type: 'response', payload: { ack: 'subscribe' } }) });
                return;
              }
            } catch {
              // not ours to read
            }
            value(event);
          };
        },
      });
    }
  };
}


async function main() {
  const build = process.argv[2] || 'build/release';
  process.env.MARLIX_DEMO_PROGRAM ||= join(root, build, 'app/demo/marlix-demo-server');
  const demo = await startDemo(null);
  const browser = await launchBrowser(null);
  if (!browser) throw new Error('chromium is not installed');
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1920, height: 1080 });
    const keys = Array.from({ length: universes }, (_, u) => `artnet:${u + 100}`);
    await page.evaluateOnNewDocument(instrumentSockets);
    await page.evaluateOnNewDocument((list) => localStorage.setItem('marlix.dmx.watched', JSON.stringify(list)), keys);
    await page.goto(demo.url('/client/dmx'), { waitUntil: 'load' });
    await page.waitForFunction((n) => document.querySelectorAll('[data-grid]').length === n, { timeout: 90000, polling: 250 }, universes);
    // Every subscription answered, so no late refusal redraws a card during the measurement.
    await page.waitForFunction(() => !document.querySelector('.dmx-card .note-error'), { timeout: 30000 });
    const shown = await page.evaluate(() => ({ grids: document.querySelectorAll('[data-grid]').length, open: document.querySelectorAll('.dmx-cell').length }));
    console.log(`DMX monitor: ${shown.grids} universes watched (compact grids, ${shown.open} numbered cells open)`);

    // The page's socket stops handing the server's own frames to the client; the benchmark's
    // documents take their place.
    await page.evaluate(() => {
      const socket = window.__benchSockets.find((s) => s.readyState === 1);
      window.__benchHandler = socket.onmessage;
      socket.onmessage = () => undefined;
    });
    await page.evaluate((list, n) => {
      window.__benchFrames = [];
      for (let f = 0; f < n; f++) {
        const texts = [];
        for (const [u, key] of list.entries()) {
          const universe = Number(key.split(':')[1]);
          const slots = Array.from({ length: 512 }, (_, i) => (i + f * 7 + u * 3) & 255);
          texts.push(
            JSON.stringify({
              id: '',
              op: `network/dmx-universe/artnet/${universe}`,
              type: 'event',
              payload: { protocol: 'artnet', universeId: universe, length: 512, stale: false, slots,
                stats: { packetCount: 1000 + f, receivedAtMs: Date.now(), minIntervalMs: 20, maxIntervalMs: 30, meanIntervalMs: 25, framerate: 40 + (f % 3) } },
            }),
          );
        }
        window.__benchFrames.push(texts);
      }
    }, keys, frames + 10);

    const cdp = await page.createCDPSession();
    await cdp.send('Performance.enable');
    const metric = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
      return get('ScriptDuration') + get('RecalcStyleDuration') + get('LayoutDuration');
    };
    const run = (n, mark) =>
      page.evaluate(
        async (n, mark) => {
          const next = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
          await next();
          if (mark) performance.mark(`bench-dmx-${n}-start`);
          const start = performance.now();
          for (const text of window.__benchFrames[n]) window.__benchHandler({ data: text });
          const delivered = performance.now() - start;
          await next(); // the monitor draws in the next animation frame; then it is painted
          if (mark) performance.mark(`bench-dmx-${n}-end`);
          return { delivered, frame: performance.now() - start };
        },
        n,
        mark,
      );
    let started = Date.now();
    for (let i = 0; i < 10; i++) await run(frames + i, false); // warm-up
    console.log(`warm-up: ${((Date.now() - started) / 10).toFixed(0)} ms per frame round trip`);

    if (process.env.BENCH_PROFILE) {
      // Where the time of a frame goes, by function (self time), and style against layout.
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
      for (let i = 0; i < 3; i++) await run(i, false);
      const { profile } = await cdp.send('Profiler.stop');
      const self = new Map();
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const counts = new Map();
      for (const id of profile.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
      for (const [id, n] of counts) {
        const node = byId.get(id);
        const name = `${node.callFrame.functionName || '(anonymous)'} ${node.callFrame.url.split('/').pop()}:${node.callFrame.lineNumber}`;
        self.set(name, (self.get(name) ?? 0) + n);
      }
      console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `${v}\t${k}`).join('\n'));
    }
    const work = [];
    const wall = [];
    const categories = ['toplevel', 'disabled-by-default-devtools.timeline', 'blink.user_timing'];
    if (process.env.BENCH_TRACE) categories.push('v8', 'blink', 'cc');
    await page.tracing.start({ categories });
    for (let n = 0; n < frames; n++) {
      const before = await metric();
      const result = await run(n, true);
      work.push(((await metric()) - before) * 1000);
      wall.push(result.frame);
    }
    const trace = Buffer.from(await page.tracing.stop()).toString('utf8');
    if (process.env.BENCH_TRACE) {
      // The slowest frames and what their main thread did.
      for (const frame of slowestSpans(trace, frames, 'bench-dmx'))
        console.log(`frame ${frame.span}: ${ms(frame.cpu)}: ${frame.top.map(([name, time]) => `${name} ${time.toFixed(1)}`).join(', ')}`);
      if (process.env.BENCH_TRACE.endsWith('.json')) writeFileSync(process.env.BENCH_TRACE, trace);
    }
    const cpu = mainThreadCpu(trace, frames, 'bench-dmx');
    console.log(`frames measured: ${frames}, each with ${universes} documents of 512 changed levels`);
    if (cpu.length) console.log(`main-thread CPU per frame (trace): median ${ms(median(cpu))}, p95 ${ms(p95(cpu))} (goal < 16 ms)`);
    console.log(`script + style + layout per frame: median ${ms(median(work))}, p95 ${ms(p95(work))}`);
    console.log(`wall time from the documents to the drawn frame: median ${ms(median(wall))}, p95 ${ms(p95(wall))} (includes waiting for the next frame)`);
  } finally {
    await browser.closeAndClean();
    await demo.stop();
  }
}

await main();
