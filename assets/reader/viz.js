// The audio visualizer of the preview page: MilkDrop presets through the vendored renderer, driven by the playing
// audio through the music drive. The renderer only listens; playback keeps exactly one audible path.

import { createMusicDrive, PALETTES, stylePreset } from "./milkdrop-style.js";
import { catalog } from "./vendor/milkdrop/catalog.js";
import { createVoxelPreset, VOXEL_PRESET_ID } from "./voxel-preset.js";

export const VIZ_PRESETS = Object.freeze([
  { id: VOXEL_PRESET_ID, label: "Matrix meets Minecraft", author: "Quillbarrow" },
  ...catalog.map(({ id, label, author }) => ({ id, label, author })),
  { id: "off", label: "Off", author: "" },
]);

export const VIZ_TEXTS = Object.freeze({
  unavailable: "Visualization unavailable",
  audioRemains: "Audio playback remains available",
});

const FRAME_MS = 1000 / 60 - 1;
const MAX_STEP_S = 0.1;
const WARM_FRAMES = 12;
const BLEND_S = 2.7;
const THEME_BLEND_S = 0.5;
const MAX_WIDTH = 1440;
const MAX_HEIGHT = 900;
const MAX_RATIO = 1.5;
const FFT_SIZE = 1024;

const vendor = (path) => new URL(`vendor/${path}`, import.meta.url).href;

// One media-element source per player, connected straight to the output.
const audioGraphs = new WeakMap();

function audioGraph(player) {
  let graph = audioGraphs.get(player);
  if (!graph) {
    const context = new AudioContext();
    const source = context.createMediaElementSource(player);
    source.connect(context.destination);
    graph = { context, source };
    audioGraphs.set(player, graph);
  }
  return graph;
}

function currentTheme() {
  return document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark";
}

// A quiet synthetic signal, two sines per stereo channel, for frames without live audio.
function syntheticLevels(phase) {
  const left = new Uint8Array(FFT_SIZE);
  const right = new Uint8Array(FFT_SIZE);
  const mono = new Uint8Array(FFT_SIZE);
  for (let i = 0; i < FFT_SIZE; i += 1) {
    const t = phase + i / 44100;
    const l = 3.5 * Math.sin(2 * Math.PI * 110 * t) + 2 * Math.sin(2 * Math.PI * 331 * t);
    const r = 3.5 * Math.sin(2 * Math.PI * 147 * t) + 2 * Math.sin(2 * Math.PI * 262 * t);
    left[i] = Math.round(128 + l);
    right[i] = Math.round(128 + r);
    mono[i] = Math.round(128 + (l + r) / 2);
  }
  return { timeByteArray: mono, timeByteArrayL: left, timeByteArrayR: right };
}

function drawPoster(poster, theme) {
  const width = Math.max(2, Math.round(poster.clientWidth || 640));
  const height = Math.max(2, Math.round(poster.clientHeight || 360));
  poster.width = width;
  poster.height = height;
  const ctx = poster.getContext("2d");
  if (!ctx) return;
  const palette = PALETTES[theme] ?? PALETTES.dark;
  ctx.fillStyle = "#06100c";
  ctx.fillRect(0, 0, width, height);
  const glow = ctx.createRadialGradient(width / 2, height / 2, 0, width / 2, height / 2, Math.max(width, height) / 1.6);
  glow.addColorStop(0, `${palette[1]}66`);
  glow.addColorStop(1, "#06100c00");
  ctx.fillStyle = glow;
  ctx.fillRect(0, 0, width, height);
  ctx.lineWidth = Math.max(1, width / 640);
  for (let k = 0; k < 16; k += 1) {
    ctx.strokeStyle = `${palette[k % palette.length]}80`;
    ctx.beginPath();
    const amplitude = height * (0.06 + 0.015 * (k % 5));
    const frequency = 1.5 + (k % 7) * 0.45;
    const offset = height * (0.2 + (0.6 * k) / 15);
    for (let x = 0; x <= width; x += 4) {
      const y = offset + amplitude * Math.sin((x / width) * Math.PI * 2 * frequency + k * 0.7);
      if (x === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }
}

export function createVisualizer(canvas, player) {
  const drive = createMusicDrive();
  const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
  let wanted = VIZ_PRESETS[0].id;
  let shown = null;
  let visualizer = null;
  let presets = null;
  let loading = null;
  let failed = false;
  let lastError = null;
  let raf = 0;
  let last = 0;
  let running = false;
  let frameCount = 0;
  // The page may start the player before this module has loaded: a player already playing has played.
  let played = !player.paused;
  let lastMediaTime = null;
  let synthPhase = 0;
  let poster = null;
  let aaTimer = 0;
  let theme = currentTheme();

  const targetSize = () => {
    const width = Math.max(1, canvas.clientWidth || canvas.width || 2);
    const height = Math.max(1, canvas.clientHeight || canvas.height || 2);
    const ratio = Math.min(window.devicePixelRatio || 1, MAX_RATIO, MAX_WIDTH / width, MAX_HEIGHT / height);
    return { width: Math.max(2, Math.round(width * ratio)), height: Math.max(2, Math.round(height * ratio)) };
  };

  const presetInfo = (id) => VIZ_PRESETS.find((preset) => preset.id === id) ?? VIZ_PRESETS[0];

  function announce(fallback) {
    const info = presetInfo(shown ?? wanted);
    // The fallback's credit names the failure where the preset's label and author would be.
    const detail = fallback
      ? {
          ...info,
          fallback: true,
          label: VIZ_TEXTS.unavailable,
          author: VIZ_TEXTS.audioRemains,
          presetLabel: info.label,
        }
      : { ...info, fallback: false };
    canvas.dispatchEvent(new CustomEvent("vizpresetchange", { detail }));
  }

  function showPoster(error) {
    failed = true;
    lastError = error ? String(error.message ?? error) : lastError;
    stopLoop();
    if (!poster) {
      poster = document.createElement("canvas");
      poster.className = canvas.className;
      poster.setAttribute("aria-hidden", "true");
      canvas.after(poster);
    }
    // An inline display wins over the page's own canvas rules, as the hidden attribute would not.
    canvas.style.display = "none";
    poster.style.display = "";
    drawPoster(poster, theme);
    announce(true);
  }

  function hidePoster() {
    failed = false;
    if (poster) poster.style.display = "none";
    canvas.style.display = "";
  }

  function setOutputAA(on) {
    visualizer?.setOutputAA?.(on);
    canvas.style.imageRendering = on ? "" : "pixelated";
  }

  async function buildRenderer() {
    const [, presetModule] = await Promise.all([
      import(vendor("milkdrop/butterchurn.min.js")),
      import(vendor("milkdrop/presets.js")),
    ]);
    const butterchurn = globalThis.butterchurn?.default ?? globalThis.butterchurn;
    if (!butterchurn?.createVisualizer) throw new Error("The renderer did not load.");
    presets = presetModule.presets ?? presetModule.default;
    const gl = canvas.getContext("webgl2", { alpha: false, antialias: false, depth: false, stencil: false });
    if (!gl) throw new Error("WebGL 2 is unavailable.");
    const { context, source } = audioGraph(player);
    const size = targetSize();
    canvas.width = size.width;
    canvas.height = size.height;
    visualizer = butterchurn.createVisualizer(context, canvas, {
      width: size.width,
      height: size.height,
      pixelRatio: 1,
      meshWidth: 48,
      meshHeight: 36,
      textureRatio: 1,
      outputFXAA: true,
    });
    visualizer.connectAudio(source);
  }

  function ensureRenderer() {
    if (visualizer) return Promise.resolve();
    if (!loading) {
      loading = buildRenderer().finally(() => {
        loading = null;
      });
    }
    return loading;
  }

  function presetFor(id) {
    if (id === VOXEL_PRESET_ID) return createVoxelPreset(drive, theme);
    const upstream = presets?.[id];
    if (!upstream) throw new Error(`Unknown preset: ${id}`);
    return stylePreset(upstream, drive, theme);
  }

  function warm() {
    for (let i = 0; i < WARM_FRAMES; i += 1) {
      synthPhase += 1 / 60;
      visualizer.render({ elapsedTime: 1 / 60, audioLevels: syntheticLevels(synthPhase) });
      frameCount += 1;
    }
  }

  function loadShown(id, blend) {
    const voxel = id === VOXEL_PRESET_ID || shown === VOXEL_PRESET_ID;
    clearTimeout(aaTimer);
    if (voxel) setOutputAA(false);
    visualizer.loadPreset(presetFor(id), blend);
    shown = id;
    if (id !== VOXEL_PRESET_ID) {
      // Anti-aliasing returns once a blend out of the voxel preset has finished.
      aaTimer = setTimeout(() => setOutputAA(true), voxel ? blend * 1000 : 0);
    }
  }

  function wantAnimate() {
    return (
      wanted !== "off" &&
      visualizer !== null &&
      !failed &&
      !reducedMotion.matches &&
      document.visibilityState === "visible" &&
      (!played || (!player.paused && !player.ended))
    );
  }

  function stopLoop() {
    if (raf) cancelAnimationFrame(raf);
    raf = 0;
    running = false;
  }

  function drawFrame(step) {
    const { context } = audioGraph(player);
    const live = played && !player.paused && !player.ended && context.state === "running";
    let audioDt = step;
    if (live) {
      const now = player.currentTime;
      audioDt = lastMediaTime === null ? step : Math.max(0, now - lastMediaTime);
      lastMediaTime = now;
    } else {
      lastMediaTime = null;
    }
    const options = { elapsedTime: step };
    if (!live) {
      synthPhase += step;
      options.audioLevels = syntheticLevels(synthPhase);
    }
    visualizer.render(options);
    frameCount += 1;
    const audio = visualizer.audio;
    drive.update({
      dt: audioDt,
      timeDomain: live ? audio?.timeByteArray : null,
      spectrum: live ? audio?.freqArray : null,
      sampleRate: context.sampleRate,
      bands: live ? visualizer.audioLevels ?? null : null,
      playing: live,
    });
  }

  function loop(now) {
    raf = 0;
    if (!wantAnimate()) {
      running = false;
      return;
    }
    raf = requestAnimationFrame(loop);
    if (last && now - last < FRAME_MS) return;
    const step = last ? Math.min(MAX_STEP_S, (now - last) / 1000) : 1 / 60;
    last = now;
    try {
      drawFrame(step);
    } catch (error) {
      showPoster(error);
    }
  }

  function schedule() {
    if (raf || !wantAnimate()) return;
    running = true;
    last = 0;
    raf = requestAnimationFrame(loop);
  }

  async function show(id, blend) {
    if (id === "off") {
      stopLoop();
      shown = "off";
      announce(false);
      return;
    }
    try {
      await ensureRenderer();
      if (wanted !== id) return;
      hidePoster();
      const firstLoad = shown === null || shown === "off";
      loadShown(id, firstLoad || reducedMotion.matches || !running ? 0 : blend);
      if (firstLoad || reducedMotion.matches) warm();
      announce(false);
      schedule();
    } catch (error) {
      showPoster(error);
    }
  }

  const resize = new ResizeObserver(() => {
    if (failed && poster) drawPoster(poster, theme);
    if (!visualizer) return;
    const size = targetSize();
    if (size.width === canvas.width && size.height === canvas.height) return;
    canvas.width = size.width;
    canvas.height = size.height;
    visualizer.setRendererSize(size.width, size.height);
    if (reducedMotion.matches && shown && shown !== "off") warm();
  });
  resize.observe(canvas);

  const themeObserver = new MutationObserver(() => {
    const next = currentTheme();
    if (next === theme) return;
    theme = next;
    if (failed && poster) drawPoster(poster, theme);
    if (visualizer && shown && shown !== "off" && !failed) {
      try {
        loadShown(shown, running && !reducedMotion.matches ? THEME_BLEND_S : 0);
        if (!running) warm();
      } catch (error) {
        showPoster(error);
      }
    }
  });
  themeObserver.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });

  const resetAnalysis = () => {
    drive.reset();
    lastMediaTime = null;
  };
  player.addEventListener("play", () => {
    played = true;
    audioGraph(player).context.resume().catch(() => {});
    schedule();
  });
  player.addEventListener("playing", schedule);
  player.addEventListener("seeking", resetAnalysis);
  player.addEventListener("emptied", resetAnalysis);
  document.addEventListener("visibilitychange", () => {
    resetAnalysis();
    schedule();
  });
  reducedMotion.addEventListener("change", () => {
    resetAnalysis();
    if (reducedMotion.matches) {
      stopLoop();
      if (visualizer && shown && shown !== "off" && !failed) warm();
    } else {
      schedule();
    }
  });
  canvas.addEventListener("webglcontextlost", (event) => {
    event.preventDefault();
    stopLoop();
    visualizer = null;
    shown = null;
  });
  canvas.addEventListener("webglcontextrestored", () => {
    if (wanted !== "off") show(wanted, 0);
  });

  const api = {
    start() {
      audioGraph(player);
      return show(wanted, BLEND_S);
    },
    stop() {
      stopLoop();
    },
    resume() {
      audioGraph(player).context.resume().catch(() => {});
      schedule();
    },
    setPreset(id) {
      const next = VIZ_PRESETS.some((preset) => preset.id === id) ? id : VIZ_PRESETS[0].id;
      wanted = next;
      return show(next, BLEND_S);
    },
    nextPreset() {
      const choices = VIZ_PRESETS.filter((preset) => preset.id !== "off");
      const at = choices.findIndex((preset) => preset.id === wanted);
      const next = choices[(at + 1) % choices.length].id;
      api.setPreset(next);
      return next;
    },
    get running() {
      return running;
    },
    get frameCount() {
      return frameCount;
    },
    get lastError() {
      return lastError;
    },
    debug() {
      return {
        wanted,
        shown,
        running,
        frameCount,
        fallback: failed,
        lastError,
        theme,
        reducedMotion: reducedMotion.matches,
        size: { width: canvas.width, height: canvas.height },
        drive: {
          time: drive.time,
          timeRate: drive.timeRate,
          energy: drive.energy,
          beat: drive.beat,
          gate: drive.gate,
          rms: drive.rms,
          beats: drive.beats,
          bpm: drive.bpm,
          confidence: drive.confidence,
        },
      };
    },
  };
  canvas.__quillViz = api;
  return api;
}
