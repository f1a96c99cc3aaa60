// Writes vendor/milkdrop/presets.js and catalog.js from the butterchurn-presets pack. The renderer turns equation
// texts into code with `new Function`, which the reader pages' policy forbids (no 'unsafe-eval'); here every
// equation text becomes a real function in the module, so the renderer uses them as they are.
// Usage: node milkdrop-presets.mjs <butterchurnPresets.min.js> <output folder>
import { createRequire } from 'node:module'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'

const [packPath, outDir] = process.argv.slice(2)
const require = createRequire(import.meta.url)
const pack = require(packPath)
const all = (pack.getPresets ? pack : pack.default).getPresets()

// id -> upstream preset name ("author - label").
const chosen = [
  ['fishpond', 'Flexi - alien fish pond'],
  ['mindblob', 'Flexi - mindblob mix'],
  ['spiral', 'Geiss - Spiral Artifact'],
  ['silk', 'cope + martin - mother-of-pearl'],
  ['cauldron', 'Geiss - Cauldron - painterly 2 (saturation remix)'],
  ['reaction', 'Geiss - Reaction Diffusion 2'],
  ['disco', 'martin - disco mix 4'],
  ['sea', 'martin - stormy sea (2010 update)'],
]

const fn = (body) => `function (a) {\n${body}\nreturn a;\n}`
const eq = (body) => (body && body !== '' ? fn(body) : "''")
const json = (v) => JSON.stringify(v)

// The renderer makes functions only for enabled shapes and waves; the same here.
function shape(s) {
  const rest = Object.entries(s).filter(([k]) => !k.endsWith('_eqs_str'))
  const fields = rest.map(([k, v]) => `${json(k)}: ${json(v)}`)
  if (s.baseVals?.enabled !== 0) {
    fields.push(`init_eqs: ${fn(s.init_eqs_str ?? '')}`, `frame_eqs: ${fn(s.frame_eqs_str ?? '')}`)
  }
  return `{${fields.join(',\n')}}`
}
function wave(w) {
  const rest = Object.entries(w).filter(([k]) => !k.endsWith('_eqs_str'))
  const fields = rest.map(([k, v]) => `${json(k)}: ${json(v)}`)
  if (w.baseVals?.enabled !== 0) {
    fields.push(`init_eqs: ${fn(w.init_eqs_str ?? '')}`, `frame_eqs: ${fn(w.frame_eqs_str ?? '')}`,
      `point_eqs: ${eq(w.point_eqs_str)}`)
  }
  return `{${fields.join(',\n')}}`
}
function preset(p) {
  const skip = new Set(['shapes', 'waves', 'init_eqs_str', 'frame_eqs_str', 'pixel_eqs_str', 'pixel_eqs'])
  const fields = Object.entries(p).filter(([k]) => !skip.has(k)).map(([k, v]) => `${json(k)}: ${json(v)}`)
  fields.push(`init_eqs: ${fn(p.init_eqs_str ?? '')}`, `frame_eqs: ${fn(p.frame_eqs_str ?? '')}`,
    `pixel_eqs: ${eq(p.pixel_eqs_str)}`,
    `shapes: [${(p.shapes ?? []).map(shape).join(',\n')}]`,
    `waves: [${(p.waves ?? []).map(wave).join(',\n')}]`)
  return `{${fields.join(',\n')}}`
}

const catalog = chosen.map(([id, name]) => {
  if (!all[name]) throw new Error(`preset missing from the pack: ${name}`)
  const cut = name.indexOf(' - ')
  return { id, label: name.slice(cut + 3), author: name.slice(0, cut) }
})

const header = '// Generated from butterchurn-presets 2.4.7 (MIT, see LICENSE.presets); do not edit.\n'
let presets = header + '/* eslint-disable */\n'
presets += 'export const presets = {\n'
presets += chosen.map(([id, name]) => `${json(id)}: ${preset(all[name])}`).join(',\n')
presets += '\n}\nexport default presets\n'
writeFileSync(join(outDir, 'presets.js'), presets)

let cat = '// Generated from the preset names of butterchurn-presets 2.4.7; do not edit.\n'
cat += `export const catalog = ${JSON.stringify(catalog, null, 2)}\nexport default catalog\n`
writeFileSync(join(outDir, 'catalog.js'), cat)
