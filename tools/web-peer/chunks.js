// Rejoining video frames that arrive as ChunkPart pieces, by the host
// runtime's rules for its own reassembly (runtime/src/network/chunk): pieces
// of at most 16,000 bytes, a count of at least 1, an index below the count,
// another count for a known id starts that group over, and at most 256 open
// groups holding at most 64 MiB, the least recently touched group going
// first. The peer chooses none of these values; the host does, and a broken
// or hostile host must not make the page grow without bound.
//
// On top of that, the video channel's own rule for loss: pieces come on an
// unreliable channel, so a group still open when a later one completes has
// lost a piece and never will complete. It goes at once, and the caller
// learns how many went; pieces for it (or for any completed id) that come
// late are dropped instead of opening a group that cannot complete.

export const MAX_PIECE_BYTES = 16000;
export const DEFAULT_LIMITS = Object.freeze({ maxGroups: 256, maxBytes: 64 * 1024 * 1024 });

// What each refused piece counts as, on the page and in the counters.
export const PIECE_DROPS = Object.freeze({
  tooLarge: 'piece-too-large',
  countZero: 'piece-count-zero',
  indexBeyondCount: 'piece-index-beyond-count',
  duplicate: 'duplicate-piece',
  late: 'late-piece',
  groupTooLarge: 'group-too-large',
});

// The store of open groups, as the host keeps it for user messages.
export class ChunkAssembler {
  constructor(limits = DEFAULT_LIMITS) {
    this.limits = { ...DEFAULT_LIMITS, ...limits };
    this.groups = new Map(); // chunk id -> group
    this.bytes = 0;
    this.tick = 0; // stands in for the clock: larger is more recent
    this.created = 0;
    // Groups that went to make room (the caller counts them).
    this.evicted = 0;
  }

  get openGroups() {
    return this.groups.size;
  }

  fresh(count) {
    return { count, parts: new Array(count), received: 0, bytes: 0, touched: ++this.tick, created: this.created++ };
  }

  drop(id) {
    const g = this.groups.get(id);
    if (!g) return;
    this.bytes -= g.bytes;
    this.groups.delete(id);
  }

  dropOldest(keep) {
    let oldest = null;
    let oldestGroup = null;
    for (const [id, g] of this.groups) {
      if (id === keep) continue;
      if (
        oldestGroup === null ||
        g.touched < oldestGroup.touched ||
        (g.touched === oldestGroup.touched && g.created < oldestGroup.created)
      ) {
        oldest = id;
        oldestGroup = g;
      }
    }
    if (oldestGroup === null) return false;
    this.drop(oldest);
    this.evicted++;
    return true;
  }

  // One piece. Returns { whole } when it completed its message, { dropped }
  // with the reason when it was refused, or {} when it was stored.
  add(chunkId, index, count, data) {
    if (data.length > MAX_PIECE_BYTES) return { dropped: PIECE_DROPS.tooLarge };
    if (count === 0) return { dropped: PIECE_DROPS.countZero };

    let g = this.groups.get(chunkId);
    let reset = false;
    if (g && g.count !== count) {
      // A reused id or a corrupt piece: what the group held cannot belong
      // with this piece.
      this.bytes -= g.bytes;
      g = this.fresh(count);
      this.groups.set(chunkId, g);
      reset = true;
    } else if (!g) {
      if (this.groups.size >= this.limits.maxGroups) this.dropOldest(chunkId);
      g = this.fresh(count);
      this.groups.set(chunkId, g);
    }
    if (index >= g.count) return { dropped: PIECE_DROPS.indexBeyondCount, reset };
    if (g.parts[index] !== undefined) return { dropped: PIECE_DROPS.duplicate, reset };

    while (this.bytes + data.length > this.limits.maxBytes) {
      if (!this.dropOldest(chunkId)) {
        // This group alone passes the limit: it can never complete.
        this.drop(chunkId);
        return { dropped: PIECE_DROPS.groupTooLarge, reset };
      }
    }

    // A copy: the piece is a view into a message the channel hands over.
    g.parts[index] = data.slice();
    g.bytes += data.length;
    this.bytes += data.length;
    if (++g.received === g.count) {
      const whole = new Uint8Array(g.bytes);
      let at = 0;
      for (const p of g.parts) {
        whole.set(p, at);
        at += p.length;
      }
      this.drop(chunkId);
      return { whole, reset };
    }
    g.touched = ++this.tick;
    return { reset };
  }
}

// 16-bit chunk ids wrap; `a` is after `b` when it is less than half the
// circle ahead.
export function idAfter(a, b) {
  const d = (a - b) & 0xffff;
  return d !== 0 && d < 0x8000;
}

// How far behind the newest completed id a piece may be and still count as
// late rather than as the first of a sender that started counting again.
const LATE_WINDOW = 256;

// The video channel's reassembly: the store above plus the loss rule.
export class VideoChunks {
  constructor(limits = DEFAULT_LIMITS) {
    this.limits = limits;
    this.reset();
  }

  reset() {
    this.store = new ChunkAssembler(this.limits);
    this.newest = null; // the newest completed chunk id
  }

  // Returns { whole?, dropped?, lost } where lost is the number of groups
  // this piece showed to be lost (by completing a later group).
  add(chunkId, index, count, data) {
    // Refused before the store sees it: there it would open (or reset) a
    // group that the next completed one then counts as lost.
    if (count > 0 && index >= count) return { dropped: PIECE_DROPS.indexBeyondCount, lost: 0 };
    if (this.newest !== null) {
      const behind = (this.newest - chunkId) & 0xffff;
      if (behind <= LATE_WINDOW && !this.store.groups.has(chunkId)) return { dropped: PIECE_DROPS.late, lost: 0 };
    }
    const r = this.store.add(chunkId, index, count, data);
    let lost = r.reset ? 1 : 0;
    if (r.whole) {
      for (const id of [...this.store.groups.keys()]) {
        if (idAfter(chunkId, id)) {
          this.store.drop(id);
          lost++;
        }
      }
      this.newest = chunkId;
    }
    const out = { lost };
    if (r.whole) out.whole = r.whole;
    if (r.dropped) out.dropped = r.dropped;
    return out;
  }

  // Gives up every open group (frames sent after them have come whole) and
  // says how many went; their late pieces are dropped like any others.
  abandon() {
    let newest = this.newest;
    for (const id of this.store.groups.keys()) if (newest === null || idAfter(id, newest)) newest = id;
    const lost = this.store.openGroups;
    for (const id of [...this.store.groups.keys()]) this.store.drop(id);
    this.newest = newest;
    return lost;
  }
}
