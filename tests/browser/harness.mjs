// Shared set-up of the browser tests: a temporary tree with the real server
// binary running in it, and Debian's Chromium driven through playwright-core.
//
//   T/server   the server's working directory (its database lands here)
//   T/results  the results root
//   T/build    a copy of the repository's front end
//
// The server always listens on port 5173, so only one may run at a time. The
// test runner starts test files side by side; a lock directory makes each
// file's server wait for the previous one to be gone.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { before, after, beforeEach, afterEach } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(process.env.TARNWELL_SOURCE_DIR || path.join(here, '..', '..'));
export const BIN = path.resolve(process.env.TARNWELL_BIN || path.join(SOURCE_DIR, 'out', 'tarnwell'));
export const PORT = 5173;
// Where the running server is reached; set once it listens (see waitForPort).
export let BASE = `http://127.0.0.1:${PORT}`;
const BANNER = 'Server listening on port 5173';
const LOCK_DIR = path.join(os.tmpdir(), 'tarnwell-port-5173.lock');

async function acquirePortLock(deadlineMs = 10 * 60 * 1000) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    try {
      fs.mkdirSync(LOCK_DIR);
      fs.writeFileSync(path.join(LOCK_DIR, 'pid'), String(process.pid));
      return;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    if (lockHolderIsGone()) {
      fs.rmSync(LOCK_DIR, { recursive: true, force: true });
      continue;
    }
    if (Date.now() > until) throw new Error(`port 5173 stayed locked by ${LOCK_DIR}`);
    await sleep(200);
  }
}

function lockHolderIsGone() {
  let pid;
  try {
    pid = Number(fs.readFileSync(path.join(LOCK_DIR, 'pid'), 'utf8'));
  } catch {
    // Just created by someone else and not yet written: give it a moment.
    return false;
  }
  if (!pid) return false;
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
}

function releasePortLock() {
  try {
    if (Number(fs.readFileSync(path.join(LOCK_DIR, 'pid'), 'utf8')) === process.pid) {
      fs.rmSync(LOCK_DIR, { recursive: true, force: true });
    }
  } catch {
    // Not ours or already gone.
  }
}
process.on('exit', releasePortLock);

// Starts the binary in a fresh tree; resolves once its banner is out. Other
// programs on this machine may hold port 5173 for a while (other suites use
// it too), so a start that fails while the port is taken is tried again.
export async function startServer() {
  if (!fs.existsSync(BIN)) {
    throw new Error(`server binary not found at ${BIN}: build it (cmake --build out) or set TARNWELL_BIN`);
  }
  await acquirePortLock();
  const until = Date.now() + 5 * 60 * 1000;
  for (;;) {
    await waitForFreePort(until);
    try {
      return await spawnServer();
    } catch (error) {
      if (Date.now() > until || !(await portIsTaken())) {
        releasePortLock();
        throw error;
      }
    }
  }
}

async function spawnServer() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-browser-'));
  for (const dir of ['server', 'results']) fs.mkdirSync(path.join(root, dir));
  fs.cpSync(path.join(SOURCE_DIR, 'build'), path.join(root, 'build'), { recursive: true });

  const child = spawn(BIN, [], { cwd: path.join(root, 'server'), stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes(BANNER)) resolve();
    });
    child.once('error', reject);
    exited.then(({ code, signal }) =>
      reject(new Error(`server exited early (${code ?? signal}); stderr:\n${stderr}`)));
  });
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no banner within 30 s; stderr:\n${stderr}`)), 30_000);
  });
  try {
    await Promise.race([ready, timeout]);
    await waitForPort(child);
  } catch (error) {
    child.kill('SIGKILL');
    await exited;
    fs.rmSync(root, { recursive: true, force: true });
    throw error;
  } finally {
    clearTimeout(timer);
  }

  return {
    root,
    results: path.join(root, 'results'),
    log: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const done = await Promise.race([exited, sleep(5000).then(() => null)]);
      if (!done) {
        child.kill('SIGKILL');
        await exited;
      }
      fs.rmSync(root, { recursive: true, force: true });
      releasePortLock();
    },
  };
}

function portIsTaken() {
  return new Promise((resolve) => {
    const socket = net.connect(PORT, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitForFreePort(until) {
  while (await portIsTaken()) {
    if (Date.now() > until) throw new Error('port 5173 is held by another program');
    await sleep(250);
  }
}

// The banner comes before the server listens, and another program may hold
// the port meanwhile (then ours fails to listen and exits). So wait until the
// listening socket on 5173 is one of our child's own descriptors. Then talk
// to it over the loopback of its own address family: an IPv4-only listener of
// another program on 0.0.0.0:5173 can sit beside a dual-stack [::]:5173 and
// would catch connections to 127.0.0.1, but never ones to [::1].
async function waitForPort(child) {
  for (let i = 0; i < 200 && child.exitCode === null; i += 1) {
    const family = listenerFamily(child.pid);
    if (family) {
      BASE = family === 'tcp6' ? `http://[::1]:${PORT}` : `http://127.0.0.1:${PORT}`;
      return;
    }
    await sleep(50);
  }
  throw new Error('the server printed its banner but is not listening on port 5173');
}

// Which table ('tcp' or 'tcp6') holds pid's listening socket on PORT, if any.
function listenerFamily(pid) {
  const ours = new Set();
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      try {
        ours.add(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      } catch {
        // Closed meanwhile.
      }
    }
  } catch {
    return null;
  }
  const port = `:${PORT.toString(16).toUpperCase().padStart(4, '0')}`;
  for (const family of ['tcp6', 'tcp']) {
    let text = '';
    try {
      text = fs.readFileSync(`/proc/net/${family}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      // Fields: sl, local HEX_IP:HEX_PORT, remote, state (0A is LISTEN), ..., inode at 9.
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[1].endsWith(port) && f[3] === '0A' && ours.has(`socket:[${f[9]}]`)) return family;
    }
  }
  return null;
}

export function chromiumPath() {
  if (process.env.CHROMIUM && fs.existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  try {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium not found: install Debian\'s chromium package');
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A fresh page whose failures make the test fail: uncaught script errors,
// and any alert/confirm/prompt (the app itself never opens one).
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 850 }, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', async (dialog) => {
    problems.push(`unexpected ${dialog.type()} dialog: ${dialog.message()}`);
    await dialog.dismiss();
  });
  page.problems = problems;
  page.responses = [];
  page.on('response', (response) => page.responses.push({ url: response.url(), status: response.status() }));
  page.closeAll = () => context.close();
  return page;
}

// A file name from a test's title: its first words, lower case, dashed.
export function slug(title) {
  return title.toLowerCase().replace(/[^a-z0-9]+/g, ' ').trim().split(' ').slice(0, 6).join('-');
}

export async function screenshot(page, name, { fullPage = true, file } = {}) {
  const target = file || path.join(SOURCE_DIR, 'out', 'screenshots', `${name}.png`);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  await page.screenshot({ path: target, fullPage });
  return target;
}

// Direct API calls for arranging state without going through the page.
export async function api(method, pathname, body) {
  const response = await fetch(`${BASE}${pathname}`, {
    method,
    body: typeof body === 'string' || body === undefined ? body : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${pathname}: ${response.status} ${text}`);
  return JSON.parse(text);
}

export const createSimulation = (config) =>
  api('POST', '/api/simulations/create', typeof config === 'string' ? config : JSON.stringify(config));

// Stores bytes as the file `name` of a simulation through the upload route.
export async function uploadBytes(id, name, bytes) {
  const form = new FormData();
  form.append('file', new Blob([bytes]), name);
  const response = await fetch(`${BASE}/api/simulations/${id}/upload`, { method: 'POST', body: form });
  if (!response.ok) throw new Error(`upload ${name}: ${response.status} ${await response.text()}`);
  return response.json();
}

// Small media files made on the spot with ffmpeg (from its built-in test
// sources), so the tests ship no binary fixtures.
export function makeMedia(dir, name, source, extra = []) {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', source, ...extra, file],
    { stdio: 'ignore' });
  return file;
}

export const makeVideo = (dir, name, extra = []) =>
  makeMedia(dir, name, 'testsrc=duration=2:size=160x120:rate=10', extra);

// The hooks every browser test file shares: one browser for the file, a
// fresh server and page for each test, a screenshot named `prefix-<test>`
// afterwards, and a failure when the page raised errors or dialogs. The
// returned object holds the current browser, server and page.
export function usePageFixture(prefix) {
  const fixture = {};
  before(async () => { fixture.browser = await launchBrowser(); });
  after(async () => { await fixture.browser?.close(); });
  beforeEach(async () => {
    fixture.server = await startServer();
    fixture.page = await openPage(fixture.browser);
  });
  afterEach(async (t) => {
    const { page, server } = fixture;
    await screenshot(page, `${prefix}-${slug(t.name)}`);
    const problems = page.problems;
    await page.closeAll();
    await server.stop();
    assert.deepEqual(problems, [], 'the page raised errors or dialogs');
  });
  return fixture;
}

// Drags the pointer across the curve chart in `figure` (a selector; the
// first such chart) from one fraction of its plot's width to another, as a
// zoom. The chart's drawing is 640 units wide, whatever its size on screen.
export async function dragAcrossChart(page, figure, from, to) {
  const svg = page.locator(`${figure} svg.chart`).first();
  await svg.scrollIntoViewIfNeeded();
  const box = await svg.boundingBox();
  const { plot } = await page.locator(figure).first().evaluate((chart) => chart.plotted());
  const at = (fraction) => box.x + (plot.x + fraction * plot.width) * (box.width / 640);
  await page.mouse.move(at(from), box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(at(to), box.y + box.height / 2, { steps: 4 });
  await page.mouse.up();
}

// axe-core's rules run on the page as it stands; returns the violations as
// "rule: selector" lines, so a failing assertion names what broke.
export async function accessibilityViolations(page) {
  await page.addScriptTag({ path: path.join(here, 'node_modules', 'axe-core', 'axe.min.js') });
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`)));
  return violations;
}
