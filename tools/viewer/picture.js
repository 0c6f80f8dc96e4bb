// Where the streamed picture lies. A window stream shows the window scaled to fit the frame,
// its aspect ratio kept and centred, the rest black; the page shows the frame scaled to fit
// its box in the same way. Input and the time code are placed through both.

// The largest frame the page asks for by default.
export const MAX_FRAME = {width: 1920, height: 1080};
const MIN_SIDE = 16;

// Encoders take frames with even sides: an odd side loses its last column or row.
export function evenSide(value) {
  return Math.max(MIN_SIDE, Math.floor(value / 2) * 2);
}

// The frame to ask for a picture of `width` x `height`: its own size, scaled down to fit
// `max` with its aspect ratio kept.
export function frameFor(width, height, max = MAX_FRAME) {
  if (!(width > 0 && height > 0)) return {width: 1280, height: 720};
  const scale = Math.min(1, max.width / width, max.height / height);
  return {width: evenSide(width * scale), height: evenSide(height * scale)};
}

// The rectangle that an `inner` picture covers when scaled to fit inside `outer`, centred.
// `scale` is outer units per inner unit.
export function fitInside(outer, inner) {
  if (!(outer.width > 0 && outer.height > 0 && inner.width > 0 && inner.height > 0)) return null;
  const scale = Math.min(outer.width / inner.width, outer.height / inner.height);
  const width = inner.width * scale, height = inner.height * scale;
  return {x: (outer.width - width) / 2, y: (outer.height - height) / 2, width, height, scale};
}

// A point of `outer` in the units of the picture fitted inside it; null in the bars.
export function toInner(point, outer, inner) {
  const at = fitInside(outer, inner);
  if (!at) return null;
  const x = (point.x - at.x) / at.scale, y = (point.y - at.y) / at.scale;
  return x >= 0 && x <= inner.width && y >= 0 && y <= inner.height ? {x, y} : null;
}

// A point of the page's video box (`box`: its size in CSS pixels, `frame`: the decoded
// frame's size) in the units of the streamed `target` (a window's points, or the frame's
// own pixels); null where the point falls on bars.
export function boxToTarget(point, box, frame, target) {
  const inFrame = toInner(point, box, frame);
  return inFrame && toInner(inFrame, frame, target);
}
