// A lossless H.264 writer for tests, in the manner of the host's stand-in
// encoder (platform/src/codec): Constrained Baseline, CAVLC, every changed
// macroblock as raw samples (I_PCM) and every unchanged one skipped, so that
// a decoder's pictures are exactly the I420 planes that went in. Frames come
// as the host sends them: each unit behind its four-byte length.
import { BitWriter, lengthPrefixed } from './support.js';

const LOG2_MAX_FRAME_NUM = 4;

function unit(header, w) {
  return Uint8Array.from([header, ...w.bytes()]);
}

function sps(mbWidth, mbHeight) {
  const w = new BitWriter();
  w.byte(66).byte(0xc0).byte(30); // Constrained Baseline, level 3
  w.ue(0); // seq_parameter_set_id
  w.ue(LOG2_MAX_FRAME_NUM - 4);
  w.ue(2); // pic_order_cnt_type: output order is decoding order
  w.ue(1); // max_num_ref_frames
  w.u(1, 0); // gaps_in_frame_num_value_allowed_flag
  w.ue(mbWidth - 1).ue(mbHeight - 1);
  w.u(1, 1); // frame_mbs_only_flag
  w.u(1, 1); // direct_8x8_inference_flag
  w.u(1, 0); // frame_cropping_flag
  w.u(1, 0); // vui_parameters_present_flag
  return unit(0x67, w);
}

function pps() {
  const w = new BitWriter();
  w.ue(0).ue(0); // pps id, sps id
  w.u(1, 0).u(1, 0); // CAVLC; no bottom-field order
  w.ue(0); // one slice group
  w.ue(0).ue(0); // one reference each way
  w.u(1, 0).u(2, 0); // no weighted prediction
  w.se(0).se(0).se(0); // QP, QS, chroma QP offset
  w.u(1, 1); // deblocking filter control present (the slices turn it off)
  w.u(1, 0).u(1, 0); // constrained intra prediction, redundant pictures
  return unit(0x68, w);
}

function pcm(w, planes, width, mbx, mby) {
  w.align(); // pcm_alignment_zero_bits
  for (let y = 0; y < 16; y++) for (let x = 0; x < 16; x++) w.byte(planes.y[(mby * 16 + y) * width + mbx * 16 + x]);
  const cw = width / 2;
  for (const plane of [planes.u, planes.v]) {
    for (let y = 0; y < 8; y++) for (let x = 0; x < 8; x++) w.byte(plane[(mby * 8 + y) * cw + mbx * 8 + x]);
  }
}

function changed(a, b, width, mbx, mby) {
  if (!a) return true;
  for (let y = 0; y < 16; y++) {
    const at = (mby * 16 + y) * width + mbx * 16;
    for (let x = 0; x < 16; x++) if (a.y[at + x] !== b.y[at + x]) return true;
  }
  const cw = width / 2;
  for (const p of ['u', 'v']) {
    for (let y = 0; y < 8; y++) {
      const at = (mby * 8 + y) * cw + mbx * 8;
      for (let x = 0; x < 8; x++) if (a[p][at + x] !== b[p][at + x]) return true;
    }
  }
  return false;
}

// One frame: an IDR (with SPS and PPS) when `previous` is null, else a P
// frame against it with frame number frameNum.
export function encodeFrame(planes, previous, frameNum = 0) {
  const { width, height } = planes;
  const mbw = width / 16;
  const mbh = height / 16;
  const idr = previous === null;
  const w = new BitWriter();
  w.ue(0); // first_mb_in_slice
  w.ue(idr ? 7 : 5); // I or P, all slices of the picture alike
  w.ue(0); // pps id
  w.u(LOG2_MAX_FRAME_NUM, idr ? 0 : frameNum);
  if (idr) w.ue(0); // idr_pic_id
  if (!idr) w.u(1, 0).u(1, 0); // no override of the reference count, no list change
  if (idr) w.u(1, 0).u(1, 0); // no_output_of_prior_pics, long_term_reference
  else w.u(1, 0); // adaptive_ref_pic_marking_mode_flag
  w.se(0); // slice_qp_delta
  w.ue(1); // deblocking off: the samples are final
  let skipped = 0;
  for (let mby = 0; mby < mbh; mby++) {
    for (let mbx = 0; mbx < mbw; mbx++) {
      if (!idr && !changed(previous, planes, width, mbx, mby)) {
        skipped++;
        continue;
      }
      if (!idr) {
        w.ue(skipped);
        skipped = 0;
      }
      w.ue(idr ? 25 : 30); // I_PCM
      pcm(w, planes, width, mbx, mby);
    }
  }
  if (skipped > 0) w.ue(skipped);
  const slice = unit(idr ? 0x65 : 0x41, w);
  return idr ? lengthPrefixed(sps(mbw, mbh), pps(), slice) : lengthPrefixed(slice);
}
