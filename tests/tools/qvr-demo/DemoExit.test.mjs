// qvr-demo ends by itself on SIGINT or SIGTERM, with the library's stop sequence run,
// nothing left listening and a zero exit status (a thread left running would keep the
// process from exiting within the 10 s it is given, or end it abnormally) - also while a
// browser streams from it. How quickly it ends on a busy machine is no test's business. Its
// terminal keeps the page's address in sight: the library's lines go to its log file.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

import {Demo, launchChromium, listening, waitForFigure, waitForFrames} from './DemoSupport.mjs';

const cases = [
  {signal: 'SIGINT', streaming: null},
  {signal: 'SIGTERM', streaming: 'window'},
  {signal: 'SIGINT', streaming: 'docked'},
  {signal: 'SIGTERM', streaming: 'offscreen'},
];

for (const {signal, streaming} of cases) {
  test(`${signal} ${streaming ? `while a browser streams a ${streaming} view` : 'with no browser'}`, async () => {
    const demo = new Demo();
    let browser = null;
    try {
      const {url, pagePort, libraryPort} = await demo.ready();
      if (streaming) {
        browser = await launchChromium();
        const page = await browser.newPage();
        await page.goto(url);
        if (streaming === 'offscreen') {
          await page.selectOption('#mode', 'offscreen');
        } else {
          const title = streaming === 'docked' ? 'Inspector' : 'Scene';
          await page.getByRole('radio', {name: new RegExp(`^\\s*${title}\\b`)}).check();
        }
        await page.fill('#width', '640');
        await page.fill('#height', '480');
        await page.click('#start');
        await waitForFigure(page, 'fig-fps', (v) => Number(v) > 0);
      }
      const from = demo.lines.length;
      const exit = await demo.stop(signal);
      assert.equal(exit.signal, null, `ended by ${exit.signal}`);
      assert.equal(exit.code, 0);
      await demo.waitForLine(new RegExp(`\\[demo\\] stopping on ${signal}`), 1000, from);
      await demo.waitForLine(/\[QVR\] Server stopped/, 1000, from);
      if (streaming === 'docked') await demo.waitForLine(/\[demo\] redocked Inspector/, 1000, from);
      await demo.waitForLine(/\[demo\] stopped$/, 1000, from);
      assert.equal(await listening(libraryPort), false, "libQivara's port is closed");
      assert.equal(await listening(pagePort), false, "the page's port is closed");
    } finally {
      await demo.kill();
      if (browser) await browser.close();
    }
  });
}

test('the terminal ends with the page\'s address and keeps it there; the library\'s lines go to the log it names', async () => {
  const demo = new Demo({verbose: false});
  let browser = null;
  try {
    const {url} = await demo.ready();
    browser = await launchChromium();
    const page = await browser.newPage();
    await page.goto(url);
    await page.getByRole('radio', {name: /^\s*Scene\b/}).check();
    await page.click('#start');
    await waitForFrames(page);
    const box = await page.locator('#video').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const log = () => readFileSync(demo.logFile, 'utf8');
    for (const line of [/\[QVR-WebRTC\] Browser answer SDP/, /\[QVR-Stats\] fps=/, /\[demo\] Scene window: left mouse down/]) {
      const end = performance.now() + 10000;
      while (!line.test(log()) && performance.now() < end) await new Promise((resolve) => setTimeout(resolve, 100));
      assert.match(log(), line);
    }
    assert.equal((await demo.stop('SIGINT')).code, 0);
    const terminal = demo.lines.filter((l) => l !== '');
    const address = terminal.findIndex((l) => /^\[demo\] viewer page: http:\/\/127\.0\.0\.1:\d+\/$/.test(l));
    assert.deepEqual(terminal.slice(address + 1), ['[demo] stopping on SIGINT', '[demo] stopped'], terminal.join('\n'));
    assert.ok(terminal.every((l) => l.startsWith('[demo] ')), terminal.join('\n'));
    assert.ok(terminal.some((l) => l.includes(`its log: ${demo.logFile} (--verbose shows it here too)`)), terminal.join('\n'));
    assert.match(log(), /\[QVR\] Server stopped/);
    assert.match(log(), /\[demo\] stopped/);
  } finally {
    if (browser) await browser.close();
    await demo.kill();
  }
});
