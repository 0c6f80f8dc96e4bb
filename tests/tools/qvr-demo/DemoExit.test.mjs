// qvr-demo ends by itself on SIGINT or SIGTERM, with the library's stop sequence run,
// nothing left listening and a zero exit status (a thread left running would keep the
// process from exiting within the 10 s it is given, or end it abnormally) - also while a
// browser streams from it. How quickly it ends on a busy machine is no test's business.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Demo, launchChromium, listening, waitForFigure} from './DemoSupport.mjs';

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
      demo.kill();
      if (browser) await browser.close();
    }
  });
}
