// Reads the time code that the host draws into the top-left corner of its frames: 8 x 8
// cells, white 1 and black 0; bit i in row i / 8, column i % 8. Bits 0-47 are the low 48
// bits of the host's wall-clock time in microseconds, least significant first; bits 48-63
// a check word: the three 16-bit parts of the time and 0x5A5A combined by exclusive or.
const CELLS = 8;
const SAMPLE = 8;  // canvas pixels per cell
const WRAP = 2 ** 48;

export class TimeCodeReader {
  constructor() {
    this.canvas = document.createElement('canvas');
    this.canvas.width = this.canvas.height = CELLS * SAMPLE;
    this.context = this.canvas.getContext('2d', {willReadFrequently: true});
  }

  // The time in microseconds (low 48 bits) carried by the video's current frame, or null
  // when the frame holds no valid code. The code's top-left corner is at (x, y) and `cell`
  // is the side of one cell, in video pixels.
  read(video, x, y, cell) {
    const side = CELLS * SAMPLE;
    if (video.videoWidth < x + CELLS * cell || video.videoHeight < y + CELLS * cell) return null;
    this.context.drawImage(video, x, y, CELLS * cell, CELLS * cell, 0, 0, side, side);
    const pixels = this.context.getImageData(0, 0, side, side).data;
    const bits = [];
    for (let i = 0; i < 64; i++) {
      // The middle of the cell, away from edges that filtering and coding blur.
      const x = (i % CELLS) * SAMPLE + SAMPLE / 2, y = Math.floor(i / CELLS) * SAMPLE + SAMPLE / 2;
      let sum = 0;
      for (let dy = -1; dy <= 0; dy++) {
        for (let dx = -1; dx <= 0; dx++) {
          const at = ((y + dy) * side + x + dx) * 4;
          sum += pixels[at] + pixels[at + 1] + pixels[at + 2];
        }
      }
      bits.push(sum / 12 > 128 ? 1 : 0);
    }
    const word = (from) => {
      let value = 0;
      for (let b = 15; b >= 0; b--) value = value * 2 + bits[from + b];
      return value;
    };
    const parts = [word(0), word(16), word(32)];
    if ((parts[0] ^ parts[1] ^ parts[2] ^ 0x5a5a) !== word(48)) return null;
    return parts[0] + parts[1] * 2 ** 16 + parts[2] * 2 ** 32;
  }
}

// Microseconds from the coded time to `nowUs` (a wall-clock time in microseconds).
export function sinceTimeCode(code, nowUs) {
  let age = (Math.round(nowUs) % WRAP - code) % WRAP;
  if (age < 0) age += WRAP;
  return age > WRAP / 2 ? age - WRAP : age;
}
