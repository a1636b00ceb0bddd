// The test desktop's pattern k (platform/src/pixels/desktop_pattern.cpp) and
// its conversion to 4:2:0 (sim/pixels.h: BT.709, limited range, chroma from
// each 2x2 block's averaged R, G, B), as I420 planes: what a decoder must
// give back for a lossless stream of it.

export const paintedColour = (k) => (0xff000000 | ((k * 0x0b1d07) & 0xffffff)) >>> 0;

// BGRA bytes of pattern k.
export function drawPattern(k, width, height) {
  k &= 0xffff;
  const px = new Uint32Array(width * height); // 0xAARRGGBB
  const fill = (x0, y0, x1, y1, argb) => {
    x1 = Math.min(x1, width);
    y1 = Math.min(y1, height);
    for (let y = y0; y < y1; y++) px.fill(argb, y * width + x0, y * width + x1);
  };
  for (let bar = 0; bar < 8; bar++) fill(Math.floor((bar * width) / 8), 0, Math.floor(((bar + 1) * width) / 8), height, paintedColour(bar + 1));
  const slots = width >= 64 ? Math.floor((width - 64) / 16) + 1 : 1;
  const bx = 16 * (k % slots);
  const by = height >= 64 ? Math.floor((height - 64) / 2) & ~15 : 0;
  fill(bx, by, bx + 64, by + 64, 0xffffffff);
  for (let cell = 0; cell < 16; cell++) {
    const one = (k >> (15 - cell)) & 1;
    fill(cell * 16, 0, (cell + 1) * 16, 16, one ? 0xffffffff : 0xff000000);
  }
  return px;
}

const luma = (r, g, b) => ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16;
const cb = (r, g, b) => ((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128;
const cr = (r, g, b) => ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128;

// Pattern k as I420 planes { y, u, v } (width and height even).
export function patternI420(k, width, height) {
  const px = drawPattern(k, width, height);
  const rgb = (i) => [(px[i] >> 16) & 255, (px[i] >> 8) & 255, px[i] & 255];
  const y = new Uint8Array(width * height);
  for (let i = 0; i < y.length; i++) y[i] = luma(...rgb(i));
  const cw = width / 2;
  const u = new Uint8Array(cw * (height / 2));
  const v = new Uint8Array(cw * (height / 2));
  for (let cy = 0; cy < height / 2; cy++) {
    for (let cx = 0; cx < cw; cx++) {
      const i = 2 * cy * width + 2 * cx;
      const s = [rgb(i), rgb(i + 1), rgb(i + width), rgb(i + width + 1)];
      const avg = (c) => (s[0][c] + s[1][c] + s[2][c] + s[3][c] + 2) >> 2;
      const [r, g, b] = [avg(0), avg(1), avg(2)];
      u[cy * cw + cx] = cb(r, g, b);
      v[cy * cw + cx] = cr(r, g, b);
    }
  }
  return { y, u, v, width, height };
}

// The three planes back to back, as VideoFrame.copyTo lays out I420.
export function packI420(p) {
  const out = new Uint8Array(p.y.length + p.u.length + p.v.length);
  out.set(p.y, 0);
  out.set(p.u, p.y.length);
  out.set(p.v, p.y.length + p.u.length);
  return out;
}
