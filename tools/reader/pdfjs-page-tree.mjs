// Rewrites PDF.js's page lookup in the worker so that a document with a flat page tree is read on demand.
// Upstream, looking up any page through the top-level /Pages node fetches every one of its kids at once, and the
// worker looks up the last page while opening; when the page objects lie spread through the file (as most writers
// of scanned books leave them) that reads every block of the file before the first page shows. When a /Pages node
// counts exactly as many pages as it has kids, every kid is one page: the lookup notes that and fetches only the
// kid it needs.
// Usage: node pdfjs-page-tree.mjs <pdf.worker.min.mjs>   (rewrites the file; fails unless the code is found once)
import { readFileSync, writeFileSync } from 'node:fs'

const [file] = process.argv.slice(2)
// The kids loop of Catalog.getPageDict in pdfjs-dist 6.3.289's minified worker: e = kid index (shadowing the page
// index), h = the kids, c = the node's /Count, a = the node, s = the kids-count cache, o = the page-dict cache,
// r = the xref.
const upstream =
  'for(let e=h.length-1;e>=0;e--){const n=h[e];t.push(n);' +
  'a===this.toplevelPagesDict&&n instanceof Ref&&!o.has(n)&&o.put(n,r.fetchAsync(n))}'
const guarded =
  'const qbFlat=c===h.length;for(let e=h.length-1;e>=0;e--){const n=h[e];t.push(n);' +
  'if(qbFlat){n instanceof Ref&&!s.has(n)&&s.put(n,1);continue}' +
  'a===this.toplevelPagesDict&&n instanceof Ref&&!o.has(n)&&o.put(n,r.fetchAsync(n))}'

const text = readFileSync(file, 'utf8')
const found = text.split(upstream).length - 1
if (found !== 1) {
  console.error(`pdfjs-page-tree: the page lookup was found ${found} times in ${file}, expected once`)
  process.exit(1)
}
writeFileSync(file, text.replace(upstream, guarded))
