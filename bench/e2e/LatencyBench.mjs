// Glass-to-glass latency of an offscreen stream: qvr-demo renders the Scene view at 30 fps
// and stamps each frame with its wall-clock time just before QVR_PushFrame; the viewer page
// in headless Chromium reads the stamp back from each frame it presents. Per codec and size:
// latency p50 and p95 over at least N frames, and where the time goes: encode (push to the
// encoded frame) and send (inside the session) from the library's counters, the network up
// to the arrival of the frame's last packet, the browser's jitter buffer and decode time per
// frame (WebRTC statistics), and what is left until the frame is presented.
//
// All rows are measured in rounds, interleaved, so that every row sees the same machine; with
// several builds (--demo NAME=PATH, repeated) each round takes every build in turn, so that
// "before" and "after" come from one run. One stream runs at a time.
import {readFileSync, writeFileSync} from 'node:fs';

import {Demo, launchChromium, waitForFigure} from '../../tests/tools/qvr-demo/DemoSupport.mjs';
import {install, offset, since} from './FrameProbe.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const options = (name) => args.flatMap((a, i) => (a === name && i + 1 < args.length ? [args[i + 1]] : []));
const SAMPLES = Number(option('--samples', '300'));
const ROUNDS = Math.max(1, Number(option('--rounds', '3')));
const JSON_FILE = option('--json', '');
const WARM_UP_MS = 3000;
const SIZES = ['1280x720', '1920x1080', ...(args.includes('--large') ? ['2560x1440', '3840x2160'] : [])];
const CONFIGS = option('--rows', ['h264', 'vp8'].flatMap((c) => SIZES.map((s) => `${c}:${s}`)).join(','))
  .split(',').map((row) => {
    const [, codec, width, height] = row.match(/^(h264|vp8):(\d+)x(\d+)$/) || [];
    if (!codec) throw new Error(`--rows: ${row} is not codec:WIDTHxHEIGHT`);
    return {codec, width: Number(width), height: Number(height), key: row};
  });
// --demo before=/path/to/qvr-demo --demo 'after=/other/qvr-demo --viewer DIR': a name, the
// program and its own arguments; by default the one of QVR_DEMO.
const BUILDS = (options('--demo').length ? options('--demo') : [`this=${process.env.QVR_DEMO}`]).map((spec) => {
  const at = spec.indexOf('=');
  if (at <= 0) throw new Error(`--demo: ${spec} is not NAME=PATH [ARGUMENTS]`);
  const [program, ...demoArgs] = spec.slice(at + 1).trim().split(/\s+/);
  return {name: spec.slice(0, at), program, args: demoArgs};
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];
};

// CPU seconds (user and system) the process has used so far.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks of 10 ms
}

async function stopStream(page) {
  if (await page.locator('#stop').isDisabled()) return;
  await page.click('#stop');
  await waitForFigure(page, 'fig-state', (v) => v === '');
}

// One build: its demo, and a page of its own viewer. The build joins `builds` at once, so
// that its demo is stopped whatever happens next.
async function open(build, browser, builds) {
  const entry = {...build, demo: new Demo({args: build.args, program: build.program}), rows: new Map()};
  builds.push(entry);
  const {url, libraryPort} = await entry.demo.ready();
  entry.libraryPort = libraryPort;
  entry.page = await browser.newPage({viewport: {width: 1400, height: 900}});
  await entry.page.goto(url);
  await entry.page.getByRole('radio', {name: /^\s*Scene/}).waitFor({timeout: 10000});
  await entry.page.evaluate(install);
}

// Streams one row on one build until `samples` more time codes were read; what it measured.
async function measure(build, config, samples) {
  const {demo, page, libraryPort} = build;
  await page.bringToFront();
  await stopStream(page);
  await page.selectOption('#codec', config.codec);
  await page.selectOption('#mode', 'offscreen');
  await page.selectOption('#view-type', 'Scene');
  await page.fill('#width', String(config.width));
  await page.fill('#height', String(config.height));
  await page.fill('#fps', '30');
  await page.click('#start');
  await waitForFigure(page, 'fig-resolution', (v) => v === `${config.width}x${config.height}`, 30000);
  const codec = await waitForFigure(page, 'fig-codec', (v) => v !== '');
  // A new stream has a clock of its own: the probe starts over.
  await page.evaluate(() => Object.assign(window.frameProbe, {frames: [], offsets: [], reads: 0}));
  await sleep(WARM_UP_MS);

  const encoder = async () => (await fetch(`http://127.0.0.1:${libraryPort}/debug/encoder`)).json();
  const snapshot = async () => ({
    at: performance.now(), cpu: cpuSeconds(demo.child.pid), encoder: await encoder(),
    frames: await page.evaluate(() => window.frameProbe.frames.length),
    viewer: await page.evaluate(() => window.viewer.latencies().length),
    inbound: await page.evaluate(() => window.viewer.inbound()) || {},
  });
  const firstLine = demo.lines.length;
  const before = await snapshot();
  // A bounded wait for enough frames presented.
  let frames = [];
  for (const end = performance.now() + 60000; performance.now() < end;) {
    await sleep(1000);
    const count = await page.evaluate(() => window.frameProbe.frames.length);
    if (count - before.frames >= samples) {
      frames = await page.evaluate((from) => window.frameProbe.frames.slice(from), before.frames);
      break;
    }
  }
  const after = await snapshot();
  const clock = offset(await page.evaluate(() => window.frameProbe.offsets));
  const viewer = (await page.evaluate(() => window.viewer.latencies())).slice(before.viewer).map((l) => l.latency);
  if (frames.length < samples || clock === null || clock.agreeing < 5) {
    const figures = await page.evaluate(() => window.viewer.figures());
    throw new Error(`${build.name}: ${frames.length} frames timed, clock ${JSON.stringify(clock)} for ${config.key}; ` +
      `the page shows ${JSON.stringify(figures)}`);
  }
  await stopStream(page);
  const samplesOf = frames.map((fr) => {
    const pushed = (fr.rtp - clock.offset) % 2 ** 32;
    return {
      latency: since(pushed, fr.presented), toReceive: fr.received === null ? null : since(pushed, fr.received),
      toExpected: since(pushed, fr.expected),
    };
  });
  const inbound = (key) => (after.inbound[key] || 0) - (before.inbound[key] || 0);
  const counter = (key) => (after.encoder[key] || 0) - (before.encoder[key] || 0);
  const host = demo.lines.slice(firstLine).map((l) => l.match(/push ([\d.]+) ms per frame/)).filter((m) => m);
  return {
    codec, samples: samplesOf, viewer, clock, seconds: (after.at - before.at) / 1000,
    jitterBufferDelay: inbound('jitterBufferDelay'), jitterBufferEmitted: inbound('jitterBufferEmittedCount'),
    decodeTime: inbound('totalDecodeTime'), decoded: inbound('framesDecoded'),
    encodeUs: counter('encodeLatencyUs'), encoded: counter('nalUnits'), sendUs: counter('sendUs'), sent: counter('rtpSent'),
    cpu: after.cpu - before.cpu, pushed: counter('captureFrames'),
    pushMs: host.map((m) => Number(m[1])),
    lost: inbound('packetsLost'), nacks: inbound('nackCount'),
  };
}

// Adds one round's measurement to the row's totals.
function add(build, config, m) {
  const row = build.rows.get(config.key) ||
    {config, codec: m.codec, samples: [], viewer: [], roundP50s: [], totals: {}, pushMs: []};
  row.samples.push(...m.samples);
  row.viewer.push(...m.viewer);
  row.roundP50s.push(percentile(m.samples.map((s) => s.latency), 50));
  row.pushMs.push(...m.pushMs);
  for (const key of ['seconds', 'jitterBufferDelay', 'jitterBufferEmitted', 'decodeTime', 'decoded', 'encodeUs',
    'encoded', 'sendUs', 'sent', 'cpu', 'pushed', 'lost', 'nacks']) {
    row.totals[key] = (row.totals[key] || 0) + m[key];
  }
  build.rows.set(config.key, row);
}

// The row's figures in milliseconds: latency, and its parts from push to presentation. The
// parts are means (the library and the browser count sums), so that they add up to the mean.
function summarize(row) {
  const t = row.totals;
  const ratio = (a, b) => (b ? a / b : NaN);
  const mean = (values) => ratio(values.reduce((a, b) => a + b, 0), values.length);
  const latencies = row.samples.map((s) => s.latency);
  const received = row.samples.filter((s) => s.toReceive !== null);
  const toReceive = mean(received.map((s) => s.toReceive));
  const inBrowser = mean(received.map((s) => s.latency - s.toReceive));
  const encode = ratio(t.encodeUs, t.encoded) / 1000;
  const send = ratio(t.sendUs, t.sent) / 1000;
  const jitterBuffer = ratio(t.jitterBufferDelay, t.jitterBufferEmitted) * 1000;
  const decode = ratio(t.decodeTime, t.decoded) * 1000;
  return {
    codec: row.codec, size: `${row.config.width}x${row.config.height}`, frames: row.samples.length,
    p50: percentile(latencies, 50), p95: percentile(latencies, 95), mean: mean(latencies),
    expectedP50: percentile(row.samples.map((s) => s.toExpected), 50), viewerP50: percentile(row.viewer, 50),
    roundP50Min: Math.min(...row.roundP50s), roundP50Max: Math.max(...row.roundP50s),
    encode, send, network: toReceive - encode - send, untilLastPacket: toReceive,
    jitterBuffer, decode, presentation: inBrowser - jitterBuffer - decode, inBrowser,
    fps: t.decoded / t.seconds, cpuMsPerFrame: ratio(t.cpu * 1000, t.pushed),
    pushCallMs: row.pushMs.length ? row.pushMs.reduce((a, b) => a + b, 0) / row.pushMs.length : NaN,
    lost: t.lost, nacks: t.nacks,
  };
}

const f = (n) => (Number.isFinite(n) ? n.toFixed(1) : '–');
const browser = await launchChromium();
const builds = [];
try {
  for (const build of BUILDS) await open(build, browser, builds);
  const chunk = Math.ceil(SAMPLES / ROUNDS);
  for (let round = 0; round < ROUNDS; round++) {
    // Every round starts with another row, and takes the builds in the other order.
    const rows = CONFIGS.map((_, i) => CONFIGS[(i + round) % CONFIGS.length]);
    const order = round % 2 ? [...builds].reverse() : builds;
    for (const config of rows) {
      for (const build of order) add(build, config, await measure(build, config, chunk));
    }
    console.error(`round ${round + 1} of ${ROUNDS} measured`);
  }

  const results = builds.map((b) => ({build: b.name, rows: CONFIGS.map((c) => summarize(b.rows.get(c.key)))}));
  console.log(`Latency from QVR_PushFrame to the frame handed to Chromium's compositor (presentationTime), 30 fps ` +
    `offscreen, ${SAMPLES}+ frames per row in ${ROUNDS} interleaved rounds; ms. Frames are timed by their RTP time ` +
    'stamp; "to display" is the same to the expected display time, "viewer" the p50 that the page itself reads.');
  console.log('Parts of the mean: encode (push to encoded frame) and send (inside the session) from the library, network up to ' +
    "the frame's last packet, jitter buffer and decode from Chromium's statistics, presentation what is left.");
  console.log('| build | codec | size | frames | p50 | p95 | round p50s | to display p50 | viewer p50 | mean | encode | send | network | jitter buffer | decode | presentation | decoded fps | demo CPU ms/frame | push call | lost | NACKs |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const {build, rows} of results) {
    for (const r of rows) {
      console.log(`| ${build} | ${r.codec} | ${r.size} | ${r.frames} | ${f(r.p50)} | ${f(r.p95)} | ${f(r.roundP50Min)}–${f(r.roundP50Max)} | ` +
        `${f(r.expectedP50)} | ${f(r.viewerP50)} | ${f(r.mean)} | ` +
        `${f(r.encode)} | ${r.send.toFixed(2)} | ${f(r.network)} | ${f(r.jitterBuffer)} | ${f(r.decode)} | ${f(r.presentation)} | ` +
        `${f(r.fps)} | ${f(r.cpuMsPerFrame)} | ${f(r.pushCallMs)} | ${r.lost} | ${r.nacks} |`);
    }
  }
  if (results.length > 1) {
    const [first, ...others] = results;
    for (const other of others) {
      console.log(`\n${other.build} against ${first.build} (p50 and p95, ms; the difference is ${other.build} less ${first.build})`);
      console.log(`| codec | size | p50 ${first.build} | p50 ${other.build} | difference | p95 ${first.build} | p95 ${other.build} |`);
      console.log('|---|---|---|---|---|---|---|');
      first.rows.forEach((a, i) => {
        const b = other.rows[i];
        console.log(`| ${a.codec} | ${a.size} | ${f(a.p50)} | ${f(b.p50)} | ${f(b.p50 - a.p50)} | ${f(a.p95)} | ${f(b.p95)} |`);
      });
    }
  }
  if (JSON_FILE) writeFileSync(JSON_FILE, JSON.stringify(results, null, 2));
} finally {
  await browser.close();
  for (const build of builds) {
    await build.demo.stop('SIGINT');
    await build.demo.kill();
  }
}
