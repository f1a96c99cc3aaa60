// The vendored ES modules that the reader pages import: every import names another served file by a relative
// path (a browser cannot resolve a bare package name), and that file is in the assembled set.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative } from 'node:path'

const root = process.env.QB_READER_VENDOR_DIR ?? 'reader-vendor'

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) yield* files(path)
    else yield path
  }
}

const modules = [...files(join(root, 'vendor/foliate'))].filter(p => p.endsWith('.js'))
  .concat(['vendor/milkdrop/presets.js', 'vendor/milkdrop/catalog.js'].map(p => join(root, p)))

test('vendored modules import only served files by relative path', () => {
  assert.ok(modules.length > 20)
  const pattern = /(?:^|[;\s])import\s*(?:[\w*{}\s,$]+from\s*)?['"]([^'"]+)['"]|import\(\s*['"]([^'"]+)['"]\s*\)/g
  for (const file of modules) {
    const text = readFileSync(file, 'utf8')
    for (const match of text.matchAll(pattern)) {
      const specifier = match[1] ?? match[2]
      const where = relative(root, file)
      assert.ok(specifier.startsWith('./') || specifier.startsWith('../'), `${where} imports '${specifier}'`)
      assert.ok(existsSync(join(dirname(file), specifier)), `${where} imports missing '${specifier}'`)
    }
  }
})
