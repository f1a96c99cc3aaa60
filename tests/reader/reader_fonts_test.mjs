// Every served reading face declares the weights its file holds: a static font its one weight, a variable font the
// range of its weight axis. A face declared wider than its file makes the browser fake bold (or never show it).
// The files are read with fontTools (Debian's python3-fonttools, which the set-up installs).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { join } from 'node:path'

import { SERVED_FONTS } from '../../assets/reader/fonts.js'

const root = process.env.QB_READER_VENDOR_DIR ?? 'reader-vendor'

const READ_WEIGHTS = `
import json, sys
from fontTools.ttLib import TTFont
out = {}
for path in sys.argv[1:]:
    font = TTFont(path)
    axes = {axis.axisTag: axis for axis in font["fvar"].axes} if "fvar" in font else {}
    wght = axes.get("wght")
    out[path] = "%d %d" % (wght.minValue, wght.maxValue) if wght else str(font["OS/2"].usWeightClass)
print(json.dumps(out))
`

test('each served face declares the weights of its file', () => {
  const faces = Object.entries(SERVED_FONTS).flatMap(([key, { faces }]) =>
    faces.map(({ style, weight }) => ({ file: join(root, `vendor/fonts/${key}-${style}.woff2`), weight })))
  assert.ok(faces.length >= 10)
  const read = spawnSync('/usr/bin/python3', ['-c', READ_WEIGHTS, ...faces.map(face => face.file)],
    { encoding: 'utf8' })
  assert.equal(read.status, 0, read.stderr)
  const held = JSON.parse(read.stdout)
  for (const { file, weight } of faces) assert.equal(weight, held[file], file)
})
