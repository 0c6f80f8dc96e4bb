// Glass-to-glass latency of an offscreen stream: qvr-demo renders the Scene view at 30 fps
// and stamps each frame with its wall-clock time just before QVR_PushFrame; the viewer page
// in headless Chromium reads the stamp back from each frame it presents. Per codec and size:
// latency p50 and p95 over at least N frames, split at the arrival of the frame's last
// packet (host and network before, browser after; the browser's jitter buffer and decode
// time per frame are given apart), decoded fps, and the demo process's CPU time per pushed
// frame (render, encode, packetize, encrypt and send).
import {readFileSync, writeFileSync} from 'node:fs';

import {Demo, launchChromium, waitForFigure} from '../../tests/tools/qvr-demo/DemoSupport.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const SAMPLES = Number(option('--samples', '300'));
const JSON_FILE = option('--json', '');
const WARM_UP_MS = 3000;
// --rows h264:1920x1080,vp8:1280x720 measures only those.
const CONFIGS = option('--rows', 'h264:1280x720,h264:1920x1080,vp8:1280x720,vp8:1920x1080').split(',').map((row) => {
  const [, codec, width, height] = row.match(/^(h264|vp8):(\d+)x(\d+)$/) || [];
  if (!codec) throw new Error(`--rows: ${row} is not codec:WIDTHxHEIGHT`);
  return {codec, width: Number(width), height: Number(height)};
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];
};
const mean = (values) => values.reduce((a, b) => a + b, 0) / Math.max(1, values.length);

// CPU seconds (user and system) the process has used so far.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks of 10 ms
}

async function measure(demo, page, libraryPort, config) {
  if (!(await page.locator('#stop').isDisabled())) {
    await page.click('#stop');
    await waitForFigure(page, 'fig-state', (v) => v === '');
  }
  await page.selectOption('#codec', config.codec);
  await page.selectOption('#mode', 'offscreen');
  await page.selectOption('#view-type', 'Scene');
  await page.fill('#width', String(config.width));
  await page.fill('#height', String(config.height));
  await page.fill('#fps', '30');
  await page.click('#start');
  await waitForFigure(page, 'fig-resolution', (v) => v === `${config.width}x${config.height}`, 30000);
  const codec = await waitForFigure(page, 'fig-codec', (v) => v !== '');
  await sleep(WARM_UP_MS);

  const encoder = async () => (await fetch(`http://127.0.0.1:${libraryPort}/debug/encoder`)).json();
  const firstLine = demo.lines.length;
  const before = {
    at: performance.now(), cpu: cpuSeconds(demo.child.pid), frames: (await encoder()).captureFrames,
    samples: await page.evaluate(() => window.viewer.latencies().length), inbound: await page.evaluate(() => window.viewer.inbound()),
  };
  // The page keeps a minute of samples; a bounded wait for enough new ones.
  let samples = [];
  for (const end = performance.now() + 60000; performance.now() < end;) {
    await sleep(1000);
    const all = await page.evaluate(() => window.viewer.latencies());
    const fresh = all.length - before.samples;
    if (fresh >= SAMPLES) {
      samples = all.slice(-fresh);
      break;
    }
  }
  const after = {
    at: performance.now(), cpu: cpuSeconds(demo.child.pid), frames: (await encoder()).captureFrames,
    inbound: await page.evaluate(() => window.viewer.inbound()),
  };
  if (samples.length < SAMPLES) {
    const figures = await page.evaluate(() => window.viewer.figures());
    throw new Error(`only ${samples.length} time codes read for ${JSON.stringify(config)}; the page shows ${JSON.stringify(figures)}`);
  }
  const seconds = (after.at - before.at) / 1000;
  const delta = (key) => (after.inbound[key] || 0) - (before.inbound[key] || 0);
  const decoded = delta('framesDecoded');
  const host = demo.lines.slice(firstLine).map((l) => l.match(/render ([\d.]+) ms, push ([\d.]+) ms per frame/)).filter((m) => m);
  const latencies = samples.map((s) => s.latency);
  const received = samples.filter((s) => s.toReceive !== null).map((s) => s.toReceive);
  return {
    codec, size: `${config.width}x${config.height}`, frames: samples.length,
    p50: percentile(latencies, 50), p95: percentile(latencies, 95),
    receivedP50: received.length ? percentile(received, 50) : NaN,
    inBrowserP50: received.length ? percentile(samples.filter((x) => x.toReceive !== null).map((x) => x.latency - x.toReceive), 50) : NaN,
    jitterBufferMs: delta('jitterBufferEmittedCount') ? delta('jitterBufferDelay') / delta('jitterBufferEmittedCount') * 1000 : NaN,
    decodeMs: decoded ? delta('totalDecodeTime') / decoded * 1000 : NaN,
    fps: decoded / seconds,
    cpuMsPerFrame: (after.cpu - before.cpu) * 1000 / Math.max(1, after.frames - before.frames),
    renderMs: mean(host.map((m) => Number(m[1]))), pushMs: mean(host.map((m) => Number(m[2]))),
    lost: after.inbound.packetsLost || 0, nacks: after.inbound.nackCount || 0,
  };
}

const demo = new Demo();
let browser;
try {
  const {url, libraryPort} = await demo.ready();
  browser = await launchChromium();
  const page = await browser.newPage({viewport: {width: 1400, height: 900}});
  await page.goto(url);
  await page.getByRole('radio', {name: /^\s*Scene/}).waitFor({timeout: 10000});
  const rows = [];
  for (const config of CONFIGS) {
    const row = await measure(demo, page, libraryPort, config);
    rows.push(row);
    console.error(`measured ${row.codec} ${row.size}`);
  }
  const f = (n) => (Number.isFinite(n) ? n.toFixed(1) : '–');
  console.log(`Latency from QVR_PushFrame to the frame presented in Chromium (time code), 30 fps offscreen, ${SAMPLES}+ frames each`);
  console.log('| codec | size | frames | p50 ms | p95 ms | until last packet p50 ms | last packet to shown p50 ms | jitter buffer ms | decode ms | decoded fps | demo CPU ms/frame | render ms | push call ms | lost | NACKs |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.codec} | ${r.size} | ${r.frames} | ${f(r.p50)} | ${f(r.p95)} | ${f(r.receivedP50)} | ${f(r.inBrowserP50)} | ${f(r.jitterBufferMs)} | ${f(r.decodeMs)} | ${f(r.fps)} | ${f(r.cpuMsPerFrame)} | ${f(r.renderMs)} | ${f(r.pushMs)} | ${r.lost} | ${r.nacks} |`);
  }
  if (JSON_FILE) writeFileSync(JSON_FILE, JSON.stringify(rows, null, 2));
} finally {
  if (browser) await browser.close();
  await demo.stop('SIGINT');
  await demo.kill();
}
