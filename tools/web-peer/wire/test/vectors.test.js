// The modules against the C++ readers and writers: every table case, probe
// and sample prefix must read with the same outcome, every sample must decode
// to the same value and encode to the same bytes, hellos and checked decodes
// must agree, and no byte sequence may make a reader throw anything but a
// DeserializationError.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import * as wire from '../index.js';
import { debugForm, fromHex, loadVectors, outcome, toHex } from './support.js';

const vectors = loadVectors();

const TABLES = {
  gateway: ['GatewayDatagram', wire.decodeGatewayDatagram, wire.encodeGatewayDatagram],
  media: ['MediaDatagram', wire.decodeMediaDatagram, wire.encodeMediaDatagram],
  arbitrary: ['ArbitraryDatagram', wire.decodeArbitraryDatagram, wire.encodeArbitraryDatagram],
  input: ['InputDatagram', wire.decodeInputDatagram, wire.encodeInputDatagram],
  logic: ['LogicDatagram', wire.decodeLogicDatagram, wire.encodeLogicDatagram],
};

const CHECKED = {
  media: wire.decodeMediaChecked,
  arbitrary: wire.decodeArbitraryChecked,
  input: wire.decodeInputChecked,
  logic: wire.decodeLogicChecked,
};

// Lists every disagreement at once rather than stopping at the first.
function assertNone(mismatches) {
  assert.deepEqual(mismatches, [], `${mismatches.length} disagreements:\n${mismatches.join('\n')}`);
}

// A small deterministic generator (xorshift32).
function random(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 2 ** 32;
  };
}

for (const [table, [typeName, decode, encode]] of Object.entries(TABLES)) {
  const { cases, samples, probes } = vectors[table];

  describe(`${table} vectors`, () => {
    test('table cases and probes read as in C++', () => {
      assert.ok(cases.length > 0);
      const mismatches = [];
      for (const c of [...cases, ...probes]) {
        const got = outcome(decode, fromHex(c.hex));
        if (got !== c.outcome) mismatches.push(`${c.name}: got "${got}", C++ "${c.outcome}"`);
      }
      assertNone(mismatches);
    });

    test('samples decode to the C++ value and encode to the C++ bytes', () => {
      assert.ok(samples.length > 0);
      for (const s of samples) {
        const bytes = fromHex(s.hex);
        const { consumed, value } = decode(bytes);
        assert.equal(consumed, bytes.length, s.debug);
        assert.equal(debugForm(typeName, value), s.debug);
        assert.equal(toHex(encode(value)), s.hex, s.debug);
      }
    });

    test('every prefix of every sample reads as in C++', () => {
      const mismatches = [];
      for (const s of samples) {
        const bytes = fromHex(s.hex);
        s.prefixes.forEach((expected, k) => {
          const got = outcome(decode, bytes.subarray(0, k));
          if (got !== expected) mismatches.push(`${s.debug.slice(0, 60)}... cut to ${k}: got "${got}", C++ "${expected}"`);
        });
      }
      assertNone(mismatches);
    });

    test('changed bytes give a value or a DeserializationError, nothing else', () => {
      const next = random(0x5eed + table.length);
      for (const s of samples) {
        const original = fromHex(s.hex);
        for (let round = 0; round < 300; round++) {
          const bytes = original.slice();
          const changes = 1 + Math.floor(next() * 4);
          for (let i = 0; i < changes; i++) bytes[Math.floor(next() * bytes.length)] = Math.floor(next() * 256);
          if (!outcome(decode, bytes).startsWith('consumed')) continue;
          // What decodes encodes again, unless it holds an Unknown branch.
          try {
            encode(decode(bytes).value);
          } catch (e) {
            if (e.kind !== 'UnknownUnion') throw e;
          }
        }
      }
    });
  });
}

test('peer hellos encode and travel as in C++', () => {
  assert.ok(vectors.peer_hello.length > 0);
  for (const h of vectors.peer_hello) {
    const hello = { api_key: h.api_key, peer_id: BigInt(h.peer_id), external_id: h.external_id };
    assert.equal(toHex(wire.encodePeerHello(hello)), h.hex);
    assert.equal(wire.peerHelloProtocol(hello), h.protocol);
  }
});

test('checked decodes refuse what C++ refuses, with its diagnostic form', () => {
  assert.ok(vectors.checked.length > 0);
  const mismatches = [];
  for (const c of vectors.checked) {
    const peers = { me: BigInt(c.destination), them: BigInt(c.source) };
    let got;
    try {
      CHECKED[c.kind](fromHex(c.hex), peers);
      got = 'ok';
    } catch (e) {
      if (!(e instanceof wire.DatagramError)) throw e;
      got = e.message;
    }
    if (got !== c.outcome) mismatches.push(`${c.kind} ${c.name}: got "${got}", C++ "${c.outcome}"`);
  }
  assertNone(mismatches);
});
