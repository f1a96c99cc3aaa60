// The served PDF.js finds a page of a document with a flat page tree without reading every page object: a scanned
// book whose page objects lie spread through the file opens and shows any page from a few 262,144-byte ranges.
// Pages of a deeper tree are found as before. Runs the served files in node, fed from memory through a range
// transport that records what PDF.js asks for.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const root = process.env.QB_READER_VENDOR_DIR ?? 'reader-vendor'
const here = dirname(fileURLToPath(import.meta.url))
const BLOCK = 262144

// The served build targets newer runtimes than some machines' node; this is all it lacks here.
Promise.withResolvers ??= () => {
  let resolve, reject
  const promise = new Promise((a, b) => { resolve = a; reject = b })
  return { promise, resolve, reject }
}

const pdfjs = await import(pathToFileURL(join(root, 'vendor/pdfjs/pdf.min.mjs')).href)
pdfjs.GlobalWorkerOptions.workerSrc = pathToFileURL(join(root, 'vendor/pdfjs/pdf.worker.min.mjs')).href

function fixtures(...names) {
  const folder = mkdtempSync(join(tmpdir(), 'qb-pdfjs-'))
  try {
    const made = spawnSync('/usr/bin/python3', [join(here, 'browser/make_reader_fixtures.py'), folder, ...names],
      { encoding: 'utf8' })
    assert.equal(made.status, 0, made.stderr)
    return Object.fromEntries(names.map(name => [name, readFileSync(join(folder, name))]))
  } finally {
    rmSync(folder, { recursive: true, force: true })
  }
}

// Opens `data` as the reader does (ranges of 262,144 bytes, no streaming, no automatic prefetch) and gives the
// document and the list of blocks asked for so far.
async function open(data) {
  const blocks = new Set()
  class Transport extends pdfjs.PDFDataRangeTransport {
    requestDataRange(begin, end) {
      for (let n = Math.floor(begin / BLOCK); n * BLOCK < end; n += 1) blocks.add(n)
      setImmediate(() => this.onDataRange(begin, data.subarray(begin, end)))
    }
  }
  const task = pdfjs.getDocument({
    range: new Transport(data.length, null),
    length: data.length,
    disableStream: true,
    disableAutoFetch: true,
    rangeChunkSize: BLOCK,
    isEvalSupported: false,
    verbosity: 0,
  })
  return { task, pdf: await task.promise, blocks }
}

const pageText = async (pdf, number) =>
  (await (await pdf.getPage(number)).getTextContent()).items.map(item => item.str).join('')

const files = fixtures('scan.pdf', 'tree.pdf')

test('a flat page tree spread through the file is read only where the pages asked for lie', async () => {
  const data = files['scan.pdf']
  const total = Math.ceil(data.length / BLOCK)
  const { task, pdf, blocks } = await open(data)
  try {
    assert.equal(pdf.numPages, 60)
    assert.ok(blocks.size <= 4, `opening read ${blocks.size} of ${total} blocks`)
    for (const number of [60, 1, 30, 59]) assert.equal(await pageText(pdf, number), `Page ${number}`)
    assert.ok(blocks.size <= 10, `four pages read ${blocks.size} of ${total} blocks`)
  } finally {
    await task.destroy()
  }
})

test('pages of a deeper tree are found as before', async () => {
  const { task, pdf } = await open(files['tree.pdf'])
  try {
    assert.equal(pdf.numPages, 20)
    const texts = []
    for (const number of [1, 3, 4, 7, 19, 20]) texts.push(await pageText(pdf, number))
    assert.deepEqual(texts, ['Page 1', 'Page 3', 'Page 4', 'Page 7', 'Page 19', 'Page 20'])
  } finally {
    await task.destroy()
  }
})
