// Reassembly of chunked video frames: the host runtime's rules for pieces and
// groups, and the video channel's loss rule on top.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ChunkAssembler, MAX_PIECE_BYTES, VideoChunks } from '../chunks.js';

const bytes = (n, fill = 1) => new Uint8Array(n).fill(fill);
const whole = (r) => (r.whole ? [...r.whole] : null);

test('pieces rejoin in index order whatever order they come in, each piece once', () => {
  const cases = [
    { name: 'in order', order: [0, 1, 2] },
    { name: 'reversed', order: [2, 1, 0] },
    { name: 'middle first, one twice', order: [1, 1, 2, 0], duplicates: 1 },
  ];
  for (const c of cases) {
    const a = new ChunkAssembler();
    const results = c.order.map((i) => a.add(7, i, 3, Uint8Array.of(i, i)));
    const last = results.pop();
    assert.deepEqual(whole(last), [0, 0, 1, 1, 2, 2], c.name);
    assert.equal(results.filter((r) => r.dropped === 'duplicate-piece').length, c.duplicates ?? 0, c.name);
    assert.ok(results.every((r) => !r.whole), c.name);
    assert.equal(a.openGroups, 0, c.name);
    assert.equal(a.bytes, 0, c.name);
  }
});

test('pieces the host never makes are refused without touching the store', () => {
  const cases = [
    { piece: [1, 0, 2, bytes(MAX_PIECE_BYTES + 1)], dropped: 'piece-too-large' },
    { piece: [1, 0, 0, bytes(4)], dropped: 'piece-count-zero' },
    { piece: [1, 2, 2, bytes(4)], dropped: 'piece-index-beyond-count' },
    { piece: [1, 255, 3, bytes(4)], dropped: 'piece-index-beyond-count' },
  ];
  for (const c of cases) {
    const a = new ChunkAssembler();
    assert.equal(a.add(...c.piece).dropped, c.dropped);
    assert.equal(a.bytes, 0);
  }
  // A full piece is fine, and one piece of count 1 is a whole message.
  assert.equal(new ChunkAssembler().add(1, 0, 1, bytes(MAX_PIECE_BYTES)).whole.length, MAX_PIECE_BYTES);
});

test('another count for an open id starts the group over', () => {
  const a = new ChunkAssembler();
  a.add(5, 0, 3, Uint8Array.of(9));
  a.add(5, 1, 3, Uint8Array.of(9));
  const r = a.add(5, 0, 2, Uint8Array.of(1));
  assert.equal(r.reset, true);
  assert.equal(a.bytes, 1);
  assert.deepEqual(whole(a.add(5, 1, 2, Uint8Array.of(2))), [1, 2]);
});

test('at most 256 open groups: the least recently touched one goes', () => {
  const a = new ChunkAssembler();
  for (let id = 0; id < 256; id++) a.add(id, 0, 2, Uint8Array.of(id));
  a.add(0, 1, 3, Uint8Array.of(0)); // a reset counts as a touch: 0 is now the newest
  a.add(1000, 0, 2, Uint8Array.of(1));
  assert.equal(a.openGroups, 256);
  assert.equal(a.evicted, 1);
  assert.equal(a.groups.has(1), false);
  assert.equal(a.groups.has(0), true);
});

test('at most 64 MiB held: older groups go first, a group alone over the limit goes too', () => {
  const a = new ChunkAssembler({ maxBytes: 10 });
  a.add(1, 0, 2, bytes(6));
  a.add(2, 0, 2, bytes(3));
  a.add(3, 0, 2, bytes(4)); // 13 > 10: group 1 goes
  assert.deepEqual([...a.groups.keys()], [2, 3]);
  assert.equal(a.bytes, 7);
  const b = new ChunkAssembler({ maxBytes: 10 });
  b.add(1, 0, 3, bytes(6));
  assert.equal(b.add(1, 1, 3, bytes(6)).dropped, 'group-too-large');
  assert.equal(b.openGroups, 0);
  assert.equal(b.bytes, 0);
});

test('a group still open when a later one completes is lost; its late pieces are dropped', () => {
  const v = new VideoChunks();
  v.add(10, 0, 2, Uint8Array.of(1)); // 10 never completes
  v.add(11, 1, 2, Uint8Array.of(2));
  const r = v.add(11, 0, 2, Uint8Array.of(1));
  assert.deepEqual(whole(r), [1, 2]);
  assert.equal(r.lost, 1);
  assert.equal(v.store.openGroups, 0);
  // The missing piece of 10 and a repeat of 11 come after all.
  assert.equal(v.add(10, 1, 2, Uint8Array.of(2)).dropped, 'late-piece');
  assert.equal(v.add(11, 0, 2, Uint8Array.of(1)).dropped, 'late-piece');
  assert.equal(v.store.openGroups, 0);
  // A later group is not lost because an earlier one completes.
  v.add(13, 0, 2, Uint8Array.of(1));
  assert.equal(v.add(12, 0, 1, Uint8Array.of(1)).lost, 0);
  assert.equal(v.store.groups.has(13), true);
  // A piece whose index is beyond its count opens no group that a later
  // completion would count as lost.
  assert.equal(v.add(20, 3, 3, Uint8Array.of(1)).dropped, 'piece-index-beyond-count');
  assert.equal(v.store.groups.has(20), false);
  v.add(13, 1, 2, Uint8Array.of(2));
  assert.equal(v.add(21, 0, 1, Uint8Array.of(1)).lost, 0);
});

test('chunk ids wrap: 0 comes after 65535, and 65535 is before 0', () => {
  const v = new VideoChunks();
  v.add(65534, 0, 2, Uint8Array.of(1)); // lost
  assert.ok(v.add(65535, 0, 1, Uint8Array.of(1)).whole);
  v.add(65535, 0, 1, Uint8Array.of(1));
  v.add(1, 0, 2, Uint8Array.of(1)); // open across the wrap
  const r = v.add(0, 0, 1, Uint8Array.of(5));
  assert.deepEqual(whole(r), [5]);
  assert.equal(r.lost, 0);
  assert.equal(v.store.groups.has(1), true);
  const next = v.add(2, 0, 1, Uint8Array.of(6));
  assert.equal(next.lost, 1); // 1 was open when 2 completed
});
