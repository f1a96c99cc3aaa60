// Prints, as JSON, every page's text of each PDF as one PDF.js build reads it: once from the first page to the last
// and once from the last page to the first, each from a fresh open. Runs in a process of its own, because PDF.js in
// node keeps the first worker it loads for the whole process.
// Usage: node pdfjs_page_texts.mjs <pdf.min.mjs> <pdf.worker.min.mjs> <file.pdf> ...
import { readFileSync } from 'node:fs'
import { pathToFileURL } from 'node:url'

// The build targets newer runtimes than some machines' node; this is all it lacks here.
Promise.withResolvers ??= () => {
  let resolve, reject
  const promise = new Promise((a, b) => { resolve = a; reject = b })
  return { promise, resolve, reject }
}

const [library, worker, ...files] = process.argv.slice(2)
const pdfjs = await import(pathToFileURL(library).href)
pdfjs.GlobalWorkerOptions.workerSrc = pathToFileURL(worker).href
const BLOCK = 262144

// Opened as the reader opens it: ranges of 262,144 bytes, no streaming, no automatic prefetch.
async function texts(data, order) {
  class Transport extends pdfjs.PDFDataRangeTransport {
    requestDataRange(begin, end) {
      setImmediate(() => this.onDataRange(begin, data.slice(begin, end)))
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
  try {
    const pdf = await task.promise
    const numbers = Array.from({ length: pdf.numPages }, (_, i) => i + 1)
    if (order === 'last first') numbers.reverse()
    const shown = {}
    for (const number of numbers) {
      const content = await (await pdf.getPage(number)).getTextContent()
      shown[number] = content.items.map(item => item.str).join('')
    }
    return Array.from({ length: pdf.numPages }, (_, i) => shown[i + 1])
  } catch (error) {
    return `error: ${error.message}`
  } finally {
    await task.destroy()
  }
}

const out = {}
for (const file of files) {
  const data = new Uint8Array(readFileSync(file))
  out[file] = { 'in order': await texts(data, 'in order'), 'last first': await texts(data, 'last first') }
}
process.stdout.write(JSON.stringify(out))
