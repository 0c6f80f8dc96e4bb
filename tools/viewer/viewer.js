// The viewer page: lists the host's windows through libQivara's routes, starts a window,
// offscreen or composite stream, answers the library's offer, shows the video (with its
// audio) and forwards the person's mouse and keys over the "input" data channel. Figures
// come from the connection's statistics and from the time code in the host's frames.
import {keyCodes} from './keycodes.js';
import {TimeCodeReader, sinceTimeCode} from './timecode.js';

const $ = (id) => document.getElementById(id);
const video = $('video');
const LATENCY_WINDOW_MS = 5000;
// Chromium reports a channel it was offered as open a moment before its own transport
// accepts sends, and drops what is sent meanwhile ("Send failed INVALID_STATE" in its log,
// nothing for the page). Input is therefore held until a send is known to have arrived:
// offscreen, the host acknowledges the first heartbeat; a window stream has no reply to
// wait for, so there input waits this long after the channel opened.
const CHANNEL_SETTLE_MS = 1000;
const QUEUE_LIMIT = 500;

const page = {
  server: '',
  windows: [],
  selected: null,  // the chosen entry of the window list
  stream: null,    // the running Stream
  count: 0,        // streams started since the page was opened
};

function log(text) {
  const item = document.createElement('li');
  item.textContent = `${new Date().toLocaleTimeString()}  ${text}`;
  $('log').prepend(item);
  while ($('log').children.length > 200) $('log').lastChild.remove();
}

function showError(text) {
  const item = document.createElement('p');
  item.textContent = text;
  $('errors').prepend(item);
  while ($('errors').children.length > 5) $('errors').lastChild.remove();
  log(`error: ${text}`);
}

function figure(id, text, value = text) {
  const cell = $(id);
  cell.textContent = text;
  cell.dataset.value = String(value);
}

// One route of the library. Refusals, HTTP errors and replies with an "error" become
// exceptions whose text says which route failed and why.
async function api(path, body) {
  let response;
  try {
    response = await fetch(page.server + path, body === undefined ? {} : {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body),
    });
  } catch (e) {
    throw new Error(`cannot reach libQivara at ${page.server} (${path})`);
  }
  const text = await response.text();
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}${text ? `: ${text.slice(0, 200)}` : ''}`);
  let json;
  try {
    json = JSON.parse(text);
  } catch (e) {
    throw new Error(`${path}: the reply is not JSON: ${text.slice(0, 200)}`);
  }
  if (json && typeof json === 'object' && !Array.isArray(json) && 'error' in json) {
    throw new Error(`${path}: ${json.error}`);
  }
  return json;
}

// --- The window list ---------------------------------------------------------------------

async function refreshWindows() {
  try {
    const list = await api('/windows');
    page.windows = Array.isArray(list) ? list : [];
    renderWindows();
  } catch (e) {
    showError(e.message);
  }
}

function renderWindows() {
  const list = $('windows');
  list.replaceChildren();
  if (page.windows.length === 0) {
    list.innerHTML = '<li class="empty">The host lists no window.</li>';
  }
  for (const entry of page.windows) {
    const item = document.createElement('li');
    const label = document.createElement('label');
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'window';
    radio.value = String(entry.id);
    radio.checked = page.selected !== null && page.selected.id === entry.id;
    radio.addEventListener('change', () => {
      page.selected = entry;
      $('mode').value = 'window';
      showModeRows();
    });
    const title = document.createElement('span');
    title.textContent = ` ${entry.title || '(untitled)'}`;
    const details = document.createElement('small');
    const kind = entry.docked ? ' · docked view' : '';
    details.textContent = ` ${entry.owner || entry.typeName || ''} · ${entry.w}×${entry.h}${kind}`;
    if (entry.docked) title.className = 'docked';
    label.append(radio, title, details);
    item.append(label);
    list.append(item);
  }
  // The view types the host named, for offscreen and composite streams.
  const types = [...new Set(page.windows.map((w) => w.viewType).filter((t) => t))];
  const select = $('view-type');
  const current = select.value;
  select.replaceChildren();
  if (types.length === 0) select.append(new Option("the host's default view", ''));
  for (const type of types) select.append(new Option(type, type));
  if (types.includes(current)) select.value = current;
  const boxes = $('composite-views');
  const checked = new Set([...boxes.querySelectorAll('input:checked')].map((b) => b.value));
  boxes.replaceChildren();
  types.forEach((type, i) => {
    const label = document.createElement('label');
    label.className = 'check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = type;
    box.checked = checked.size ? checked.has(type) : i < 2;
    label.append(box, ` ${type}`);
    boxes.append(label);
  });
  if (page.selected) page.selected = page.windows.find((w) => w.id === page.selected.id) || page.selected;
}

function showModeRows() {
  const mode = $('mode').value;
  $('view-row').hidden = mode !== 'offscreen';
  $('composite-row').hidden = mode !== 'composite';
}

// --- Settings ----------------------------------------------------------------------------

function readSettings() {
  const number = (id, low, high) => {
    const value = Math.round(Number($(id).value));
    if (!Number.isFinite(value) || value < low || value > high) throw new Error(`${id}: a number from ${low} to ${high}`);
    return value;
  };
  const settings = {
    mode: $('mode').value,
    width: number('width', 16, 4096),
    height: number('height', 16, 4096),
    fps: number('fps', 1, 120),
    codec: $('codec').value,
    audio: $('audio').checked,
    iceServers: $('ice-servers').value.split(/[\s,]+/).filter((u) => u),
    entry: page.selected,
    viewType: $('view-type').value,
    views: [...$('composite-views').querySelectorAll('input:checked')].map((b) => b.value),
  };
  if (settings.mode === 'window' && !settings.entry) throw new Error('Choose a window from the list first.');
  if (settings.mode === 'composite' && settings.views.length === 0) throw new Error('Choose at least one view.');
  return settings;
}

// --- One stream --------------------------------------------------------------------------

class Stream {
  constructor(number, settings) {
    this.number = number;
    this.settings = settings;
    this.pc = null;
    this.channel = null;
    this.channelReady = false;
    this.queue = [];
    this.started = false;
    this.closed = false;
    this.timers = [];
    this.acks = 0;
    this.latencies = [];  // {at, latency, toReceive} in ms, newest last
    this.previous = null; // the last statistics, for rates
    this.reader = new TimeCodeReader();
  }

  get offscreen() { return this.settings.mode !== 'window'; }

  describe() {
    const s = this.settings;
    if (s.mode === 'window') return `window "${s.entry.title}"${s.entry.docked ? ' (docked view)' : ''}`;
    if (s.mode === 'offscreen') return `offscreen view ${s.viewType || "(host's default)"}`;
    return `composite of ${s.views.join(' + ')}`;
  }

  async open() {
    const s = this.settings;
    figure('fig-stream', `#${this.number}: ${this.describe()}`, this.number);
    const codec = await api('/codec', {codec: s.codec});
    if (codec.active !== s.codec) showError(`${s.codec.toUpperCase()} is not available here; streaming ${codec.active.toUpperCase()}.`);
    await api('/audio', {enabled: s.audio});
    await api('/ice-servers', {iceServers: s.iceServers});

    const size = {fps: s.fps, width: s.width, height: s.height};
    let reply;
    if (s.mode === 'window') {
      reply = await api('/stream/start', {windowId: s.entry.id, ...size});
    } else if (s.mode === 'offscreen') {
      reply = await api('/stream/start-offscreen', {windowType: s.viewType, ...size, dpr: devicePixelRatio});
    } else {
      const w = 1 / s.views.length;
      const views = s.views.map((type, i) => ({windowType: type, x: i * w, y: 0, w, h: 1}));
      reply = await api('/stream/start-composite', {...size, dpr: devicePixelRatio, views});
    }
    this.started = true;
    if (this.closed) return;
    log(`stream #${this.number} started: ${JSON.stringify(reply)}`);

    // Loopback needs no ICE server; the person's own, when given, are used on both sides.
    const pc = new RTCPeerConnection({iceServers: s.iceServers.length ? [{urls: s.iceServers}] : []});
    this.pc = pc;
    pc.ontrack = (event) => {
      if (this.closed) return;
      leastDelay(event.receiver);
      const media = event.streams[0] || new MediaStream([event.track]);
      if (video.srcObject !== media) video.srcObject = media;
      video.muted = !s.audio;
      video.play().catch(() => {
        // Without a recent click the browser plays no sound: play muted until one comes.
        video.muted = true;
        video.play().catch((e) => showError(`The video does not play: ${e.message}`));
        if (s.audio) log('sound is off until you click the picture');
      });
      $('placeholder').hidden = true;
    };
    pc.ondatachannel = (event) => this.attachChannel(event.channel);
    pc.onicecandidate = (event) => {
      if (!event.candidate || !event.candidate.candidate || this.closed) return;
      api('/signaling/ice', {candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid})
        .catch((e) => showError(e.message));
    };
    pc.onconnectionstatechange = () => {
      figure('fig-state', pc.connectionState);
      log(`connection ${pc.connectionState}`);
      if (pc.connectionState === 'failed' && !this.closed) showError('The connection to the host failed.');
    };

    const offer = await api('/signaling/offer', {});
    if (this.closed) return;
    await pc.setRemoteDescription({type: 'offer', sdp: offer.sdp});
    await pc.setLocalDescription(await pc.createAnswer());
    await api('/signaling/answer', {type: 'answer', sdp: pc.localDescription.sdp});
    this.every(250, () => this.fetchCandidates());
    this.every(1000, () => this.updateFigures());
    if ('requestVideoFrameCallback' in video) {
      const onFrame = (now, meta) => {
        if (this.closed) return;
        this.readTimeCode(meta);
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    }
  }

  every(ms, work) {
    let running = false;
    this.timers.push(setInterval(async () => {
      if (running || this.closed) return;
      running = true;
      try {
        await work();
      } finally {
        running = false;
      }
    }, ms));
  }

  async fetchCandidates() {
    let list;
    try {
      list = await api('/signaling/ice');
    } catch (e) {
      if (!this.closed) showError(e.message);
      return;
    }
    for (const candidate of list) {
      if (this.closed) return;
      await this.pc.addIceCandidate(candidate).catch((e) => log(`candidate not used: ${e.message}`));
    }
  }

  attachChannel(channel) {
    if (channel.label !== 'input') return;
    this.channel = channel;
    channel.onmessage = (message) => {
      const text = String(message.data);
      if (text.includes('"heartbeat_ack"')) {
        this.settle();
        this.acks++;
        figure('fig-heartbeats', `${this.acks} acknowledged`, this.acks);
      } else {
        log(`host: ${text.slice(0, 200)}`);
      }
    };
    channel.onclose = () => log('input channel closed');
    const opened = () => {
      log('input channel open');
      if (this.offscreen) {
        this.heartbeat();
      } else {
        this.timers.push(setTimeout(() => this.settle(), CHANNEL_SETTLE_MS));
      }
    };
    if (channel.readyState === 'open') opened(); else channel.onopen = opened;
  }

  // The heartbeat of offscreen mode; also the probe that settles the channel, so it is
  // repeated quickly until the host has acknowledged one.
  heartbeat() {
    if (this.closed || !this.channel || this.channel.readyState !== 'open') return;
    this.transmit({type: 'heartbeat'});
    this.flush();
    this.timers.push(setTimeout(() => this.heartbeat(), this.acks > 0 ? 1000 : 250));
  }

  settle() {
    if (this.channelReady) return;
    this.channelReady = true;
    if (this.queue.length) log(`input channel settled: sending ${this.queue.length} held event(s)`);
    this.flush();
  }

  send(event) {
    if (this.closed) return;
    const last = this.queue[this.queue.length - 1];
    if (event.type === 'mousemove' && last && last.type === 'mousemove') {
      // A move still held is only worth its latest position.
      this.queue[this.queue.length - 1] = event;
    } else if (this.queue.length < QUEUE_LIMIT) {
      this.queue.push(event);
    } else {
      log('input held for the channel overflows: an event is dropped');
    }
    this.flush();
  }

  // Sends what is held, in order, while the channel takes it; the rest waits for the next try.
  flush() {
    if (!this.channelReady) return;
    while (this.queue.length && this.transmit(this.queue[0])) this.queue.shift();
  }

  transmit(message) {
    if (!this.channel || this.channel.readyState !== 'open') return false;
    try {
      this.channel.send(JSON.stringify(message));
      return true;
    } catch (e) {
      log(`input channel refused a message: ${e.message}`);
      return false;
    }
  }

  // The size of the streamed picture in the units its input events use: the window's
  // points in window mode, the frame's pixels when the host renders the frames.
  targetSize() {
    if (!this.offscreen) return {w: this.settings.entry.w, h: this.settings.entry.h};
    return {w: video.videoWidth, h: video.videoHeight};
  }

  readTimeCode(meta) {
    // Cells are 16 units of the streamed picture: points of a window, pixels of a frame.
    const size = this.targetSize();
    if (!size.w || !size.h || !video.videoWidth) return;
    const code = this.reader.read(video, 16 * video.videoWidth / size.w, 16 * video.videoHeight / size.h);
    if (code === null) return;
    const wall = (t) => (performance.timeOrigin + t) * 1000;
    const shown = meta.presentationTime ?? meta.expectedDisplayTime;
    const latency = sinceTimeCode(code, wall(shown)) / 1000;
    const toReceive = meta.receiveTime ? sinceTimeCode(code, wall(meta.receiveTime)) / 1000 : null;
    const at = performance.now();
    this.latencies.push({at, latency, toReceive});
    while (this.latencies.length > 0 && this.latencies[0].at < at - 60000) this.latencies.shift();
  }

  async updateFigures() {
    const report = await this.pc.getStats();
    let inbound = null, audio = null;
    const byId = new Map();
    report.forEach((s) => {
      byId.set(s.id, s);
      if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') audio = s;
    });
    const now = performance.now();
    if (inbound) {
      const before = this.previous;
      const seconds = before ? (now - before.at) / 1000 : 0;
      const delta = (key) => (before && seconds > 0 ? (inbound[key] || 0) - (before.stats[key] || 0) : 0);
      figure('fig-resolution', inbound.frameWidth ? `${inbound.frameWidth}×${inbound.frameHeight}` : '–',
        `${inbound.frameWidth || 0}x${inbound.frameHeight || 0}`);
      const fps = inbound.framesPerSecond ?? (seconds ? delta('framesDecoded') / seconds : 0);
      figure('fig-fps', `${fps.toFixed(1)} (${inbound.framesDecoded || 0} decoded)`, fps);
      const codec = byId.get(inbound.codecId);
      if (codec) figure('fig-codec', codec.mimeType.replace(/^video\//, ''), codec.mimeType.replace(/^video\//, ''));
      if (seconds) {
        const kbps = delta('bytesReceived') * 8 / seconds / 1000;
        figure('fig-bitrate', kbps >= 1000 ? `${(kbps / 1000).toFixed(2)} Mbit/s` : `${kbps.toFixed(0)} kbit/s`, kbps);
        const emitted = delta('jitterBufferEmittedCount'), decoded = delta('framesDecoded');
        const buffer = emitted ? delta('jitterBufferDelay') / emitted * 1000 : 0;
        const decode = decoded ? delta('totalDecodeTime') / decoded * 1000 : 0;
        figure('fig-browser', `jitter buffer ${buffer.toFixed(1)} ms, decode ${decode.toFixed(1)} ms`,
          JSON.stringify({jitterBufferMs: buffer, decodeMs: decode}));
      }
      figure('fig-lost', String(inbound.packetsLost ?? 0));
      figure('fig-nacks', String(inbound.nackCount ?? 0));
      this.previous = {at: now, stats: inbound};
    }
    figure('fig-audio', audio ? `${audio.packetsReceived || 0} packets` : (this.settings.audio ? 'no track' : 'off'),
      audio ? audio.packetsReceived || 0 : 0);
    if (!this.offscreen) figure('fig-heartbeats', 'window mode: none', 0);
    const recent = this.latencies.filter((l) => l.at >= now - LATENCY_WINDOW_MS);
    if (recent.length) {
      const median = (values) => {
        const sorted = [...values].sort((a, b) => a - b);
        return sorted[Math.floor(sorted.length / 2)];
      };
      const latency = median(recent.map((l) => l.latency));
      const receive = recent.filter((l) => l.toReceive !== null).map((l) => l.toReceive);
      figure('fig-latency', `${latency.toFixed(1)} ms${receive.length ? ` (received after ${median(receive).toFixed(1)} ms)` : ''}`,
        latency);
    } else {
      figure('fig-latency', 'no time code in the picture', '');
    }
  }

  // Ends the stream on this side, and on the host's when it was started there.
  async close(tellHost) {
    if (this.closed) return;
    this.closed = true;
    this.timers.forEach((t) => { clearInterval(t); clearTimeout(t); });
    if (this.pc) this.pc.close();
    if (tellHost && this.started) await api('/stream/stop', {}).catch((e) => showError(e.message));
    log(`stream #${this.number} stopped`);
  }
}

// Asks the browser to hold received media no longer than the network makes it (the default
// target lets Chromium buffer more); the older Chromium name of the same wish is in seconds.
function leastDelay(receiver) {
  if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = 0;
  else if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = 0;
}

// --- Controls ----------------------------------------------------------------------------

function updateButtons(busy = false) {
  const streaming = page.stream !== null;
  $('start').disabled = busy;
  $('stop').disabled = busy || !streaming;
  $('resize').disabled = busy || !streaming || !page.stream.offscreen;
}

async function startStream() {
  let settings;
  try {
    settings = readSettings();
  } catch (e) {
    showError(e.message);
    return;
  }
  updateButtons(true);
  await stopStream(false);
  const stream = new Stream(++page.count, settings);
  page.stream = stream;
  try {
    await stream.open();
  } catch (e) {
    showError(e.message);
    await stream.close(true);
    if (page.stream === stream) page.stream = null;
  }
  updateButtons();
  refreshWindows();
}

// Stops the running stream; `clearPicture` also empties the video area.
async function stopStream(clearPicture = true) {
  const stream = page.stream;
  if (!stream) return;
  page.stream = null;
  await stream.close(true);
  if (clearPicture) {
    video.srcObject = null;
    $('placeholder').hidden = false;
  }
  clearFigures();
}

// Figures belong to one stream: none are shown for the next until it has its own.
function clearFigures() {
  for (const cell of document.querySelectorAll('#figures dd')) figure(cell.id, '–', '');
}

// Codec and audio are chosen when a stream starts: a change restarts the running one.
async function restartForSetting(what) {
  if (!page.stream) return;
  log(`${what} changed: starting a new stream`);
  await startStream();
}

async function resizeStream() {
  try {
    const width = Math.round(Number($('width').value)), height = Math.round(Number($('height').value));
    log(`resize: ${JSON.stringify(await api('/stream/resize', {width, height, dpr: devicePixelRatio}))}`);
  } catch (e) {
    showError(e.message);
  }
}

// --- Input -------------------------------------------------------------------------------

// Where a pointer event falls in the picture, as fractions of it; null outside the picture
// (the video is letterboxed inside its box).
function pictureFraction(event) {
  const box = video.getBoundingClientRect();
  if (!video.videoWidth || !video.videoHeight) return null;
  const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
  const width = video.videoWidth * scale, height = video.videoHeight * scale;
  const u = (event.clientX - box.left - (box.width - width) / 2) / width;
  const v = (event.clientY - box.top - (box.height - height) / 2) / height;
  return u >= 0 && u <= 1 && v >= 0 && v <= 1 ? {u, v} : null;
}

function pointerEvent(type, event, extra = {}) {
  const stream = page.stream;
  const at = pictureFraction(event);
  if (!stream || !at) return false;
  const size = stream.targetSize();
  stream.send({type, x: Math.round(at.u * size.w), y: Math.round(at.v * size.h), ...extra});
  return true;
}

function wireInput() {
  let pendingMove = null;
  video.addEventListener('mousemove', (event) => {
    // One move per animation frame is enough, and spares the host a flood.
    if (pendingMove === null) requestAnimationFrame(() => {
      pointerEvent('mousemove', pendingMove);
      pendingMove = null;
    });
    pendingMove = event;
  });
  video.addEventListener('mousedown', (event) => {
    video.focus();
    if (page.stream && page.stream.settings.audio && video.muted) video.muted = false;
    if (pointerEvent('mousedown', event, {button: event.button})) event.preventDefault();
  });
  video.addEventListener('mouseup', (event) => pointerEvent('mouseup', event, {button: event.button}));
  video.addEventListener('contextmenu', (event) => event.preventDefault());
  video.addEventListener('wheel', (event) => {
    // Lines and pages in pixels, as the browser would scroll them.
    const scale = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? video.clientHeight : 1;
    if (pointerEvent('wheel', event, {deltaY: Math.round(event.deltaY * scale)})) event.preventDefault();
  }, {passive: false});
  const key = (type) => (event) => {
    const code = keyCodes[event.code];
    if (!page.stream || code === undefined) return;
    event.preventDefault();
    page.stream.send({type, keyCode: code});
  };
  video.addEventListener('keydown', key('keydown'));
  video.addEventListener('keyup', key('keyup'));
}

// --- Start-up ----------------------------------------------------------------------------

async function findServer() {
  const given = new URLSearchParams(location.search).get('server');
  if (given) return given.startsWith('http') ? given : `http://${given}`;
  const config = await fetch('config.json').then((r) => (r.ok ? r.json() : null)).catch(() => null);
  if (config && config.server) return config.server;
  throw new Error('No libQivara server known: open the page with ?server=127.0.0.1:PORT');
}

async function main() {
  wireInput();
  $('mode').addEventListener('change', showModeRows);
  $('refresh').addEventListener('click', refreshWindows);
  $('settings').addEventListener('submit', (event) => {
    event.preventDefault();
    startStream();
  });
  $('stop').addEventListener('click', async () => {
    updateButtons(true);
    await stopStream();
    updateButtons();
    refreshWindows();
  });
  $('resize').addEventListener('click', resizeStream);
  $('codec').addEventListener('change', () => restartForSetting('codec'));
  $('audio').addEventListener('change', () => {
    if (page.stream && !page.stream.offscreen) restartForSetting('audio'); else video.muted = !$('audio').checked;
  });
  // A page that goes away stops its stream, so that the host does not stream to no one.
  addEventListener('pagehide', () => {
    if (page.stream && page.stream.started) fetch(`${page.server}/stream/stop`, {method: 'POST', keepalive: true});
  });
  showModeRows();
  updateButtons();
  try {
    page.server = await findServer();
    const codec = await api('/codec');
    $('codec').value = codec.active === 'vp8' ? 'vp8' : 'h264';
    $('server').textContent = `libQivara at ${page.server}`;
    $('server').className = 'ok';
  } catch (e) {
    $('server').textContent = 'libQivara not reached';
    $('server').className = 'bad';
    showError(e.message);
    return;
  }
  await refreshWindows();
}

// Read-only figures for scripts that measure the page (the end-to-end benchmark).
window.viewer = {
  inbound: () => (page.stream && page.stream.previous ? {...page.stream.previous.stats} : null),
  answer: () => (page.stream && page.stream.pc && page.stream.pc.localDescription ? page.stream.pc.localDescription.sdp : null),
  iceServers: () => (page.stream && page.stream.pc ? page.stream.pc.getConfiguration().iceServers : null),
  latencies: () => (page.stream ? page.stream.latencies.map(({latency, toReceive}) => ({latency, toReceive})) : []),
  figures: () => Object.fromEntries([...document.querySelectorAll('#figures dd')].map((d) => [d.id, d.dataset.value ?? ''])),
};

main();
