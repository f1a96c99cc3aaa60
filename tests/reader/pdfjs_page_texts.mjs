// Prints, as JSON, every page's text of each PDF as one PDF.js build reads it: once from the first page to the last
// and once from the last page to the first, each from a fresh open. Runs in a process of its own (one build per
// process).
// Usage: node pdfjs_page_texts.mjs <folder of pdf.min.mjs and pdf.worker.min.mjs> <file.pdf> ...
import { readFileSync } from 'node:fs'

import { loadPdfjs, openAsReader } from './pdfjs_open.mjs'

const [build, ...files] = process.argv.slice(2)
const pdfjs = await loadPdfjs(build)

async function texts(data, order) {
  const task = openAsReader(pdfjs, data)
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
