import assert from "node:assert/strict";
import { test } from "node:test";

import { BeatTracker } from "../../../assets/reader/beat-tracker.js";

const FRAME = 1 / 60;

// Feeds `seconds` of frames with a pulse train at `bpm` over a little deterministic noise; returns the hit times.
function play(tracker, { bpm, seconds, start = 0, audible = true, jitter = 0 }) {
  const hits = [];
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const period = 60 / bpm;
  let next = start + 0.1;
  let time = start;
  for (let f = 0; f < Math.round(seconds * 60); f += 1) {
    time += FRAME;
    let onset = 0.05 * random();
    let bass = 0.02 * random();
    if (time >= next) {
      onset = 0.8 + 0.2 * random();
      bass = onset;
      next += period + jitter * (random() - 0.5);
    }
    const result = tracker.update({ dt: FRAME, onset, bass, audible });
    if (result.hit) {
      assert.ok(result.strength >= 0.8 && result.strength <= 1.5, `strength ${result.strength}`);
      hits.push(time);
    }
  }
  return { hits, time };
}

test("finds 120 and 90 beats per minute within 2 and hits on the beats", () => {
  for (const bpm of [120, 90]) {
    for (const jitter of [0, 0.02]) {
      const tracker = new BeatTracker();
      const { hits } = play(tracker, { bpm, seconds: 12, jitter });
      assert.ok(Math.abs(tracker.bpm - bpm) <= 2, `${bpm} (jitter ${jitter}): found ${tracker.bpm}`);
      assert.ok(tracker.confidence >= 0.35, `confidence ${tracker.confidence}`);
      const expected = Math.floor(12 / (60 / bpm));
      assert.ok(hits.length >= expected - 2 && hits.length <= expected + 1, `${bpm}: ${hits.length} hits`);
      // Hits after the fit keep the beat's spacing.
      const late = hits.filter((t) => t > 6);
      for (let i = 1; i < late.length; i += 1) assert.ok(late[i] - late[i - 1] >= 0.65 * (60 / bpm));
    }
  }
});

test("no tempo from noise alone, and none before 3 s of history", () => {
  const early = new BeatTracker();
  play(early, { bpm: 120, seconds: 2.9 });
  assert.equal(early.bpm, 0);
  const noise = new BeatTracker();
  let seed = 7;
  for (let f = 0; f < 600; f += 1) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    noise.update({ dt: FRAME, onset: (0.3 * seed) / 2147483648 });
  }
  assert.equal(noise.bpm, 0);
});

test("over a second of silence clears the tempo; the next beats are onset-driven", () => {
  const tracker = new BeatTracker();
  play(tracker, { bpm: 120, seconds: 10 });
  assert.ok(Math.abs(tracker.bpm - 120) <= 2);
  play(tracker, { bpm: 120, seconds: 0.9, audible: false });
  assert.ok(tracker.bpm > 0, "a short pause keeps the tempo");
  play(tracker, { bpm: 120, seconds: 0.2, audible: false });
  assert.equal(tracker.bpm, 0);
  assert.equal(tracker.confidence, 0);
  // Off the old pulse and faster than its spacing would allow: every onset is a hit.
  const { hits } = play(tracker, { bpm: 200, seconds: 2.45 });
  assert.equal(hits.length, 8);
  play(tracker, { bpm: 90, seconds: 9 });
  assert.ok(Math.abs(tracker.bpm - 90) <= 2, `found ${tracker.bpm}`);
});

test("a frame gap blocks tempo fitting until the window has been refilled", () => {
  const tracker = new BeatTracker();
  play(tracker, { bpm: 120, seconds: 10 });
  tracker.update({ dt: 0.3, onset: 0 });
  play(tracker, { bpm: 90, seconds: 8 });
  assert.ok(Math.abs(tracker.bpm - 120) <= 2, `still ${tracker.bpm}`);
  play(tracker, { bpm: 90, seconds: 2 });
  assert.ok(Math.abs(tracker.bpm - 90) <= 2, `refitted ${tracker.bpm}`);
});
