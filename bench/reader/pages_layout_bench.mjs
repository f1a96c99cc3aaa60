// What a long ordinary chapter costs the reader's Pages layout: the time to the first page and the longest stall of
// the top page (the page that embeds the reader frame; they share the renderer's main thread).
//
// Each run opens an EPUB whose first chapter holds `n` ordinary paragraphs (about 480 bytes each, with an em and a
// link; make_reader_fixtures.py) through a real `quillbarrow serve` whose engine downloads it from a real libtorrent
// seeder, in the reader frame of a host page, in a fresh browser context whose stored layout is Pages. The host page
// times itself: the first page is shown when the reader says it opened (it does once the paginator has shown the
// page), and a 10 ms timer measures every gap in which the page could not run, until 2 s pass without a gap over
// 100 ms (at most 10 minutes). With --baseline, the same runs go through another executable first (say, one built
// from an older commit: the reader's files are compiled into it), in the same seeder and browser.
//
// Usage (root, python3-libtorrent, Chromium; everything runs in a network namespace of its own):
//   node bench/reader/pages_layout_bench.mjs --exe build/quillbarrow [--baseline <older quillbarrow>]
//        [--paragraphs 400,5000,30000]

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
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
const FIXTURES = path.resolve(HERE, "../../tests/reader/browser");
const WAIT_MS = 600000;
const QUIET_MS = 2000;
const VIEWPORT = { width: 900, height: 700 };

// The preview page's side of the reader's messages, timing itself.
const HOST_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>host</title>
<style>html,body{margin:0;height:100%}iframe{width:100%;height:100%;border:0;display:block}</style></head><body>
<iframe id="frame"></iframe><script>
window.__gaps = { longest: 0, lastLong: 0 };
let last = performance.now();
setInterval(() => {
  const now = performance.now();
  const gap = now - last - 10;
  if (gap > window.__gaps.longest) window.__gaps.longest = gap;
  if (gap > 100) window.__gaps.lastLong = now;
  last = now;
}, 10);
window.__messages = [];
const frame = document.getElementById("frame");
addEventListener("message", (event) => {
  if (event.source !== frame.contentWindow || event.origin !== location.origin) return;
  window.__messages.push({ ...event.data, at: performance.now() });
  if (event.data.type === "quillbarrow-reader-ready") frame.contentWindow.postMessage(window.__open, location.origin);
});
window.__start = (open) => {
  window.__open = open;
  window.__started = performance.now();
  window.__gaps.longest = 0;
  frame.src = "/preview/reader/index.html";
};
</script></body></html>`;

function makeNovel(file, paragraphs) {
  const script =
    "import sys\nsys.path.insert(0, sys.argv[1])\nfrom make_reader_fixtures import novel_epub\n" +
    "novel_epub(sys.argv[2], int(sys.argv[3]))\n";
  const made = spawnSync("/usr/bin/python3", ["-c", script, FIXTURES, file, String(paragraphs)], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`writing ${file} failed:\n${made.stderr}`);
  return fs.statSync(file).size;
}

async function run(browser, serve, seeder, key) {
  const source = seeder.magnet(key);
  const inspected = await fetch(`${serve.base}/preview/api/inspect?source=${encodeURIComponent(source)}`);
  if (inspected.status !== 200) throw new Error(`inspection of ${key} answered ${inspected.status}`);
  const file = JSON.parse(await inspected.text()).files[0];
  const url = new URL(`${serve.base}/preview/stream`);
  url.searchParams.set("source", source);
  url.searchParams.set("file", String(file.id));
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    await context.addInitScript(() =>
      localStorage.setItem("quillbarrow-reader-preferences", JSON.stringify({ mode: "paginated" })),
    );
    await context.route(`${serve.base}/__host.html`, (route) =>
      route.fulfill({ contentType: "text/html; charset=utf-8", body: HOST_PAGE }),
    );
    const page = await context.newPage();
    await page.goto(`${serve.base}/__host.html`);
    const open = {
      type: "quillbarrow-reader-open",
      file: { ...file, url: url.href },
      key,
      headers: {},
      theme: "light",
    };
    await page.evaluate((message) => window.__start(message), open);
    const opened = await until(
      `${key} to open`,
      () =>
        page.evaluate(() =>
          window.__messages.find((m) => ["quillbarrow-reader-opened", "quillbarrow-reader-error"].includes(m.type)),
        ),
      WAIT_MS,
    );
    if (opened.type !== "quillbarrow-reader-opened") throw new Error(`the reader failed on ${key}: ${opened.message}`);
    // Work the opening left behind (later layouts) counts too: wait for a quiet top page.
    await until(
      `${key} to settle`,
      () =>
        page.evaluate(
          (quiet) => performance.now() - Math.max(window.__gaps.lastLong, window.__started) > quiet,
          QUIET_MS,
        ),
      WAIT_MS,
    );
    const { started, longest } = await page.evaluate(() => ({
      started: window.__started,
      longest: window.__gaps.longest,
    }));
    return { firstPage: (opened.at - started) / 1000, stall: longest / 1000 };
  } finally {
    await context.close();
  }
}

function row(cells) {
  const widths = [11, 10, 10, 14, 16];
  return cells.map((cell, i) => String(cell).padEnd(widths[i] ?? 8)).join(" ").trimEnd();
}

async function main() {
  const args = parseArgs(process.argv.slice(2), ["exe"]);
  const sides = [];
  if (args.baseline) sides.push(["baseline", path.resolve(args.baseline)]);
  sides.push(["this", path.resolve(args.exe)]);
  const counts = (args.paragraphs ?? "400,5000,30000").split(",").map(Number);
  await enterNamespace();
  const work = workFolder("qb-pages-bench-");
  const fixtures = {};
  const sizes = {};
  for (const n of counts) {
    const file = path.join(work, `novel-${n}.epub`);
    sizes[n] = makeNovel(file, n);
    fixtures[`novel-${n}`] = file;
  }
  const seeder = await startSeeder({ work, fixtures });
  const browser = await launchChromium();
  const results = {};
  try {
    for (const [side, exe] of sides) {
      const serve = await startServe({ exe, work });
      try {
        for (const n of counts) {
          // One run to warm the browser's caches of the reader's files, then the measured one.
          if (n === counts[0]) await run(browser, serve, seeder, `novel-${n}`);
          results[`${side}:${n}`] = await run(browser, serve, seeder, `novel-${n}`);
        }
      } finally {
        await serve.stop();
      }
    }
  } finally {
    await browser.close();
    await stopAll();
  }
  console.log("a long first chapter opened in Pages: time to the first page, longest stall of the top page");
  console.log(row(["paragraphs", "EPUB MiB", "side", "first page s", "longest stall s"]));
  for (const n of counts) {
    for (const [side] of sides) {
      const { firstPage, stall } = results[`${side}:${n}`];
      const mib = (sizes[n] / 1048576).toFixed(2);
      console.log(row([n, mib, side, firstPage.toFixed(2), stall.toFixed(2)]));
    }
  }
}

await main();
