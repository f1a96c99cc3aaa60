// The system's own visualizer preset: a winding, sloping shaft of textured blocks with chambers and arches, green
// stone with phosphor deposits and a digital rain of glyphs. Drawn in the output composite, one ray per pixel with
// at most 48 grid steps, without feedback; the camera follows the shaft by the music drive's time.

import { glslColor, PALETTES } from "./milkdrop-style.js";

export const VOXEL_PRESET_ID = "matrix-craft";
export const VOXEL_MAX_STEPS = 48;

export function voxelComposite(theme) {
  const [forest, jade, mint, ivory] = (PALETTES[theme] ?? PALETTES.dark).map(glslColor);
  return `
const vec3 qb_forest = ${forest};
const vec3 qb_jade = ${jade};
const vec3 qb_mint = ${mint};
const vec3 qb_ivory = ${ivory};
float qb_hash(vec3 qb_p) {
  qb_p = fract(qb_p * 0.3183099 + vec3(0.1, 0.2, 0.3));
  qb_p *= 17.0;
  return fract(qb_p.x * qb_p.y * qb_p.z * (qb_p.x + qb_p.y + qb_p.z));
}
vec2 qb_path(float qb_z) {
  return vec2(sin(qb_z * 0.09) * 5.0 + sin(qb_z * 0.031) * 3.0, cos(qb_z * 0.07) * 3.0 - qb_z * 0.12);
}
float qb_radius(float qb_z) {
  return 2.6 + 3.0 * smoothstep(0.6, 1.0, sin(qb_z * 0.13));
}
bool qb_solid(vec3 qb_cell) {
  vec3 qb_c = qb_cell + 0.5;
  vec2 qb_d = qb_c.xy - qb_path(qb_c.z);
  // Arched roofs, flatter floors.
  float qb_dist = length(vec2(qb_d.x, qb_d.y > 0.0 ? qb_d.y * 0.8 : qb_d.y * 1.4));
  return qb_dist > qb_radius(qb_c.z);
}
shader_body {
  float qb_z = q1 * 4.0;
  vec3 qb_ro = vec3(qb_path(qb_z), qb_z);
  vec3 qb_ahead = vec3(qb_path(qb_z + 3.0), qb_z + 3.0);
  vec3 qb_fw = normalize(qb_ahead - qb_ro);
  vec3 qb_rt = normalize(cross(vec3(0.0, 1.0, 0.0), qb_fw));
  vec3 qb_up = cross(qb_fw, qb_rt);
  vec2 qb_p = (uv - 0.5) * vec2(texsize.x / max(texsize.y, 1.0), 1.0);
  vec3 qb_rd = normalize(qb_fw + 1.2 * (qb_p.x * qb_rt + qb_p.y * qb_up));
  vec3 qb_cell = floor(qb_ro);
  vec3 qb_step = sign(qb_rd);
  vec3 qb_delta = 1.0 / max(abs(qb_rd), vec3(1e-4));
  vec3 qb_side = (qb_step * (qb_cell - qb_ro) + qb_step * 0.5 + 0.5) * qb_delta;
  vec3 qb_mask = vec3(0.0, 0.0, 1.0);
  bool qb_hit = false;
  for (int qb_i = 0; qb_i < ${VOXEL_MAX_STEPS}; qb_i++) {
    if (qb_solid(qb_cell)) {
      qb_hit = true;
      break;
    }
    qb_mask = step(qb_side.xyz, qb_side.yzx) * step(qb_side.xyz, qb_side.zxy);
    qb_side += qb_mask * qb_delta;
    qb_cell += qb_mask * qb_step;
  }
  vec3 qb_col = qb_forest * 0.06;
  if (qb_hit) {
    float qb_d = max(dot(qb_side - qb_delta, qb_mask), 0.0);
    vec3 qb_hp = qb_ro + qb_rd * qb_d;
    vec2 qb_fuv = qb_mask.x > 0.5 ? fract(qb_hp.yz) : (qb_mask.y > 0.5 ? fract(qb_hp.xz) : fract(qb_hp.xy));
    float qb_h = qb_hash(qb_cell);
    vec2 qb_tex = floor(qb_fuv * 8.0);
    float qb_n = qb_hash(vec3(qb_tex, qb_h * 31.0));
    vec3 qb_stone = mix(qb_forest * 0.5, qb_jade * 0.7, qb_n * 0.6 + qb_h * 0.4);
    qb_stone *= qb_mask.y > 0.5 ? 1.0 : (qb_mask.x > 0.5 ? 0.8 : 0.65);
    // Phosphor deposits glow softly.
    float qb_ph = step(0.93, qb_hash(vec3(qb_tex * 1.7, qb_h * 13.0 + 3.0)));
    qb_stone += qb_mint * qb_ph * (0.6 + 0.4 * sin(q1 * 3.0 + qb_h * 20.0));
    // Beats lift groups of dark blocks toward mineral colours.
    float qb_group = qb_hash(floor(qb_cell / 3.0));
    float qb_lift = q2 * step(0.7, qb_group) * (1.0 - qb_n);
    qb_stone = mix(qb_stone, mix(qb_jade, qb_ivory, qb_group), clamp(qb_lift * 0.6, 0.0, 0.8));
    // Digital rain: glyph cells lit by falling streaks.
    vec2 qb_grid = qb_fuv * vec2(4.0, 6.0);
    vec2 qb_g = fract(qb_grid);
    float qb_column = floor(qb_grid.x) + qb_cell.x * 7.0 + qb_cell.z * 13.0 + qb_cell.y * 5.0;
    float qb_fall = fract(qb_hash(vec3(qb_column, 1.0, 2.0)) - q1 * 0.7 + qb_fuv.y * 0.25);
    float qb_glyph = step(0.5, qb_hash(vec3(floor(qb_grid) * 3.0 + floor(q1 * 6.0), qb_h)));
    qb_glyph *= step(0.15, qb_g.x) * step(qb_g.x, 0.85) * step(0.1, qb_g.y) * step(qb_g.y, 0.9);
    qb_stone += qb_mint * qb_glyph * pow(qb_fall, 6.0) * (0.5 + q3);
    qb_col = mix(qb_forest * 0.06, qb_stone, exp(-qb_d * 0.09));
  }
  ret = qb_col;
}
`;
}

// The preset for the renderer: no feedback (decay 0), no waves or borders, its motion entirely in the composite.
export function createVoxelPreset(drive, theme) {
  return {
    baseVals: {
      decay: 0,
      gammaadj: 1,
      echo_zoom: 1,
      echo_alpha: 0,
      wave_a: 0,
      wave_mode: 0,
      additivewave: 0,
      zoom: 1,
      rot: 0,
      warp: 0,
      ob_size: 0,
      ob_a: 0,
      ib_size: 0,
      ib_a: 0,
      mv_a: 0,
      darken_center: 0,
      brighten: 0,
      darken: 0,
      solarize: 0,
      invert: 0,
    },
    shapes: [],
    waves: [],
    init_eqs: (a) => a,
    frame_eqs: (a) => {
      a.q1 = drive.time;
      a.q2 = drive.beat;
      a.q3 = drive.energy;
      a.q4 = drive.gate;
      a.zoom = 1;
      a.rot = 0;
      a.warp = 0;
      a.decay = 0;
      return a;
    },
    pixel_eqs: "",
    warp: "shader_body {\n  ret = vec3(0.0);\n}\n",
    comp: voxelComposite(theme),
  };
}
