// A person uses the viewer page that a running qvr-demo serves, in headless Chromium:
// lists the windows, watches the "Scene" window and clicks and types into it, switches
// codec back and forth, watches an offscreen view and reads its time codes, watches the
// docked Inspector (undocked, captured, stopped and redocked by the host), and streams
// again after reloading the page.
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Demo, ensureArtifacts, launchChromium, waitForFigure} from './DemoSupport.mjs';

let demo, browser, page, url, libraryPort;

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
    assert.equal(exit.code, 0, 'the demo stops cleanly');
  }
});

// Where a click lands: a point of the video's picture, given as fractions of it.
async function clickPicture(u, v, button = 'left') {
  const box = await page.locator('#video').boundingBox();
  const size = await page.evaluate(() => [document.getElementById('video').videoWidth, document.getElementById('video').videoHeight]);
  const scale = Math.min(box.width / size[0], box.height / size[1]);
  const x = box.x + (box.width - size[0] * scale) / 2 + u * size[0] * scale;
  const y = box.y + (box.height - size[1] * scale) / 2 + v * size[1] * scale;
  await page.mouse.click(x, y, {button});
}

async function chooseWindow(title) {
  await page.getByRole('radio', {name: new RegExp(`^\\s*${title}\\b`)}).check();
}

async function setSize(width, height) {
  await page.fill('#width', String(width));
  await page.fill('#height', String(height));
}

async function noErrors() {
  assert.equal(await page.locator('#errors').textContent(), '', 'the page shows no error');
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

test('the Scene window is decoded at the requested size, and a click and a key reach it', async () => {
  await chooseWindow('Scene');
  // The window's own size in points, so that its picture fills the frame.
  await setSize(600, 400);
  await page.click('#start');
  // As soon as the picture shows, as a person would: the input channel has opened only
  // just before, and what is sent this early must not be lost.
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, {timeout: 20000});
  const from = demo.lines.length;
  await clickPicture(0.25, 0.4);
  // The window is 600 x 400 points: the click is at (150, 160) in it.
  const down = await demo.waitForLine(/Scene window: left mouse down at \((\d+), (\d+)\)/, 10000, from);
  assert.ok(Math.abs(Number(down[1]) - 150) <= 1 && Math.abs(Number(down[2]) - 160) <= 1, down[0]);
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
  assert.ok(latency > 0 && latency < 1000, `latency ${latency} ms`);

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
    await waitForFigure(page, 'fig-fps', (v) => Number(v) > 5);
  }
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
  const sps = await demo.waitForLine(/\[QVR-VT\] SPS: profile_idc=42 .*level_idc=([0-9a-f]{2})/, 10000, from);
  assert.ok(parseInt(sps[1], 16) >= 40, sps[0]);
  assert.match(await page.evaluate(() => window.viewer.answer()), /profile-level-id=42e01f/);
  await waitForFigure(page, 'fig-fps', (v) => Number(v) > 20);
  await waitForFigure(page, 'fig-heartbeats', (v) => Number(v) >= 2);
  const latency = Number(await waitForFigure(page, 'fig-latency', (v) => v !== '' && Number.isFinite(Number(v))));
  assert.ok(latency > 0 && latency < 1000, `latency ${latency} ms`);
  const samples = await page.evaluate(() => window.viewer.latencies().length);
  assert.ok(samples >= 10, `${samples} time codes read`);
  // Input on an offscreen stream goes to the host, in the frame's pixels.
  await clickPicture(0.5, 0.5);
  const down = await demo.waitForLine(/offscreen Scene: left mouse down at \((\d+), (\d+)\)/, 10000, from);
  assert.ok(Math.abs(Number(down[1]) - 960) <= 2 && Math.abs(Number(down[2]) - 540) <= 2, down[0]);
  await noErrors();
});

test('a composite of two views is decoded, and a resize changes the size of its frames', async () => {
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
  await noErrors();
});

test('the docked Inspector is undocked, streamed, stopped and redocked', async () => {
  const from = demo.lines.length;
  await chooseWindow('Inspector');
  assert.equal(await page.locator('#mode').inputValue(), 'window');
  await setSize(320, 760);
  await page.click('#start');
  await waitForFigure(page, 'fig-resolution', (v) => v === '320x760');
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

test('after a reload the page streams again', async () => {
  await page.reload();
  await chooseWindow('Scene');
  await setSize(600, 400);
  await page.click('#start');
  await waitForFigure(page, 'fig-stream', (v) => v === '1');
  await waitForFigure(page, 'fig-resolution', (v) => v === '600x400');
  await waitForFigure(page, 'fig-fps', (v) => Number(v) > 5);
  await noErrors();
});
