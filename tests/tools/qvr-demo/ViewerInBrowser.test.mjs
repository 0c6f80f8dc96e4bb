// A person uses the viewer page that a running qvr-demo serves, in headless Chromium:
// lists the windows, watches the "Scene" window at its own size and clicks and types into
// it, switches codec back and forth, watches a window in a frame of another shape, an
// offscreen view and a composite, watches the docked Inspector (undocked, captured,
// stopped and redocked by the host), looks at the picture fitted, pixel for pixel, in
// fullscreen and with the figures over it, narrows the window, and reloads the page.
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Demo, ensureArtifacts, launchChromium, waitForFigure, waitForFrames, waitForPage} from './DemoSupport.mjs';

let demo, browser, page, url, libraryPort;

// The windows' sizes in points, as the demo's editor lists them.
const SCENE = {w: 600, h: 400};
const INSPECTOR = {w: 320, h: 760};

before(async () => {
  demo = new Demo();
  ({url, libraryPort} = await demo.ready());
  browser = await launchChromium();
  page = await browser.newPage({viewport: {width: 1400, height: 900}});
  await page.goto(url);
});

after(async () => {
  if (browser) await browser.close();
  if (demo) {
    const exit = await demo.stop('SIGINT');
    await demo.kill();
    assert.equal(exit.code, 0, 'the demo stops cleanly');
  }
});

async function pictureSize() {
  return page.evaluate(() => [document.getElementById('video').videoWidth, document.getElementById('video').videoHeight]);
}

// Where a point of the frame shows on the page: the page fits the frame into its video box.
async function pageOfFrame(fx, fy) {
  const box = await page.locator('#video').boundingBox();
  const [fw, fh] = await pictureSize();
  const scale = Math.min(box.width / fw, box.height / fh);
  return {x: box.x + (box.width - fw * scale) / 2 + fx * scale, y: box.y + (box.height - fh * scale) / 2 + fy * scale};
}

// Clicks a point of the streamed window, given in its points: the window is fitted into
// the frame, centred with its aspect ratio kept.
async function clickWindow(x, y, window, button = 'left') {
  const [fw, fh] = await pictureSize();
  const scale = Math.min(fw / window.w, fh / window.h);
  const at = await pageOfFrame((fw - window.w * scale) / 2 + x * scale, (fh - window.h * scale) / 2 + y * scale);
  await page.mouse.click(at.x, at.y, {button});
}

async function chooseWindow(title) {
  await page.getByRole('radio', {name: new RegExp(`^\\s*${title}\\b`)}).check();
}

// Empty fields ask for the picture's own size.
async function setSize(width = '', height = '') {
  await page.fill('#width', String(width));
  await page.fill('#height', String(height));
}

// A time code read right: later than the push, and not absurdly so. How fast it comes is
// the latency benchmark's business, not a test's.
function assertPlausibleLatency(latency) {
  assert.ok(latency > 0 && latency < 10000, `latency ${latency} ms`);
}

async function noErrors() {
  assert.equal(await page.locator('#errors').textContent(), '', 'the page shows no error');
}

async function waitForClick(view, x, y, from, tolerance = 1) {
  const down = await demo.waitForLine(new RegExp(`${view}: left mouse down at \\((\\d+), (\\d+)\\)`), 10000, from);
  assert.ok(Math.abs(Number(down[1]) - x) <= tolerance && Math.abs(Number(down[2]) - y) <= tolerance,
    `${down[0]}, not at (${x}, ${y})`);
  return down;
}

// Mean luma of rows of the decoded frame (fractions of its height), read from the video.
async function rowLuma(from, to) {
  return page.evaluate(([from, to]) => {
    const video = document.getElementById('video');
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0);
    const y0 = Math.floor(from * canvas.height), y1 = Math.max(y0 + 1, Math.floor(to * canvas.height));
    const pixels = context.getImageData(0, y0, canvas.width, y1 - y0).data;
    let sum = 0;
    for (let i = 0; i < pixels.length; i += 4) sum += 0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2];
    return sum / (pixels.length / 4);
  }, [from, to]);
}

// Luma variance of the picture in the video area of a screenshot, decoded by the page.
async function pictureVariance(png) {
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    let sum = 0, squares = 0;
    const n = pixels.length / 4;
    for (let i = 0; i < pixels.length; i += 4) {
      const luma = 0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2];
      sum += luma;
      squares += luma * luma;
    }
    return squares / n - (sum / n) ** 2;
  }, png.toString('base64'));
}

test('the windows of the host are listed, the docked view among them', async () => {
  for (const title of ['Scene', 'Console', 'Zorvan Editor', 'Inspector']) {
    await page.getByRole('radio', {name: new RegExp(`^\\s*${title}\\b`)}).waitFor({timeout: 10000});
  }
  assert.match(await page.locator('#windows').textContent(), /Inspector.*docked view/);
});

test('the Scene window is streamed at its own size, and a click and a key reach it', async () => {
  await chooseWindow('Scene');
  assert.deepEqual([await page.getAttribute('#width', 'placeholder'), await page.getAttribute('#height', 'placeholder')],
    ['600', '400'], 'the size the page will ask for');
  await page.click('#start');
  // As soon as the picture shows, as a person would: the input channel has opened only
  // just before, and what is sent this early must not be lost.
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, {timeout: 20000});
  const from = demo.lines.length;
  await clickWindow(150, 160, SCENE);
  const down = await waitForClick('Scene window', 150, 160, from);
  await demo.waitForLine(/Scene window: left mouse up at/, 10000, down.line);
  await waitForFigure(page, 'fig-resolution', (v) => v === '600x400');
  assert.equal(await waitForFigure(page, 'fig-codec', (v) => v !== ''), 'H264');
  // On one machine no ICE server is needed: the library names a default STUN server when
  // asked, but neither side uses it unless the person enters one.
  const ice = await (await fetch(`http://127.0.0.1:${libraryPort}/ice-servers`)).json();
  assert.ok(ice.iceServers.length > 0, JSON.stringify(ice));
  assert.deepEqual(await page.evaluate(() => window.viewer.iceServers()), []);
  assert.equal(demo.lines.find((l) => l.includes('[QVR-WebRTC] ICE server:')), undefined);
  await page.keyboard.press('KeyQ');
  await demo.waitForLine(/Scene window: key down 0x0c 'Q'/, 10000, from);
  // The Scene carries the time code: the page measures the latency of window capture too.
  const latency = Number(await waitForFigure(page, 'fig-latency', (v) => v !== '' && Number.isFinite(Number(v))));
  assertPlausibleLatency(latency);

  // What the person sees, kept for later: the video area holds a picture, not a flat colour.
  const dir = ensureArtifacts();
  await page.screenshot({path: path.join(dir, 'viewer-page.png')});
  const videoShot = await page.locator('#video').screenshot();
  writeFileSync(path.join(dir, 'viewer-video.png'), videoShot);
  const variance = await pictureVariance(videoShot);
  assert.ok(variance > 100, `the video area is nearly blank (luma variance ${variance.toFixed(1)})`);
  await noErrors();
});

test('switching to VP8 and back to H.264 starts a new stream each time', async () => {
  for (const [codec, shown, number] of [['vp8', 'VP8', '2'], ['h264', 'H264', '3']]) {
    await page.selectOption('#codec', codec);
    await waitForFigure(page, 'fig-stream', (v) => v === number);
    await waitForFigure(page, 'fig-codec', (v) => v === shown);
    await waitForFigure(page, 'fig-resolution', (v) => v === '600x400');
    await waitForFrames(page);
  }
  await noErrors();
});

test('a window in a frame of another shape keeps its aspect ratio, and clicks and the time code land through the bars', async () => {
  await chooseWindow('Scene');
  await setSize(640, 480);
  await page.click('#start');
  await waitForFigure(page, 'fig-resolution', (v) => v === '640x480');
  // 600 x 400 scaled by 640/600 is 640 x 427: black bars of 27 rows above and below.
  const top = await rowLuma(0, 0.04), middle = await rowLuma(0.45, 0.55), bottom = await rowLuma(0.96, 1);
  assert.ok(top < 16 && bottom < 16 && middle > 40,
    `rows: top ${top.toFixed(1)}, middle ${middle.toFixed(1)}, bottom ${bottom.toFixed(1)}`);
  const dir = ensureArtifacts();
  writeFileSync(path.join(dir, 'viewer-video-bars.png'), await page.locator('#video').screenshot());
  for (const [x, y] of [[300, 200], [450, 30], [20, 380]]) {
    const from = demo.lines.length;
    await clickWindow(x, y, SCENE);
    await waitForClick('Scene window', x, y, from, 2);
  }
  // A click on a bar reaches nothing.
  const from = demo.lines.length;
  const bar = await pageOfFrame(320, 5);
  await page.mouse.click(bar.x, bar.y);
  await clickWindow(300, 200, SCENE);
  const next = await demo.waitForLine(/Scene window: left mouse down at \(\d+, \d+\)/, 10000, from);
  assert.match(next[0], /\(300, 200\)/, 'the click on the bar reached the window');
  // The time code sits in the corner of the window's picture, inside the bars.
  const latency = Number(await waitForFigure(page, 'fig-latency', (v) => v !== '' && Number.isFinite(Number(v))));
  assert.ok(latency > 0 && latency < 1000, `latency ${latency} ms`);
  await setSize();
  await noErrors();
});

test('an offscreen view at 1920x1080 is decoded, heartbeats are answered and time codes read', async () => {
  const from = demo.lines.length;
  await page.selectOption('#mode', 'offscreen');
  await page.selectOption('#view-type', 'Scene');
  await setSize(1920, 1080);
  await page.click('#start');
  await demo.waitForLine(/offscreen request: view Scene, 1920x1080 @30 fps/, 10000, from);
  // 1080p needs level 4.0, and the encoder's parameter sets say so, while the offer and
  // Chromium's answer name level 3.1: Chromium decodes it all the same.
  await waitForFigure(page, 'fig-resolution', (v) => v === '1920x1080');
  assert.equal(await waitForFigure(page, 'fig-codec', (v) => v !== ''), 'H264');
  // The parameter sets that follow the encoder's set-up for this size, not a previous stream's.
  const init = await demo.waitForLine(/\[QVR-Encoder\] Init: 1920x1080/, 10000, from);
  const sps = await demo.waitForLine(/\[QVR-VT\] SPS: profile_idc=42 .*level_idc=([0-9a-f]{2})/, 10000, init.line);
  assert.ok(parseInt(sps[1], 16) >= 40, sps[0]);
  assert.match(await page.evaluate(() => window.viewer.answer()), /profile-level-id=42e01f/);
  await waitForFigure(page, 'fig-fps', (v) => Number(v) > 0);
  await waitForFigure(page, 'fig-heartbeats', (v) => Number(v) >= 2);
  await waitForFigure(page, 'fig-latency', (v) => v !== '' && Number.isFinite(Number(v)));
  const samples = await waitForPage(page, () => window.viewer.latencies().map((l) => l.latency), (l) => l.length >= 10,
    'time codes read');
  const latency = samples.sort((a, b) => a - b)[Math.floor(samples.length / 2)];
  assertPlausibleLatency(latency);
  // Input on an offscreen stream goes to the host, in the frame's pixels.
  const center = await pageOfFrame(960, 540);
  await page.mouse.click(center.x, center.y);
  await waitForClick('offscreen Scene', 960, 540, from, 2);
  // No sound comes from a view the host renders: the page says so rather than wait for it.
  assert.equal(await page.isDisabled('#audio'), true, 'the audio box is off in offscreen mode');
  assert.equal(await waitForFigure(page, 'fig-audio', (v) => v !== ''), '0');
  assert.match(await page.locator('#fig-audio').textContent(), /offscreen streams carry no audio/);
  await noErrors();
});

test('a composite of two views is decoded, and a resize changes the size of its frames to what the page says it sent', async () => {
  const from = demo.lines.length;
  await page.selectOption('#mode', 'composite');
  for (const view of ['Scene', 'Console', 'Inspector']) {
    await page.locator('#composite-views').getByLabel(view, {exact: true}).setChecked(view !== 'Inspector');
  }
  await setSize(1280, 720);
  await page.click('#start');
  await demo.waitForLine(/composite request: (Scene\+Console|Console\+Scene), 1280x720 @30 fps/, 10000, from);
  await waitForFigure(page, 'fig-resolution', (v) => v === '1280x720');
  await setSize(960, 540);
  await page.click('#resize');
  await demo.waitForLine(/resize request: 960x540/, 10000, from);
  await waitForFigure(page, 'fig-resolution', (v) => v === '960x540');
  // Frames have even sides: an odd width is sent, shown and logged as the even one below it.
  await setSize(333, 541);
  await page.click('#resize');
  await demo.waitForLine(/resize request: 332x540/, 10000, from);
  assert.deepEqual([await page.inputValue('#width'), await page.inputValue('#height')], ['332', '540']);
  assert.match(await page.locator('#log li').first().textContent(), /resize to 332×540/);
  await waitForFigure(page, 'fig-resolution', (v) => v === '332x540');
  await noErrors();
});

test('the docked Inspector is undocked, streamed at its own size, stopped and redocked', async () => {
  const from = demo.lines.length;
  await chooseWindow('Inspector');
  assert.equal(await page.locator('#mode').inputValue(), 'window');
  await setSize();
  await page.click('#start');
  await waitForFigure(page, 'fig-resolution', (v) => v === `${INSPECTOR.w}x${INSPECTOR.h}`);
  await page.click('#stop');
  await waitForFigure(page, 'fig-state', (v) => v === '');
  const steps = [
    /\[QVR\] Requesting undock for Zorvan InstanceID=4/,
    /\[demo\] undocked Inspector \(instance 4\) into window/,
    /\[QVR\] Undocked InstanceID=4 -> OS window/,
    /\[QVR\] Requesting redock for Zorvan InstanceID=4/,
    /\[demo\] redocked Inspector \(instance 4\)/,
  ];
  let at = from;
  for (const step of steps) at = (await demo.waitForLine(step, 10000, at)).line;
  await noErrors();
});

test('the page says what it measures: rows of each mode, numbered log, latency without a time code', async () => {
  const shown = (id) => page.locator(`#${id}`).isVisible();
  for (const [mode, view, composite] of [['window', false, false], ['offscreen', true, false], ['composite', false, true]]) {
    await page.selectOption('#mode', mode);
    assert.deepEqual([await shown('view-row'), await shown('composite-row')], [view, composite], `${mode} mode`);
  }
  // The Console draws no time code: the page says where latency can be measured.
  await chooseWindow('Console');
  await page.click('#start');
  await waitForFigure(page, 'fig-resolution', (v) => v === '600x360');
  await waitForFrames(page);
  assert.match(await page.locator('#fig-latency').textContent(), /only pictures in which the demo draws its time code/);
  // The log counts up from its first line; the newest is on top.
  const numbers = await page.evaluate(() => [...document.querySelectorAll('#log li')].map((li) => li.value));
  assert.ok(numbers.length >= 10, `${numbers.length} log lines`);
  assert.deepEqual(numbers, numbers.map((_, i) => numbers[0] - i));
  await page.click('#stop');
  await noErrors();
});

test('fitted, pixel for pixel, in fullscreen with the keys locked, and with the figures over the picture', async () => {
  await chooseWindow('Scene');
  await page.click('#start');
  await waitForFigure(page, 'fig-resolution', (v) => v === '600x400');
  const videoBox = () => page.evaluate(() => {
    const r = document.getElementById('video').getBoundingClientRect();
    return {width: r.width, height: r.height, dpr: devicePixelRatio};
  });
  // Fit: the box takes the picture's shape, so there are no bars of the page's own.
  let box = await videoBox();
  assert.ok(Math.abs(box.width / box.height - 1.5) < 0.01, `fitted box ${box.width}x${box.height}`);
  await page.check('input[name=scale][value=native]');
  box = await videoBox();
  assert.deepEqual([box.width, box.height], [600 / box.dpr, 400 / box.dpr], 'one frame pixel per device pixel');
  await page.check('input[name=scale][value=fit]');

  await page.check('#overlay');
  assert.equal(await page.evaluate(() => document.getElementById('figures').closest('#screen') !== null), true);
  assert.equal(await page.locator('#fig-resolution').isVisible(), true);
  writeFileSync(path.join(ensureArtifacts(), 'viewer-overlay.png'), await page.screenshot());
  await page.uncheck('#overlay');
  assert.equal(await page.evaluate(() => document.getElementById('figures').closest('aside') !== null), true);

  await page.click('#fullscreen');
  await waitForPage(page, () => document.fullscreenElement && document.fullscreenElement.id, (v) => v === 'screen', 'fullscreen');
  await waitForPage(page, () => window.viewer.keyboardLocked(), (v) => v === true, 'keyboard lock');
  box = await videoBox();
  const viewport = page.viewportSize();
  assert.ok(box.width === viewport.width || box.height === viewport.height, `fullscreen picture ${box.width}x${box.height}`);
  // A click lands through the fullscreen picture's bars, and gives the Scene the keys.
  const from = demo.lines.length;
  await clickWindow(300, 200, SCENE);
  await waitForClick('Scene window', 300, 200, from, 2);
  // Keys that the browser keeps for itself outside fullscreen reach the editor.
  await page.keyboard.press('Tab');
  await demo.waitForLine(/Scene window: key down 0x30/, 10000, from);
  await page.keyboard.press('Escape');
  await demo.waitForLine(/Scene window: key down 0x35/, 10000, from);
  // Still in fullscreen: Esc went to the editor. (A person holds Esc to leave.)
  assert.equal(await page.evaluate(() => document.fullscreenElement && document.fullscreenElement.id), 'screen');
  await page.evaluate(() => document.exitFullscreen());
  await waitForPage(page, () => document.fullscreenElement === null, (v) => v === true, 'fullscreen left');
  await page.click('#stop');
  await noErrors();
});

test('the layout shrinks with a narrow window and the picture stays whole', async () => {
  await chooseWindow('Scene');
  await page.click('#start');
  await waitForFigure(page, 'fig-resolution', (v) => v === '600x400');
  const dir = ensureArtifacts();
  for (const width of [820, 600]) {
    await page.setViewportSize({width, height: 800});
    const screen = await page.locator('#screen').boundingBox();
    assert.ok(screen.x >= 0 && screen.x + screen.width <= width, `${width} px: the picture spans ${screen.x}..${screen.x + screen.width}`);
    assert.ok(screen.width > 250, `${width} px: the picture is ${screen.width} px wide`);
    await page.screenshot({path: path.join(dir, `viewer-page-${width}.png`)});
  }
  await page.setViewportSize({width: 1400, height: 900});
  await page.click('#stop');
  await noErrors();
});

test('after a reload the page keeps the picked window and the settings, and streams again', async () => {
  await chooseWindow('Scene');
  await page.fill('#fps', '24');
  await page.selectOption('#codec', 'vp8');
  await page.check('input[name=scale][value=native]');
  await page.reload();
  await page.getByRole('radio', {name: /^\s*Scene\b/}).waitFor({timeout: 10000});
  assert.equal(await page.getByRole('radio', {name: /^\s*Scene\b/}).isChecked(), true, 'the window is still picked');
  assert.deepEqual([await page.inputValue('#fps'), await page.inputValue('#codec'), await page.inputValue('#mode')],
    ['24', 'vp8', 'window']);
  assert.equal(await page.isChecked('input[name=scale][value=native]'), true);
  await page.click('#start');
  await waitForFigure(page, 'fig-stream', (v) => v === '1');
  await waitForFigure(page, 'fig-resolution', (v) => v === '600x400');
  assert.equal(await waitForFigure(page, 'fig-codec', (v) => v !== ''), 'VP8');
  await waitForFrames(page);
  await page.click('#stop');
  await noErrors();
});

test('input made while the browser still refuses sends on the new channel reaches the host', async () => {
  // Chromium may report the offered channel open a moment before its transport takes
  // sends, and drops them silently meanwhile; here that moment lasts long enough that the
  // person's click and key surely fall into it.
  const context = await browser.newContext({viewport: {width: 1400, height: 900}});
  await context.addInitScript((refuseMs) => {
    const send = RTCDataChannel.prototype.send;
    const firstSend = new WeakMap();
    window.refusedSends = 0;
    RTCDataChannel.prototype.send = function (data) {
      if (!firstSend.has(this)) firstSend.set(this, performance.now());
      if (performance.now() - firstSend.get(this) < refuseMs) {
        window.refusedSends++;
        return;
      }
      send.call(this, data);
    };
  }, 1500);
  const early = await context.newPage();
  try {
    await early.goto(url);
    await early.getByRole('radio', {name: /^\s*Scene\b/}).waitFor({timeout: 10000});
    await early.selectOption('#mode', 'offscreen');
    await early.selectOption('#view-type', 'Scene');
    await early.fill('#width', '640');
    await early.fill('#height', '360');
    const from = demo.lines.length;
    await early.click('#start');
    await early.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, {timeout: 20000});
    const box = await early.locator('#video').boundingBox();
    const scale = Math.min(box.width / 640, box.height / 360);
    await early.mouse.click(box.x + box.width / 2 + 0.25 * 640 * scale, box.y + box.height / 2);
    await early.keyboard.press('KeyW');
    assert.ok(await early.evaluate(() => window.refusedSends) > 0, 'the browser refused no send: nothing was tested');
    const down = await demo.waitForLine(/offscreen Scene: left mouse down at \((\d+), (\d+)\)/, 10000, from);
    assert.ok(Math.abs(Number(down[1]) - 480) <= 2 && Math.abs(Number(down[2]) - 180) <= 2, down[0]);
    await demo.waitForLine(/offscreen Scene: key down 0x0d/, 10000, down.line);
    await early.click('#stop');
    assert.equal(await early.locator('#errors').textContent(), '', 'the page shows no error');
  } finally {
    await context.close();
  }
});
