// Draws the page's logo, public/tarvio-logo-2x.png (280×92, RGBA): a printer
// mark beside the word TARVIO. Run once by hand when the artwork changes; the
// PNG itself is committed. Plain Node: shapes are tested per sample point and
// each pixel averages 4×4 samples for smooth edges.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const W = 280;
const H = 92;
const VIOLET = [0x58, 0x40, 0xff];
const INK = [0x1c, 0x1a, 0x33];
const WHITE = [0xff, 0xff, 0xff];

const segDist = (px, py, ax, ay, bx, by) => {
  const dx = bx - ax,
    dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
};
const stroke = (ax, ay, bx, by, w) => (x, y) => segDist(x, y, ax, ay, bx, by) <= w / 2;
const roundRect = (x0, y0, x1, y1, r) => (x, y) => {
  const cx = Math.max(x0 + r, Math.min(x1 - r, x));
  const cy = Math.max(y0 + r, Math.min(y1 - r, y));
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && Math.hypot(x - cx, y - cy) <= r;
};
const ring = (cx, cy, r, w) => (x, y) => Math.abs(Math.hypot(x - cx, y - cy) - r) <= w / 2;
// Right half of a ring, with round ends.
const halfRing = (cx, cy, r, w) => (x, y) =>
  x >= cx
    ? Math.abs(Math.hypot(x - cx, y - cy) - r) <= w / 2
    : Math.min(Math.hypot(x - cx, y - cy + r), Math.hypot(x - cx, y - cy - r)) <= w / 2;
const any =
  (...shapes) =>
  (x, y) =>
    shapes.some((s) => s(x, y));

// Letters on a 40 px cap height, stroke 8 px.
const TOP = 26,
  BASE = 66,
  SW = 8;
const letters = [];
let pen = 98;
const letter = (width, build) => {
  letters.push(build(pen));
  pen += width + 6;
};
letter(24, (x) => any(stroke(x, TOP, x + 24, TOP, SW), stroke(x + 12, TOP, x + 12, BASE, SW))); // T
letter(28, (x) =>
  any(
    stroke(x, BASE, x + 14, TOP, SW),
    stroke(x + 14, TOP, x + 28, BASE, SW),
    stroke(x + 7, BASE - 12, x + 21, BASE - 12, SW - 2),
  ),
); // A
letter(24, (x) =>
  any(
    stroke(x, TOP, x, BASE, SW),
    stroke(x, TOP, x + 13, TOP, SW),
    stroke(x, TOP + 22, x + 13, TOP + 22, SW),
    halfRing(x + 13, TOP + 11, 11, SW),
    stroke(x + 12, TOP + 22, x + 24, BASE, SW),
  ),
); // R
letter(28, (x) => any(stroke(x, TOP, x + 14, BASE, SW), stroke(x + 14, BASE, x + 28, TOP, SW))); // V
pen += 4; // the I stands clear of the V's arm
letter(4, (x) => stroke(x, TOP, x, BASE, SW)); // I
letter(32, (x) => ring(x + 16, (TOP + BASE) / 2, 16, SW)); // O

// The mark: a violet rounded tile with a white printer, its sheet coming out.
const tile = roundRect(4, 4, 88, 88, 20);
const printerBody = roundRect(18, 34, 74, 62, 7);
const sheetTop = roundRect(30, 18, 62, 36, 3);
const slot = roundRect(26, 54, 66, 58, 2);
const sheetOut = roundRect(32, 56, 60, 76, 2);
const lineA = stroke(37, 64, 55, 64, 3);
const lineB = stroke(37, 70, 50, 70, 3);
const led = (x, y) => Math.hypot(x - 66, y - 42) <= 3;

// Painted in order; a later layer covers an earlier one.
const layers = [
  [tile, VIOLET],
  [any(printerBody, sheetTop), WHITE],
  [any(slot, led), VIOLET],
  [sheetOut, WHITE],
  [any(lineA, lineB), VIOLET],
  [any(...letters), INK],
];

const N = 4;
const raw = Buffer.alloc(H * (1 + W * 4));
for (let py = 0; py < H; py++) {
  raw[py * (1 + W * 4)] = 0; // filter: none
  for (let px = 0; px < W; px++) {
    let r = 0,
      g = 0,
      b = 0,
      a = 0;
    for (let sy = 0; sy < N; sy++) {
      for (let sx = 0; sx < N; sx++) {
        const x = px + (sx + 0.5) / N,
          y = py + (sy + 0.5) / N;
        let color = null;
        for (const [shape, c] of layers) if (shape(x, y)) color = c;
        if (color) {
          r += color[0];
          g += color[1];
          b += color[2];
          a += 1;
        }
      }
    }
    const o = py * (1 + W * 4) + 1 + px * 4;
    if (a) {
      raw[o] = Math.round(r / a);
      raw[o + 1] = Math.round(g / a);
      raw[o + 2] = Math.round(b / a);
    }
    raw[o + 3] = Math.round((255 * a) / (N * N));
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(W, 0);
ihdr.writeUInt32BE(H, 4);
ihdr[8] = 8;
ihdr[9] = 6; // 8 bits, RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
const out = new URL('../public/tarvio-logo-2x.png', import.meta.url);
writeFileSync(out, png);
console.log(`wrote ${out.pathname} (${png.length} bytes)`);
