// What the viewer tests share: qvr-demo as a child process whose output is kept line by
// line, and headless Chromium (Debian's) driven by playwright-core.
import {spawn} from 'node:child_process';
import {mkdirSync, readFileSync} from 'node:fs';
import net from 'node:net';
import {chromium} from 'playwright-core';

export const artifacts = process.env.QVR_ARTIFACTS || 'artifacts';

// The flags that a loopback-only namespace needs, from the file the C++ tests read too.
const CHROMIUM_ARGS = readFileSync(new URL('../../support/chromium-flags.txt', import.meta.url), 'utf8')
  .split('\n').map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));

export async function launchChromium() {
  return chromium.launch({executablePath: '/usr/lib/chromium/chromium', headless: true, args: CHROMIUM_ARGS});
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// qvr-demo (QVR_DEMO's unless another program is given) with its standard output and error kept
// as lines, in the order they came.
export class Demo {
  constructor(args = [], program = process.env.QVR_DEMO) {
    if (!program) throw new Error('QVR_DEMO names no qvr-demo program');
    this.lines = [];
    this.exit = new Promise((resolve) => {
      this.child = spawn(program, ['--port', '0', '--page-port', '0', ...args], {stdio: ['ignore', 'pipe', 'pipe']});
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

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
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
