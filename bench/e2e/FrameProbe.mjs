// Runs inside the viewer page. Times every frame the page presents from the metadata of its
// requestVideoFrameCallback: the frame's RTP time stamp, when its last packet arrived and
// when it was handed to the compositor. Reading the time code off the picture at every frame
// would both cost the page's main thread and, when the callback runs late, read a newer frame
// than the metadata describes; so the picture is read now and then only, to learn how the
// host's wall clock (the time code) maps to the RTP clock (90 kHz, both taken at the push),
// and each frame is timed by its RTP time stamp.
export async function install() {
  const {TimeCodeReader} = await import('./timecode.js');
  const video = document.getElementById('video');
  const reader = new TimeCodeReader();
  const WRAP = 2 ** 32;
  const CODE_WRAP = 2 ** 48;
  const ticks = (wallMs) => Math.round(wallMs * 90) % WRAP;  // wall-clock ms on the 90 kHz clock
  const probe = {frames: [], offsets: [], reads: 0};
  const wall = (t) => performance.timeOrigin + t;
  const onFrame = (now, meta) => {
    video.requestVideoFrameCallback(onFrame);
    if (meta.rtpTimestamp === undefined) return;
    probe.frames.push({
      rtp: meta.rtpTimestamp,
      presented: ticks(wall(meta.presentationTime)),
      expected: ticks(wall(meta.expectedDisplayTime)),
      received: meta.receiveTime ? ticks(wall(meta.receiveTime)) : null,
      callback: ticks(wall(now)),
    });
    if (probe.frames.length > 20000) probe.frames.splice(0, 10000);
    // The first frames, then every 15th: enough to find the offset however busy the page is.
    if (probe.reads < 60 || probe.frames.length % 15 === 0) {
      // Cells of 16 pixels of the frame, as the host draws them in offscreen mode.
      const code = reader.read(video, 0, 0, 16);
      probe.reads++;
      if (code !== null) {
        // The code holds the low 48 bits of the push's wall-clock microseconds.
        const nowUs = Math.round(wall(performance.now()) * 1000);
        const pushUs = nowUs - (((nowUs - code) % CODE_WRAP) + CODE_WRAP) % CODE_WRAP;
        probe.offsets.push(((meta.rtpTimestamp - Math.round(pushUs * 0.09)) % WRAP + WRAP) % WRAP);
      }
    }
  };
  video.requestVideoFrameCallback(onFrame);
  window.frameProbe = probe;
}

// The offset of the RTP clock from the time code: the one most readings agree on (a reading
// of a newer frame than its metadata's lands a frame interval or more away).
export function offset(offsets) {
  const votes = new Map();
  for (const o of offsets) {
    const bucket = Math.round(o / 90);
    votes.set(bucket, (votes.get(bucket) || 0) + 1);
  }
  let best = null;
  for (const [bucket, count] of votes) {
    const near = count + (votes.get(bucket - 1) || 0) + (votes.get(bucket + 1) || 0);
    if (best === null || near > best.near) best = {bucket, near};
  }
  if (best === null) return null;
  const agreeing = offsets.filter((o) => Math.abs(o / 90 - best.bucket) <= 1.5).sort((a, b) => a - b);
  return {offset: agreeing[Math.floor(agreeing.length / 2)], agreeing: agreeing.length, readings: offsets.length};
}

// Milliseconds from `from` to `to`, both on the 90 kHz clock modulo 2^32.
export function since(from, to) {
  let d = (to - from) % 2 ** 32;
  if (d < 0) d += 2 ** 32;
  if (d > 2 ** 31) d -= 2 ** 32;
  return d / 90;
}
