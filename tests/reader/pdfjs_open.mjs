// One PDF.js build loaded in node, and documents opened with it as the reader opens them.
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'

export const BLOCK = 262144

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

// The loading task of `data` read through ranges of 262,144 bytes, without streaming or automatic prefetch;
// `onRange(begin, end)` hears every range asked for.
export function openAsReader(pdfjs, data, onRange = () => {}) {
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
    rangeChunkSize: BLOCK,
    isEvalSupported: false,
    verbosity: 0,
  })
}
