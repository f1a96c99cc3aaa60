// The generated MilkDrop presets: eight, in the catalog's order, every equation a real function (the reader
// pages' policy has no 'unsafe-eval', so the renderer must find nothing to compile).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join } from 'node:path'

const dir = join(process.env.QB_READER_VENDOR_DIR ?? 'reader-vendor', 'vendor/milkdrop')
const { presets } = await import(join(dir, 'presets.js'))
const { catalog } = await import(join(dir, 'catalog.js'))

test('catalog lists the eight presets by id, label and author', () => {
  assert.deepEqual(catalog.map(p => p.id),
    ['fishpond', 'mindblob', 'spiral', 'silk', 'cauldron', 'reaction', 'disco', 'sea'])
  for (const p of catalog) {
    assert.deepEqual(Object.keys(p), ['id', 'label', 'author'])
    assert.ok(p.label && p.author)
  }
  assert.deepEqual(Object.keys(presets), catalog.map(p => p.id))
})

test('every equation is a function and no equation text is left', () => {
  const isEq = v => typeof v === 'function' || v === ''
  for (const [id, p] of Object.entries(presets)) {
    assert.equal(typeof p.init_eqs, 'function', id)
    assert.equal(typeof p.frame_eqs, 'function', id)
    assert.ok(isEq(p.pixel_eqs), id)
    for (const s of p.shapes) if (s.baseVals?.enabled !== 0) {
      assert.equal(typeof s.init_eqs, 'function', id)
      assert.equal(typeof s.frame_eqs, 'function', id)
    }
    for (const w of p.waves) if (w.baseVals?.enabled !== 0) {
      assert.equal(typeof w.init_eqs, 'function', id)
      assert.ok(isEq(w.point_eqs), id)
    }
    assert.ok(!JSON.stringify(p).includes('_eqs_str'), id)
    assert.equal(typeof p.warp, 'string')
    assert.equal(typeof p.comp, 'string')
  }
  const text = readFileSync(join(dir, 'presets.js'), 'utf8')
  assert.ok(!/new Function|\beval\(/.test(text))
})

test('every preset equation runs with the renderer helpers and returns the variable object', () => {
  // The renderer puts its equation helpers (div, pow, sqr, ...) on the window, where the functions find them.
  globalThis.window = globalThis
  createRequire(import.meta.url)(join(dir, 'butterchurn.min.js'))
  for (const [id, p] of Object.entries(presets)) {
    const a = { fps: 60, time: 1, frame: 1, bass: 1, mid: 1, treb: 1, bass_att: 1, mid_att: 1, treb_att: 1,
      aspectx: 1, aspecty: 1, megabuf: new Float32Array(1 << 20), gmegabuf: new Float32Array(1 << 20) }
    assert.equal(p.init_eqs(a), a, id)
    assert.equal(p.frame_eqs(a), a, id)
  }
})
