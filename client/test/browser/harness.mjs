// The browser tests' shared fixture: the real programs of the test build, each on a free
// loopback port with a fresh writable root, and Debian's chromium driven by puppeteer-core.
//
//   const app = await startDemo();             // or startServer({ netns })
//   const browser = await launchBrowser(t);    // skips the test when chromium is missing
//   const page = await openPage(browser, t, app.url('/client'));
//   ...
//   (everything started is stopped when the test ends; a failing test leaves a screenshot)
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join } from 'node:path';
import puppeteer from 'puppeteer-core';

const artifacts = process.env.MARLIX_CLIENT_ARTIFACTS || join(tmpdir(), 'marlix-client-artifacts');

export function findChromium() {
  const given = process.env.MARLIX_CHROMIUM;
  if (given) return existsSync(given) ? given : null;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  return existsSync('/usr/bin/chromium') ? '/usr/bin/chromium' : null;
}

function requireProgram(variable) {
  const program = process.env[variable];
  if (!program || !existsSync(program)) throw new Error(`${variable} does not name a built program (run through ctest)`);
  return program;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A started program; `stop` ends it (SIGTERM, then SIGKILL) and removes its writable root.
class RunningProgram {
  constructor(command, env, port, root, prefix) {
    this.command = command;
    this.env = env;
    this.port = port;
    this.root = root;
    this.prefix = prefix;
    this.log = '';
    this.spawn();
  }
  spawn() {
    this.exited = null;
    const child = spawn(this.command[0], this.command.slice(1), { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    child.stdout.on('data', (chunk) => (this.log += chunk));
    child.stderr.on('data', (chunk) => (this.log += chunk));
    child.on('exit', (code, signal) => {
      if (this.child === child) this.exited = { code, signal };
    });
  }
  // Ends the program and starts it again with the same port and writable root.
  async restart({ pauseMs = 0 } = {}) {
    await this.end();
    if (pauseMs) await sleep(pauseMs);
    this.spawn();
    await this.waitServing();
  }
  url(path = '/') {
    return `http://127.0.0.1:${this.port}${path}`;
  }
  // A request from where the program runs (its namespace, when it has one): status and body.
  curl(method, path, body) {
    const args = ['-s', '-m', '10', '-X', method, '-w', '\n%{http_code}'];
    if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data', JSON.stringify(body));
    args.push(this.url(path));
    const command = [...this.prefix, 'curl', ...args];
    const result = spawnSync(command[0], command.slice(1), { encoding: 'utf8' });
    const out = result.stdout || '';
    const cut = out.lastIndexOf('\n');
    return { status: Number(out.slice(cut + 1)) || 0, body: cut < 0 ? '' : out.slice(0, cut) };
  }
  // Generous: a sanitized build on a loaded machine can take long to start.
  async waitServing(limitMs = 90000) {
    const end = Date.now() + limitMs;
    while (Date.now() < end) {
      if (this.exited) throw new Error(`the program ended during start-up:\n${this.log}`);
      if (this.curl('GET', '/').status === 302) return;
      await sleep(200);
    }
    throw new Error(`the program did not answer within ${limitMs} ms:\n${this.log}`);
  }
  async stop() {
    await this.end();
    rmSync(this.root, { recursive: true, force: true });
  }
  async end() {
    if (!this.exited) {
      this.child.kill('SIGTERM');
      const end = Date.now() + 10000;
      while (!this.exited && Date.now() < end) await sleep(100);
      if (!this.exited) this.child.kill('SIGKILL');
      while (!this.exited) await sleep(50);
    }
  }
}

// Stops the program when the test ends; without a test (the benchmark) the caller stops it.
function track(t, program) {
  t?.after(() => program.stop());
  return program;
}

// The demo server of the test build over its shipped venue, in a fresh root.
export async function startDemo(t, { args = [] } = {}) {
  const program = requireProgram('MARLIX_DEMO_PROGRAM');
  const port = await freePort();
  const root = mkdtempSync(join(tmpdir(), 'mx-client-demo-'));
  const argv = ['--listen-ip', '127.0.0.1', '--listen-port', String(port), '--config', join(dirname(program), 'marlix-demo.json'), '--writable-root', join(root, 'demo'), '--parent-pid', '0', ...args];
  const env = { ...process.env, MARLIX_WRITABLE_ROOT: '' };
  const running = track(t, new RunningProgram([program, ...argv], env, port, root, []));
  await running.waitServing();
  return running;
}

// The server program in a fresh root. `netns` names a namespace to run it in (its traffic then
// stays there); without one it runs here.
export async function startServer(t, { netns = null, args = [] } = {}) {
  const program = requireProgram('MARLIX_SERVER_PROGRAM');
  const port = await freePort();
  const root = mkdtempSync(join(tmpdir(), 'mx-client-server-'));
  const config = join(root, 'marlix.json');
  writeFileSync(config, JSON.stringify({ server: { console_log: false } }));
  const prefix = netns ? ['ip', 'netns', 'exec', netns] : [];
  const argv = [...prefix, program, '--config', config, '--listen-ip', '127.0.0.1', '--listen-port', String(port), ...args];
  const env = { ...process.env, MARLIX_WRITABLE_ROOT: join(root, 'root') };
  const running = track(t, new RunningProgram(argv, env, port, root, prefix));
  await running.waitServing();
  return running;
}

// A network namespace of this test with its loopback up; removed when the test ends.
// Null (and the test skipped) when namespaces cannot be made here.
export function makeNamespace(t, role) {
  if (process.getuid?.() !== 0) {
    t.skip('network namespaces need root');
    return null;
  }
  const name = `mxc93-${role}-${process.pid}`;
  const made = spawnSync('ip', ['netns', 'add', name], { encoding: 'utf8' });
  if (made.status !== 0) {
    t.skip(`ip netns add failed: ${made.stderr}`);
    return null;
  }
  t.after(() => spawnSync('ip', ['netns', 'delete', name]));
  spawnSync('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
  return name;
}

// Chromium headless with a fresh profile; inside `netns` when given (it talks to puppeteer
// over a pipe, so it needs no port outside). Skips the test when chromium is missing.
export async function launchBrowser(t, { netns = null } = {}) {
  const chromium = findChromium();
  if (!chromium) {
    t?.skip('chromium is not installed (apt-get install chromium, or set MARLIX_CHROMIUM)');
    return null;
  }
  const profile = mkdtempSync(join(tmpdir(), 'mx-client-chromium-'));
  let executablePath = chromium;
  if (netns) {
    executablePath = join(profile, 'chromium-in-netns');
    writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${netns} ${chromium} "$@"\n`);
    chmodSync(executablePath, 0o755);
  }
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${join(profile, 'profile')}`,
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, args, pipe: true, headless: true, defaultViewport: null, timeout: 60000 });
  const close = async () => {
    await browser.close().catch(() => undefined);
    rmSync(profile, { recursive: true, force: true });
  };
  if (t) t.after(close);
  else browser.closeAndClean = close;
  return browser;
}

function fileName(text) {
  return text.replace(/[^a-zA-Z0-9_-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 120) || 'test';
}

export async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${fileName(name)}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// A page of the client at `url`, sized as given, dark or light. When the test fails, a
// screenshot of the page is saved in the artifacts folder and named in the failure.
export async function openPage(browser, t, url, { width = 1280, height = 800, theme = null } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  // What went wrong in the page, each with the seconds since it opened and, for a failed load,
  // the address: "+3.1s console: Failed to load resource: ... (http://…/api/server/state)".
  const problems = [];
  const opened = Date.now();
  const at = () => `+${((Date.now() - opened) / 1000).toFixed(1)}s`;
  page.on('pageerror', (error) => problems.push(`${at()} page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const where = message.location()?.url;
    problems.push(`${at()} console: ${message.text()}${where ? ` (${where})` : ''}`);
  });
  page.problems = problems;
  if (theme) {
    await page.evaluateOnNewDocument((value) => localStorage.setItem('marlix.theme', value), theme);
  }
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  return page;
}

// Runs the body; on a failure saves a screenshot of the page and adds its path to the error.
export async function withShot(page, name, body) {
  try {
    return await body();
  } catch (error) {
    let where = '';
    try {
      where = await screenshot(page, `FAILED-${name}`);
    } catch (shotError) {
      where = `no screenshot (${shotError.message})`;
    }
    const extra = page.problems?.length ? `\npage problems:\n${page.problems.join('\n')}` : '';
    error.message = `${error.message}\nscreenshot: ${where}${extra}`;
    throw error;
  }
}

// Waits until the page's text at `selector` satisfies `predicate` (given the text).
export async function waitForText(page, selector, predicate, timeout = 30000) {
  await page.waitForFunction(
    (sel, source) => {
      const element = document.querySelector(sel);
      // eslint-disable-next-line no-new-func
      return element !== null && new Function('text', `return (${source})(text)`)(element.textContent || '');
    },
    { timeout, polling: 200 },
    selector,
    predicate.toString(),
  );
}

// A veth pair between two namespaces of the test, with an address on each end.
export function linkNamespaces(t, a, addressA, b, addressB) {
  const tag = String(process.pid % 100000);
  const endA = `mx93a${tag}`;
  const endB = `mx93b${tag}`;
  const run = (args) => {
    const result = spawnSync('ip', args, { encoding: 'utf8' });
    if (result.status !== 0) throw new Error(`ip ${args.join(' ')}: ${result.stderr}`);
  };
  run(['link', 'add', endA, 'netns', a, 'type', 'veth', 'peer', 'name', endB, 'netns', b]);
  t.after(() => spawnSync('ip', ['-n', a, 'link', 'delete', endA]));
  run(['-n', a, 'addr', 'add', addressA, 'broadcast', '+', 'dev', endA]);
  run(['-n', b, 'addr', 'add', addressB, 'broadcast', '+', 'dev', endB]);
  run(['-n', a, 'link', 'set', endA, 'up']);
  run(['-n', b, 'link', 'set', endB, 'up']);
}

// olad in `netns` as an Art-Net node whose input port 0 carries universe 1, with OLA's dummy
// RDM responders on that universe. olad refuses root, so it runs as nobody with its
// configuration in a folder of its own. Null (and the test skipped) without olad.
// `sendUniverse` also patches an Art-Net output of olad to that universe (1 to 15), which
// olad broadcasts whenever `ola_set_dmx -u <it>` changes its levels; `sacnUniverse` turns on
// olad's E1.31 plugin and patches its first output to that universe (multicast).
export async function startOlad(t, netns, { sendUniverse = null, sacnUniverse = null } = {}) {
  const olad = spawnSync('sh', ['-c', 'command -v olad'], { encoding: 'utf8' }).stdout.trim();
  if (!olad) {
    t.skip('olad is not installed (apt-get install ola)');
    return null;
  }
  const dir = mkdtempSync(join(tmpdir(), 'mx-client-olad-'));
  const write = (name, lines) => writeFileSync(join(dir, name), `${lines.join('\n')}\n`);
  for (const plugin of ['espnet', 'ftdidmx', 'gpio', 'karate', 'kinet', 'milinst', 'opendmx', 'openpixelcontrol', 'osc', 'pathport', 'renard', 'sandnet', 'shownet', 'spi', 'stageprofi', 'uartdmx', 'usbdmx', 'usbserial', 'dmx4linux', 'nanoleaf', 'e133', ...(sacnUniverse ? [] : ['e131'])])
    write(`ola-${plugin}.conf`, ['enabled = false']);
  if (sacnUniverse)
    write('ola-e131.conf', ['enabled = true', 'ip = ', 'input_ports = 1', 'output_ports = 1', 'ignore_preview = true', 'prepend_hostname = true', 'dscp = 0']);
  write('ola-dummy.conf', ['enabled = true', 'dummy_device_count = 1', 'dimmer_count = 1', 'dimmer_subdevice_count = 4', 'advanced_dimmer_count = 1', 'moving_light_count = 1', 'sensor_device_count = 1', 'network_device_count = 1', 'ack_timer_count = 0']);
  write('ola-artnet.conf', ['enabled = true', 'ip = ', 'short_name = Stage node', 'long_name = Stage left Art-Net node', 'net = 0', 'subnet = 0', 'output_ports = 4', `always_broadcast = ${sendUniverse ? 'true' : 'false'}`, 'use_limited_broadcast = false', 'use_loopback = false']);
  spawnSync('chown', ['-R', '65534:65534', dir]);
  const child = spawn('ip', ['netns', 'exec', netns, 'setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', 'env', `HOME=${dir}`, 'olad', '-c', dir, '--no-http', '--no-register-with-dns-sd', '-l', '2'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (chunk) => (log += chunk));
  child.stderr.on('data', (chunk) => (log += chunk));
  let exited = false;
  child.on('exit', () => (exited = true));
  t.after(async () => {
    if (!exited) child.kill('SIGTERM');
    for (let i = 0; i < 50 && !exited; i++) await sleep(100);
    if (!exited) child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  });
  const client = (args) => spawnSync('ip', ['netns', 'exec', netns, ...args], { encoding: 'utf8' });
  const end = Date.now() + 15000;
  for (;;) {
    if (exited) throw new Error(`olad ended before it was ready:\n${log}`);
    const info = client(['ola_dev_info']);
    if (info.status === 0 && /Dummy Device/.test(info.stdout) && /ArtNet/.test(info.stdout) && (!sacnUniverse || /E1\.31/.test(info.stdout))) break;
    if (Date.now() > end) throw new Error(`olad was not ready: ${info.stdout}${info.stderr}\n${log}`);
    await sleep(100);
  }
  const patches = [['-d', '1', '-p', '0', '-u', '1'], ['-d', '2', '-p', '0', '-i', '-u', '1']];
  if (sendUniverse) patches.push(['-d', '2', '-p', '1', '-u', String(sendUniverse)]);
  if (sacnUniverse) patches.push(['-d', '3', '-p', '0', '-u', String(sacnUniverse)]);
  for (const args of patches) {
    const patched = client(['ola_patch', ...args]);
    if (patched.status !== 0 || /Error|Failed/.test(patched.stdout + patched.stderr))
      throw new Error(`ola_patch ${args.join(' ')}: ${patched.stdout}${patched.stderr}`);
  }
  return { log: () => log, client };
}

// A fresh server's first steps: sign in as guest, then create a Rig over every universe and
// open it (the server starts discovery).
export async function openRigAsGuest(page, name) {
  await page.waitForSelector('#sign-in-title', { timeout: 30000 });
  await clickButton(page, 'Continue as guest');
  await page.waitForSelector('#rigs-title', { timeout: 15000 });
  await page.type('input[name="rig-name"]', name);
  await page.click('input[type="radio"][name="scope"][value="all"]');
  await clickButton(page, 'Create and open');
}

// Clicks the button with this visible label (inside `scope`, an XPath below the page, when
// given); fails when there is none.
// Types `text` into the live table's search box in place of what it held.
export async function searchTable(page, text) {
  await page.waitForSelector('input.search', { timeout: 60000 });
  await page.$eval(
    'input.search',
    (input, value) => {
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    text,
  );
}

export async function clickButton(page, label, scope = '') {
  const [button] = await page.$$(`xpath/.${scope}//button[normalize-space(.)="${label}"]`);
  if (!button) throw new Error(`no button "${label}"`);
  await button.click();
}
