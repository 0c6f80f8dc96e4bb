// A second qvr-demo on a port that the first one serves stops with its error, and the first
// goes on answering every request: a port is never shared between two programs.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Demo} from './DemoSupport.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whichever comes first: the demo's exit, or its serving the page ('serving').
async function outcomeOf(demo, timeoutMs = 20000) {
  let exited = null;
  demo.exit.then((e) => { exited = e; });
  const end = performance.now() + timeoutMs;
  while (performance.now() < end) {
    if (exited) return exited;
    if (demo.lines.some((line) => /\[demo\] viewer page: /.test(line))) return 'serving';
    await sleep(25);
  }
  return 'neither';
}

test("a second demo on the first one's ports is refused", async () => {
  const first = new Demo();
  try {
    const {url, pagePort, libraryPort} = await first.ready();
    const cases = [
      {args: ['--page-port', String(pagePort)], error: new RegExp(`cannot serve .* on port ${pagePort}\\b`)},
      {args: ['--port', String(libraryPort)], error: new RegExp(`server did not start on port ${libraryPort}\\b`)},
    ];
    for (const {args, error} of cases) {
      const second = new Demo({args});
      try {
        const outcome = await outcomeOf(second);
        assert.notEqual(outcome, 'serving', `a second demo serves beside the first (${args.join(' ')})`);
        assert.equal(outcome.code, 1, `the second demo: ${JSON.stringify(outcome)}`);
        await second.waitForLine(error, 1000);
      } finally {
        await second.kill();
      }
    }
    // Every request reaches the first demo, which names its own library port.
    for (let i = 0; i < 8; i++) {
      const config = await (await fetch(new URL('/config.json', url))).json();
      assert.equal(config.server, `http://127.0.0.1:${libraryPort}`);
      const status = await (await fetch(`http://127.0.0.1:${libraryPort}/health`)).json();
      assert.equal(status.status, 'ok');
    }
  } finally {
    first.kill();
  }
});
