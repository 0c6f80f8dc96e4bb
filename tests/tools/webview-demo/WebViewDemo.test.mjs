// The web view plug-in's demo on a virtual display: it shows a page and says where its
// picture went; a page that cannot load ends it within seconds, with the reason.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {existsSync, mkdtempSync, rmSync} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

const program = process.env.QVR_WEBVIEW_DEMO;
const underXvfb = new URL('../../support/under-xvfb.sh', import.meta.url).pathname;

// Runs the demo to its end (bounded) and gives its exit status and output.
function run(args, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const child = spawn(underXvfb, [program, ...args], {stdio: ['ignore', 'pipe', 'pipe'], detached: true});
    let out = '', err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    const timer = setTimeout(() => {
      process.kill(-child.pid, 'SIGKILL');
      reject(new Error(`the demo ran for ${timeoutMs} ms; it said:\n${out}${err}`));
    }, timeoutMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({code, out, err});
    });
  });
}

// A loopback server that accepts connections and never answers.
async function silentServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => sockets.add(socket));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close: () => {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('the built-in page loads and the picture\'s path is printed with its label', async () => {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'webview-demo-'));
  try {
    const shot = path.join(folder, 'shot.png');
    const {code, out, err} = await run(['--screenshot', shot]);
    assert.equal(code, 0, err);
    assert.match(out, new RegExp(`^webview demo: picture of the window: ${shot}$`, 'm'));
    assert.ok(existsSync(shot));
  } finally {
    rmSync(folder, {recursive: true, force: true});
  }
});

test('a page that cannot load ends the demo with the reason', async () => {
  const silent = await silentServer();
  try {
    const cases = [
      {name: 'a refused connection', url: `http://127.0.0.1:${await closedPort()}/`, reason: /did not load: (?!no answer).+/},
      {name: 'a server that never answers', url: `http://127.0.0.1:${silent.port}/`, reason: /did not load: no answer within 10 s/},
    ];
    for (const {name, url, reason} of cases) {
      const {code, err} = await run(['--url', url]);
      assert.equal(code, 1, `${name}: ${err}`);
      assert.match(err, new RegExp(`webview demo: ${url.replace(/[.]/g, '\\.')} ${reason.source}`), name);
    }
  } finally {
    silent.close();
  }
});
