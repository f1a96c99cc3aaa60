import assert from "node:assert/strict";
import { test } from "node:test";

import { createMusicDrive, gradeComposite, stylePreset } from "../../../assets/reader/milkdrop-style.js";
import { createVoxelPreset, VOXEL_MAX_STEPS, voxelComposite } from "../../../assets/reader/voxel-preset.js";

const FRAME = 1 / 60;

function sineBytes(amplitude, phase) {
  const out = new Uint8Array(1024);
  for (let i = 0; i < out.length; i += 1) out[i] = Math.round(128 + amplitude * Math.sin(phase + i / 8));
  return out;
}

// A spectrum of 512 bins as the renderer shows it (equalised), loud in every band on a beat.
function spectrum(loud) {
  const bins = new Float32Array(512);
  for (let i = 1; i < bins.length; i += 1) bins[i] = (loud ? 2 : 0.2) * -0.02 * Math.log((512 - i) / 512);
  return bins;
}

test("silence: no gate, no energy, the slow idle clock", () => {
  const drive = createMusicDrive();
  for (let f = 0; f < 120; f += 1) drive.update({ dt: FRAME, timeDomain: sineBytes(0, 0), playing: true });
  assert.equal(drive.gate, 0);
  assert.ok(drive.energy < 1e-6);
  assert.ok(Math.abs(drive.timeRate - 0.12) < 1e-6);
  assert.ok(Math.abs(drive.time - 2 * 0.12) < 1e-3);
  // Not playing counts as silence whatever the samples say.
  drive.update({ dt: FRAME, timeDomain: sineBytes(60, 0), playing: false });
  assert.equal(drive.rms, 0);
});

test("loud music opens the gate, raises energy and counts beats at its tempo", () => {
  const drive = createMusicDrive();
  let time = 0;
  let next = 0.1;
  for (let f = 0; f < 60 * 12; f += 1) {
    time += FRAME;
    const beat = time >= next;
    if (beat) next += 0.5;
    drive.update({ dt: FRAME, timeDomain: sineBytes(beat ? 40 : 20, f), spectrum: spectrum(beat), playing: true });
  }
  assert.ok(drive.gate > 0.99, `gate ${drive.gate}`);
  assert.ok(drive.energy > 0.3, `energy ${drive.energy}`);
  assert.ok(drive.beats >= 20 && drive.beats <= 25, `beats ${drive.beats}`);
  assert.ok(Math.abs(drive.bpm - 120) <= 2, `bpm ${drive.bpm}`);
  assert.ok(drive.timeRate > 0.12);
  drive.reset();
  assert.equal(drive.bpm, 0);
  assert.equal(drive.energy, 0);
});

test("styled presets rescale the bands, take the drive's time and damp warp and motion", () => {
  const drive = { time: 42, energy: 0, beat: 0, gate: 1 };
  const seen = {};
  const preset = {
    baseVals: { decay: 0.9 },
    frame_eqs: (a) => {
      Object.assign(seen, a);
      a.warp = 1;
      a.zoom = 1.1;
      a.rot = 0.5;
      return a;
    },
    pixel_eqs: "",
    comp: "uniform float x;\nshader_body {\n  ret = texture(sampler_main, uv).xyz;\n}\n",
  };
  const styled = stylePreset(preset, drive, "light");
  const out = styled.frame_eqs({ bass: 1.5, mid: 1, treb: 0.5, bass_att: 1.2, time: 3 });
  assert.equal(seen.time, 42);
  assert.ok(Math.abs(seen.bass - (1 + 0.5 * 2.8)) < 1e-9);
  assert.equal(seen.mid, 1);
  assert.ok(Math.abs(seen.treb - 0.15) < 1e-9, "clamped at 0.15");
  assert.ok(Math.abs(out.warp - 0.12) < 1e-9);
  assert.ok(Math.abs(out.zoom - (1 + 0.1 * 0.12)) < 1e-9);
  assert.equal(styled.pixel_eqs, "");
  assert.equal(preset.baseVals.decay, 0.9);
  assert.match(styled.comp, /ret = texture\(sampler_main, uv\)\.xyz;\n\n {2}ret = qb_grade\(ret\);\n}\n$/);
  assert.match(styled.comp, /const vec3 qb_ivory = vec3\(0\.9843, 0\.9686, 0\.9176\)/);
  // A preset without a composite shader gets the plain one, graded.
  assert.match(gradeComposite("", "dark"), /shader_body \{\n {2}ret = texture\(sampler_main, uv\)\.xyz;\n\n {2}ret = qb_grade\(ret\);\n}/);
});

test("the voxel preset has no feedback, a bounded march and only qb_ names of its own", () => {
  const drive = { time: 7, beat: 0.5, energy: 0.25, gate: 1 };
  const preset = createVoxelPreset(drive, "dark");
  assert.equal(preset.baseVals.decay, 0);
  const a = preset.frame_eqs({});
  assert.deepEqual([a.q1, a.q2, a.q3, a.q4, a.decay], [7, 0.5, 0.25, 1, 0]);
  const glsl = voxelComposite("light");
  assert.equal(VOXEL_MAX_STEPS, 48);
  assert.match(glsl, /qb_i < 48;/);
  const declared = [...glsl.matchAll(/\b(?:float|vec2|vec3|bool|int)\s+([A-Za-z_]\w*)\s*[=;(]/g)].map((m) => m[1]);
  assert.ok(declared.length > 10);
  for (const name of declared) assert.ok(name.startsWith("qb_"), name);
});
