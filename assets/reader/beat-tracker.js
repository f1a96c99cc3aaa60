// An online tempo tracker: onsets are kept in a history of 60 slots per second, about 8.5 s long, with a
// parallel bass history; the tempo comes from their autocorrelation, the phase from the strongest pulse train.

export const SLOT_RATE = 60;
export const HISTORY_SLOTS = 512;
const MIN_LAG = 18; // 200 beats per minute
const MAX_LAG = 72; // 50 beats per minute
const SILENCE_RESET_S = 1;
const GAP_S = 0.25;
const STATS_TAU_S = 1.5;
const FIT_INTERVAL_S = 0.5;
const FIT_MIN_HISTORY_S = 3;
const PREFERRED_BPM = 120;
const PREFERENCE_OCTAVES = 0.8;
const PERIOD_STEPS = 21;
const PERIOD_STEP_S = 1 / 600;
const MIN_PERIOD_S = 0.3;
const MAX_PERIOD_S = 1.2;
const PULSE_WINDOW_S = 0.06;
const CONFIDENT = 0.35;

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

function smooth(values) {
  const out = new Float64Array(values.length);
  for (let i = 0; i < values.length; i += 1) {
    const left = values[i - 1] ?? values[i];
    const right = values[i + 1] ?? values[i];
    out[i] = (left + 2 * values[i] + right) / 4;
  }
  return out;
}

function centred(values) {
  let mean = 0;
  for (const v of values) mean += v;
  mean /= values.length || 1;
  return values.map((v) => v - mean);
}

// Normalised correlation of the series with itself shifted by `lag`.
function correlation(x, lag) {
  let xy = 0;
  let xx = 0;
  let yy = 0;
  for (let i = 0; i + lag < x.length; i += 1) {
    xy += x[i] * x[i + lag];
    xx += x[i] * x[i];
    yy += x[i + lag] * x[i + lag];
  }
  return xx > 0 && yy > 0 ? xy / Math.sqrt(xx * yy) : 0;
}

export class BeatTracker {
  constructor() {
    this.reset();
  }

  reset() {
    this.onsets = new Float64Array(HISTORY_SLOTS);
    this.bass = new Float64Array(HISTORY_SLOTS);
    this.clock = 0;
    this.slot = 0; // absolute index of the current slot
    this.filledSlots = 0; // slots written since the history was last cleared
    this.fitBlockedUntil = -1; // absolute slot before which no tempo is fitted
    this.sinceFit = 0;
    this.silence = 0;
    this.mean = 0;
    this.deviation = 0;
    this.lastHit = -Infinity;
    this.clearTempo();
  }

  clearTempo() {
    this.period = 0;
    this.pulseTime = 0; // clock time of one predicted pulse
    this.confidence = 0;
  }

  clearHistory() {
    this.onsets.fill(0);
    this.bass.fill(0);
    this.filledSlots = 0;
  }

  get bpm() {
    return this.period > 0 ? 60 / this.period : 0;
  }

  get threshold() {
    return Math.max(0.16, this.mean + 0.6 * this.deviation);
  }

  // One analysed frame: `dt` seconds since the last, the onset strength, the bass onset and whether audio is
  // audible. Returns { hit, strength, bpm, confidence }.
  update({ dt, onset, bass = 0, audible = true }) {
    const step = Math.max(0, Number.isFinite(dt) ? dt : 0);
    this.#advance(step);
    if (audible) {
      this.silence = 0;
    } else {
      this.silence += step;
      if (this.silence > SILENCE_RESET_S && (this.period > 0 || this.filledSlots > 0)) {
        this.clearTempo();
        this.clearHistory();
        this.lastHit = -Infinity;
      }
    }
    const value = audible ? Math.max(0, onset) : 0;
    const bassValue = audible ? Math.max(0, bass) : 0;
    const index = this.slot % HISTORY_SLOTS;
    this.onsets[index] = Math.max(this.onsets[index], value);
    this.bass[index] = Math.max(this.bass[index], bassValue);

    if (audible) {
      const a = 1 - Math.exp(-step / STATS_TAU_S);
      this.mean += a * (value - this.mean);
      this.deviation += a * (Math.abs(value - this.mean) - this.deviation);
    }

    this.sinceFit += step;
    if (this.sinceFit >= FIT_INTERVAL_S) {
      this.sinceFit = 0;
      if (this.filledSlots >= FIT_MIN_HISTORY_S * SLOT_RATE && this.slot >= this.fitBlockedUntil) this.#fit();
    }

    const result = { hit: false, strength: 0, bpm: this.bpm, confidence: this.confidence };
    const threshold = this.threshold;
    if (!audible || value <= threshold) return result;
    const confident = this.period > 0 && this.confidence >= CONFIDENT;
    if (confident) {
      const offset = this.#pulseOffset(this.clock);
      if (Math.abs(offset) > Math.min(0.075, 0.16 * this.period)) return result;
    }
    const spacing = confident ? 0.65 * this.period : 0.18;
    if (this.clock - this.lastHit < spacing) return result;
    this.lastHit = this.clock;
    result.hit = true;
    result.strength = clamp(0.8 + (0.35 * value) / Math.max(threshold, 0.1), 0.8, 1.5);
    return result;
  }

  // Moves the clock, clearing the slots passed over; a long gap blocks fitting until the window is refilled.
  #advance(dt) {
    this.clock += dt;
    const target = Math.floor(this.clock * SLOT_RATE + 1e-9);
    const passed = target - this.slot;
    if (passed <= 0) return;
    if (passed >= HISTORY_SLOTS) {
      this.clearHistory();
    } else {
      for (let s = this.slot + 1; s <= target; s += 1) {
        this.onsets[s % HISTORY_SLOTS] = 0;
        this.bass[s % HISTORY_SLOTS] = 0;
      }
    }
    if (dt > GAP_S) this.fitBlockedUntil = target + HISTORY_SLOTS;
    this.slot = target;
    this.filledSlots = Math.min(HISTORY_SLOTS, this.filledSlots + passed);
  }

  // Signed distance in seconds from `time` to the nearest predicted pulse.
  #pulseOffset(time) {
    const p = this.period;
    let offset = (time - this.pulseTime) % p;
    if (offset < 0) offset += p;
    return offset > p / 2 ? offset - p : offset;
  }

  // The history oldest first, limited to the slots filled since the last clear.
  #ordered(buffer) {
    const length = this.filledSlots;
    const out = new Float64Array(length);
    for (let k = 0; k < length; k += 1) {
      const absolute = this.slot - length + 1 + k;
      out[k] = buffer[((absolute % HISTORY_SLOTS) + HISTORY_SLOTS) % HISTORY_SLOTS];
    }
    return out;
  }

  #fit() {
    const onsets = smooth(this.#ordered(this.onsets));
    const bass = smooth(this.#ordered(this.bass));
    const x = centred(onsets);
    const xb = centred(bass);
    const currentLag = this.period * SLOT_RATE;
    const scores = new Float64Array(MAX_LAG + 2);
    let best = -1;
    for (let lag = MIN_LAG; lag <= MAX_LAG; lag += 1) {
      const r = correlation(x, lag);
      const r2 = 2 * lag < x.length ? correlation(x, 2 * lag) : 0;
      const rb = correlation(xb, lag);
      let score = r + 0.3 * Math.max(0, r2) + 0.7 * Math.max(0, rb - 0.25);
      const octaves = Math.log2(SLOT_RATE * 60 / lag / PREFERRED_BPM) / PREFERENCE_OCTAVES;
      score *= Math.exp(-0.5 * octaves * octaves);
      if (currentLag > 0 && Math.abs(lag - currentLag) <= 0.08 * currentLag) score *= 1.4;
      scores[lag] = score;
      if (best < 0 || score > scores[best]) best = lag;
    }
    const bestCorrelation = correlation(x, best);
    if (bestCorrelation < 0.2) {
      this.clearTempo();
      return;
    }
    const confidence = clamp((bestCorrelation - 0.12) / 0.45, 0, 1);
    let lag = best;
    if (best > MIN_LAG && best < MAX_LAG) {
      const [a, b, c] = [scores[best - 1], scores[best], scores[best + 1]];
      const denominator = a - 2 * b + c;
      if (denominator < 0) lag += clamp((0.5 * (a - c)) / denominator, -0.5, 0.5);
    }
    this.#choosePeriodAndPhase(lag / SLOT_RATE, onsets, bass);
    this.confidence = confidence;
  }

  // Tries 21 periods around the estimate and every phase; a candidate scores the history (plus a quarter of the
  // bass history scaled to the same peak) near its predicted pulses, averaged per pulse.
  #choosePeriodAndPhase(estimate, onsets, bass) {
    let onsetPeak = 0;
    let bassPeak = 0;
    for (const v of onsets) onsetPeak = Math.max(onsetPeak, v);
    for (const v of bass) bassPeak = Math.max(bassPeak, v);
    const bassScale = bassPeak > 0 ? onsetPeak / bassPeak : 0;
    const signal = onsets.map((v, i) => v + 0.25 * bassScale * bass[i]);
    const length = signal.length;
    const window = PULSE_WINDOW_S * SLOT_RATE;
    let bestScore = -Infinity;
    let bestPeriod = estimate;
    let bestPhase = 0;
    for (let k = 0; k < PERIOD_STEPS; k += 1) {
      const period = clamp(estimate + (k - (PERIOD_STEPS - 1) / 2) * PERIOD_STEP_S, MIN_PERIOD_S, MAX_PERIOD_S);
      const periodSlots = period * SLOT_RATE;
      for (let phase = 0; phase < periodSlots; phase += 1) {
        // Pulses counted back from the newest slot at `phase` slots before it; a slot counts less the farther it
        // lies from the pulse, so the exact period and phase win over near misses.
        let total = 0;
        let pulses = 0;
        for (let at = length - 1 - phase; at >= 0; at -= periodSlots) {
          let peak = 0;
          const last = Math.min(length - 1, Math.floor(at + window));
          for (let i = Math.max(0, Math.ceil(at - window)); i <= last; i += 1) {
            peak = Math.max(peak, signal[i] * (1 - Math.abs(i - at) / (window + 1)));
          }
          total += peak;
          pulses += 1;
        }
        const score = pulses > 0 ? total / pulses : 0;
        if (score > bestScore) {
          bestScore = score;
          bestPeriod = period;
          bestPhase = phase;
        }
      }
    }
    this.period = bestPeriod;
    this.pulseTime = (this.slot - bestPhase) / SLOT_RATE;
  }
}

export function createBeatTracker() {
  return new BeatTracker();
}
