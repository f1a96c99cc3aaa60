// The served PDF.js shows, for every page number, the page that the unchanged pdfjs-dist of the same version shows,
// whatever the shape of the page tree; and what finding the pages of a scanned book reads.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { BLOCK, loadPdfjs, openAsPublished, openAsReader } from './pdfjs_open.mjs'

const root = process.env.QB_READER_VENDOR_DIR ?? 'reader-vendor'
const here = dirname(fileURLToPath(import.meta.url))
const upstream = dirname(createRequire(import.meta.url).resolve('pdfjs-dist/package.json'))

// A PDF whose page tree has the shape of `kids`: a string is a page showing that text, an array a /Pages node.
// Every /Count is right, as the file format requires: the number of pages below the node.
function treePdf(kids) {
  const objects = []
  const add = body => objects.push(body)
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>')
  const count = node => (typeof node === 'string' ? 1 : node.reduce((n, kid) => n + count(kid), 0))
  const place = (node, parent) => {
    const up = parent ? ` /Parent ${parent} 0 R` : ''
    if (typeof node === 'string') {
      const text = `BT /F1 24 Tf 72 700 Td (${node}) Tj ET`
      const content = add(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`)
      return add(`<< /Type /Page${up} /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> ` +
        `/Contents ${content} 0 R >>`)
    }
    const id = add('')
    const refs = node.map(kid => `${place(kid, id)} 0 R`)
    objects[id - 1] = `<< /Type /Pages${up} /Kids [${refs.join(' ')}] /Count ${count(node)} >>`
    return id
  }
  const catalog = add(`<< /Type /Catalog /Pages ${place(kids, 0)} 0 R >>`)
  let out = '%PDF-1.4\n'
  const offsets = objects.map((body, i) => {
    const at = out.length
    out += `${i + 1} 0 obj\n${body}\nendobj\n`
    return at
  })
  const xref = out.length
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`
  for (const offset of offsets) out += `${String(offset).padStart(10, '0')} 00000 n \n`
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`
  return Buffer.from(out, 'latin1')
}

const pages = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix}${i + 1}`)
const balanced = (depth, width, prefix = 'P') =>
  depth === 0 ? prefix : Array.from({ length: width }, (_, i) => balanced(depth - 1, width, `${prefix}.${i + 1}`))
const deep = (depth, leaf) => (depth === 0 ? leaf : [deep(depth - 1, leaf)])

// Page trees of valid files. The first three have as many root kids as pages, with an empty /Pages node among them.
const SHAPES = {
  'two pages, an empty node, a page': [['A', 'B'], [], 'C'],
  'a page, an empty node, two pages': ['A', [], ['B', 'C']],
  'an empty node, two pages': [[], ['A', 'B']],
  'an inner node as wide as its pages, one of them empty': [['A', [], ['B', 'C']], 'D'],
  'flat': pages('F', 12),
  'balanced, three levels of three': balanced(3, 3),
  'deep, with empty nodes on the way': [deep(9, 'A'), [deep(4, [])], 'B', deep(6, ['C', [], deep(3, 'D')]), 'E'],
}

const flatten = node => (typeof node === 'string' ? [node] : node.flatMap(flatten))

function pageTexts(build, files) {
  const run = spawnSync(process.execPath, [join(here, 'pdfjs_page_texts.mjs'), build, ...files], { encoding: 'utf8' })
  assert.equal(run.status, 0, run.stderr)
  return JSON.parse(run.stdout)
}

test('every page number shows the page the unchanged library shows', () => {
  const folder = mkdtempSync(join(tmpdir(), 'qb-pdf-trees-'))
  try {
    const files = Object.entries(SHAPES).map(([name, shape], i) => {
      const file = join(folder, `tree-${i}.pdf`)
      writeFileSync(file, treePdf(shape))
      return [name, shape, file]
    })
    const paths = files.map(([, , file]) => file)
    const served = pageTexts(join(root, 'vendor/pdfjs'), paths)
    const unchanged = pageTexts(join(upstream, 'legacy/build'), paths)
    const by = texts => Object.fromEntries(files.map(([name, , file]) => [name, texts[file]]))
    const built = Object.fromEntries(files.map(([name, shape]) =>
      [name, { 'in order': flatten(shape), 'last first': flatten(shape) }]))
    assert.deepEqual(by(unchanged), built, 'the unchanged library reads the fixtures as built')
    assert.deepEqual(by(served), by(unchanged), 'the served library against the unchanged one')
  } finally {
    rmSync(folder, { recursive: true, force: true })
  }
})

// The served build in this process, for the figures below.
const pdfjs = await loadPdfjs(join(root, 'vendor/pdfjs'))

// Opens `data` as the reader does and gives the document and the set of blocks asked for so far.
async function open(data) {
  const blocks = new Set()
  const task = openAsReader(pdfjs, data, (begin, end) => {
    for (let n = Math.floor(begin / BLOCK); n * BLOCK < end; n += 1) blocks.add(n)
  })
  return { task, pdf: await task.promise, blocks }
}

const pageText = async (pdf, number) =>
  (await (await pdf.getPage(number)).getTextContent()).items.map(item => item.str).join('')

// The blocks holding an object of the file whose dictionary starts with /Type and one of `types`.
function blocksOf(data, ...types) {
  const text = data.toString('latin1')
  const found = new Set()
  for (const match of text.matchAll(/\d+ 0 obj\n<< \/Type \/(\w+) /g)) {
    if (types.includes(match[1])) found.add(Math.floor(match.index / BLOCK))
  }
  return found
}

function readerFixture(name) {
  const folder = mkdtempSync(join(tmpdir(), 'qb-pdfjs-'))
  try {
    const made = spawnSync('/usr/bin/python3', [join(here, 'browser/make_reader_fixtures.py'), folder, name],
      { encoding: 'utf8' })
    assert.equal(made.status, 0, made.stderr)
    return readFileSync(join(folder, name))
  } finally {
    rmSync(folder, { recursive: true, force: true })
  }
}

// Opening checks the last page, and finding it exactly means reading every kid before it: every page object. A
// scanner writes each page object after its image, so opening such a book reads nearly all of it.
test('opening a flat scanned book reads the blocks of its structure and of every page object', async () => {
  const data = readerFixture('scan.pdf')
  const total = Math.ceil(data.length / BLOCK)
  const pageBlocks = blocksOf(data, 'Page')
  // The header, the catalog, the page tree's root, and the cross-reference table up to the end of the file.
  const structure = blocksOf(data, 'Catalog', 'Pages').add(0)
  const xref = data.lastIndexOf('xref\n')
  for (let n = Math.floor(xref / BLOCK); n < total; n += 1) structure.add(n)
  const { task, pdf, blocks } = await open(data)
  try {
    assert.equal(pdf.numPages, 60)
    const sorted = set => [...set].sort((a, b) => a - b)
    assert.deepEqual(sorted(blocks), sorted(new Set([...structure, ...pageBlocks])), 'blocks read while opening')
    const opened = blocks.size
    for (const number of [60, 1, 30, 59]) assert.equal(await pageText(pdf, number), `Page ${number}`)
    console.log(`scan.pdf: opening read ${opened} of ${total} blocks (${pageBlocks.size} hold page objects); ` +
      `pages 60, 1, 30 and 59 then read ${blocks.size - opened} more`)
  } finally {
    await task.destroy()
  }
})

// What opening and showing the first page costs through the reader's range file, against PDF.js reading the same
// file with its own default chunks: the same bytes, and no more requests (neighbouring chunks share one).
test('the first page costs what PDF.js with its default chunks reads', async () => {
  const files = {
    'scan.pdf': readerFixture('scan.pdf'),
    'a flat tree of 1,000 text pages': treePdf(pages('T', 1000)),
    'tree.pdf': readerFixture('tree.pdf'),
  }
  for (const [name, data] of Object.entries(files)) {
    const cost = async open => {
      const ranges = []
      const task = open(pdfjs, new Uint8Array(data), (begin, end) => ranges.push(end - begin))
      try {
        const pdf = await task.promise
        await (await pdf.getPage(1)).getOperatorList()
        return { requests: ranges.length, bytes: ranges.reduce((sum, n) => sum + n, 0) }
      } finally {
        await task.destroy()
      }
    }
    const reader = await cost(openAsReader)
    const published = await cost(openAsPublished)
    assert.equal(reader.bytes, published.bytes, `${name}: bytes read`)
    assert.ok(reader.requests <= published.requests,
      `${name}: ${reader.requests} requests against ${published.requests}`)
    console.log(`${name}: page 1 after ${reader.bytes} bytes in ${reader.requests} requests ` +
      `(PDF.js with its defaults: ${published.requests})`)
  }
})
