// One stream of the library, from the start request to its end: the answer to the library's
// offer, the video (with its audio), the "input" channel that carries the person's mouse
// and keys, and the figures from the connection's statistics and the picture's time code.
// The library streams to one viewer at a time: a stream also ends when another viewer
// takes it over or the editor goes away, and the page is told why.
import {fitInside} from './picture.js';
import {TimeCodeReader, sinceTimeCode} from './timecode.js';
import {Unreachable} from './server.js';

const LATENCY_WINDOW_MS = 5000;
// Chromium reports a channel it was offered as open a moment before its own transport
// accepts sends, and drops what is sent meanwhile ("Send failed INVALID_STATE" in its log,
// nothing for the page). Input is therefore held until a send is known to have arrived:
// offscreen, the host acknowledges the first heartbeat; a window stream has no reply to
// wait for, so there input waits this long after the channel opened.
const CHANNEL_SETTLE_MS = 1000;
const QUEUE_LIMIT = 500;
// On one machine ICE connects well within a second of the answer.
export const CONNECT_TIMEOUT_MS = 8000;
// The library trickles its candidates as it gathers them: quickly at first, then only
// while a slow ICE server may still add one.
const CANDIDATES_FAST_MS = 250;
const CANDIDATES_SLOW_MS = 1000;
const CANDIDATES_UNTIL_MS = 30000;
// The side of one time code cell, in the units of the streamed picture.
const TIME_CODE_CELL = 16;

export const LOOPBACK_FLAGS = '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns';

export class Stream {
  // `page`: {server, notices, video, figure(id, text, value), onEnd(stream, reason), onPicture(stream)}.
  constructor(number, settings, page) {
    this.number = number;
    this.settings = settings;
    this.page = page;
    this.pc = null;
    this.channel = null;
    this.channelReady = false;
    this.queue = [];
    this.started = false;   // the library has started it
    this.connected = false; // ICE and DTLS have connected at least once
    this.closed = false;
    this.endReason = null;
    this.signals = new Set();  // 'closed', 'failed', 'disconnected': the connection's trouble
    this.checking = false;
    this.timers = new Map();   // name -> the timeout of a poll or repeat that runs
    this.acks = 0;
    this.latencies = [];  // {at, latency, toReceive} in ms, newest last
    this.previous = null; // the last statistics, for rates
    this.reader = new TimeCodeReader();
  }

  get offscreen() { return this.settings.mode !== 'window'; }
  get video() { return this.page.video; }

  describe() {
    const s = this.settings;
    if (s.mode === 'window') return `window "${s.entry.title}"${s.entry.docked ? ' (docked view)' : ''}`;
    if (s.mode === 'offscreen') return `offscreen view ${s.viewType || "(host's default)"}`;
    return `composite of ${s.views.join(' + ')}`;
  }

  // Still the library's one stream, as far as this page can tell: started here, and its
  // connection neither closed by the library nor failed.
  isOwn() {
    return this.started && this.endReason === null && !this.signals.has('closed') && !this.signals.has('failed');
  }

  // What runs on its own for this stream, by name.
  polls() {
    return [...this.timers.keys()];
  }

  async open() {
    const s = this.settings;
    const {server, notices, figure} = this.page;
    figure('fig-stream', `#${this.number}: ${this.describe()}`, this.number);
    const codec = await server.api('/codec', {codec: s.codec});
    if (codec.active !== s.codec) notices.error(`${s.codec.toUpperCase()} is not available here; streaming ${codec.active.toUpperCase()}.`);
    // Only captured windows have sound; an offscreen stream would carry a silent track.
    await server.api('/audio', {enabled: s.audio && !this.offscreen});
    await server.api('/ice-servers', {iceServers: s.iceServers});

    const size = {fps: s.fps, width: s.width, height: s.height};
    let reply;
    if (s.mode === 'window') {
      reply = await server.api('/stream/start', {windowId: s.entry.id, ...size});
    } else if (s.mode === 'offscreen') {
      reply = await server.api('/stream/start-offscreen', {windowType: s.viewType, ...size, dpr: devicePixelRatio});
    } else {
      const w = 1 / s.views.length;
      const views = s.views.map((type, i) => ({windowType: type, x: i * w, y: 0, w, h: 1}));
      reply = await server.api('/stream/start-composite', {...size, dpr: devicePixelRatio, views});
    }
    this.started = true;
    if (this.closed) return;
    notices.log(`stream #${this.number} started: ${JSON.stringify(reply)}`);

    // Loopback needs no ICE server; the person's own, when given, are used on both sides.
    const pc = new RTCPeerConnection({iceServers: s.iceServers.length ? [{urls: s.iceServers}] : []});
    this.pc = pc;
    pc.ontrack = (event) => this.showTrack(event);
    pc.ondatachannel = (event) => this.attachChannel(event.channel);
    pc.onicecandidate = (event) => {
      if (!event.candidate || !event.candidate.candidate || this.closed) return;
      server.api('/signaling/ice', {candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid})
        .catch((e) => this.report(e));
    };
    pc.onconnectionstatechange = () => this.followState();
    figure('fig-state', 'new');

    const offer = await server.api('/signaling/offer', {});
    if (this.closed) return;
    await pc.setRemoteDescription({type: 'offer', sdp: offer.sdp});
    await pc.setLocalDescription(await pc.createAnswer());
    await server.api('/signaling/answer', {type: 'answer', sdp: pc.localDescription.sdp});
    if (this.closed) return;
    this.watchTransport();
    this.pollCandidates();
    this.after('connect-timeout', CONNECT_TIMEOUT_MS, () => {
      if (!this.connected) this.cannotConnect();
    });
    this.repeat('figures', () => 1000, () => this.updateFigures());
    if ('requestVideoFrameCallback' in this.video) {
      const onFrame = (now, meta) => {
        if (this.closed) return;
        this.readTimeCode(meta);
        this.video.requestVideoFrameCallback(onFrame);
      };
      this.video.requestVideoFrameCallback(onFrame);
    }
  }

  showTrack(event) {
    if (this.closed) return;
    leastDelay(event.receiver);
    const video = this.video;
    const media = event.streams[0] || new MediaStream([event.track]);
    if (video.srcObject !== media) video.srcObject = media;
    video.muted = !this.settings.audio || this.offscreen;
    video.play().catch(() => {
      // Without a recent click the browser plays no sound: play muted until one comes.
      video.muted = true;
      video.play().catch((e) => this.page.notices.error(`The video does not play: ${e.message}`));
      if (this.settings.audio && !this.offscreen) this.page.notices.log('sound is off until you click the picture');
    });
    this.page.onPicture(this);
  }

  // --- The connection's course -------------------------------------------------------

  followState() {
    const pc = this.pc;
    if (this.closed) return;
    this.page.figure('fig-state', pc.connectionState);
    this.page.notices.log(`connection ${pc.connectionState}`);
    if (pc.connectionState === 'connected') {
      this.connected = true;
      this.signals.delete('disconnected');
      this.page.notices.clear('ice');
      this.stop('candidates');
      this.stop('connect-timeout');
    } else if (pc.connectionState === 'failed' && !this.connected) {
      this.cannotConnect();
      this.end('no connection');
    } else if (pc.connectionState === 'failed') {
      this.suspect('failed');
    } else if (pc.connectionState === 'disconnected' && this.connected) {
      this.suspect('disconnected');
    }
  }

  // The library ends its side with an SCTP ABORT and a DTLS close_notify when it drops
  // this connection: for a newer one, or because it stops.
  watchTransport() {
    const transport = this.pc.getReceivers().map((r) => r.transport).find((t) => t);
    if (transport) {
      transport.addEventListener('statechange', () => {
        if (transport.state === 'closed') this.suspect('closed');
        if (transport.state === 'failed') this.suspect('failed');
      });
    }
  }

  cannotConnect() {
    this.page.notices.error(`No connection to the editor ${CONNECT_TIMEOUT_MS / 1000} s after answering its offer. ` +
      `On a machine whose only network interface is loopback, start Chromium with ${LOOPBACK_FLAGS}.`, 'ice');
  }

  // Something went wrong with the connection: the library's answer tells whether it is
  // gone (the page hears of that through the server), or still there and so streaming to
  // someone else, or whether the connection alone was lost.
  async suspect(signal) {
    if (this.closed) return;
    this.signals.add(signal);
    if (this.checking) return;
    this.checking = true;
    try {
      await this.page.server.api('/stream/status');
    } catch (e) {
      this.report(e);
      return;
    } finally {
      this.checking = false;
    }
    if (this.closed) return;
    if (this.signals.has('closed')) this.end('taken over');
    else if (this.signals.has('failed')) this.end('lost');
  }

  // Errors of a request: an unreachable server is the page's to tell, once; a stream that
  // has ended has nothing more to say unless `evenClosed`.
  report(error, evenClosed = false) {
    if ((this.closed && !evenClosed) || error instanceof Unreachable) return;
    this.page.notices.error(error.message);
  }

  // Ends the stream here for a reason other than the person's stop.
  end(reason) {
    if (this.closed) return;
    this.endReason = reason;
    this.shutDown();
    this.page.onEnd(this, reason);
  }

  // Ends the stream on this side, and on the host's when it was started there and is
  // still this page's.
  async close(tellHost) {
    if (this.closed) return;
    const own = this.isOwn();
    this.endReason = this.endReason ?? 'stopped';
    this.shutDown();
    if (tellHost && own) await this.page.server.api('/stream/stop', {}).catch((e) => this.report(e, true));
    this.page.notices.log(`stream #${this.number} stopped`);
  }

  shutDown() {
    this.closed = true;
    for (const name of [...this.timers.keys()]) this.stop(name);
    if (this.pc) this.pc.close();
  }

  // --- Timers ------------------------------------------------------------------------

  // Runs `work` `delay()` ms after the last run ended (the first time: after `delay()` ms),
  // until `delay` answers null or the timer is stopped.
  repeat(name, delay, work) {
    const next = () => {
      const ms = this.closed ? null : delay();
      if (ms === null) {
        this.timers.delete(name);
        return;
      }
      this.timers.set(name, setTimeout(async () => {
        try {
          await work();
        } catch (e) {
          if (!this.closed) this.page.notices.log(`${name}: ${e.message}`);
        }
        if (this.timers.has(name)) next();
      }, ms));
    };
    next();
  }

  after(name, ms, work) {
    this.timers.set(name, setTimeout(() => {
      this.timers.delete(name);
      if (!this.closed) work();
    }, ms));
  }

  stop(name) {
    clearTimeout(this.timers.get(name));
    this.timers.delete(name);
  }

  // Until connected: the library's candidates, fast while it gathers its own.
  pollCandidates() {
    const since = performance.now();
    this.repeat('candidates', () => {
      const elapsed = performance.now() - since;
      if (this.connected || elapsed > CANDIDATES_UNTIL_MS) return null;
      return elapsed < CONNECT_TIMEOUT_MS ? CANDIDATES_FAST_MS : CANDIDATES_SLOW_MS;
    }, () => this.fetchCandidates());
  }

  async fetchCandidates() {
    let list;
    try {
      list = await this.page.server.api('/signaling/ice');
    } catch (e) {
      this.report(e);
      return;
    }
    for (const candidate of list) {
      if (this.closed) return;
      await this.pc.addIceCandidate(candidate).catch((e) => this.page.notices.log(`candidate not used: ${e.message}`));
    }
  }

  // --- The input channel -------------------------------------------------------------

  attachChannel(channel) {
    if (channel.label !== 'input') return;
    this.channel = channel;
    channel.onmessage = (message) => {
      const text = String(message.data);
      if (text.includes('"heartbeat_ack"')) {
        this.settle();
        this.acks++;
        this.page.figure('fig-heartbeats', `${this.acks} acknowledged`, this.acks);
      } else {
        this.page.notices.log(`host: ${text.slice(0, 200)}`);
      }
    };
    channel.onclose = () => {
      if (this.closed) return;
      this.page.notices.log('input channel closed');
      this.suspect('closed');
    };
    const opened = () => {
      this.page.notices.log('input channel open');
      if (this.offscreen) {
        this.heartbeat();
      } else {
        this.after('settle', CHANNEL_SETTLE_MS, () => this.settle());
      }
    };
    if (channel.readyState === 'open') opened(); else channel.onopen = opened;
  }

  // The heartbeat of offscreen mode; also the probe that settles the channel, so it is
  // repeated quickly until the host has acknowledged one.
  heartbeat() {
    const beat = () => {
      this.transmit({type: 'heartbeat'});
      this.flush();
    };
    beat();
    this.repeat('heartbeat', () => (this.channel.readyState === 'open' ? (this.acks > 0 ? 1000 : 250) : null), beat);
  }

  settle() {
    if (this.channelReady) return;
    this.channelReady = true;
    if (this.queue.length) this.page.notices.log(`input channel settled: sending ${this.queue.length} held event(s)`);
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
      this.page.notices.log('input held for the channel overflows: an event is dropped');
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
      this.page.notices.log(`input channel refused a message: ${e.message}`);
      return false;
    }
  }

  // --- The picture -------------------------------------------------------------------

  // The streamed picture in the units its input events use: the window's points in window
  // mode, the frame's pixels when the host renders the frames.
  targetSize(frame) {
    if (!this.offscreen) return {width: this.settings.entry.w, height: this.settings.entry.h};
    return frame;
  }

  readTimeCode(meta) {
    const video = this.video;
    const frame = {width: video.videoWidth, height: video.videoHeight};
    const at = fitInside(frame, this.targetSize(frame));
    if (!at) return;
    const code = this.reader.read(video, at.x, at.y, TIME_CODE_CELL * at.scale);
    if (code === null) return;
    // The frame's times are on the page's monotonic clock and the code on the wall clock,
    // which may drift apart by milliseconds a second: they are tied together now, not at
    // the page's load (performance.timeOrigin).
    const wallOffset = Date.now() - performance.now();
    const wall = (t) => (wallOffset + t) * 1000;
    const shown = meta.presentationTime ?? meta.expectedDisplayTime;
    const latency = sinceTimeCode(code, wall(shown)) / 1000;
    const toReceive = meta.receiveTime ? sinceTimeCode(code, wall(meta.receiveTime)) / 1000 : null;
    const now = performance.now();
    this.latencies.push({at: now, latency, toReceive});
    while (this.latencies.length > 0 && this.latencies[0].at < now - 60000) this.latencies.shift();
  }

  async updateFigures() {
    const figure = this.page.figure;
    const report = await this.pc.getStats();
    if (this.closed) return;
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
    if (this.offscreen) {
      figure('fig-audio', 'none: offscreen streams carry no audio', 0);
    } else {
      figure('fig-audio', audio ? `${audio.packetsReceived || 0} packets` : (this.settings.audio ? 'no packets yet' : 'off'),
        audio ? audio.packetsReceived || 0 : 0);
      figure('fig-heartbeats', 'window mode: none', 0);
    }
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
      figure('fig-latency', 'not measured: only pictures in which the demo draws its time code (top left) tell it', '');
    }
  }
}

// Asks the browser to hold received media no longer than the network makes it (the default
// target lets Chromium buffer more); the older Chromium name of the same wish is in seconds.
function leastDelay(receiver) {
  if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = 0;
  else if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = 0;
}
