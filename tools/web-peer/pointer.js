// The host's pointer as PointerFrame datagrams on the video channel tell it:
// the position of its hot spot in the captured output's coordinates, that
// output's size, the hot spot within the shape, whether it shows, and a PNG
// of the shape when the shape changed (no bytes: the shape stays). Shapes
// are decoded in turn by `decodeShape` (bytes -> a promise of an image with
// width and height); one that does not decode is counted and skipped, the
// shape before it staying.
export class PointerState {
  constructor({ decodeShape }) {
    this.decodeShape = decodeShape;
    this.shape = null; // { image, width, height }
    this.x = 0;
    this.y = 0;
    this.hotX = 0;
    this.hotY = 0;
    this.outputWidth = 0;
    this.outputHeight = 0;
    this.visible = false;
    this.seen = false;
    this.shapeSequence = 0; // the newest shape's number: an older one finishing late is not taken
    this.counters = { updates: 0, shapes: 0, shapesDecoded: 0, badShapes: 0, moves: 0, hides: 0 };
    this.lastBad = null;
    this.pending = null; // the decode of the newest shape
  }

  update(f) {
    const c = this.counters;
    c.updates++;
    const [outW, outH] = f.pair_1;
    const [hotX, hotY] = f.pair_3;
    if (this.seen && (f.x !== this.x || f.y !== this.y)) c.moves++;
    if (this.seen && this.visible && !f.visible) c.hides++;
    this.seen = true;
    this.x = f.x;
    this.y = f.y;
    this.outputWidth = outW;
    this.outputHeight = outH;
    if (f.shape && f.shape.length > 0) {
      c.shapes++;
      this.hotX = hotX;
      this.hotY = hotY;
      const n = ++this.shapeSequence;
      const bytes = f.shape.slice();
      this.pending = Promise.resolve()
        .then(() => this.decodeShape(bytes))
        .then(
          (image) => {
            if (!image || !(image.width > 0) || !(image.height > 0)) throw new Error('an empty image');
            c.shapesDecoded++;
            if (n !== this.shapeSequence) {
              if (image.close) image.close();
              return;
            }
            if (this.shape && this.shape.image.close) this.shape.image.close();
            this.shape = { image, width: image.width, height: image.height };
          },
          (e) => {
            c.badShapes++;
            this.lastBad = `shape ${n} (${bytes.length} bytes) is not a PNG: ${(e && e.message) || e}`;
          },
        );
    }
    this.visible = !!f.visible;
  }

  // Where the shape goes on a picture of width x height pixels: the
  // output's coordinates scaled to the picture's; null when nothing shows.
  box(width, height) {
    if (!this.visible || !this.shape || !(width > 0) || !(height > 0)) return null;
    const sx = this.outputWidth > 0 ? width / this.outputWidth : 1;
    const sy = this.outputHeight > 0 ? height / this.outputHeight : 1;
    return {
      x: (this.x - this.hotX) * sx,
      y: (this.y - this.hotY) * sy,
      width: this.shape.width * sx,
      height: this.shape.height * sy,
    };
  }

  status() {
    return {
      ...this.counters,
      visible: this.visible,
      at: this.seen ? [this.x, this.y] : null,
      hotSpot: [this.hotX, this.hotY],
      output: [this.outputWidth, this.outputHeight],
      shape: this.shape ? [this.shape.width, this.shape.height] : null,
      lastBad: this.lastBad,
    };
  }
}

// The browser's PNG decoder.
export const decodePng = (bytes) => createImageBitmap(new Blob([bytes], { type: 'image/png' }));
