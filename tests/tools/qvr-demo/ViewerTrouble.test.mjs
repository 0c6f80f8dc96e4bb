// What a person meets when things go wrong around the viewer page, in headless Chromium:
// a second page takes the library's one stream over, the demo is stopped and started again
// on the same ports, a browser lacks the flags that a loopback-only machine needs, the
// page's clock has drifted from the wall clock, and the same mistake is made twice.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';

import {Demo, ensureArtifacts, freePort, launchChromium, pageErrors, waitForFigure, waitForFrames, waitForPage} from './DemoSupport.mjs';

const LOOPBACK_FLAGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];

// A page of its own browser context, as another browser window would be.
async function openViewer(browser, url) {
  const context = await browser.newContext({viewport: {width: 1280, height: 800}});
  const page = await context.newPage();
  await page.goto(url);
  await page.getByRole('radio', {name: /^\s*Scene\b/}).waitFor({timeout: 10000});
  return {context, page};
}

async function watchWindow(page, title) {
  await page.getByRole('radio', {name: new RegExp(`^\\s*${title}\\b`)}).check();
  await page.click('#start');
  await waitForFrames(page);
}

test('a second page takes the stream over: the first says so, stops asking, and leaves the stream alone when closed', async () => {
  const demo = new Demo();
  const browser = await launchChromium();
  try {
    const {url, libraryPort} = await demo.ready();
    const first = await openViewer(browser, url);
    await watchWindow(first.page, 'Scene');
    const second = await openViewer(browser, url);
    await watchWindow(second.page, 'Console');

    const errors = await waitForPage(first.page, () => [...document.querySelectorAll('#errors p')].map((p) => p.dataset.text),
      (texts) => texts.length > 0, 'the first page\'s errors');
    assert.equal(errors.length, 1, errors.join(' | '));
    assert.match(errors[0], /took the stream over/);
    await waitForPage(first.page, () => window.viewer.polls(), (polls) => polls.length === 0, 'what the first page still polls');
    assert.equal(await first.page.evaluate(() => document.getElementById('video').srcObject), null, 'no frozen picture');
    assert.match(await first.page.locator('#placeholder').textContent(), /Another viewer/);
    assert.equal(await first.page.isDisabled('#stop'), true);
    await first.page.screenshot({path: path.join(ensureArtifacts(), 'viewer-taken-over.png')});

    // The stream is the second page's: closing the first does not stop it.
    await first.context.close();
    await waitForFrames(second.page, 60);
    const status = await (await fetch(`http://127.0.0.1:${libraryPort}/stream/status`)).json();
    assert.equal(status.capturing, true, JSON.stringify(status));
    assert.deepEqual(await pageErrors(second.page), []);
    await second.context.close();
  } finally {
    await browser.close();
    await demo.kill();
  }
});

for (const signal of ['SIGINT', 'SIGKILL']) {
  test(`the demo ends (${signal}) during a stream: the page says so once, looks again less and less often, and streams again when it is back`, async () => {
    const port = await freePort(), pagePort = await freePort();
    let demo = new Demo({port, pagePort});
    const browser = await launchChromium();
    try {
      const {url} = await demo.ready();
      const {page} = await openViewer(browser, url);
      const looks = [];
      page.on('request', (request) => {
        if (request.url() === `http://127.0.0.1:${port}/codec` && request.method() === 'GET') looks.push(performance.now());
      });
      await watchWindow(page, 'Scene');

      if (signal === 'SIGINT') assert.equal((await demo.stop('SIGINT')).code, 0);
      await demo.kill();
      await waitForPage(page, () => document.getElementById('server').className, (v) => v === 'bad', 'the server state', 30000);
      // Three looks of growing delay pass while the editor is away: still one error.
      await waitForPage(page, () => window.viewer.probes(), (n) => n >= 4, 'looks for the editor', 30000);
      const errors = await pageErrors(page);
      assert.equal(errors.length, 1, JSON.stringify(errors));
      assert.match(errors[0].text, /The editor stopped or is unreachable/);
      assert.equal(errors[0].count, 1);
      assert.deepEqual(await page.evaluate(() => window.viewer.polls()), ['server']);
      assert.equal(await page.evaluate(() => document.getElementById('video').srcObject), null, 'no frozen picture');
      // Each look waits at least twice as long as the one before, up to a limit (timers fire
      // late on a busy machine, never early).
      const gaps = looks.slice(1).map((at, i) => at - looks[i]);
      for (let i = 1; i < gaps.length && i < 3; i++) {
        assert.ok(gaps[i] >= 500 * 2 ** i * 0.9, `look ${i + 1} came ${gaps[i].toFixed(0)} ms after the one before`);
      }

      demo = new Demo({port, pagePort});
      await demo.ready();
      await waitForPage(page, () => document.getElementById('server').className, (v) => v === 'ok', 'the server state', 30000);
      await waitForFigure(page, 'fig-stream', (v) => v === '2', 30000);
      await waitForFrames(page);
      assert.deepEqual(await pageErrors(page), []);
    } finally {
      await browser.close();
      await demo.kill();
    }
  });
}

test('a browser without the loopback flags is told, within seconds, which flags it needs', async () => {
  const demo = new Demo();
  const browser = await launchChromium({without: LOOPBACK_FLAGS});
  try {
    const {url} = await demo.ready();
    const {page} = await openViewer(browser, url);
    await page.getByRole('radio', {name: /^\s*Scene\b/}).check();
    await page.click('#start');
    const errors = await waitForPage(page, () => [...document.querySelectorAll('#errors p')].map((p) => p.dataset.text),
      (texts) => texts.some((t) => t.includes(LOOPBACK_FLAGS.join(' '))), 'the page\'s errors', 30000);
    assert.equal(errors.length, 1, errors.join(' | '));
    assert.notEqual(await page.locator('#fig-state').getAttribute('data-value'), 'connected');
  } finally {
    await browser.close();
    await demo.kill();
  }
});

test('a page open for long measures latency right although its clock has drifted from the wall clock', async () => {
  const demo = new Demo();
  const browser = await launchChromium();
  try {
    const {url} = await demo.ready();
    const context = await browser.newContext({viewport: {width: 1280, height: 800}});
    // The page's monotonic clock, to which performance.timeOrigin ties it at load, runs
    // apart from the wall clock on some machines by milliseconds a second: after a few
    // minutes they differ by a second.
    await context.addInitScript(() => {
      const origin = performance.timeOrigin;
      Object.defineProperty(Performance.prototype, 'timeOrigin', {get: () => origin - 1000});
    });
    const page = await context.newPage();
    await page.goto(url);
    await page.getByRole('radio', {name: /^\s*Scene\b/}).waitFor({timeout: 10000});
    await page.selectOption('#mode', 'offscreen');
    await page.selectOption('#view-type', 'Scene');
    await page.click('#start');
    const samples = await waitForPage(page, () => window.viewer.latencies().map((l) => l.latency), (l) => l.length >= 10,
      'time codes read');
    const latency = samples.sort((a, b) => a - b)[Math.floor(samples.length / 2)];
    assert.ok(latency > 0 && latency < 500, `median latency ${latency} ms`);
  } finally {
    await browser.close();
    await demo.kill();
  }
});

test('the same mistake twice is one error with its count', async () => {
  const demo = new Demo();
  const browser = await launchChromium();
  try {
    const {url} = await demo.ready();
    const {page} = await openViewer(browser, url);
    await page.click('#start');
    await page.click('#start');
    await page.selectOption('#mode', 'composite');
    for (const box of await page.locator('#composite-views input').all()) await box.uncheck();
    await page.click('#start');
    const errors = await pageErrors(page);
    assert.deepEqual(errors.map((e) => e.count), [1, 2], JSON.stringify(errors));
    assert.match(errors[0].text, /^Choose at least one view/);
    assert.match(errors[1].text, /^Choose a window/);
    assert.match(await page.locator('#errors p').nth(1).textContent(), /\(2 times\)$/);
  } finally {
    await browser.close();
    await demo.kill();
  }
});
