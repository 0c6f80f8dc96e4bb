// What the viewer tests share: qvr-demo as a child process whose output is kept line by
// line, and headless Chromium (Debian's) driven by playwright-core.
import {spawn} from 'node:child_process';
import {mkdirSync, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

export const artifacts = process.env.QVR_ARTIFACTS || 'artifacts';

// The flags that a loopback-only namespace needs, from the file the C++ tests read too.
const CHROMIUM_ARGS = readFileSync(new URL('../../support/chromium-flags.txt', import.meta.url), 'utf8')
  .split('\n').map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));

// `without`: flags of the file left out, as a person's browser started without them.
export async function launchChromium({without = []} = {}) {
  const args = CHROMIUM_ARGS.filter((flag) => !without.includes(flag));
  return chromium.launch({executablePath: '/usr/lib/chromium/chromium', headless: true, args});
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// qvr-demo (QVR_DEMO's unless another program is given) with its standard output and error
// kept as lines, in the order they came. With `verbose` (the default) the library's lines are
// among them; they always go to `logFile` too, in a folder of the demo's own that `kill` removes.
export class Demo {
  constructor({args = [], port = 0, pagePort = 0, verbose = true, program = process.env.QVR_DEMO} = {}) {
    if (!program) throw new Error('QVR_DEMO names no qvr-demo program');
    this.lines = [];
    this.folder = mkdtempSync(path.join(os.tmpdir(), 'qvr-demo-'));
    this.logFile = path.join(this.folder, 'qvr-demo.log');
    const options = ['--port', String(port), '--page-port', String(pagePort), '--log', this.logFile];
    if (verbose) options.push('--verbose');
    this.exit = new Promise((resolve) => {
      this.child = spawn(program, [...options, ...args], {stdio: ['ignore', 'pipe', 'pipe']});
      this.child.on('exit', (code, signal) => resolve({code, signal, at: performance.now()}));
    });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const parts = (partial + chunk).split('\n');
        partial = parts.pop();
        this.lines.push(...parts);
      });
    }
  }

  // Resolves when the demo serves its page; the page's URL and the library's port.
  async ready(timeoutMs = 20000) {
    const page = await this.waitForLine(/\[demo\] viewer page: (\S+)/, timeoutMs);
    const library = this.lines.map((l) => l.match(/\[demo\] libQivara listens on 127\.0\.0\.1:(\d+)/)).find((m) => m);
    return {url: page[1], pagePort: Number(new URL(page[1]).port), libraryPort: Number(library[1])};
  }

  // The first line from index `from` on that matches, as its match; throws at the time-out.
  async waitForLine(pattern, timeoutMs = 10000, from = 0) {
    const end = performance.now() + timeoutMs;
    for (;;) {
      for (let i = from; i < this.lines.length; i++) {
        const match = this.lines[i].match(pattern);
        if (match) return Object.assign(match, {line: i});
      }
      if (performance.now() > end) {
        throw new Error(`no line ${pattern} within ${timeoutMs} ms; the demo said:\n${this.lines.slice(-40).join('\n')}`);
      }
      await sleep(25);
    }
  }

  // Ends the demo with `signal` and resolves with its exit and how long it took.
  async stop(signal = 'SIGINT', timeoutMs = 10000) {
    const sent = performance.now();
    this.child.kill(signal);
    const exited = await Promise.race([this.exit, sleep(timeoutMs).then(() => null)]);
    if (exited === null) {
      this.child.kill('SIGKILL');
      return {code: null, signal: 'SIGKILL', ms: Infinity};
    }
    return {...exited, ms: exited.at - sent};
  }

  // Ends the demo at once if it still runs, and removes its folder once it has ended.
  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await Promise.race([this.exit, sleep(10000)]);
    rmSync(this.folder, {recursive: true, force: true});
  }
}

// A loopback port that was free a moment ago, for a demo that must come back on the same one.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether something accepts connections on the loopback port.
export function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port});
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Waits, bounded, until the page's state satisfies the predicate; returns the last value.
export async function waitForPage(page, read, predicate, what, timeoutMs = 20000) {
  const end = performance.now() + timeoutMs;
  let value;
  while (performance.now() < end) {
    value = await page.evaluate(read);
    if (predicate(value)) return value;
    await sleep(100);
  }
  throw new Error(`${what}: still ${JSON.stringify(value)} after ${timeoutMs} ms`);
}

// Waits, bounded, until the page has decoded `frames` more frames than when called: the
// stream runs, at whatever rate the machine allows.
export async function waitForFrames(page, frames = 10, timeoutMs = 30000) {
  const read = () => (window.viewer.inbound() || {}).framesDecoded || 0;
  const start = await page.evaluate(read);
  return waitForPage(page, read, (n) => n >= start + frames, `${frames} more frames decoded`, timeoutMs);
}

// The errors the page shows, each with its count of repeats.
export async function pageErrors(page) {
  return page.evaluate(() => [...document.querySelectorAll('#errors p')].map((p) => ({
    text: p.dataset.text, count: Number(p.dataset.count),
  })));
}

// Waits, bounded, until the figure's raw value satisfies the predicate; returns it.
export async function waitForFigure(page, id, predicate, timeoutMs = 20000) {
  const end = performance.now() + timeoutMs;
  let value = '';
  while (performance.now() < end) {
    value = await page.locator(`#${id}`).getAttribute('data-value');
    if (value !== null && predicate(value)) return value;
    await sleep(100);
  }
  const errors = await page.locator('#errors').textContent();
  throw new Error(`figure ${id} stayed at "${value}" for ${timeoutMs} ms; errors on the page: ${errors || 'none'}`);
}

export function ensureArtifacts() {
  mkdirSync(artifacts, {recursive: true});
  return artifacts;
}
