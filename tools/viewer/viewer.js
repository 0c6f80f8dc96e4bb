// The viewer page: lists the host's windows through libQivara's routes, starts a window,
// offscreen or composite stream, shows it fitted to the page or pixel for pixel, in
// fullscreen if asked, and forwards the person's mouse and keys over the "input" channel.
// It remembers the person's choices across reloads, and says plainly when the editor has
// gone away (then finds it again by itself) or when another viewer took the stream over.
import {keyCodes} from './keycodes.js';
import {Notices} from './notices.js';
import {boxToTarget, evenSide, frameFor} from './picture.js';
import {Server, Unreachable} from './server.js';
import {Stream} from './stream.js';

const $ = (id) => document.getElementById(id);
const video = $('video');
const STORE_KEY = 'libQivara viewer';
const PLACEHOLDER = 'Choose a window or a view, then Start.';
const GONE = 'The editor stopped or is unreachable.';
const OFFSCREEN_SIZE = {width: 1280, height: 720};

const page = {
  server: null,   // the library's Server
  notices: new Notices($('errors'), $('log')),
  windows: [],
  selected: null,  // the chosen entry of the window list
  stream: null,    // the running Stream
  count: 0,        // streams started since the page was opened
  resume: null,    // the settings of the stream that the editor's going away ended
  keyboardLocked: false,
};
const notices = page.notices;

function figure(id, text, value = text) {
  const cell = $(id);
  cell.textContent = text;
  cell.dataset.value = String(value);
}

// Figures belong to one stream: none are shown for the next until it has its own.
function clearFigures() {
  for (const cell of document.querySelectorAll('#figures dd')) figure(cell.id, '–', '');
}

// --- The window list ---------------------------------------------------------------------

async function refreshWindows() {
  try {
    const list = await page.server.api('/windows');
    page.windows = Array.isArray(list) ? list : [];
    renderWindows();
  } catch (e) {
    if (!(e instanceof Unreachable)) notices.error(e.message);
  }
}

// The entry that stands for `wanted` in the current list: the same id and title, else the
// only one of that title (ids may change when the editor starts again).
function findWindow(wanted) {
  if (!wanted) return null;
  const same = page.windows.find((w) => w.id === wanted.id && w.title === wanted.title);
  const titled = page.windows.filter((w) => w.title === wanted.title);
  return same || (titled.length === 1 ? titled[0] : null);
}

function renderWindows() {
  const list = $('windows');
  list.replaceChildren();
  if (page.windows.length === 0) {
    list.innerHTML = '<li class="empty">The host lists no window.</li>';
  }
  page.selected = findWindow(page.selected);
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
      save();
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
  const current = select.value || select.dataset.wanted;
  select.replaceChildren();
  if (types.length === 0) select.append(new Option("the host's default view", ''));
  for (const type of types) select.append(new Option(type, type));
  if (types.includes(current)) select.value = current;
  const boxes = $('composite-views');
  const wanted = boxes.children.length ? [...boxes.querySelectorAll('input:checked')].map((b) => b.value)
                    : JSON.parse(boxes.dataset.wanted || 'null');
  boxes.replaceChildren();
  types.forEach((type, i) => {
    const label = document.createElement('label');
    label.className = 'check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = type;
    box.checked = wanted ? wanted.includes(type) : i < 2;
    label.append(box, ` ${type}`);
    boxes.append(label);
  });
  showModeRows();
}

// --- Settings ----------------------------------------------------------------------------

// The size a stream gets when the person gives none: a window's own, within bounds.
function defaultSize() {
  if ($('mode').value === 'window' && page.selected) return frameFor(page.selected.w, page.selected.h);
  return OFFSCREEN_SIZE;
}

function showModeRows() {
  const mode = $('mode').value;
  $('view-row').hidden = mode !== 'offscreen';
  $('composite-row').hidden = mode !== 'composite';
  // Only a captured window has sound.
  $('audio').disabled = mode !== 'window';
  $('audio-row').title = mode === 'window' ? '' : 'Offscreen streams carry no audio';
  const size = defaultSize();
  $('width').placeholder = String(size.width);
  $('height').placeholder = String(size.height);
  $('size-hint').textContent = mode === 'window'
    ? 'Leave the size empty for the window\'s own, at most 1920 × 1080.'
    : `Leave the size empty for ${OFFSCREEN_SIZE.width} × ${OFFSCREEN_SIZE.height}.`;
}

// The width and height fields, with even sides (what the encoders take); the fields show
// what is sent. Both empty: `fallback`.
function readSize(fallback) {
  const width = $('width').value.trim(), height = $('height').value.trim();
  if (width === '' && height === '' && fallback) return fallback;
  const side = (id, text) => {
    const value = Math.round(Number(text));
    if (text === '' || !Number.isFinite(value) || value < 16 || value > 4096) {
      throw new Error(`${id}: a number from 16 to 4096${fallback ? ', or both sizes empty' : ''}`);
    }
    return evenSide(value);
  };
  const size = {width: side('width', width), height: side('height', height)};
  $('width').value = String(size.width);
  $('height').value = String(size.height);
  return size;
}

function readSettings() {
  const fps = Math.round(Number($('fps').value));
  if (!Number.isFinite(fps) || fps < 1 || fps > 120) throw new Error('fps: a number from 1 to 120');
  const mode = $('mode').value;
  if (mode === 'window' && !page.selected) throw new Error('Choose a window from the list first.');
  const views = [...$('composite-views').querySelectorAll('input:checked')].map((b) => b.value);
  if (mode === 'composite' && views.length === 0) throw new Error('Choose at least one view.');
  return {
    mode,
    ...readSize(defaultSize()),
    fps,
    codec: $('codec').value,
    audio: $('audio').checked,
    iceServers: $('ice-servers').value.split(/[\s,]+/).filter((u) => u),
    entry: page.selected,
    viewType: $('view-type').value,
    views,
  };
}

// The person's choices, kept in the browser so that a reload finds them again.
function save() {
  const stored = {
    mode: $('mode').value, width: $('width').value, height: $('height').value, fps: $('fps').value,
    codec: $('codec').value, audio: $('audio').checked, iceServers: $('ice-servers').value,
    viewType: $('view-type').value,
    views: [...$('composite-views').querySelectorAll('input:checked')].map((b) => b.value),
    window: page.selected ? {id: page.selected.id, title: page.selected.title} : null,
    scale: document.querySelector('input[name=scale]:checked').value,
    overlay: $('overlay').checked,
  };
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify(stored));
  } catch (e) {
    // Storage may be off; the page works without it.
  }
}

function restore() {
  let stored = null;
  try {
    stored = JSON.parse(localStorage.getItem(STORE_KEY) || 'null');
  } catch (e) {
    stored = null;
  }
  if (!stored || typeof stored !== 'object') return null;
  const text = (value) => (typeof value === 'string' ? value : '');
  if (['window', 'offscreen', 'composite'].includes(stored.mode)) $('mode').value = stored.mode;
  $('width').value = text(stored.width);
  $('height').value = text(stored.height);
  if (text(stored.fps)) $('fps').value = stored.fps;
  if (stored.codec === 'h264' || stored.codec === 'vp8') $('codec').value = stored.codec;
  if (typeof stored.audio === 'boolean') $('audio').checked = stored.audio;
  $('ice-servers').value = text(stored.iceServers);
  $('view-type').dataset.wanted = text(stored.viewType);
  if (Array.isArray(stored.views)) $('composite-views').dataset.wanted = JSON.stringify(stored.views.map(String));
  if (stored.window && typeof stored.window === 'object') {
    page.selected = {id: stored.window.id, title: text(stored.window.title), w: 0, h: 0};
  }
  const scale = document.querySelector(`input[name=scale][value="${stored.scale === 'native' ? 'native' : 'fit'}"]`);
  scale.checked = true;
  setScale(scale.value);
  $('overlay').checked = stored.overlay === true;
  showOverlay($('overlay').checked);
  return stored;
}

// --- Streams -----------------------------------------------------------------------------

function updateButtons(busy = false) {
  const streaming = page.stream !== null;
  $('start').disabled = busy;
  $('stop').disabled = busy || !streaming;
  $('resize').disabled = busy || !streaming || !page.stream.offscreen;
}

function clearPicture(message) {
  video.srcObject = null;
  $('placeholder').textContent = message;
  $('placeholder').hidden = false;
  clearFigures();
}

async function startStream(given = null) {
  let settings = given;
  try {
    settings = settings || readSettings();
  } catch (e) {
    notices.error(e.message);
    return;
  }
  save();
  notices.clear('stream');
  notices.clear('ice');
  page.resume = null;
  updateButtons(true);
  await stopStream(false);
  const stream = new Stream(++page.count, settings, {
    server: page.server, notices, video, figure, onEnd: streamEnded, onPicture: showPicture,
  });
  page.stream = stream;
  try {
    await stream.open();
  } catch (e) {
    // A start that finds the editor away is made again when it is back.
    const away = e instanceof Unreachable;
    if (!away) notices.error(e.message);
    await stream.close(true);
    if (page.stream === stream) {
      page.stream = null;
      clearPicture(away ? GONE : PLACEHOLDER);
    }
    if (away) page.resume = settings;
  }
  updateButtons();
  refreshWindows();
}

// Stops the running stream; `clearAfter` also empties the video area.
async function stopStream(clearAfter = true) {
  const stream = page.stream;
  if (!stream) return;
  page.stream = null;
  await stream.close(true);
  if (clearAfter) clearPicture(PLACEHOLDER);
  else clearFigures();
}

// A stream ended without the person's stop.
function streamEnded(stream, reason) {
  if (page.stream !== stream) return;
  page.stream = null;
  updateButtons();
  if (reason === 'taken over') {
    clearPicture('Another viewer is watching this stream now.');
    notices.error('Another page or program took the stream over: libQivara streams to one viewer at a time. ' +
      'Start takes it back.', 'stream');
  } else if (reason === 'lost') {
    clearPicture('The connection was lost.');
    notices.error('The connection to the editor was lost. Start connects again.', 'stream');
  } else if (reason === 'no connection') {
    clearPicture('No connection to the editor.');
  } else {
    clearPicture(GONE);
    page.resume = stream.settings;
  }
  notices.log(`stream #${stream.number} ended: ${reason}`);
}

// Codec and audio are chosen when a stream starts: a change restarts the running one.
async function restartForSetting(what) {
  if (!page.stream) return;
  notices.log(`${what} changed: starting a new stream`);
  await startStream();
}

async function resizeStream() {
  try {
    const size = readSize(null);
    const reply = await page.server.api('/stream/resize', {...size, dpr: devicePixelRatio});
    notices.log(`resize to ${size.width}×${size.height} asked: ${JSON.stringify(reply)}`);
    save();
  } catch (e) {
    if (!(e instanceof Unreachable)) notices.error(e.message);
  }
}

// --- The editor's server -----------------------------------------------------------------

function serverDown() {
  $('server').textContent = `libQivara at ${page.server.base} unreachable`;
  $('server').className = 'bad';
  notices.error(`The editor stopped or is unreachable (libQivara at ${page.server.base}). ` +
    'This page connects again by itself when it answers.', 'server');
  if (page.stream) page.stream.end('editor gone');
}

async function serverUp() {
  $('server').textContent = `libQivara at ${page.server.base}`;
  $('server').className = 'ok';
  notices.clear('server');
  notices.log('libQivara answers again');
  await refreshWindows();
  const resume = page.resume;
  page.resume = null;
  if (!resume || page.stream) return;
  if (resume.mode === 'window') {
    resume.entry = findWindow(resume.entry);
    if (!resume.entry) {
      notices.error('The window that was streamed is no longer listed.');
      clearPicture(PLACEHOLDER);
      return;
    }
  }
  notices.log('starting the stream again');
  await startStream(resume);
}

// --- The picture's place -----------------------------------------------------------------

function setScale(scale) {
  $('screen').classList.toggle('fit', scale === 'fit');
  $('screen').classList.toggle('native', scale === 'native');
  sizePicture();
}

// Fit: the box takes the picture's aspect ratio. 1:1: one frame pixel per device pixel.
function sizePicture() {
  const width = video.videoWidth, height = video.videoHeight;
  if (width && height) $('screen').style.setProperty('--aspect', String(width / height));
  const native = $('screen').classList.contains('native') && width && height;
  video.style.width = native ? `${width / devicePixelRatio}px` : '';
  video.style.height = native ? `${height / devicePixelRatio}px` : '';
}

function showPicture() {
  $('placeholder').hidden = true;
  sizePicture();
}

function showOverlay(on) {
  $(on ? 'overlay-figures' : 'figures-home').append($('figures'));
  $('overlay-figures').hidden = !on;
  $('figures-home').hidden = on;
}

async function toggleFullscreen() {
  if (document.fullscreenElement) {
    await document.exitFullscreen().catch(() => {});
    return;
  }
  try {
    await $('screen').requestFullscreen({navigationUI: 'hide'});
  } catch (e) {
    notices.error(`The browser refused fullscreen: ${e.message}`);
    return;
  }
  video.focus();
  // Chromium lets a fullscreen page have the keys it keeps for itself (Tab, Esc, Ctrl+W);
  // holding Esc still leaves fullscreen.
  if (navigator.keyboard && navigator.keyboard.lock) {
    try {
      await navigator.keyboard.lock();
      page.keyboardLocked = true;
      notices.log('fullscreen: every key goes to the editor; hold Esc to leave');
    } catch (e) {
      notices.log(`fullscreen: the browser keeps some keys for itself (${e.message}); Esc leaves`);
    }
  } else {
    notices.log('fullscreen: this browser keeps Esc and its shortcuts for itself; Esc leaves');
  }
}

function fullscreenChanged() {
  if (document.fullscreenElement !== $('screen') && page.keyboardLocked) {
    navigator.keyboard.unlock();
    page.keyboardLocked = false;
  }
}

// --- Input -------------------------------------------------------------------------------

// Where a pointer event falls in the streamed window or frame; null outside the picture.
function pictureAt(event) {
  const stream = page.stream;
  if (!stream || !video.videoWidth || !video.videoHeight) return null;
  const box = video.getBoundingClientRect();
  const frame = {width: video.videoWidth, height: video.videoHeight};
  return boxToTarget({x: event.clientX - box.left, y: event.clientY - box.top}, {width: box.width, height: box.height},
    frame, stream.targetSize(frame));
}

function pointerEvent(type, event, extra = {}) {
  const at = pictureAt(event);
  if (!at) return false;
  page.stream.send({type, x: Math.round(at.x), y: Math.round(at.y), ...extra});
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
    if (page.stream && page.stream.settings.audio && !page.stream.offscreen && video.muted) video.muted = false;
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
  video.addEventListener('resize', sizePicture);
  // A zoom changes the device pixels per CSS pixel that 1:1 is sized by.
  addEventListener('resize', sizePicture);
}

// --- Start-up ----------------------------------------------------------------------------

async function findServer() {
  const given = new URLSearchParams(location.search).get('server');
  if (given) return given.startsWith('http') ? given : `http://${given}`;
  const config = await fetch('config.json').then((r) => (r.ok ? r.json() : null)).catch(() => null);
  if (config && config.server) return config.server;
  throw new Error('No libQivara server known: open the page with ?server=127.0.0.1:PORT');
}

function wireControls() {
  $('mode').addEventListener('change', showModeRows);
  $('refresh').addEventListener('click', refreshWindows);
  $('settings').addEventListener('submit', (event) => {
    event.preventDefault();
    startStream();
  });
  $('settings').addEventListener('change', save);
  $('stop').addEventListener('click', async () => {
    updateButtons(true);
    await stopStream();
    updateButtons();
    refreshWindows();
  });
  $('resize').addEventListener('click', resizeStream);
  $('codec').addEventListener('change', () => restartForSetting('codec'));
  $('audio').addEventListener('change', () => {
    if (page.stream && !page.stream.offscreen) restartForSetting('audio');
  });
  for (const radio of document.querySelectorAll('input[name=scale]')) {
    radio.addEventListener('change', () => {
      setScale(radio.value);
      save();
    });
  }
  $('overlay').addEventListener('change', () => {
    showOverlay($('overlay').checked);
    save();
  });
  $('fullscreen').addEventListener('click', toggleFullscreen);
  document.addEventListener('fullscreenchange', fullscreenChanged);
  // A page that goes away stops its stream, so that the host does not stream to no one;
  // a stream that another viewer took over is no longer this page's to stop.
  addEventListener('pagehide', () => {
    if (page.stream && page.stream.isOwn()) fetch(`${page.server.base}/stream/stop`, {method: 'POST', keepalive: true});
  });
}

async function main() {
  wireInput();
  wireControls();
  const stored = restore();
  showModeRows();
  updateButtons();
  let base;
  try {
    base = await findServer();
  } catch (e) {
    $('server').textContent = 'libQivara not known';
    $('server').className = 'bad';
    notices.error(e.message);
    return;
  }
  page.server = new Server(base, {onDown: serverDown, onUp: serverUp});
  try {
    const codec = await page.server.api('/codec');
    if (!stored || !stored.codec) $('codec').value = codec.active === 'vp8' ? 'vp8' : 'h264';
    $('server').textContent = `libQivara at ${base}`;
    $('server').className = 'ok';
  } catch (e) {
    if (!(e instanceof Unreachable)) notices.error(e.message);
    return;
  }
  await refreshWindows();
}

// Read-only state for scripts that drive or measure the page (tests, the end-to-end benchmark).
window.viewer = {
  inbound: () => (page.stream && page.stream.previous ? {...page.stream.previous.stats} : null),
  answer: () => (page.stream && page.stream.pc && page.stream.pc.localDescription ? page.stream.pc.localDescription.sdp : null),
  iceServers: () => (page.stream && page.stream.pc ? page.stream.pc.getConfiguration().iceServers : null),
  latencies: () => (page.stream ? page.stream.latencies.map(({latency, toReceive}) => ({latency, toReceive})) : []),
  figures: () => Object.fromEntries([...document.querySelectorAll('#figures dd')].map((d) => [d.id, d.dataset.value ?? ''])),
  // What the page does on its own: the stream's polls and repeats, and the server's probe.
  polls: () => [...(page.stream ? page.stream.polls() : []), ...(page.server && page.server.polling() ? ['server'] : [])],
  // Looks for the server since it last went down, the one waiting included.
  probes: () => (page.server ? page.server.probes : 0),
  keyboardLocked: () => page.keyboardLocked,
};

main();
