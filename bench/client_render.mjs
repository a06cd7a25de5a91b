// Benchmark of the browser client in Chromium: the gzipped bundle, the first paint of /client,
// and the cost of one network/live push (the demo venue as the demo server sends it, and a
// synthetic document of 1,000 rows), read from Chromium's performance timeline: the CPU time
// of the renderer's main thread from the push until the next frame is drawn (a trace's thread
// durations, which a busy machine does not inflate), the wall time of the same span, and
// Chromium's script, style and layout metrics; and the opening of a device panel with a long
// RDM chain and many sensors.
//
//   bash bench/client_render.sh [BUILD_DIR]     (default build/release, then build/test)
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const { launchBrowser, startDemo } = await import(join(root, 'client/test/browser/harness.mjs'));
const { mainThreadCpu, median, ms, p95 } = await import(join(root, 'bench/trace.mjs'));

const pushes = Number(process.env.PUSHES || 30);

function bundleSizes(publicDir) {
  const assets = join(publicDir, 'assets');
  let raw = 0;
  let gzipped = 0;
  for (const name of readdirSync(assets)) {
    const bytes = readFileSync(join(assets, name));
    raw += bytes.length;
    gzipped += gzipSync(bytes, { level: 9 }).length;
  }
  const html = readFileSync(join(publicDir, 'index.html'));
  return { raw: raw + html.length, gzipped: gzipped + gzipSync(html, { level: 9 }).length };
}

// Records every WebSocket of the page so the benchmark can hand it frames as if they came
// from the server; nothing in the client itself is changed.
function recordSockets() {
  const Original = window.WebSocket;
  window.__benchSockets = [];
  window.WebSocket = class extends Original {
    constructor(...args) {
      super(...args);
      window.__benchSockets.push(this);
    }
  };
}

async function firstPaint(browser, url, runs = 5) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    await page.setCacheEnabled(false);
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForSelector('.app-header');
    const paint = await page.evaluate(
      () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? performance.getEntriesByName('first-paint')[0]?.startTime ?? -1,
    );
    times.push(paint);
    await context.close();
  }
  return times;
}

// One live document of the demo, taken from the page's own subscription.
async function capturePush(page, minimumRows) {
  return page.evaluate(async (minimum) => {
    const socket = new WebSocket(`ws://${location.host}/ws`);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no full live document in 90 s')), 90000);
      socket.onopen = () => socket.send(JSON.stringify({ type: 'subscribe', op: 'network/live', id: 'bench' }));
      socket.onmessage = (event) => {
        const frame = JSON.parse(event.data);
        const rows = frame.payload?.data?.devices?.length ?? 0;
        if (frame.op === 'network/live' && rows >= minimum) {
          clearTimeout(timer);
          socket.close();
          resolve(event.data);
        }
      };
    });
  }, minimumRows);
}

// A document of `count` rows made from the venue's: whole nodes with their chains are copied
// under new ids until the count is reached.
function synthetic(frameText, count) {
  const frame = JSON.parse(frameText);
  const data = frame.payload.data;
  const original = data.devices;
  const devices = [...original];
  let copy = 0;
  while (devices.length < count) {
    copy += 1;
    const suffix = `-copy${copy}`;
    for (const device of original) {
      if (devices.length >= count) break;
      if (device.nodeType === 'Controller') continue;
      devices.push({
        ...device,
        id: device.id + suffix,
        deviceName: `${device.deviceName} ${copy}`,
        ports: (device.ports ?? []).map((port) => ({ ...port, target: port.target ? port.target + suffix : '' })),
      });
    }
  }
  data.devices = devices;
  frame.id = '';
  return frame;
}

// Each push changes every row's last-seen time (the worst case the server sends every second).
function pushSeries(frame, n) {
  const texts = [];
  for (let i = 0; i < n; i++) {
    const stamp = new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString().replace('.000', '');
    for (const device of frame.payload.data.devices) device.lastSeen = stamp;
    texts.push(JSON.stringify(frame));
  }
  return texts;
}

// The page's live socket stops handing the server's own pushes to the client while the
// benchmark hands it its frames, so that each measurement holds exactly one push.
async function takeOverSocket(page) {
  await page.evaluate(() => {
    const socket = window.__benchSockets.find((s) => s.readyState === 1);
    window.__benchHandler = socket.onmessage;
    socket.onmessage = () => undefined;
  });
}

async function measurePushes(page, cdp, texts) {
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { script: get('ScriptDuration'), style: get('RecalcStyleDuration'), layout: get('LayoutDuration') };
  };
  // The frames are handed to the page first, so no measurement holds their transfer.
  await page.evaluate(() => (window.__benchTexts = []));
  for (const text of texts) await page.evaluate((t) => window.__benchTexts.push(t), text);
  const results = [];
  for (const index of texts.keys()) {
    const before = await metric();
    const timing = await page.evaluate(async (n) => {
      const payload = window.__benchTexts[n];
      performance.mark(`bench-push-${n}-start`);
      const start = performance.now();
      window.__benchHandler({ data: payload });
      // The render runs in microtasks after the handler; then style and layout are forced.
      for (let i = 0; i < 4; i++) await Promise.resolve();
      document.body.getBoundingClientRect();
      const rendered = performance.now() - start;
      // Until the frame after the push is drawn (paint included).
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      performance.mark(`bench-push-${n}-end`);
      return { rendered, frame: performance.now() - start };
    }, index);
    const after = await metric();
    results.push({
      ...timing,
      work: (after.script - before.script + after.style - before.style + after.layout - before.layout) * 1000,
    });
  }
  return results;
}

// A node with an RDM chain of 200 fixtures on its port and 40 sensors in its details: the
// live document gains them, then the panel is opened (as a click does, through the router)
// and its details reply is handed in; measured until the frame with the whole panel is drawn.
const benchNode = '00000000-0000-4000-8000-00000000b000';
const fixtureId = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

function withChain(frameText) {
  const frame = JSON.parse(frameText);
  const devices = frame.payload.data.devices;
  devices.push({
    id: benchNode, deviceName: 'Bench node', nodeType: 'Node', ipAddress: '10.9.9.9', manufacturerLabel: 'Bench',
    ports: [{ index: 0, universe: 9, target: fixtureId(0), isOutput: true }], protocols: [{ protocol: 'artnet', connectionState: 'connected' }],
  });
  for (let i = 0; i < 200; i++)
    devices.push({
      id: fixtureId(i), deviceName: `Fixture ${i + 1}`, nodeType: 'Fixture', rdmUid: `7a70:${(i + 1).toString(16)}`,
      dmxAddress: 1 + i * 2, dmxFootprint: 2, dmxUniverse: 9, ports: i < 199 ? [{ index: 0, target: fixtureId(i + 1) }] : [],
      protocols: [{ protocol: 'rdm', connectionState: 'connected' }],
    });
  frame.id = '';
  return JSON.stringify(frame);
}

function detailsPayload() {
  const sensors = [];
  for (let i = 0; i < 40; i++)
    sensors.push({ id: i, description: `Sensor ${i + 1}`, type: 0, typeLabel: 'Temperature', unit: 1, unitLabel: 'C', prefix: 0,
      prefixLabel: '', displayUnit: '°C', currentValue: 20 + i, rawCurrentValue: 20 + i, normalMin: 0, normalMax: 80,
      supportsRecordedValue: false, supportsDetectedRange: false, status: 'ok' });
  return { id: benchNode, sensors, sensorCount: 40 };
}

async function measurePanel(page, frameText, runs) {
  await page.evaluate(() => {
    const socket = window.__benchSockets.find((s) => s.readyState === 1);
    window.__benchSent = [];
    const send = socket.send.bind(socket);
    socket.send = (text) => {
      window.__benchSent.push(text);
      send(text);
    };
  });
  await page.evaluate((text) => window.__benchHandler({ data: text }), withChain(frameText));
  const results = [];
  for (let n = 0; n < runs; n++) {
    const result = await page.evaluate(async (n, node, details) => {
      const frames = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      history.pushState(null, '', '/client/network');
      dispatchEvent(new PopStateEvent('popstate'));
      await frames();
      window.__benchSent.length = 0;
      performance.mark(`bench-panel-${n}-start`);
      const start = performance.now();
      history.pushState(null, '', `/client/devices/${node}`);
      dispatchEvent(new PopStateEvent('popstate'));
      // The panel asks for the details once it is on screen (an effect after the paint).
      let asked;
      for (let i = 0; i < 100 && !asked; i++) {
        asked = window.__benchSent.map((t) => JSON.parse(t)).find((f) => f.op === 'device/details/request');
        if (!asked) await new Promise((resolve) => setTimeout(resolve, 0));
      }
      if (!asked) throw new Error('the panel did not ask for the details');
      window.__benchHandler({ data: JSON.stringify({ type: 'response', op: 'device/details', id: asked.id, payload: details }) });
      for (let i = 0; i < 4; i++) await Promise.resolve();
      document.body.getBoundingClientRect();
      const rendered = performance.now() - start;
      await frames();
      performance.mark(`bench-panel-${n}-end`);
      // The chain shows its head and a button for the rest.
      const chain = document.querySelectorAll('[data-testid="chain"] li').length + (document.querySelector('[data-testid="chain"] button.show-all') ? 1000 : 0);
      const sensors = document.querySelectorAll('[data-testid="sensors"] tr').length;
      return { rendered, frame: performance.now() - start, chain, sensors };
    }, n, benchNode, detailsPayload());
    if (result.chain !== 1040 || result.sensors !== 40)
      throw new Error(`the panel showed ${result.chain % 1000} chain members and ${result.sensors} sensors`);
    results.push(result);
  }
  return results;
}

async function main() {
  const build = process.argv[2] || (process.env.MARLIX_BUILD_DIR ?? 'build/release');
  process.env.MARLIX_DEMO_PROGRAM ||= join(root, build, 'app/demo/marlix-demo-server');
  const publicDir = join(dirname(process.env.MARLIX_DEMO_PROGRAM), 'public');
  const size = bundleSizes(publicDir);
  console.log(`bundle: ${(size.raw / 1024).toFixed(1)} KiB, gzipped ${(size.gzipped / 1024).toFixed(1)} KiB (goal < 150 KiB)`);

  // BENCH_URL: measure a server that is already running instead of starting the demo.
  const demo = process.env.BENCH_URL
    ? { url: (path) => process.env.BENCH_URL + path, stop: async () => undefined }
    : await startDemo(null);
  const browser = await launchBrowser(null);
  if (!browser) throw new Error('chromium is not installed');
  try {
    const paints = await firstPaint(browser, demo.url('/client'));
    console.log(`first contentful paint of /client: median ${ms(median(paints))} of ${paints.length} (goal < 1000 ms)`);

    const page = await browser.newPage();
    await page.setViewport({ width: 1920, height: 1080 });
    await page.evaluateOnNewDocument(recordSockets);
    await page.goto(demo.url('/client/network'), { waitUntil: 'load' });
    await page.waitForSelector('tr.device-line', { timeout: 60000 });
    const venueText = await capturePush(page, Number(process.env.BENCH_MIN_ROWS || 214));
    const venue = JSON.parse(venueText);
    await takeOverSocket(page);
    const cdp = await page.createCDPSession();
    await cdp.send('Performance.enable');

    const rows = venue.payload.data.devices.length;
    const cases = [
      [`demo venue, ${rows} rows`, pushSeries(venue, pushes)],
      ['synthetic, 1000 rows', pushSeries(synthetic(venueText, 1000), pushes)],
    ];
    for (const [name, texts] of cases) {
      // The first push of a new document draws every row; the rest are steady pushes.
      if (process.env.BENCH_PROFILE) {
        // Where the time of the steady pushes goes, by function (self time).
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
        await cdp.send('Profiler.start');
        await measurePushes(page, cdp, texts);
        const { profile } = await cdp.send('Profiler.stop');
        const self = new Map();
        const byId = new Map(profile.nodes.map((node) => [node.id, node]));
        const counts = new Map();
        for (const id of profile.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
        for (const [id, count] of counts) {
          const frame = byId.get(id).callFrame;
          const key = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber}:${frame.columnNumber}`;
          self.set(key, (self.get(key) ?? 0) + count);
        }
        const total = profile.samples.length;
        console.log(`${name}: profile, ${total} samples`);
        for (const [key, count] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25))
          console.log(`  ${((100 * count) / total).toFixed(1)}% ${key}`);
      }
      await page.tracing.start({ categories: ['toplevel', 'disabled-by-default-devtools.timeline', 'blink.user_timing'] });
      const measured = await measurePushes(page, cdp, texts);
      const cpu = mainThreadCpu(Buffer.from(await page.tracing.stop()).toString('utf8'), texts.length, 'bench-push');
      const [first, ...rest] = measured;
      const rendered = rest.map((r) => r.rendered);
      const work = rest.map((r) => r.work);
      const frame = rest.map((r) => r.frame);
      const steadyCpu = cpu.slice(1);
      console.log(
        `${name}: main-thread CPU per push, push to drawn frame: median ${ms(median(steadyCpu))} ` +
          `(p95 ${ms(p95(steadyCpu))}; first push of the document ${ms(cpu[0] ?? 0)}); ` +
          `wall time: render per push median ${ms(median(rendered))} (p95 ${ms(p95(rendered))}); ` +
          `Chromium script+style+layout median ${ms(median(work))} (p95 ${ms(p95(work))}); ` +
          `next frame drawn after ${ms(median(frame))}; first push of the document ${ms(first.rendered)}`,
      );
    }
    const lines = await page.$$eval('tr.device-line', (r) => r.length);
    console.log(`(device lines drawn at 1920x1080: ${lines})`);

    const runs = Number(process.env.PANEL_RUNS || 15);
    await page.tracing.start({ categories: ['toplevel', 'disabled-by-default-devtools.timeline', 'blink.user_timing'] });
    const opened = await measurePanel(page, venueText, runs);
    const panelCpu = mainThreadCpu(Buffer.from(await page.tracing.stop()).toString('utf8'), runs, 'bench-panel');
    console.log(
      `device panel with 200 RDM children and 40 sensors: main-thread CPU, open to drawn frame: median ${ms(median(panelCpu))} ` +
        `(p95 ${ms(p95(panelCpu))}); wall time to rendered median ${ms(median(opened.map((r) => r.rendered)))} ` +
        `(p95 ${ms(p95(opened.map((r) => r.rendered)))}); frame drawn after ${ms(median(opened.map((r) => r.frame)))} (goal < 50 ms)`,
    );
  } finally {
    await browser.closeAndClean();
    await demo.stop();
  }
}

await main();
