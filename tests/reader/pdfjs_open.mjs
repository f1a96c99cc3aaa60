// One PDF.js build loaded in node, and documents opened with it as the reader opens them.
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'

import { PDF_CHUNK_BYTES, RangeFile, pdfRangeOptions, pdfRangeTransport } from '../../assets/reader/range-file.js'

export const BLOCK = PDF_CHUNK_BYTES

// The builds target newer runtimes than some machines' node; this is all they lack here.
Promise.withResolvers ??= () => {
  let resolve, reject
  const promise = new Promise((a, b) => { resolve = a; reject = b })
  return { promise, resolve, reject }
}

// The library and worker of the build in `folder`. PDF.js in node keeps the first worker it loads for the whole
// process, so one process loads one build.
export async function loadPdfjs(folder) {
  const pdfjs = await import(pathToFileURL(join(folder, 'pdf.min.mjs')).href)
  pdfjs.GlobalWorkerOptions.workerSrc = pathToFileURL(join(folder, 'pdf.worker.min.mjs')).href
  return pdfjs
}

// A fetch answering range requests over `data` as the preview's stream does; `onRange(begin, end)` hears each.
function rangeServer(data, onRange) {
  return async (url, init) => {
    const [, start, last] = /^bytes=(\d+)-(\d+)$/.exec(init.headers.Range).map(Number)
    onRange(start, last + 1)
    return new Response(data.slice(start, last + 1), {
      status: 206,
      headers: { 'Content-Range': `bytes ${start}-${last}/${data.length}` },
    })
  }
}

// The loading task of `data` read through the reader's range file and transport (no streaming, no automatic
// prefetch); `onRange(begin, end)` hears every range request the range file sends.
export function openAsReader(pdfjs, data, onRange = () => {}) {
  const file = new RangeFile({ url: '/file.pdf', size: data.length, fetch: rangeServer(data, onRange),
    ...pdfRangeOptions() })
  return pdfjs.getDocument({
    range: pdfRangeTransport(pdfjs, file, error => console.error(`range read failed: ${error.message}`)),
    length: data.length,
    disableStream: true,
    disableAutoFetch: true,
    rangeChunkSize: PDF_CHUNK_BYTES,
    isEvalSupported: false,
    verbosity: 0,
  })
}

// The loading task of `data` as PDF.js reads a range server with its default chunks when nothing is set but
// streaming and prefetch off; `onRange(begin, end)` hears every range it asks for.
export function openAsPublished(pdfjs, data, onRange = () => {}) {
  class Transport extends pdfjs.PDFDataRangeTransport {
    requestDataRange(begin, end) {
      onRange(begin, end)
      // A copy: PDF.js takes over the buffer it is handed.
      setImmediate(() => this.onDataRange(begin, data.slice(begin, end)))
    }
  }
  return pdfjs.getDocument({
    range: new Transport(data.length, null),
    length: data.length,
    disableStream: true,
    disableAutoFetch: true,
    isEvalSupported: false,
    verbosity: 0,
  })
}
