// The music drive shared by all visualizer presets, and the styling that wraps every upstream preset so that it
// moves with the music (energy, beats) and is graded into the theme's palette.

import { BeatTracker } from "./beat-tracker.js";

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

const BAND_EDGES_HZ = [40, 180, 500, 1200, 3000, 8000];
const BAND_WEIGHTS = [1, 0.8, 0.7, 1, 1];
const RENDERER_BAND_WEIGHTS = [1, 0.5, 0.15];
const LOUDNESS_TAU_S = 2.5;
const BAND_AVERAGE_TAU_S = 2.2;
const ENERGY_RISE_TAU_S = 0.035;
const ENERGY_FALL_TAU_S = 0.22;
const BEAT_DECAY_S = 0.16;

const follow = (value, target, dt, tau) => value + (target - value) * (1 - Math.exp(-dt / tau));

// Per analysed frame: update({ dt, timeDomain, spectrum, sampleRate, bands, playing }) with the renderer's
// time-domain bytes, its equalised spectrum and its bass/mid/treb levels.
export function createMusicDrive() {
  const tracker = new BeatTracker();
  const drive = {
    time: 0,
    timeRate: 0.12,
    energy: 0,
    beat: 0,
    gate: 0,
    rms: 0,
    beats: 0,
    bpm: 0,
    confidence: 0,
    loudness: 0.08,
    previousBands: null,
    bandAverages: [1, 1, 1],
  };

  function spectralOnset(spectrum, sampleRate) {
    const bins = spectrum.length;
    const nyquist = sampleRate / 2;
    const bands = [];
    for (let b = 0; b < BAND_EDGES_HZ.length - 1; b += 1) {
      const from = Math.max(1, Math.floor((BAND_EDGES_HZ[b] / nyquist) * bins));
      const to = Math.min(bins, Math.max(from + 1, Math.floor((BAND_EDGES_HZ[b + 1] / nyquist) * bins)));
      let sum = 0;
      for (let i = from; i < to; i += 1) {
        // Undo the renderer's display equalisation of this bin.
        const equalisation = -0.02 * Math.log((bins - i) / bins);
        sum += equalisation > 0 ? spectrum[i] / equalisation : 0;
      }
      bands.push(Math.log1p(sum / Math.max(1, to - from)));
    }
    return bands;
  }

  function onsetFrom(bands, weights) {
    const previous = drive.previousBands;
    drive.previousBands = bands;
    if (!previous || previous.length !== bands.length) return { onset: 0, bass: 0 };
    let weighted = 0;
    let total = 0;
    bands.forEach((value, i) => {
      weighted += weights[i] * Math.max(0, value - previous[i]);
      total += weights[i];
    });
    return { onset: (weighted / total) * 4, bass: Math.max(0, bands[0] - previous[0]) };
  }

  drive.update = ({ dt, timeDomain = null, spectrum = null, sampleRate = 44100, bands = null, playing = false }) => {
    const analysisDt = Math.max(0, Number(dt) || 0);
    const step = clamp(analysisDt, 0, 0.1);
    let rms = 0;
    if (playing && timeDomain && timeDomain.length > 0) {
      let sum = 0;
      for (let i = 0; i < timeDomain.length; i += 1) {
        const v = (timeDomain[i] - 128) / 128;
        sum += v * v;
      }
      rms = Math.sqrt(sum / timeDomain.length);
    }
    drive.rms = rms;
    const level = clamp((rms - 0.004) / 0.022, 0, 1);
    drive.gate = level * level * (3 - 2 * level);

    drive.loudness = follow(drive.loudness, Math.max(rms, 0.015), step, LOUDNESS_TAU_S);
    const target = drive.gate * clamp(0.45 + (0.45 * rms) / drive.loudness, 0, 1.6);
    drive.energy = follow(drive.energy, target, step, target > drive.energy ? ENERGY_RISE_TAU_S : ENERGY_FALL_TAU_S);
    drive.beat *= Math.exp(-step / BEAT_DECAY_S);

    let onset = { onset: 0, bass: 0 };
    if (spectrum && spectrum.length > 0) {
      onset = onsetFrom(spectralOnset(spectrum, sampleRate), BAND_WEIGHTS);
    } else if (bands) {
      const levels = [bands.bass, bands.mid, bands.treb].map((value, i) => {
        const v = Math.max(0, Number(value) || 0);
        drive.bandAverages[i] = follow(drive.bandAverages[i], Math.max(v, 1e-3), step, BAND_AVERAGE_TAU_S);
        return v / drive.bandAverages[i];
      });
      onset = onsetFrom(levels, RENDERER_BAND_WEIGHTS);
    }
    const audible = playing && drive.gate > 0;
    const result = tracker.update({ dt: analysisDt, onset: onset.onset, bass: onset.bass, audible });
    if (result.hit) {
      drive.beat = Math.max(drive.beat, result.strength);
      drive.beats += 1;
    }
    drive.bpm = tracker.bpm;
    drive.confidence = tracker.confidence;
    drive.timeRate = 0.12 + 2.1 * drive.energy + 0.6 * drive.beat;
    drive.time += step * drive.timeRate;
    return drive;
  };

  drive.reset = () => {
    tracker.reset();
    drive.energy = 0;
    drive.beat = 0;
    drive.gate = 0;
    drive.rms = 0;
    drive.bpm = 0;
    drive.confidence = 0;
    drive.loudness = 0.08;
    drive.previousBands = null;
    drive.bandAverages = [1, 1, 1];
  };

  return drive;
}

// Palettes of the grade: forest, jade, mint, ivory.
export const PALETTES = Object.freeze({
  light: ["#1f4d3a", "#23876b", "#9ee0c4", "#fbf7ea"],
  dark: ["#0b2219", "#1b6b53", "#6cc9a5", "#e8e4d4"],
});

const BAND_KEYS = ["bass", "mid", "treb", "bass_att", "mid_att", "treb_att"];
const BAND_GAIN = [2.8, 2.4, 2.0, 1.7, 1.5, 1.4];

function rescaleBands(a, drive) {
  BAND_KEYS.forEach((key, i) => {
    const level = Number(a[key]);
    if (!Number.isFinite(level)) return;
    const kick = key.startsWith("bass") ? 0.9 : 0.25;
    a[key] = clamp(1 + drive.gate * (level - 1) * BAND_GAIN[i] + drive.beat * kick, 0.15, 4.5);
  });
}

function activity(drive) {
  return 0.12 + 0.88 * drive.energy;
}

// Damps the motion a preset asks for while the music is quiet, with small accents on beats.
function dampMotion(a, drive) {
  const factor = activity(drive);
  if (Number.isFinite(a.zoom)) a.zoom = 1 + (a.zoom - 1) * factor + 0.012 * drive.beat + 0.003 * drive.energy;
  if (Number.isFinite(a.rot)) a.rot = a.rot * factor + 0.004 * drive.beat * Math.sin(drive.time * 1.7);
  if (Number.isFinite(a.dx)) a.dx = a.dx * factor + 0.002 * drive.beat * Math.sin(drive.time * 2.3);
  if (Number.isFinite(a.dy)) a.dy = a.dy * factor + 0.002 * drive.beat * Math.cos(drive.time * 1.9);
}

// A "#rrggbb" colour as a GLSL vec3.
export function glslColor(hex) {
  const n = Number.parseInt(hex.slice(1), 16);
  const channel = (shift) => (((n >> shift) & 255) / 255).toFixed(4);
  return `vec3(${channel(16)}, ${channel(8)}, ${channel(0)})`;
}

// GLSL of the palette grade; every injected name starts with qb_.
export function gradeShader(theme) {
  const [forest, jade, mint, ivory] = (PALETTES[theme] ?? PALETTES.dark).map(glslColor);
  return `
const vec3 qb_forest = ${forest};
const vec3 qb_jade = ${jade};
const vec3 qb_mint = ${mint};
const vec3 qb_ivory = ${ivory};
vec3 qb_grade(vec3 qb_c) {
  float qb_l = clamp(dot(qb_c, vec3(0.299, 0.587, 0.114)), 0.0, 1.0);
  vec3 qb_p = qb_l < 0.33 ? mix(qb_forest * 0.35, qb_forest, qb_l / 0.33)
    : qb_l < 0.66 ? mix(qb_forest, qb_jade, (qb_l - 0.33) / 0.33)
    : qb_l < 0.9 ? mix(qb_jade, qb_mint, (qb_l - 0.66) / 0.24)
    : mix(qb_mint, qb_ivory, (qb_l - 0.9) / 0.1);
  return mix(qb_p, qb_c * qb_p * 2.0, 0.18);
}
`;
}

const DEFAULT_COMPOSITE = "shader_body {\n  ret = texture(sampler_main, uv).xyz;\n}\n";

// Puts the grade at the end of the composite shader's body (never the warp/feedback shader).
export function gradeComposite(comp, theme) {
  const source = typeof comp === "string" && comp.includes("shader_body") ? comp : DEFAULT_COMPOSITE;
  const at = source.indexOf("shader_body");
  const end = source.lastIndexOf("}");
  if (end < at) return source;
  return `${gradeShader(theme)}\n${source.slice(0, end)}\n  ret = qb_grade(ret);\n${source.slice(end)}`;
}

function wrapEquation(original, drive, motion) {
  if (typeof original !== "function") return original;
  return (a) => {
    rescaleBands(a, drive);
    a.time = drive.time;
    const out = original(a) ?? a;
    if (motion) dampMotion(out, drive);
    return out;
  };
}

// A styled copy of an upstream preset: same equations and shaders, driven by `drive`, graded for `theme`.
export function stylePreset(preset, drive, theme) {
  const styled = { ...preset, baseVals: { ...(preset.baseVals ?? {}) } };
  const frame = wrapEquation(preset.frame_eqs, drive, true);
  styled.frame_eqs = (a) => {
    const out = frame ? frame(a) : a;
    if (Number.isFinite(out.warp)) out.warp *= activity(drive);
    return out;
  };
  styled.pixel_eqs =
    typeof preset.pixel_eqs === "function" ? wrapEquation(preset.pixel_eqs, drive, true) : preset.pixel_eqs;
  styled.init_eqs = typeof preset.init_eqs === "function" ? preset.init_eqs : (a) => a;
  styled.comp = gradeComposite(preset.comp, theme);
  return styled;
}
