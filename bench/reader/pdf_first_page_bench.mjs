// What the first page of a flat-tree scanned PDF costs in the reader, against PDF.js as published.
//
// Ours: the reader page in headless Chromium, opening the PDF through a real `quillbarrow serve` whose engine
// downloads it from a real libtorrent seeder limited to --kib-per-second, once per piece size and reading layout
// (Pages, and Scroll, the default, which also has the next pages in view). Published: the
// unchanged pdfjs-dist legacy build in the same browser, reading the same file from a plain range server limited to
// the same rate (throttled_range_server.py), with its default 64 KiB chunks and, like the reader, streaming and
// automatic prefetch off. Each run starts from nothing: a torrent of its own (nothing of it downloaded yet; each
// layout reads a copy of the file under another name), a fresh browser context. Prints per file and side: requests and bytes asked for until page 1 was drawn, the swarm's bytes
// (ours: what the engine fetched for those requests), the seconds from opening to page 1, and the ratios to
// published, the goal being at most 1.5x in bytes asked for and in time; and the requests refused (429).
//
// Usage (root, python3-libtorrent, Chromium; everything runs in a network namespace of its own):
//   node bench/reader/pdf_first_page_bench.mjs --exe build/quillbarrow [--kib-per-second 1024]
//        [--pieces 16,64,128,256] [--scans 60:11.6,200:90] (pages:MiB, one scan each)
//        [--layouts paginated,scrolled]

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { parseArgs, until } from "../../tests/support/browser/checks.mjs";
import { launchChromium } from "../../tests/support/browser/chromium.mjs";
import {
  enterNamespace,
  startSeeder,
  startServe,
  stopAll,
  workFolder,
} from "../../tests/support/browser/serve_bed.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "../..");
const FIXTURES = path.join(ROOT, "tests/reader/browser");
const PDFJS = path.join(ROOT, "node_modules/pdfjs-dist");
const MIB = 1024 * 1024;
const WAIT_MS = 900000; // a large scan at 1 MiB/s with large pieces takes minutes
const VIEWPORT = { width: 900, height: 700 };

// ---- The files ----

// A flat-tree scan of `pages` pages of about `mib` MiB, written as a scanner does (image, content, page object); the
// first page blue.
function makeScan(file, pages, mib) {
  const imageBytes = Math.max(900, Math.floor((mib * MIB) / pages) - 400);
  const script =
    "import sys\nsys.path.insert(0, sys.argv[1])\nfrom make_reader_fixtures import scanned_pdf, BLUE, GREY\n" +
    "open(sys.argv[2], 'wb').write(scanned_pdf([BLUE] + [GREY] * (int(sys.argv[3]) - 1), int(sys.argv[4])))\n";
  const made = spawnSync("/usr/bin/python3", ["-c", script, FIXTURES, file, String(pages), String(imageBytes)], {
    encoding: "utf8",
  });
  if (made.status !== 0) throw new Error(`writing ${file} failed:\n${made.stderr}`);
  return fs.statSync(file).size;
}

// ---- PDF.js as published, from a throttled plain range server ----

const PUBLISHED_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>published</title>
<style>body{margin:0}</style></head><body><canvas id="page"></canvas><script type="module">
const pdfjs = await import("/pdfjs/legacy/build/pdf.min.mjs");
pdfjs.GlobalWorkerOptions.workerSrc = "/pdfjs/legacy/build/pdf.worker.min.mjs";
try {
  const url = new URLSearchParams(location.search).get("file");
  const pdf = await pdfjs.getDocument({ url, disableStream: true, disableAutoFetch: true,
    standardFontDataUrl: "/pdfjs/standard_fonts/", isEvalSupported: false }).promise;
  const page = await pdf.getPage(1);
  const base = page.getViewport({ scale: 1 });
  const viewport = page.getViewport({ scale: Math.min(${VIEWPORT.width - 24} / base.width,
    ${VIEWPORT.height - 24} / base.height) });
  const canvas = document.getElementById("page");
  canvas.width = Math.floor(viewport.width);
  canvas.height = Math.floor(viewport.height);
  await page.render({ canvas, viewport }).promise;
  window.__shown = Date.now();
} catch (error) {
  window.__failed = String(error);
}
</script></body></html>`;

async function startRangeServer(root, kibPerSecond) {
  const child = spawn(
    "/usr/bin/python3",
    [path.join(HERE, "throttled_range_server.py"), "--root", root, "--kib-per-second", String(kibPerSecond)],
    { stdio: ["pipe", "pipe", "inherit"] },
  );
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", () => reject(new Error("the range server did not start")));
  });
  const base = `http://127.0.0.1:${JSON.parse(line).port}`;
  return { base, stop: () => child.stdin.end() };
}

async function published(browser, server, name) {
  await (await fetch(`${server.base}/__stats?reset=1`)).text();
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const start = Date.now();
  await page.goto(`${server.base}/published.html?file=/files/${encodeURIComponent(name)}`);
  const outcome = await until(
    `page 1 of ${name} (published)`,
    () => page.evaluate(() => window.__shown ?? window.__failed),
    WAIT_MS,
  );
  if (typeof outcome !== "number") throw new Error(`published PDF.js failed on ${name}: ${outcome}`);
  const seconds = (outcome - start) / 1000;
  const stats = (await (await fetch(`${server.base}/__stats`)).json())[`/files/${name}`];
  await context.close();
  return { requests: stats.requests, asked: stats.bytes, swarm: null, seconds, refused: 0 };
}

// ---- The reader, through serve and the seeder ----

// The preview page's side of the reader's messages, as in the reader's browser test.
const HOST_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>host</title>
<style>html,body{margin:0;height:100%}iframe{width:100%;height:100%;border:0;display:block}</style></head><body>
<iframe id="frame"></iframe><script>
window.__messages = [];
const frame = document.getElementById("frame");
addEventListener("message", (event) => {
  if (event.source !== frame.contentWindow || event.origin !== location.origin) return;
  window.__messages.push(event.data);
  if (event.data.type === "quillbarrow-reader-ready") frame.contentWindow.postMessage(window.__open, location.origin);
});
window.__start = (open) => { window.__open = open; frame.src = "/preview/reader/index.html"; };
</script></body></html>`;

async function status(serve, source) {
  const reply = await fetch(`${serve.base}/preview/api/status?source=${encodeURIComponent(source)}`);
  if (reply.status !== 200) return null;
  return JSON.parse(await reply.text()).stats.live?.snapshot ?? null;
}

async function ours(browser, serve, seeder, key, layout) {
  const source = seeder.magnet(key);
  const inspected = await fetch(`${serve.base}/preview/api/inspect?source=${encodeURIComponent(source)}`);
  if (inspected.status !== 200) throw new Error(`inspection of ${key} answered ${inspected.status}`);
  const file = JSON.parse(await inspected.text()).files[0];
  const url = new URL(`${serve.base}/preview/stream`);
  url.searchParams.set("source", source);
  url.searchParams.set("file", String(file.id));
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(
    (mode) => localStorage.setItem("quillbarrow-reader-preferences", JSON.stringify({ mode })),
    layout,
  );
  await context.route(`${serve.base}/__host.html`, (route) =>
    route.fulfill({ contentType: "text/html; charset=utf-8", body: HOST_PAGE }),
  );
  const reads = [];
  let refused = 0;
  let shownAt = 0; // when the reader's frame showed page 1, by the frame's clock
  // Pages renders the next page as soon as it is idle, Scroll the pages in view once page 1 is drawn: those reads
  // are no part of the first page's cost, so they never reach the server.
  await context.exposeBinding("__qbPageShown", (_, at) => {
    shownAt ||= at;
  });
  await context.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.querySelector(".page-single .page, .page-slot:first-child .page")) return;
      observer.disconnect();
      window.__qbPageShown?.(Date.now());
    }).observe(document, { childList: true, subtree: true });
  });
  const stream = `${serve.base}/preview/stream?`;
  await context.route(
    (address) => address.href.startsWith(stream),
    (route) => (shownAt ? route.abort() : route.continue()),
  );
  context.on("request", (request) => {
    const range = /^bytes=(\d+)-(\d+)$/.exec(request.headers().range ?? "");
    if (request.url().startsWith(stream) && range && !shownAt) reads.push(Number(range[2]) - Number(range[1]) + 1);
  });
  context.on("response", (response) => {
    if (response.status() === 429) refused += 1;
  });
  const page = await context.newPage();
  await page.goto(`${serve.base}/__host.html`);
  const open = { type: "quillbarrow-reader-open", file: { ...file, url: url.href }, key, headers: {}, theme: "light" };
  const start = Date.now();
  await page.evaluate((message) => window.__start(message), open);
  const outcome = await until(
    `page 1 of ${key}`,
    async () => {
      if (shownAt) return "shown";
      const error = await page.evaluate(() => window.__messages.find((m) => m.type === "quillbarrow-reader-error"));
      return error && `error: ${error.message}`;
    },
    WAIT_MS,
  );
  const seconds = (shownAt - start) / 1000;
  if (outcome !== "shown") throw new Error(`the reader failed on ${key}: ${outcome}`);
  await context.close();
  // The engine counts what it fetched once a second, and finishes the pieces of requests still running when the
  // page showed: its count once it stops moving is what the first page cost the swarm. The next run starts then.
  let swarm = -1;
  for (let same = 0, i = 0; same < 6 && i < 120; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    const now = (await status(serve, source))?.fetched_bytes ?? 0;
    same = now === swarm ? same + 1 : 0;
    swarm = now;
  }
  return { requests: reads.length, asked: reads.reduce((a, b) => a + b, 0), swarm, seconds, refused };
}

// ---- Main ----

const mib = (bytes) => (bytes === null ? "-" : (bytes / MIB).toFixed(2));
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

function row(cells) {
  const widths = [26, 11, 10, 9, 11, 11, 9, 8, 8, 5];
  return cells.map((cell, i) => String(cell).padEnd(widths[i] ?? 8)).join(" ").trimEnd();
}

async function main() {
  const args = parseArgs(process.argv.slice(2), ["exe"]);
  const exe = path.resolve(args.exe);
  const kibPerSecond = Number(args["kib-per-second"] ?? 1024);
  const pieces = (args.pieces ?? "16,64,128,256").split(",").map(Number);
  const scans = (args.scans ?? "60:11.6,200:90").split(",").map((spec) => spec.split(":").map(Number));
  const layouts = (args.layouts ?? "paginated,scrolled").split(",");
  await enterNamespace();
  const work = workFolder("qb-pdf-bench-");
  const pub = path.join(work, "published");
  fs.mkdirSync(path.join(pub, "files"), { recursive: true });
  fs.symlinkSync(PDFJS, path.join(pub, "pdfjs"));
  fs.writeFileSync(path.join(pub, "published.html"), PUBLISHED_PAGE);
  const files = [];
  for (const [pages, size] of scans) {
    const name = `scan-${pages}p-${size}MiB.pdf`;
    const file = path.join(pub, "files", name);
    files.push({ name, file, pages, bytes: makeScan(file, pages, size) });
  }
  // A torrent is named after its file: each layout's copy (a hard link named after the layout) makes torrents of
  // their own.
  const fixtures = {};
  const pieceKib = {};
  for (const { name, file } of files) {
    for (const layout of layouts) {
      const copy = path.join(work, name.replace(/\.pdf$/, `-${layout}.pdf`));
      fs.linkSync(file, copy);
      for (const kib of pieces) {
        fixtures[`${name}@${kib}@${layout}`] = copy;
        pieceKib[`${name}@${kib}@${layout}`] = kib;
      }
    }
  }
  const server = await startRangeServer(pub, kibPerSecond);
  const seeder = await startSeeder({ work, fixtures, pieceKib, uploadKib: kibPerSecond });
  const serve = await startServe({ exe, work });
  const browser = await launchChromium();
  console.log(`first page of flat-tree scans at ${kibPerSecond} KiB/s`);
  console.log(
    row(["file", "side", "layout", "requests", "asked MiB", "swarm MiB", "page 1 s", "bytes", "time", "429s"]),
  );
  try {
    for (const { name, pages, bytes } of files) {
      const label = `${pages} pages, ${mib(bytes)} MiB`;
      const base = await published(browser, server, name);
      const seconds = base.seconds.toFixed(1);
      console.log(row([label, "published", "", base.requests, mib(base.asked), "-", seconds, "", "", 0]));
      for (const kib of pieces) {
        for (const layout of layouts) {
          const run = await ours(browser, serve, seeder, `${name}@${kib}@${layout}`, layout);
          console.log(
            row([
              "",
              `${kib} KiB`,
              layout === "scrolled" ? "Scroll" : "Pages",
              run.requests,
              mib(run.asked),
              mib(run.swarm),
              run.seconds.toFixed(1),
              ratio(run.asked, base.asked),
              ratio(run.seconds, base.seconds),
              run.refused,
            ]),
          );
        }
      }
    }
  } finally {
    await browser.close();
    server.stop();
    await stopAll();
  }
}

await main();
