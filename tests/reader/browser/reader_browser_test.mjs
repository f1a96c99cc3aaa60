// The reader pages in headless Chromium against a real `quillbarrow serve` (default rate limits) streaming from a
// loopback seeder of generated files (make_reader_fixtures.py), in a network namespace of the test's own.
//
//   node reader_browser_test.mjs --exe <quillbarrow> --out <folder>
//     --group <books|protocol|visualizer|limits|isolation|resilience|ranges|long>
//
// What a user meets (hostile books, long chapters, reads through network faults) is opened in the real preview page;
// checks of the message protocol and of the reader alone use a stand-in host page on the server's origin (answered
// by the browser itself, so it takes no token) that plays the preview page's side of the protocol. Screenshots go
// into the output folder. Exits 77 (skipped) when the machine cannot host the bed or lacks Chromium or djvulibre,
// unless CI=true, where that is a failure.

import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { HTML_SHAPES, XML_SHAPES } from "../../preview/reader/markup-shapes.mjs";
import { WAIT_MS, check, equal, parseArgs, until } from "../../support/browser/checks.mjs";
import { launchChromium, unavailable } from "../../support/browser/chromium.mjs";
import {
  enterNamespace,
  freePort,
  startSeeder,
  startServe,
  stopAll,
  workFolder,
} from "../../support/browser/serve_bed.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const MIB = 1024 * 1024;
const BLOCK = 262144;
// The PDF reader's chunk and the most one of its requests asks for (adjacent chunks share a request).
const PDF_CHUNK = 65536;
const PDF_MOST_PER_REQUEST = 2 * MIB;

// ---- The bed ----

// The files each group reads (make_reader_fixtures.py says what each holds).
const GROUP_FIXTURES = {
  books: ["search.pdf", "tree.pdf", "hostile.epub", "comic.cbz", "macosx.cbz", "book.djvu", "indirect.djvu", "doc.docx",
    "notes.md", "chapters.md", "doc.rtf", "release.nfo"],
  protocol: ["search.pdf", "hostile.epub", "hints.epub", "hints.html", "book.djvu", "doc.docx", "release.nfo"],
  visualizer: ["tone.wav"],
  limits: ["pages.pdf", "scan.pdf", "long.cbz", "hostile.epub", "book.djvu", "doc.docx"],
  isolation: ["isolation.epub", "pi.xhtml", "head.xhtml", "drawing.xhtml", "links.html"],
  resilience: ["wide.html", "wide.epub", "named.html", "named.epub", "deep.epub", "attributes.epub", "paragraphs.epub",
    "huge.epub", "deep.html", "deep.xhtml", "deep.fb2"],
  ranges: ["scan.pdf"],
  long: ["novel.epub", "novel.txt"],
};

// `server`: the server's address, which some fixtures name.
function makeFixtures(folder, group, server) {
  for (const tool of ["c44", "djvm", "djvmcvt"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0)
      unavailable(`no ${tool} (apt-get install djvulibre-bin)`);
  }
  const names = GROUP_FIXTURES[group];
  if (!names) throw new Error(`unknown group ${group}`);
  const made = spawnSync(
    "/usr/bin/python3",
    [path.join(HERE, "make_reader_fixtures.py"), folder, "--server", server, ...names],
    { encoding: "utf8" },
  );
  if (made.status !== 0) throw new Error(`the fixture generator failed:\n${made.stderr}`);
}

// The seeder's one torrent of every fixture, inspected through the server: file objects as the preview page makes
// them for the open message, by file name.
async function setUp(args) {
  const work = workFolder("qb-reader-browser-");
  const fixtures = path.join(work, "books");
  const port = await freePort();
  makeFixtures(fixtures, args.group, `http://127.0.0.1:${port}`);
  const seeder = await startSeeder({ work, fixtures: { books: fixtures } });
  const serve = await startServe({ exe: args.exe, work, port });
  const source = seeder.magnet("books");
  const inspected = await fetch(`${serve.base}/preview/api/inspect?source=${encodeURIComponent(source)}`);
  const body = await inspected.text();
  check(inspected.status === 200, `inspection answered ${inspected.status}: ${body}`);
  const files = {};
  for (const file of JSON.parse(body).files) {
    const url = new URL(`${serve.base}/preview/stream`);
    url.searchParams.set("source", source);
    url.searchParams.set("file", String(file.id));
    files[path.basename(file.path)] = { ...file, url: url.href };
  }
  return { work, fixtures, seeder, serve, files };
}

// The preview page's side of the protocol: `__open(page, opens)` loads the reader and answers its ready message
// with each of `opens`; every message from the frame is kept in `__messages`.
const HOST_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>host</title>
<style>html,body{margin:0;height:100%}iframe{width:100%;height:100%;border:0;display:block}</style></head><body>
<iframe id="frame"></iframe><script>
window.__messages = [];
window.__opens = [];
const frame = document.getElementById("frame");
addEventListener("message", (event) => {
  if (event.source !== frame.contentWindow || event.origin !== location.origin) return;
  window.__messages.push(event.data);
  if (event.data.type === "quillbarrow-reader-ready") {
    for (const open of window.__opens) frame.contentWindow.postMessage(open, location.origin);
  }
});
window.__post = (message) => frame.contentWindow.postMessage(message, location.origin);
window.__open = (page, opens) => { window.__opens = opens; frame.src = "/preview/reader/" + page; };
</script></body></html>`;

class Session {
  constructor(bed, browser, out) {
    this.bed = bed;
    this.browser = browser;
    this.out = out;
    this.base = bed.serve.base;
    this.assetRequests = 0;
    this.refused = [];
    this.stubbed = new Set(); // URLs whose answers a test makes up
  }

  // A fresh browser context with the host page, or with `preview` the preview page showing the test's torrent as a
  // user who pasted its magnet sees it; its requests are recorded. `mode` is the reading layout the reader's stored
  // preferences name ("scrolled" or "paginated"), none for the reader's default.
  async tab({
    reducedMotion = "no-preference",
    viewport = { width: 900, height: 700 },
    mode = null,
    preview = false,
  } = {}) {
    const context = await this.browser.newContext({ viewport, reducedMotion });
    context.setDefaultTimeout(WAIT_MS);
    if (mode) {
      await context.addInitScript(
        (m) => localStorage.setItem("quillbarrow-reader-preferences", JSON.stringify({ mode: m })),
        mode,
      );
    }
    const host = (route) => route.fulfill({ contentType: "text/html; charset=utf-8", body: HOST_PAGE });
    await context.route(`${this.base}/__host.html`, host);
    const record = {
      requests: [],
      outside: [],
      inspections: [],
      popups: [],
      problems: [],
    };
    context.on("request", (request) => {
      const url = request.url();
      if (url.startsWith("blob:") || url.startsWith("data:") || url.endsWith("/__host.html")) return;
      if (url.startsWith(`${this.base}/`))
        record.requests.push({ path: url.slice(this.base.length), range: request.headers().range ?? null });
      else record.outside.push(request);
      if (/\/api\/inspect\b/.test(url)) record.inspections.push(request);
      if (url.startsWith(`${this.base}/preview/reader/`)) this.assetRequests += 1;
    });
    context.on("response", (response) => {
      if (response.status() === 429 && !this.stubbed.has(response.url())) this.refused.push(response.url());
    });
    const page = await context.newPage();
    page.on("pageerror", (error) => record.problems.push(`pageerror: ${error.message}`));
    // The readers share the top page's renderer: a crash takes both.
    page.on("crash", () => record.problems.push("the page crashed"));
    // Every later page is a window that something in the reader opened.
    context.on("page", (opened) => record.popups.push(opened));
    if (preview) {
      await page.goto(`${this.base}/preview/#source=${encodeURIComponent(this.bed.seeder.magnet("books"))}`);
      await page.waitForSelector("#file-list .file-row");
    } else {
      await page.goto(`${this.base}/__host.html`);
    }
    return { context, page, record };
  }

  openMessage(name, fields = {}) {
    return {
      type: "quillbarrow-reader-open",
      file: this.bed.files[name],
      key: `test:${name}`,
      headers: {},
      theme: "light",
      ...fields,
    };
  }

  // Loads `page` in the host and answers its ready message with `opens`; resolves to the first opened or error
  // message of the frame.
  async open(tab, page, opens) {
    await tab.page.evaluate(([p, o]) => window.__open(p, o), [page, opens]);
    return until(`the reader to open or fail (${opens[0]?.file?.path})`, () =>
      tab.page.evaluate(() =>
        window.__messages.find((m) => m.type === "quillbarrow-reader-opened" || m.type === "quillbarrow-reader-error"),
      ),
    );
  }

  reader(tab) {
    return tab.page.frames().find((frame) => /\/reader\/(index|nfo)\.html$/.test(frame.url()));
  }

  async search(tab, query, id) {
    await tab.page.evaluate(
      ([q, i]) => window.__post({ type: "quillbarrow-reader-search", query: q, id: i }),
      [query, id],
    );
    return until(`search result ${id}`, () =>
      tab.page.evaluate(
        (i) => window.__messages.find((m) => m.type === "quillbarrow-reader-search-result" && m.id === i)?.message,
        id,
      ),
    );
  }

  // Light and dark screenshots of the open reader. The preview page's theme is chosen with its toggle (its automatic
  // theme follows the time of day) and given back to automatic afterwards.
  async screenshots(tab, name) {
    const preview = (await tab.page.$("#theme-toggle")) !== null;
    const frame = this.reader(tab);
    const show = async (theme) => {
      if (!preview) {
        await tab.page.evaluate((t) => window.__post({ type: "quillbarrow-reader-theme", theme: t }), theme);
      } else if ((await tab.page.getAttribute("html", "data-theme")) !== theme) {
        await tab.page.click("#theme-toggle");
      }
      const shown = () => frame.evaluate((t) => document.documentElement.dataset.theme === t, theme);
      await until(`the ${theme} theme`, shown);
      await tab.page.screenshot({ path: path.join(this.out, `reader-${name}-${theme}.png`) });
    };
    await show("light");
    await show("dark");
    if (preview) await tab.page.click("#theme-auto");
  }

  // Requests of the file's stream so far, as their Range headers ("whole" without one).
  streamRequests(tab, name) {
    const file = this.bed.files[name];
    return tab.record.requests
      .filter(
        ({ path: p }) =>
          p.startsWith("/preview/stream?") && new URL(p, this.base).searchParams.get("file") === String(file.id),
      )
      .map(({ range }) => range ?? "whole");
  }

  // The most stream reads the reader frame had open at once, as `countStreamReads` saw them.
  async mostOpen(tab) {
    const most = await this.reader(tab).evaluate(() => window.__streamsMost);
    check(Number.isInteger(most) && most > 0, `stream reads counted in the reader frame: ${most}`);
    return most;
  }

  async close(tab) {
    // A request that the page's policy stopped never reached the network.
    const left = tab.record.outside
      .filter((request) => request.failure()?.errorText !== "csp")
      .map((request) => request.url());
    equal(left, [], "requests that left the origin");
    equal(tab.record.problems, [], "page errors");
    await tab.context.close();
  }
}

// ---- The preview page ----

// Polls the top page as a user's click would reach it: `lap()` gives the longest wait for an answer since the last
// lap, the one under way included, `stop()` the longest of all.
function answering(tab) {
  let running = true;
  let slowest = 0;
  let longest = 0;
  let asked = null;
  const loop = (async () => {
    while (running) {
      asked = Date.now();
      // (A navigation of the page ends an evaluation: that one does not count.)
      if (await tab.page.evaluate(() => true).catch(() => false)) longest = Math.max(longest, Date.now() - asked);
      asked = null;
      slowest = Math.max(slowest, longest);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  })();
  return {
    lap() {
      const lap = Math.max(longest, asked === null ? 0 : Date.now() - asked);
      longest = 0;
      slowest = Math.max(slowest, lap);
      return lap;
    },
    async stop() {
      running = false;
      await loop;
      return slowest;
    },
  };
}

// The key under which the reader keeps its place in a file of the test's torrent, as the preview page names it.
const readingKey = (s, name) => `quillbarrow-reading:${s.bed.seeder.torrents.books.info_hash}:${s.bed.files[name].id}`;

// Picks a file in the list of a preview page (`s.tab({ preview: true })`) as a user does; resolves once the page shows
// that the reader opened it (its search field) or failed (its error line): the reader's frame, and the error line's
// text or null. With `mode`, the reader's layout is stored first and the place it kept in the file forgotten, so that
// the file opens at its start (the reader still open keeps only its own place: it must show another file).
async function openInPreview(s, tab, name, { mode = null } = {}) {
  if (mode) {
    await tab.page.evaluate(
      ([m, key]) => {
        localStorage.setItem("quillbarrow-reader-preferences", JSON.stringify({ mode: m }));
        localStorage.removeItem(key);
      },
      [mode, readingKey(s, name)],
    );
  }
  const before = s.reader(tab);
  await tab.page.click(`.file-row[data-id="${s.bed.files[name].id}"]`);
  return until(`${name} open in the preview page`, async () => {
    const frame = s.reader(tab);
    if (!frame || frame === before) return null;
    if (await tab.page.isVisible("#reader-error")) {
      return { frame, error: await tab.page.textContent("#reader-error-text") };
    }
    return (await tab.page.isVisible("#reader-search")) ? { frame, error: null } : null;
  });
}

// What the reader frame shows as its error, or null.
const readerError = (frame) =>
  frame.evaluate(() => {
    const status = document.querySelector("#status");
    return !status.hidden && status.classList.contains("error") ? status.innerText : null;
  });

// A search through the preview page's search field; resolves to the result it shows.
async function searchInPreview(tab, query) {
  await tab.page.fill("#reader-query", query);
  await tab.page.click("#reader-search button");
  const result = () => tab.page.textContent("#reader-result");
  return until(`the result of searching "${query}"`, async () => (await result()) || null);
}

// The colour at the middle of the shown page (by default of the paged layout's single page), as [r, g, b].
function pageColour(frame, selector = ".page-single .page") {
  return frame.evaluate((chosen) => {
    const page = document.querySelector(chosen);
    if (!page || (page.tagName === "IMG" && !page.complete)) return null;
    const canvas = document.createElement("canvas");
    canvas.width = 8;
    canvas.height = 8;
    const context = canvas.getContext("2d");
    context.drawImage(page, 0, 0, 8, 8);
    return [...context.getImageData(4, 4, 1, 1).data.slice(0, 3)];
  }, selector);
}

// The PDF chunks [first, last] a Range header asks for when it asks for whole 65,536-byte chunks of a file of
// `size` bytes (the file's last chunk may be short), at most 2 MiB of them; else null.
function pdfChunks(range, size) {
  const match = /^bytes=(\d+)-(\d+)$/.exec(range);
  if (!match) return null;
  const [start, end] = [Number(match[1]), Number(match[2])];
  const whole = (end + 1) % PDF_CHUNK === 0 || end === size - 1;
  if (start % PDF_CHUNK !== 0 || !whole || end < start || end - start >= PDF_MOST_PER_REQUEST) return null;
  return [start / PDF_CHUNK, Math.floor(end / PDF_CHUNK)];
}

// How many times each PDF chunk was asked for by `reads` (Range headers of whole chunks).
function chunkCounts(reads, size) {
  const counts = new Map();
  for (const range of reads) {
    const [first, last] = pdfChunks(range, size);
    for (let n = first; n <= last; n += 1) counts.set(n, (counts.get(n) ?? 0) + 1);
  }
  return counts;
}

const dominant = (rgb) => (rgb ? ["red", "green", "blue"][rgb.indexOf(Math.max(...rgb))] : null);

// The watched address the resource-hint fixtures name (make_reader_fixtures.py), listened on inside the test's
// namespace: every connection made to it is counted, and the first line of what it sends kept.
async function watchRemote() {
  const connections = [];
  const requests = [];
  const server = net.createServer((socket) => {
    connections.push(socket.remotePort);
    socket.once("data", (data) => {
      requests.push(data.toString("latin1").split("\r\n")[0]);
      socket.destroy();
    });
    socket.setTimeout(1000, () => socket.destroy());
    socket.on("error", () => {});
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(9998, "127.0.0.2", resolve);
  });
  return { connections, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The policy every sanitised chapter carries.
const SECTION_POLICY =
  "default-src 'none'; script-src 'none'; style-src 'unsafe-inline' blob: data:; img-src blob: data:; " +
  "font-src blob: data:; media-src blob: data:; connect-src 'none'; object-src 'none'; base-uri 'none'; " +
  "form-action 'none'";

// What a chapter frame holds live, shadow roots included: its encoding, the policy (the head's first meta
// element; Foliate's pages layout puts its own styles before it once the chapter has loaded), links, elements that
// load or run, and handler attributes.
function liveMarkup(chapter) {
  return chapter.evaluate(() => {
    const elements = [];
    const roots = [document];
    while (roots.length > 0) {
      for (const element of roots.pop().querySelectorAll("*")) {
        elements.push(element);
        if (element.shadowRoot) roots.push(element.shadowRoot);
      }
    }
    const policy = document.head.querySelector("meta");
    const loads = ["script", "noscript", "iframe", "frame", "object", "embed", "base"];
    const equiv = (e) => e.localName === "meta" && e.hasAttribute("http-equiv");
    return {
      encoding: document.characterSet,
      policy: `${policy?.getAttribute("http-equiv")}: ${policy?.getAttribute("content")}`,
      links: elements.filter((e) => e.localName === "link").map((e) => e.getAttribute("rel")),
      forbidden: elements
        .filter((e) => e !== policy && (loads.includes(e.localName) || equiv(e)))
        .map((e) => e.outerHTML),
      handlers: elements.flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith("on")),
    };
  });
}

async function position(frame) {
  return frame.evaluate(() => document.querySelector("#position").textContent);
}

// ---- Books, documents, comics, NFO ----

async function booksGroup(s) {
  // PDF: search cycles through the two matching pages and wraps.
  {
    const tab = await s.tab();
    const opened = await s.open(tab, "index.html", [s.openMessage("search.pdf")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "pdf", search: true }, "PDF opened");
    const frame = s.reader(tab);
    equal(await frame.evaluate(() => document.title), "search.pdf", "PDF title");
    await until("the PDF page count", async () => (await position(frame)).endsWith(" of 3"));
    const results = [];
    for (const [i, query] of ["alpha", "alpha", "alpha", "ALPHA", "zzz"].entries())
      results.push(await s.search(tab, query, i + 1));
    // Page 3 says "Alpha": the search ignores case. Another query starts again from its first match.
    equal(
      results,
      [
        "1 of 2 matching pages",
        "2 of 2 matching pages",
        "1 of 2 matching pages",
        "1 of 2 matching pages",
        "No matches",
      ],
      "PDF search",
    );
    // Every read asks for whole chunks.
    const pdfReads = s.streamRequests(tab, "search.pdf");
    check(
      pdfReads.length >= 1 && pdfReads.every((range) => pdfChunks(range, s.bed.files["search.pdf"].size)),
      `PDF reads are runs of chunks: ${pdfReads}`,
    );
    await s.screenshots(tab, "pdf");
    await s.close(tab);
  }

  // The PDF's loading line goes once the document has opened and stays away while later pages read their ranges.
  {
    const tab = await s.tab({ mode: "paginated" });
    const opened = await s.open(tab, "index.html", [s.openMessage("tree.pdf")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "pdf", search: true }, "tree.pdf opened");
    const frame = s.reader(tab);
    await until("tree.pdf page 1", async () => (await position(frame)) === "Page 1 of 20");
    const shownStatus = await frame.evaluate(() => {
      const status = document.querySelector("#status");
      window.__statusShown = [];
      new MutationObserver(() => {
        if (!status.hidden) window.__statusShown.push(status.innerText.trim());
      }).observe(status, { attributes: true, childList: true, subtree: true, characterData: true });
      return status.hidden ? null : status.innerText;
    });
    equal(shownStatus, null, "the status line once the first page shows");
    const readsAtOpen = s.streamRequests(tab, "tree.pdf").length;
    for (let page = 2; page <= 10; page += 1) {
      await frame.click("#next");
      await until(`tree.pdf page ${page}`, async () => (await position(frame)) === `Page ${page} of 20`);
    }
    check(s.streamRequests(tab, "tree.pdf").length > readsAtOpen, "later pages read more of the file");
    equal(await frame.evaluate(() => window.__statusShown), [], "the status line while later pages load");
    await s.close(tab);
  }

  // A hostile EPUB opens, and nothing of its script, handlers, form, links or remote resources runs or loads.
  {
    const tab = await s.tab();
    const opened = await s.open(tab, "index.html", [s.openMessage("hostile.epub")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "epub", search: true }, "EPUB opened");
    const epubSize = s.bed.files["hostile.epub"].size;
    equal(s.streamRequests(tab, "hostile.epub"), [`bytes=0-${epubSize - 1}`], "the EPUB is read as one range block");
    const chapterOf = () =>
      tab.page.frames().find((f) => f.url().startsWith("blob:") && f.parentFrame() === s.reader(tab));
    const chapter = await until("the first chapter", async () => {
      const f = chapterOf();
      return f && (await f.evaluate(() => document.body?.textContent.includes("The needle alpha is here."))) ? f : null;
    });
    const dom = await chapter.evaluate(() => ({
      policy:
        document.head.firstElementChild?.getAttribute("http-equiv") +
        ": " +
        document.head.firstElementChild?.getAttribute("content"),
      // The remote style sheet stays in the markup; the policy keeps it from loading (no request leaves).
      forbidden: [...document.querySelectorAll("script, iframe, object, embed, base, form, meta[http-equiv]")]
        .filter((e) => e !== document.head.firstElementChild)
        .map((e) => e.outerHTML),
      attributes: [...document.querySelectorAll("*")]
        .flatMap((e) => [...e.attributes].map((a) => a.name))
        .filter((n) => n.startsWith("on") || ["action", "autofocus"].includes(n)),
      links: [...document.querySelectorAll("a")].map((a) => a.getAttribute("href")),
      images: [...document.querySelectorAll("img")].map((i) => i.getAttribute("src")),
      formText: document.body.textContent.includes("inside form"),
    }));
    equal(
      dom,
      {
        policy: `Content-Security-Policy: ${SECTION_POLICY}`,
        forbidden: [],
        attributes: [],
        links: [null, "c2.xhtml"],
        images: [null, null],
        formText: true,
      },
      "the sanitised chapter",
    );
    check(!dom.links.some((href) => href && /^(javascript|vbscript|data):/i.test(href)), "no script links remain");
    await chapter.click("#js").catch(() => {});
    equal(await s.search(tab, "alpha", 1), "1 of 3 matches", "EPUB search");
    equal(await s.search(tab, "alpha", 2), "2 of 3 matches", "EPUB search, next");
    await s.screenshots(tab, "epub");
    // Everything that could have run has had its turn: the load, the click, two searches, a restyle.
    const pwned = await Promise.all([tab.page, s.reader(tab)].map((f) => f.evaluate(() => window.__pwned ?? null)));
    equal(pwned, [null, null], "nothing of the book ran");
    await s.close(tab);
  }

  // Comics: pages in natural order; __MACOSX/, dot files and other entries are no pages.
  {
    const tab = await s.tab({ mode: "paginated" });
    const opened = await s.open(tab, "index.html", [s.openMessage("comic.cbz")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "cbz", search: false }, "CBZ opened");
    const frame = s.reader(tab);
    const colours = [];
    for (let page = 1; page <= 3; page += 1) {
      if (page > 1) await frame.click("#next");
      await until(`comic page ${page}`, async () => (await position(frame)) === `Page ${page} of 3`);
      colours.push(await until(`comic page ${page} shown`, async () => dominant(await pageColour(frame))));
      if (page === 1) await s.screenshots(tab, "cbz");
    }
    equal(colours, ["blue", "green", "red"], "comic pages in natural order (Page 1, page 2, Page 10)");
    const cbzSize = s.bed.files["comic.cbz"].size;
    equal(s.streamRequests(tab, "comic.cbz"), [`bytes=0-${cbzSize - 1}`], "the comic is read as one range block");
    await s.close(tab);

    const only = await s.tab();
    const refused = await s.open(only, "index.html", [s.openMessage("macosx.cbz")]);
    equal(
      refused,
      { type: "quillbarrow-reader-error", message: "No supported images were found in the comic archive." },
      "macOS-only comic",
    );
    await s.close(only);
  }

  // DjVu: a bundled document opens with its pages through the decoder frame; an indirect one is refused.
  {
    const tab = await s.tab({ mode: "paginated" });
    const opened = await s.open(tab, "index.html", [s.openMessage("book.djvu")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "djvu", search: false }, "DjVu opened");
    const frame = s.reader(tab);
    await until("DjVu page 1", async () => (await position(frame)) === "Page 1 of 2");
    const first = await until("DjVu page 1 drawn", async () => dominant(await pageColour(frame)));
    await s.screenshots(tab, "djvu");
    await frame.click("#next");
    await until("DjVu page 2", async () => (await position(frame)) === "Page 2 of 2");
    const second = await until("DjVu page 2 drawn", async () => {
      const colour = dominant(await pageColour(frame));
      return colour === first ? null : colour;
    });
    equal([first, second], ["red", "blue"], "DjVu page colours");
    equal(s.streamRequests(tab, "book.djvu"), ["whole"], "a DjVu document is downloaded whole, once");
    check(
      tab.page.frames().some((f) => f.url().endsWith("/reader/djvu/decoder.html")),
      "the decoder runs in its own frame",
    );
    await s.close(tab);

    const indirect = await s.tab();
    equal(
      await s.open(indirect, "index.html", [s.openMessage("indirect.djvu")]),
      {
        type: "quillbarrow-reader-error",
        message: "This DjVu file refers to separate page files. Open a bundled DjVu edition.",
      },
      "indirect DjVu",
    );
    await s.close(indirect);
  }

  // Text documents become one sanitised document with its headings as the contents.
  for (const [name, format, heading, text] of [
    ["doc.docx", "docx", "Docx Heading", "docx alpha body"],
    ["notes.md", "md", "Markdown Title", "Some markdown with alpha."],
    ["doc.rtf", "rtf", null, "Hello rtf alpha world."],
  ]) {
    const tab = await s.tab();
    const opened = await s.open(tab, "index.html", [s.openMessage(name)]);
    equal(opened, { type: "quillbarrow-reader-opened", format, search: true }, `${name} opened`);
    const chapter = await until(`${name} text`, async () => {
      for (const f of tab.page.frames().filter((fr) => fr.url().startsWith("blob:"))) {
        const body = await f.evaluate(() => document.body?.innerText.replace(/\s+/g, " ") ?? "");
        if (body.includes(text)) return f;
      }
      return null;
    });
    if (heading)
      equal(await chapter.evaluate(() => document.querySelector("h1")?.textContent), heading, `${name} heading`);
    equal(await chapter.evaluate(() => document.querySelectorAll("script").length), 0, `${name} carries no script`);
    equal(await s.search(tab, "alpha", 1), "1 of 1 matches", `${name} search`);
    await s.screenshots(tab, format);
    equal(await tab.page.evaluate(() => window.__pwned ?? null), null, `nothing of ${name} ran`);
    await s.close(tab);
  }

  // The contents of a converted document follow the heading in view, though every heading lies in its one section.
  for (const mode of ["scrolled", "paginated"]) {
    const tab = await s.tab({ mode });
    const opened = await s.open(tab, "index.html", [s.openMessage("chapters.md")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "md", search: true }, "chapters.md opened");
    const frame = s.reader(tab);
    const shown = () =>
      frame.evaluate(() => [
        document.querySelector("#toc").selectedOptions[0]?.textContent.trim() ?? null,
        document.querySelector("#position").textContent.split(" · ")[1] ?? null,
      ]);
    const settled = (label) =>
      until(`the contents at ${label} (${mode})`, async () => {
        const [selected, chapter] = await shown();
        return selected === label && chapter === label;
      });
    await until("the contents", () => frame.evaluate(() => !document.querySelector("#toc").hidden));
    equal(
      await frame.$$eval("#toc option", (options) => options.map((o) => o.textContent.trim())),
      ["First part", "Second part", "Third part"],
      "the headings are the contents",
    );
    await settled("First part");
    for (const label of ["Third part", "Second part", "First part"]) {
      await frame.selectOption("#toc", { label });
      await settled(label);
      // Later relocations of the same place keep it.
      await frame.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
      equal(await shown(), [label, label], `the contents stay at ${label} (${mode})`);
    }
    await s.close(tab);
  }

  // The NFO viewer: CP437 glyphs in their colours, an OSC 8 hyperlink that shows nothing clickable.
  {
    const tab = await s.tab();
    const opened = await s.open(tab, "nfo.html", [s.openMessage("release.nfo")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "nfo", search: true }, "NFO opened");
    const frame = s.reader(tab);
    const shown = await until("the NFO text", () =>
      frame.evaluate(() => {
        const nfo = document.querySelector("#nfo");
        if (!nfo?.textContent.includes("Release")) return null;
        const colourOf = (text) =>
          [...nfo.querySelectorAll("span")].find((span) => span.textContent.includes(text))?.style.color ?? null;
        return {
          lines: nfo.textContent.split("\n").filter(Boolean),
          block: colourOf("█"),
          red: colourOf("RED256"),
          blue: colourOf("BLUE24"),
          links: nfo.querySelectorAll("a").length,
          status: document.querySelector("#status").textContent,
        };
      }),
    );
    equal(shown.lines, ["██████████", "RED256 BLUE24", "Release link text", "╔═╗"], "NFO lines");
    equal(
      [shown.block, shown.red, shown.blue, shown.links],
      ["rgb(85, 255, 85)", "rgb(255, 0, 0)", "rgb(0, 0, 255)", 0],
      "NFO colours and links",
    );
    check(shown.status.includes("CP437"), `NFO status names the encoding: ${shown.status}`);
    equal(await s.search(tab, "release", 1), "Match 1 of 1", "NFO search");
    await s.screenshots(tab, "nfo");
    await s.close(tab);
  }
}

// ---- Limits, the message protocol and what chapter frames hold ----

async function protocolGroup(s) {
  const remote = await watchRemote();
  try {
    await protocol(s, remote);
  } finally {
    await remote.close();
  }
}

async function protocol(s, remote) {
  // Resource hints, and markup that parses into something else in a chapter frame (a noscript comment, a template
  // declaring a shadow root, an encoding named by a meta element), in XHTML and HTML chapters of an EPUB and in an
  // HTML document, in both layouts: nothing live that loads or runs, and no connection to the address they name.
  const needles = {
    "hints.epub": [
      ["First", "The first needle"],
      ["Second", "The second needle"],
      ["Third", "The third needle"],
    ],
    "hints.html": [[null, "The hint needle"]],
  };
  for (const mode of ["scrolled", "paginated"]) {
    for (const [name, chapters] of Object.entries(needles)) {
      const tab = await s.tab({ mode });
      const opened = await s.open(tab, "index.html", [s.openMessage(name)]);
      equal(opened.type, "quillbarrow-reader-opened", `${name} opened (${mode})`);
      const frame = s.reader(tab);
      for (const [label, needle] of chapters) {
        if (label) await frame.selectOption("#toc", { label });
        const chapter = await chapterWith(s, tab, needle, `${name}: "${needle}" (${mode})`);
        check(!chapter.left, `a chapter frame of ${name} went to ${chapter.left} (${mode})`);
        equal(
          await liveMarkup(chapter),
          {
            encoding: "UTF-8",
            policy: `Content-Security-Policy: ${SECTION_POLICY}`,
            links: [],
            forbidden: [],
            handlers: [],
          },
          `${name}: the chapter with "${needle}" as shown (${mode})`,
        );
      }
      const pwned = await Promise.all([tab.page, frame].map((f) => f.evaluate(() => window.__pwned ?? null)));
      equal(pwned, [null, null], `nothing of ${name} ran (${mode})`);
      await s.close(tab);
      equal(remote.connections.length, 0, `connections to the address ${name} names (${mode})`);
    }
  }

  // A declared size over 512 MiB is refused before any request, for whole-file and range-read formats alike.
  for (const [name, message] of [
    ["book.djvu", "This format needs the whole file in memory. The browser reader limit is 512 MiB."],
    ["hostile.epub", "The archive exceeds the browser reader limit (512 MiB)."],
  ]) {
    const tab = await s.tab();
    const big = s.openMessage(name);
    big.file = { ...big.file, size: 600 * MIB };
    equal(await s.open(tab, "index.html", [big]), { type: "quillbarrow-reader-error", message }, `600 MiB ${name}`);
    equal(s.streamRequests(tab, name), [], `no request for the 600 MiB ${name}`);
    await s.close(tab);
  }
  {
    const tab = await s.tab();
    const big = s.openMessage("release.nfo");
    big.file = { ...big.file, size: 3 * MIB };
    // The NFO viewer's error message carries no text; the viewer shows it.
    equal(await s.open(tab, "nfo.html", [big]), { type: "quillbarrow-reader-error" }, "3 MiB NFO");
    const text = await s
      .reader(tab)
      .evaluate(() => document.querySelector("#message").innerText.replace(/\s+/g, " ").trim());
    equal(text, "Could not open this NFO. The NFO viewer limit is 2 MiB.", "NFO refusal");
    equal(s.streamRequests(tab, "release.nfo"), [], "no request for the 3 MiB NFO");
    await s.close(tab);
  }

  // A second open message is ignored: the first file opens, the second is never requested.
  {
    const tab = await s.tab();
    const opened = await s.open(tab, "index.html", [
      s.openMessage("search.pdf"),
      s.openMessage("doc.docx", { theme: "dark" }),
    ]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "pdf", search: true }, "the first open wins");
    const frame = s.reader(tab);
    equal(
      await frame.evaluate(() => [document.title, document.documentElement.dataset.theme]),
      ["search.pdf", "light"],
      "the second open changed nothing",
    );
    equal(s.streamRequests(tab, "doc.docx"), [], "the second file was never requested");
    equal(
      (await tab.page.evaluate(() => window.__messages.map((m) => m.type))).filter((t) => t.endsWith("-opened")).length,
      1,
      "one opened message",
    );
    await s.close(tab);
  }

  // Messages from a same-origin window that is not the parent, or from a parent of another origin, are ignored.
  // A listener added after the reader's own sees each message once the reader has handled it.
  const snapshot = (frame) =>
    frame.evaluate(() => [
      document.title,
      document.documentElement.dataset.theme,
      document.querySelector("#status").innerText,
    ]);
  const spy = async (frame) => {
    await frame.evaluate(() => {
      window.__seen = [];
      addEventListener("message", (event) => window.__seen.push(event.data?.type));
    });
    return snapshot(frame);
  };
  const untouched = async (frame, before, what) => {
    await until(`${what} delivered`, () => frame.evaluate(() => window.__seen.includes("quillbarrow-reader-open")));
    equal(await snapshot(frame), before, `${what} was ignored`);
    check(before[0] !== "search.pdf" && before[1] === "light", `the reader had not opened before ${what}`);
  };
  {
    const tab = await s.tab();
    await tab.page.evaluate(() => window.__open("index.html", []));
    await until("the reader's ready message", () =>
      tab.page.evaluate(() => window.__messages.some((m) => m.type === "quillbarrow-reader-ready")),
    );
    const frame = s.reader(tab);
    const before = await spy(frame);
    const open = s.openMessage("search.pdf", { theme: "dark" });
    await tab.page.evaluate((message) => {
      const rogue = document.createElement("iframe");
      document.body.append(rogue);
      rogue.contentWindow.eval(
        `parent.document.getElementById("frame").contentWindow.postMessage(${JSON.stringify(message)}, parent.location.origin)`,
      );
    }, open);
    await untouched(frame, before, "an open from a sibling frame");
    equal(s.streamRequests(tab, "search.pdf"), [], "no request after the sibling's open");
    // The same message from the parent opens the file.
    await tab.page.evaluate((message) => window.__post(message), open);
    await until("the parent's open", () =>
      tab.page.evaluate(() => window.__messages.some((m) => m.type === "quillbarrow-reader-opened")),
    );
    await s.close(tab);
  }
  {
    const tab = await s.tab();
    const foreignHost = `http://localhost:${s.bed.serve.port}/__host.html`;
    await tab.context.route(foreignHost, (route) =>
      route.fulfill({
        contentType: "text/html; charset=utf-8",
        body: `<!doctype html><iframe id="frame" style="width:800px;height:600px" src="${s.base}/preview/reader/index.html"></iframe>
<script>window.__post = (m) => document.getElementById("frame").contentWindow.postMessage(m, "*");</script>`,
      }),
    );
    const readerUnder = (what) =>
      until(what, async () => {
        const f = tab.page.frames().find((fr) => fr.url().endsWith("/reader/index.html"));
        return f &&
          (await f.evaluate(() => document.readyState === "complete" && Boolean(document.querySelector("#status"))))
          ? f
          : null;
      });
    // The server's X-Frame-Options keeps another origin from framing the reader at all...
    await tab.page.goto(foreignHost);
    await until("the refused frame", () => tab.page.frames().some((f) => f.url().startsWith("chrome-error:")));
    // ...so that header is taken away here, to see the reader's own origin check.
    await tab.context.route(`${s.base}/preview/reader/index.html`, async (route) => {
      const response = await route.fetch();
      const headers = { ...response.headers() };
      delete headers["x-frame-options"];
      await route.fulfill({ response, headers });
    });
    await tab.page.goto(foreignHost);
    const frame = await readerUnder("the reader under a foreign parent");
    const before = await spy(frame);
    await tab.page.evaluate((message) => window.__post(message), s.openMessage("search.pdf", { theme: "dark" }));
    await untouched(frame, before, "an open from another origin");
    equal(s.streamRequests(tab, "search.pdf"), [], "no request after the foreign open");
    await s.close(tab);
  }
}

// ---- Large files under the server's default limits ----

// Counts the reader frame's stream reads open at once, from the call of fetch to the end of the body as the page
// reads it (or its failure or cancel). The browser's own records of a request's end can come after the page has read
// the body and started the next read, so they cannot tell the reader's limit.
function countStreamReads() {
  if (!location.pathname.endsWith("/reader/index.html")) return;
  window.__streamsOpen = 0;
  window.__streamsMost = 0;
  const fetch = window.fetch;
  window.fetch = async function (input) {
    if (!String(input?.url ?? input).includes("/preview/stream?")) return fetch.apply(this, arguments);
    let open = true;
    const end = () => {
      if (open) window.__streamsOpen -= 1;
      open = false;
    };
    window.__streamsOpen += 1;
    window.__streamsMost = Math.max(window.__streamsMost, window.__streamsOpen);
    let response;
    try {
      response = await fetch.apply(this, arguments);
    } catch (error) {
      end();
      throw error;
    }
    if (!response.body) {
      end();
      return response;
    }
    const reader = response.body.getReader();
    const body = new ReadableStream({
      async pull(controller) {
        try {
          const { done, value } = await reader.read();
          if (done) {
            end();
            controller.close();
          } else controller.enqueue(value);
        } catch (error) {
          end();
          controller.error(error);
        }
      },
      cancel(reason) {
        end();
        return reader.cancel(reason);
      },
    });
    const { status, statusText, headers } = response;
    return new Response(body, { status, statusText, headers });
  };
}

async function limitsGroup(s) {
  const blocksOf = (name) => Math.ceil(s.bed.files[name].size / BLOCK);

  // A 320-page flat PDF with every page object in a chunk of its own: opening takes a request per page, more than
  // the reading allowance lets through at once, and the reader spaces them so that none is refused. First in the
  // group, so that the allowance is whole; the server holds the whole file first (one request), so that nothing but
  // the reader paces the reads.
  {
    const whole = await fetch(s.bed.files["pages.pdf"].url);
    equal((await whole.arrayBuffer()).byteLength, s.bed.files["pages.pdf"].size, "pages.pdf downloaded whole");
    const tab = await s.tab({ mode: "paginated" });
    const opened = await s.open(tab, "index.html", [s.openMessage("pages.pdf")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "pdf", search: true }, "the 320-page PDF opened");
    const frame = s.reader(tab);
    await until("pages.pdf page 1", async () => (await position(frame)) === "Page 1 of 320");
    equal(await until("page 1 drawn", async () => dominant(await pageColour(frame))), "blue", "page 1");
    const size = s.bed.files["pages.pdf"].size;
    const reads = s.streamRequests(tab, "pages.pdf");
    const counts = chunkCounts(reads, size);
    check(reads.length > 240, `${reads.length} requests: fewer than the allowance lets through at once`);
    equal([...counts.values()].filter((n) => n > 1), [], "each chunk of the PDF read once");
    equal(s.refused, [], "requests refused while the 320-page PDF opened");
    console.log(`pages.pdf: page 1 from ${counts.size} chunks in ${reads.length} requests, none refused`);
    await s.close(tab);
    // The allowance is the address's, not the reader's: the cases below start with it whole again (240 at 20 a
    // second).
    await new Promise((resolve) => setTimeout(resolve, 12000));
  }

  // Five books opened one after another in one frame, as a reader choosing files does, meet no refusal.
  {
    const tab = await s.tab();
    const refusedBefore = s.refused.length;
    for (const [name, format] of [
      ["scan.pdf", "pdf"],
      ["hostile.epub", "epub"],
      ["long.cbz", "cbz"],
      ["book.djvu", "djvu"],
      ["doc.docx", "docx"],
    ]) {
      await tab.page.evaluate(() => (window.__messages = []));
      const opened = await s.open(tab, "index.html", [s.openMessage(name)]);
      equal(opened.type === "quillbarrow-reader-opened" ? opened.format : opened, format, `${name} opened`);
    }
    equal(s.refused.slice(refusedBefore), [], "requests refused while five books opened");
    await s.close(tab);
  }

  // A 60-page, 16 MB scanned PDF (page objects spread through the file) opens at its last page. Opening reads the
  // chunk of every page object (the library checks the last page while opening, and finding it exactly takes every
  // kid before it), each chunk once, at most 4 requests at once.
  {
    const tab = await s.tab();
    await tab.context.addInitScript(() => localStorage.setItem("quillbarrow-reading:test:scan.pdf", "59"));
    await tab.context.addInitScript(countStreamReads);
    const opened = await s.open(tab, "index.html", [s.openMessage("scan.pdf")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "pdf", search: true }, "the scanned PDF opened");
    const frame = s.reader(tab);
    await until("page 60", async () => (await position(frame)) === "Page 60 of 60");
    const last = ".page-slot:nth-child(60) .page";
    equal(await until("page 60 drawn", async () => dominant(await pageColour(frame, last))), "blue", "page 60");
    const size = s.bed.files["scan.pdf"].size;
    const reads = s.streamRequests(tab, "scan.pdf");
    check(reads.every((range) => pdfChunks(range, size)), `PDF reads are runs of chunks: ${reads}`);
    const counts = chunkCounts(reads, size);
    equal([...counts.values()].filter((n) => n > 1), [], "each chunk of the PDF read once");
    const most = await s.mostOpen(tab);
    check(most <= 4, `${most} PDF reads at once`);
    console.log(
      `scan.pdf: page 60 from ${counts.size} of ${Math.ceil(size / PDF_CHUNK)} chunks in ${reads.length} requests`,
    );
    await s.close(tab);
  }

  // Every read refused: each is asked 6 times (1 s apart without Retry-After), then the reader says it failed.
  {
    const tab = await s.tab();
    const file = s.bed.files["scan.pdf"];
    s.stubbed.add(file.url);
    await tab.context.route(file.url, (route) =>
      route.fulfill({ status: 429, contentType: "application/json", body: '{"error":"rate limit exceeded"}' }),
    );
    const failed = await s.open(tab, "index.html", [s.openMessage("scan.pdf")]);
    equal(failed, { type: "quillbarrow-reader-error", message: "File range download failed (429)." }, "refused PDF");
    const reads = s.streamRequests(tab, "scan.pdf");
    equal(reads, Array(6).fill(reads[0]), "one block asked six times, nothing else");
    const text = await s
      .reader(tab)
      .evaluate(() => document.querySelector("#status-text").innerText.replace(/\s+/g, " ").trim());
    check(text.startsWith("Could not open this file. File range download failed (429)."), `the reader shows: ${text}`);
    await s.close(tab);
  }

  // An 80-page, 26 MB comic paged every 350 ms reaches its last page.
  {
    const tab = await s.tab({ mode: "paginated" });
    await tab.context.addInitScript(countStreamReads);
    const refusedBefore = s.refused.length;
    const opened = await s.open(tab, "index.html", [s.openMessage("long.cbz")]);
    equal(opened, { type: "quillbarrow-reader-opened", format: "cbz", search: false }, "the long comic opened");
    const frame = s.reader(tab);
    for (let page = 2; page <= 80; page += 1) {
      await frame.click("#next");
      await frame.evaluate(() => new Promise((resolve) => setTimeout(resolve, 350)));
    }
    await until("the last comic page", async () => (await position(frame)) === "Page 80 of 80");
    equal(await until("the last page drawn", async () => dominant(await pageColour(frame))), "blue", "page 80");
    const errors = await tab.page.evaluate(() =>
      window.__messages.filter((m) => m.type === "quillbarrow-reader-error"),
    );
    equal(errors, [], "reader errors while paging");
    const most = await s.mostOpen(tab);
    check(most <= 4, `${most} comic reads at once`);
    const reads = s.streamRequests(tab, "long.cbz");
    console.log(
      `long.cbz: ${reads.length} reads of ${blocksOf("long.cbz")} blocks, ` +
        `${s.refused.length - refusedBefore} refused and asked again`,
    );
    await s.close(tab);
  }
}

// ---- Range reads that meet network faults, and what the first page costs ----

// A loopback proxy in front of the server. Once armed, it answers the first stream read of more than one PDF chunk
// (adjacent chunks in one request) with 502, as the server does for some engine failures, and cuts the next such
// read of other bytes halfway through its body. Every stream read's Range header is kept in `reads`, and each fault
// as [kind, range].
async function faultProxy(target) {
  const state = { armed: false, reads: [], faults: [] };
  const server = http.createServer((request, response) => {
    const range = /^bytes=(\d+)-(\d+)$/.exec(request.headers.range ?? "");
    let fault = null;
    if (request.url.startsWith("/preview/stream?") && range) {
      state.reads.push(range[0]);
      const merged = Number(range[2]) - Number(range[1]) + 1 > PDF_CHUNK;
      const [first] = state.faults;
      if (state.armed && merged && !first) fault = "502";
      else if (state.armed && merged && state.faults.length === 1 && first[1] !== range[0]) fault = "cut";
      if (fault) state.faults.push([fault, range[0]]);
    }
    if (fault === "502") {
      response.writeHead(502, { "content-type": "text/plain; charset=utf-8" });
      response.end("preview upstream failed");
      return;
    }
    const headers = { ...request.headers, host: new URL(target).host };
    const upstream = http.request(`${target}${request.url}`, { method: request.method, headers }, (reply) => {
      response.writeHead(reply.statusCode, reply.headers);
      if (fault !== "cut") {
        reply.pipe(response);
        return;
      }
      let left = Math.floor(Number(reply.headers["content-length"]) / 2);
      reply.on("data", (data) => {
        if (left <= 0) return;
        const part = data.subarray(0, left);
        left -= part.length;
        if (left > 0) response.write(part);
        else {
          reply.destroy();
          response.write(part, () => response.socket.destroy());
        }
      });
    });
    upstream.on("error", () => response.destroy());
    request.pipe(upstream);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  return { base: `http://127.0.0.1:${server.address().port}`, state, close };
}

// Watches the reader frame: the Range headers it sends before it has drawn a page (`__beforeDraw`), and the first
// page a Scroll layout draws (`__firstDrawn`, counted from 1).
function watchFirstDraw() {
  if (!location.pathname.endsWith("/reader/index.html")) return;
  const drawn = () => document.querySelector(".page-single .page, .page-slot .page");
  window.__beforeDraw = [];
  const fetch = window.fetch;
  window.fetch = function (input, init) {
    const range = init?.headers?.Range;
    if (range && !drawn()) window.__beforeDraw.push(range);
    return fetch.apply(this, arguments);
  };
  new MutationObserver((_, observer) => {
    const page = drawn();
    if (!page) return;
    observer.disconnect();
    const slot = page.closest(".page-slot");
    window.__firstDrawn = slot ? [...slot.parentElement.children].indexOf(slot) + 1 : "single";
  }).observe(document, { childList: true, subtree: true });
}

const grey = (rgb) => Boolean(rgb) && rgb.every((c) => Math.abs(c - 200) < 16);

async function rangesGroup(s) {
  const size = s.bed.files["scan.pdf"].size;

  // One 502 and one cut body on the way, in the preview page loaded through the proxy so that the reader's reads pass
  // it: both layouts still draw the pages asked for, the top page answering, and each failed read is asked again for
  // what it had not delivered.
  const proxy = await faultProxy(s.base);
  try {
    const ps = new Session({ ...s.bed, serve: { ...s.bed.serve, base: proxy.base } }, s.browser, s.out);
    // A preview page for each layout, so that each opens the file at its start: the reader keeps its place a moment
    // after each move, which may fall after a test has forgotten it and before the page closes the reader.
    for (const mode of ["paginated", "scrolled"]) {
      const tab = await ps.tab({ preview: true, mode });
      const probe = answering(tab);
      let failure = null;
      try {
        Object.assign(proxy.state, { armed: true, reads: [], faults: [] });
        const { frame, error } = await openInPreview(ps, tab, "scan.pdf");
        equal(error, null, `scan.pdf: the preview page's error line (${mode})`);
        for (let page = 1; page <= 3; page += 1) {
          if (mode === "paginated") {
            if (page > 1) await frame.click("#next");
            await until(`page ${page} (${mode})`, async () => (await position(frame)) === `Page ${page} of 60`);
            check(grey(await pageColour(frame)), `page ${page} drawn (${mode})`);
          } else {
            const slot = `.page-slot:nth-child(${page})`;
            await frame.evaluate((chosen) => document.querySelector(chosen).scrollIntoView(), slot);
            await until(`page ${page} drawn (${mode})`, async () => grey(await pageColour(frame, `${slot} .page`)));
          }
        }
        equal(await tab.page.isVisible("#reader-error"), false, `the preview page shows a reader error (${mode})`);
        equal(await readerError(frame), null, `the reader's error (${mode})`);
        const { reads, faults } = proxy.state;
        equal(faults.map(([kind]) => kind), ["502", "cut"], `faults met (${mode})`);
        const bounds = (range) => range.slice(6).split("-").map(Number);
        for (const [kind, range] of faults) {
          const [start, end] = bounds(range);
          const again = reads.slice(reads.indexOf(range) + 1).find((r) => {
            const [a, b] = bounds(r);
            return b === end && a >= start;
          });
          check(again, `the read that met the ${kind} was asked again (${mode}): ${reads}`);
        }
        check(reads.every((range) => pdfChunks(range, size)), `PDF reads are runs of chunks (${mode}): ${reads}`);
      } catch (error) {
        failure = error;
      }
      const slowest = await probe.stop();
      const met = proxy.state.faults.map((f) => f.join(" ")).join(", ");
      const reads = proxy.state.reads.length;
      console.log(`scan.pdf through faults (${mode}): ${met}; ${reads} reads; answering within ${slowest} ms`);
      if (failure) throw failure;
      check(slowest < 5000, `scan.pdf through faults (${mode}): the top page took ${slowest} ms to answer`);
      await ps.close(tab);
    }
    s.refused.push(...ps.refused);
  } finally {
    await proxy.close();
  }

  // Scroll asks for nothing before its first page is drawn that Pages did not need for the same page: the
  // neighbours wait. Opening at a remembered page draws that page first.
  for (const [label, saved, target] of [
    ["page 1", null, 1],
    ["a remembered page 60", "59", 60],
  ]) {
    const chunks = {};
    for (const mode of ["paginated", "scrolled"]) {
      const tab = await s.tab({ mode });
      await tab.context.addInitScript(watchFirstDraw);
      if (saved !== null) {
        await tab.context.addInitScript((v) => localStorage.setItem("quillbarrow-reading:test:scan.pdf", v), saved);
      }
      const opened = await s.open(tab, "index.html", [s.openMessage("scan.pdf")]);
      equal(opened.type, "quillbarrow-reader-opened", `scan.pdf opened at ${label} (${mode})`);
      const frame = s.reader(tab);
      await until(`${label} (${mode})`, async () => (await position(frame)) === `Page ${target} of 60`);
      const first = await until(`a page drawn (${mode})`, () => frame.evaluate(() => window.__firstDrawn));
      if (mode === "scrolled") equal(first, target, `the first page Scroll draws, opening at ${label}`);
      const before = await frame.evaluate(() => window.__beforeDraw);
      chunks[mode] = chunkCounts(before, size);
      await s.close(tab);
    }
    const extra = [...chunks.scrolled.keys()].filter((n) => !chunks.paginated.has(n)).sort((a, b) => a - b);
    equal(extra, [], `chunks Scroll asked for before drawing ${label} that Pages did not need`);
    console.log(
      `scan.pdf at ${label}: ${chunks.paginated.size} chunks before the first draw in Pages, ` +
        `${chunks.scrolled.size} in Scroll`,
    );
  }
}

// ---- Books that reach for the server itself or for another host ----

// The tracker the isolation fixtures' magnets name (make_reader_fixtures.py): each announce is kept as the info hash
// it names, as 40 hexadecimal digits. The other host is the watched address.
const TRACKER = "http://127.0.0.3:6969/announce";
const LISTENER = "http://127.0.0.2:9998/";
const shapeHash = (label) => crypto.createHash("sha1").update(label).digest("hex");

function percentHex(text) {
  let hex = "";
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === "%") {
      hex += text.slice(i + 1, i + 3).toLowerCase();
      i += 2;
    } else {
      hex += text.charCodeAt(i).toString(16).padStart(2, "0");
    }
  }
  return hex;
}

async function watchTracker() {
  const announces = [];
  const server = http.createServer((request, response) => {
    const match = /[?&]info_hash=([^&]*)/.exec(request.url);
    announces.push(match ? percentHex(match[1]) : request.url);
    response.end("d8:intervali3600e5:peers0:e");
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(6969, "127.0.0.3", resolve);
  });
  return { announces, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The server's own inspection of a magnet naming the watched tracker, as the fixtures write it.
function inspectUrl(base, label) {
  const magnet = `magnet:?xt=urn:btih:${shapeHash(label)}&tr=${encodeURIComponent(TRACKER)}`;
  return `${base}/preview/api/inspect?source=${encodeURIComponent(magnet)}`;
}

// Shapes of the isolation fixtures that name the tracker, for telling which one got through.
const SHAPES = ["pi-css", "pi-xsl", "before-head", "before-head-link", "foreign-head", "svg-root", "svg-prefix",
  "svg-xlink", "svg-href", "set", "animate", "use", "html-a", "area", "shadow", "svg-html-xlink"];
const shapeOf = (hash) => SHAPES.find((label) => shapeHash(label) === hash) ?? hash;

// The chapter frame of the reader whose text holds `needle`; fails when a chapter frame left its object URL.
function chapterWith(s, tab, needle, what) {
  return until(what, async () => {
    const reader = s.reader(tab);
    for (const f of tab.page.frames()) {
      // A frame being made has no address yet, or about:blank.
      if (f.parentFrame() !== reader || f.url() === "" || f.url() === "about:blank") continue;
      if (!f.url().startsWith("blob:")) return { left: f.url() };
      if (await f.evaluate((n) => document.documentElement?.textContent.includes(n), needle)) return f;
    }
    return null;
  });
}

// Clicks every element marked data-click in a chapter, as a user would (the mouse at the element), and checks after
// each click that the frame still shows its chapter (a fragment of it at most).
async function clickEverything(tab, chapter, what) {
  const document = (url) => url.split("#")[0];
  const url = document(chapter.url());
  const labels = await chapter.$$eval("[data-click]", (elements) => elements.map((e) => e.dataset.click));
  for (const label of labels) {
    const box = await (await chapter.$(`[data-click="${label}"]`))?.boundingBox();
    check(box?.width > 0, `${what}: ${label} is shown`);
    await tab.page.mouse.click(box.x + Math.min(box.width / 2, 20), box.y + box.height / 2);
    // A navigation or a window starts within a moment of the click.
    await tab.page.waitForTimeout(250);
    check(!chapter.isDetached() && document(chapter.url()) === url, `${what}: the click on ${label} left the chapter`);
  }
  return labels;
}

async function isolationGroup(s) {
  const remote = await watchRemote();
  const tracker = await watchTracker();
  try {
    await isolation(s, remote, tracker);
  } finally {
    await remote.close();
    await tracker.close();
  }
}

// A request of `page` to the other host arrives there: the watch works (the browser's own check of requests to
// local addresses is off for this group, as it would not apply to a host on the internet). The count starts again.
async function controlRequest(page, remote, label) {
  await page.evaluate((url) => {
    new Image().src = url;
  }, `${LISTENER}${label}`);
  await until(`the control request ${label}`, () => remote.requests.includes(`GET /${label} HTTP/1.1`));
  remote.requests.length = 0;
  remote.connections.length = 0;
}

async function isolation(s, remote, tracker) {
  // The watches work: an inspection of a magnet naming the tracker makes the server announce there, and a page on
  // the server's origin reaches the other host.
  const control = new AbortController();
  fetch(inspectUrl(s.base, "control"), { signal: control.signal }).catch(() => {});
  await until("the control announce", () => tracker.announces.includes(shapeHash("control")));
  control.abort();
  {
    const context = await s.browser.newContext();
    const page = await context.newPage();
    await page.goto(`${s.base}/preview/healthz`);
    await controlRequest(page, remote, "control-reader");
    await context.close();
  }

  // Loads that displace a policy inside the chapter (processing instructions, a head in another namespace, loads
  // before the head, an SVG root) and every kind of link, in an EPUB and as loose files, in both layouts: each chapter
  // frame holds the chapter policy itself, no click leaves the chapter or opens a window, and nothing reaches the
  // server's inspection, the tracker or the other host.
  const books = [
    ["isolation.epub", [["Pi", "The pi needle"], ["Head", "The head needle"], ["Drawing", "The drawing needle"],
      ["Links", "The links needle"]]],
    ["pi.xhtml", [[null, "The pi needle"]]],
    ["head.xhtml", [[null, "The head needle"]]],
    ["drawing.xhtml", [[null, "The drawing needle"]]],
    ["links.html", [[null, "The links needle"]]],
  ];
  const clicked = new Set();
  for (const mode of ["scrolled", "paginated"]) {
    for (const [name, chapters] of books) {
      const tab = await s.tab({ mode });
      const opened = await s.open(tab, "index.html", [s.openMessage(name)]);
      equal(opened.type, "quillbarrow-reader-opened", `${name} opened (${mode})`);
      const frame = s.reader(tab);
      for (const [label, needle] of chapters) {
        if (label) await frame.selectOption("#toc", { label });
        const what = `${name}: "${needle}" (${mode})`;
        const chapter = await chapterWith(s, tab, needle, what);
        check(!chapter.left, `a chapter frame of ${name} went to ${chapter.left} (${mode})`);
        const policy = await (await chapter.frameElement()).getAttribute("csp");
        equal(policy, SECTION_POLICY, `${what}: the frame's own policy`);
        for (const clickedLabel of await clickEverything(tab, chapter, what)) clicked.add(clickedLabel);
      }
      const pwned = await Promise.all([tab.page, frame].map((f) => f.evaluate(() => window.__pwned ?? null)));
      equal(pwned, [null, null], `nothing of ${name} ran (${mode})`);
      equal(tab.record.popups.map((p) => p.url()), [], `windows opened by ${name} (${mode})`);
      const reached = tab.record.inspections.filter((r) => r.failure()?.errorText !== "csp").map((r) => r.url());
      equal(reached, [], `inspections asked by ${name} (${mode})`);
      await s.close(tab);
    }
  }
  equal(
    [...clicked].sort(),
    ["animate", "area", "html-a", "ping", "set", "shadow", "svg-href", "svg-html-xlink", "svg-prefix", "svg-xlink",
      "use"],
    "every kind of link was clicked",
  );
  // An announce follows an inspection within moments; give one that got through the time to arrive.
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const announced = tracker.announces.filter((hash) => hash !== shapeHash("control")).map(shapeOf);
  equal([...new Set(announced)], [], "shapes announced to the book's tracker");
  equal([remote.connections.length, remote.requests], [0, []], "connections to the other host");

  await bareSanitizer(s, remote);
}

const GIF = "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";

// Markup that stayed live without the policy: an XSLT processing instruction; SVG links to script under a prefix
// other than xlink and by set and animate, a link to a data document, images, filters and uses of another host, a
// frame, an alternate style sheet; srcset lists that start with data, background attributes and a ping.
function bareVectors() {
  const xsl =
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:template match="/">' +
    '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>The vector needle</p>' +
    `<img src="${LISTENER}xsl"/><script>parent.__pwned = "xsl"</script></body></html></xsl:template>` +
    "</xsl:stylesheet>";
  const row = (n) => `<rect y="${n * 40}" width="240" height="30" fill="#88c"/>`;
  const transformed =
    `<?xml-stylesheet type="text/xsl" href="data:text/xml;base64,${Buffer.from(xsl).toString("base64")}"?>` +
    '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>xsl</title></head><body><p>The vector needle</p>' +
    "</body></html>";
  const xhtml =
    '<html xmlns="http://www.w3.org/1999/xhtml" xmlns:q="http://www.w3.org/1999/xlink" ' +
    'xmlns:xlink="http://www.w3.org/1999/xlink"><head><title>vectors</title>' +
    `<link rel="alternate stylesheet" title="alt" href="${LISTENER}alternate"/></head><body>` +
    '<p>The vector needle</p><svg xmlns="http://www.w3.org/2000/svg" width="300" height="330">' +
    `<a q:href="javascript:void(parent.__pwned='svg-prefix')" data-click="svg-prefix">${row(0)}</a>` +
    `<a data-click="set"><set attributeName="href" to="javascript:void(parent.__pwned='set')"/>${row(1)}</a>` +
    '<a data-click="animate"><animate attributeName="xlink:href" ' +
    `values="javascript:void(parent.__pwned='animate')" dur="1s" fill="freeze"/>${row(2)}</a>` +
    `<a xlink:href="data:text/html,&lt;p&gt;data document&lt;/p&gt;" data-click="data-link">${row(3)}</a>` +
    `<image href="${LISTENER}image" y="170" width="10" height="10"/>` +
    `<filter id="f"><feImage href="${LISTENER}feimage"/></filter>` +
    '<rect filter="url(#f)" y="190" width="9" height="9"/>' +
    `<use href="${LISTENER}use#x" y="210"/></svg>` +
    '<frame src="data:text/html,&lt;p&gt;frame&lt;/p&gt;"/></body></html>';
  const html =
    `<!DOCTYPE html><html><head><link rel="alternate stylesheet" title="alt" href="${LISTENER}alternate-html">` +
    `</head><body background="${LISTENER}background"><p>The vector needle</p>` +
    `<img srcset="${GIF} 2x, ${LISTENER}srcset 1x" alt="">` +
    `<picture><source srcset="${GIF} 2x, ${LISTENER}source 1x"><img src="${GIF}" alt=""></picture>` +
    `<table background="${LISTENER}table"><tr><td>cell</td></tr></table>` +
    `<p><a href="#p" id="p" ping="${LISTENER}ping" data-click="ping">a link with a ping</a></p></body></html>`;
  return [
    ["xslt", transformed, "application/xhtml+xml"],
    ["svg", xhtml, "application/xhtml+xml"],
    ["html", html, "text/html"],
  ];
}

// What the sanitiser gives, without the policy it puts first and shown in a plain frame with no policy of any kind:
// no script runs, no request leaves, no click navigates; and the document it builds has one head, in its own
// namespace, with the policy first.
async function bareSanitizer(s, remote) {
  const context = await s.browser.newContext({ viewport: { width: 900, height: 700 } });
  context.setDefaultTimeout(WAIT_MS);
  try {
    // The reader page's markup without its script and without any policy, so that its module can be imported.
    await context.route(`${s.base}/preview/reader/__bare.html`, async (route) => {
      const response = await route.fetch({ url: `${s.base}/preview/reader/index.html` });
      const body = (await response.text()).replace(/<script\b[^>]*><\/script>/g, "");
      await route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body });
    });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    await page.goto(`${s.base}/preview/reader/__bare.html`);
    await page.evaluate(async () => {
      window.R = await import("./reader.js");
    });
    await controlRequest(page, remote, "control-bare");

    // srcset lists split as browsers split them.
    const lists = [
      ["a.png 1x, b.png 2x", ["a.png", "b.png"]],
      ["data:image/png;base64,AA,BB 1x, http://x/b 2x", ["data:image/png;base64,AA,BB", "http://x/b"]],
      ["a.png,b.png", ["a.png,b.png"]],
      [" ,, a.png,,, b.png", ["a.png", "b.png"]],
      ["a.png 1x (x, http://x/y), c.png", ["a.png", "c.png"]],
      ["a.png 100w,\tc.png\n50w", ["a.png", "c.png"]],
      ["", []],
    ];
    for (const [list, urls] of lists) {
      equal(await page.evaluate((l) => window.R.sourceSetUrls(l), list), urls, `srcset ${JSON.stringify(list)}`);
    }

    // The document the sanitiser builds, for shapes that displace a policy put into the book's own document: the
    // html root alone, its children a head and a body, one head (in the XHTML namespace) with the policy first, and
    // the body starting with `first`.
    const XHTML = "application/xhtml+xml";
    const html = (inner) => `<html xmlns="http://www.w3.org/1999/xhtml">${inner}</html>`;
    const shapes = [
      [
        "an xml-stylesheet before the root",
        `<?xml-stylesheet type="text/css" href="x.css"?>${html("<head><title>t</title></head><body><p>x</p></body>")}`,
        XHTML,
        "p",
      ],
      [
        "a head in another namespace",
        html('<x:head xmlns:x="urn:x"><style>p{}</style></x:head><body><p>x</p></body>'),
        XHTML,
        "head",
      ],
      [
        "content before the head",
        html("<style>p{}</style><head><title>t</title></head><body><p>x</p></body>"),
        XHTML,
        "style",
      ],
      ["an SVG root", '<svg xmlns="http://www.w3.org/2000/svg"><style>p{}</style><text>x</text></svg>', XHTML, "svg"],
      ["a foreign root", '<x:book xmlns:x="urn:x"><x:head/></x:book>', XHTML, "book"],
      [
        "two heads and a nested one",
        html("<head/><head><style>p{}</style></head><body><div><head><title>n</title></head></div></body>"),
        XHTML,
        "style",
      ],
      [
        "an HTML document",
        "<!DOCTYPE html><html><head><title>t</title></head><body><p>x</p></body></html>",
        "text/html",
        "p",
      ],
      // Each parse drops a newline after <pre>: the rounds settle on what parses as built, not on equal text.
      ["text after blank lines", `<pre>${"\n".repeat(8)}text</pre>`, "text/html", "pre"],
    ];
    for (const [label, text, type, first] of shapes) {
      const built = await page.evaluate(
        ([markup, kind]) => {
          const ns = "http://www.w3.org/1999/xhtml";
          const clean = window.R.sanitizeMarkup(markup, kind);
          const doc = new DOMParser().parseFromString(clean.text, clean.type);
          const root = doc.documentElement;
          const name = (node) => `${node.namespaceURI === ns ? "" : "foreign "}${node.localName}`;
          const policy = root.firstElementChild?.firstElementChild;
          return {
            type: clean.type,
            outside: [...doc.childNodes].filter((n) => n !== root && n.nodeType !== Node.DOCUMENT_TYPE_NODE).length,
            root: name(root),
            children: [...root.childNodes].map(name),
            heads: [...doc.getElementsByTagNameNS(ns, "head")].length,
            policy: [name(policy), policy.getAttribute("http-equiv"), policy.getAttribute("content")],
            first: root.lastElementChild?.firstElementChild?.localName ?? null,
          };
        },
        [text, type],
      );
      const expected = {
        type,
        outside: 0,
        root: "html",
        children: ["head", "body"],
        heads: 1,
        policy: ["meta", "Content-Security-Policy", SECTION_POLICY],
        first,
      };
      equal(built, expected, `the document built for ${label}`);
    }

    // Long lists of children that the sanitiser moves (out of a form, an element of too many attributes, from
    // outside the body and out of a second body): 130,000 of them are more than one call takes as arguments.
    const many = "<p>x</p>".repeat(130000);
    const attributes = Array.from({ length: 300 }, (_, n) => ` a${n}`).join("");
    const long = [
      ["a form", `<form>${many}</form>`, "text/html"],
      ["an element of too many attributes", `<div${attributes}>${many}</div>`, "text/html"],
      ["content outside the body", html(`<head><title>t</title></head>${many}`), XHTML],
      ["a second body", html(`<head/><body><body>${many}</body></body>`), XHTML],
    ];
    for (const [label, text, type] of long) {
      const kept = await page.evaluate(([markup, kind]) => {
        const clean = window.R.sanitizeMarkup(markup, kind);
        return new DOMParser().parseFromString(clean.text, clean.type).getElementsByTagName("p").length;
      }, [text, type]);
      equal(kept, 130000, `paragraphs kept from ${label}`);
    }

    // Vectors that stayed live without the policy, each sanitised, its policy taken out, and shown in a frame of no
    // policy, every clickable one clicked.
    const frames = await page.evaluate((vectors) => Promise.all(vectors.map(([label, text, type]) => {
      const clean = window.R.sanitizeMarkup(text, type);
      clean.text = clean.text.replace(/<meta http-equiv="Content-Security-Policy"[^>]*>/, "");
      const frame = document.createElement("iframe");
      frame.name = label;
      frame.style.cssText = "display:block;width:400px;height:600px;border:0";
      return new Promise((resolve) => {
        frame.addEventListener("load", () => resolve(label), { once: true });
        frame.src = URL.createObjectURL(new Blob([clean.text], { type: `${clean.type};charset=utf-8` }));
        document.body.append(frame);
      });
    })), bareVectors());
    for (const label of frames) {
      const frame = page.frame({ name: label });
      const what = `the sanitised ${label} in a frame of no policy`;
      check(
        await frame.evaluate(() => document.documentElement.textContent.includes("The vector needle")),
        `${what}: shown as sanitised`,
      );
      await clickEverything({ page }, frame, what);
      equal(frame.childFrames().length, 0, `${what}: frames inside`);
    }
    // Images, style sheets and pings start at once; give them the time to arrive.
    await page.waitForTimeout(1000);
    equal(await page.evaluate(() => window.__pwned ?? null), null, "script run by the sanitised markup");
    equal([remote.connections.length, remote.requests], [0, []], "connections of the sanitised markup elsewhere");
    equal(problems, [], "page errors of the bare page");
  } finally {
    await context.close();
  }
}

// ---- Large and oddly named markup ----

// Runs `work`, opening a file in the preview page `tab` watched by `probe` (`answering`); the work must end within
// 15 s, the top page answer every time within that too (a frozen page stays silent for half a minute or more), and
// the page neither throw nor crash.
async function whileAnswering(tab, probe, what, work) {
  probe.lap();
  const started = Date.now();
  try {
    await work();
  } finally {
    // A crash shows in the work only as waits that time out: it is the failure to report.
    equal(tab.record.problems, [], `${what}: page errors`);
  }
  const took = Date.now() - started;
  const slowest = probe.lap();
  console.log(`${what}: done after ${took} ms; the top page answered within ${slowest} ms`);
  check(took < 15000, `${what} took ${took} ms`);
  check(slowest < 15000, `${what}: the top page took ${slowest} ms to answer`);
}

// The refusal a chapter of each hostile book shows (make_reader_fixtures.py), and what a loose one shows instead of
// opening.
const REFUSED_CHAPTERS = [
  ["deep.epub", "Its markup nests more than 256 levels deep."],
  ["attributes.epub", "It holds more than 500,000 attributes."],
  ["paragraphs.epub", "It holds more than 250,000 elements."],
  ["huge.epub", "It holds more than 16 MiB of markup."],
];
const REFUSED_DOCUMENT =
  "This document cannot be shown in the browser reader: its markup nests more than 256 levels deep.";
// What the preview page says before the reader's own message when the reader fails.
const READER_FAILED = "The reader could not open this file. Try again, or download the file.";

// The measure of markup against what Chromium's parsers build: the table of shapes, and random tag soup (a fixed
// seed) that never yields more elements, attributes or depth than the measure counted.
async function measureAgainstBrowser(s) {
  const tab = await s.tab();
  const shapes = [
    ...HTML_SHAPES.map(([label, text, built]) => [label, text, built, false]),
    ...XML_SHAPES.map(([label, text, built]) => [label, text, built, true]),
  ];
  const found = await tab.page.evaluate(async (table) => {
    const { measureMarkup } = await import("/preview/reader/markup-bounds.js");
    const unbounded = { bytes: Infinity, depth: Infinity, elements: Infinity, attributes: Infinity };
    const built = (text, xml) => {
      const doc = new DOMParser().parseFromString(text, xml ? "application/xhtml+xml" : "text/html");
      const counts = { elements: 0, attributes: 0, depth: 0 };
      const stack = [[doc, 0]];
      while (stack.length > 0) {
        const [node, depth] = stack.pop();
        for (let child = node.firstElementChild; child; child = child.nextElementSibling) {
          counts.elements += 1;
          counts.attributes += child.attributes.length;
          counts.depth = Math.max(counts.depth, depth + 1);
          stack.push([child, depth + 1]);
          if (child.content instanceof DocumentFragment) stack.push([child.content, depth + 1]);
        }
      }
      return counts;
    };
    const under = (text, xml, browser) => {
      const measured = measureMarkup(text, { xml, bounds: unbounded });
      const less = ["elements", "attributes", "depth"].filter((key) => measured[key] < browser[key]);
      return less.length > 0 ? { text: text.slice(0, 300), browser, less } : null;
    };
    const shapes = table.map(([label, text, expected, xml]) => ({ label, expected, browser: built(text, xml) }));
    // Random soups of tags that the tree builder treats each in its own way.
    const names = ("p div b i a font nobr table tr td th tbody caption col li ul dd dt h1 span svg math g " +
      "foreignObject desc mi annotation-xml style script textarea title template select option button form " +
      "object br img hr input pre xmp plaintext body html ruby rt frameset s u code section").split(" ");
    const attributes = ["", " id=1", " id=2", ' class="x"', " size=2", ' encoding="text/html"'];
    const pieces = ["<!--", "-->", "<![CDATA[", "]]>", "<?", ">", "x", " "];
    let seed = 42;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    const soups = [];
    for (let n = 0; n < 500; n += 1) {
      let text = "";
      for (let length = 5 + random(60); length > 0; length -= 1) {
        const roll = random(20);
        const name = names[random(names.length)];
        if (roll < 9) text += `<${name}${attributes[random(attributes.length)]}${random(8) === 0 ? "/" : ""}>`;
        else if (roll < 15) text += `</${name}>`;
        else text += pieces[random(pieces.length)];
      }
      if (random(4) === 0) text += text.slice(random(text.length)).repeat(20);
      const found = under(text, false, built(text, false));
      if (found) soups.push(found);
    }
    return { shapes, soups };
  }, shapes);
  for (const { label, expected, browser } of found.shapes) equal(browser, expected, `what Chromium builds: ${label}`);
  equal(found.soups.slice(0, 3), [], "random markup the measure counts less of than Chromium builds");
  await s.close(tab);
}

// Hostile books in one preview page, layout after layout, the page watched all the while. A chapter with one element
// of 50,000 attributes, as a loose document and in an EPUB, opens. A book whose first chapter is past what the reader
// parses (100,000 nested elements, 2.5 million attributes, a million paragraphs, 100 MiB) opens with that chapter's
// refusal in its place, and the next chapter reads (reached by the contents, the next button and search). A loose
// document of 100,000 nested elements (HTML, XHTML or a FictionBook, which is one document) says why it cannot be
// shown. Each within 15 s, the top page answering within that too.
async function hostileInPreview(s) {
  const tab = await s.tab({ preview: true });
  const probe = answering(tab);
  let failure = null;
  try {
    for (const mode of ["scrolled", "paginated"]) {
      for (const name of ["wide.html", "wide.epub"]) {
        const what = `${name} (${mode})`;
        await whileAnswering(tab, probe, what, async () => {
          equal((await openInPreview(s, tab, name, { mode })).error, null, `${what}: the preview page's error line`);
          await chapterWith(s, tab, "The wide needle", `${what}: the wide chapter shown`);
        });
      }
      for (const [name, detail] of REFUSED_CHAPTERS) {
        const what = `${name} (${mode})`;
        await whileAnswering(tab, probe, what, async () => {
          equal((await openInPreview(s, tab, name, { mode })).error, null, `${what}: the preview page's error line`);
          const notice = await chapterWith(s, tab, "This chapter cannot be shown in the browser reader.", what);
          const text = await notice.evaluate(() => document.body.innerText);
          check(text.includes(detail) && text.includes("The rest of the book can still be read."), `${what}: ${text}`);
        });
        if (mode === "scrolled" && name === "deep.epub") await s.screenshots(tab, "refused-chapter");
        // Onwards by the contents in one layout, by the next button in the other.
        if (mode === "scrolled") await s.reader(tab).selectOption("#toc", { label: "Neighbour" });
        else await s.reader(tab).click("#next");
        await chapterWith(s, tab, "The neighbour needle is here.", `${what}: the next chapter`);
        equal(await searchInPreview(tab, "neighbour needle"), "1 of 1 matches", `${what}: search`);
      }
      for (const name of ["deep.html", "deep.xhtml", "deep.fb2"]) {
        const what = `${name} (${mode})`;
        await whileAnswering(tab, probe, what, async () => {
          const { error } = await openInPreview(s, tab, name, { mode });
          equal(error, `${READER_FAILED} ${REFUSED_DOCUMENT}`, `${what}: the preview page's error line`);
        });
      }
    }
  } catch (error) {
    failure = error;
  }
  const slowest = await probe.stop();
  console.log(`hostile books in the preview page: the top page answered within ${slowest} ms`);
  if (failure) throw failure;
  check(slowest < 15000, `hostile books: the top page took ${slowest} ms to answer`);
  await s.close(tab);
}

async function resilienceGroup(s) {
  await hostileInPreview(s);
  await measureAgainstBrowser(s);

  // Images named after properties of the document, ids named after the window's, and a form whose controls are named
  // after an element's properties: the book opens in both layouts, its chapters show, search and links work.
  for (const mode of ["scrolled", "paginated"]) {
    for (const [name, chapters, matches] of [
      ["named.html", [[null, "HTML"]], "1 of 1 matches"],
      ["named.epub", [["Named HTML", "HTML"], ["Named XHTML", "XHTML"]], "1 of 2 matches"],
    ]) {
      const tab = await s.tab({ mode });
      const opened = await s.open(tab, "index.html", [s.openMessage(name)]);
      const format = name.split(".")[1];
      equal(opened, { type: "quillbarrow-reader-opened", format, search: true }, `${name} opened (${mode})`);
      const frame = s.reader(tab);
      for (const [label, kind] of chapters) {
        if (label) await frame.selectOption("#toc", { label });
        const what = `${name}: the ${kind} chapter (${mode})`;
        const chapter = await chapterWith(s, tab, `This is the ${kind} chapter.`, what);
        check(!chapter.left, `a chapter frame of ${name} went to ${chapter.left} (${mode})`);
        check(
          await chapter.evaluate(() => document.documentElement.textContent.includes("inside the form")),
          `${what}: the form's text is shown`,
        );
        // A link within the chapter is followed by the reader, not by the frame.
        await chapter.click("a[href='#end']");
        check(!chapter.isDetached() && chapter.url().startsWith("blob:"), `${what}: the link left the chapter`);
      }
      equal(await s.search(tab, "named needle", 1), matches, `${name}: search (${mode})`);
      const errors = await tab.page.evaluate(() =>
        window.__messages.filter((m) => m.type === "quillbarrow-reader-error"),
      );
      equal(errors, [], `${name}: reader errors (${mode})`);
      await s.close(tab);
    }
  }
}

// ---- A long ordinary chapter ----

// The reader page's markup without its script or policy, with the reader's module imported as `window.R`.
async function bareReader(s) {
  const context = await s.browser.newContext({ viewport: { width: 900, height: 700 } });
  context.setDefaultTimeout(WAIT_MS);
  await context.route(`${s.base}/preview/reader/__bare.html`, async (route) => {
    const response = await route.fetch({ url: `${s.base}/preview/reader/index.html` });
    const body = (await response.text()).replace(/<script\b[^>]*><\/script>/g, "");
    await route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body });
  });
  const page = await context.newPage();
  await page.goto(`${s.base}/preview/reader/__bare.html`);
  await page.evaluate(async () => {
    window.R = await import("./reader.js");
  });
  return { context, page };
}

const XHTML_TYPE = "application/xhtml+xml";
const xhtmlDocument = (head, body) =>
  '<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title>' +
  `${head}</head><body>${body}</body></html>`;
const htmlDocument = (body) => `<!DOCTYPE html><html><head><title>t</title></head><body>${body}</body></html>`;
const paragraphs = (n, make) => Array.from({ length: n }, (_, i) => make(i)).join("");

// Chapters cut into parts: each part is a whole document holding the chapter's head, the cuts fall between blocks
// (never inside a comment, an attribute, raw text, SVG or a lone long block), nothing of the text is lost or
// repeated, and the ids name the parts that hold them. `weight`: the most a part should weigh, small here.
async function splitCases(s) {
  const words = (i) => `Paragraph ${i} has <em>some</em> words, a <a href="#p${i + 1}">link</a> &amp; more.`;
  const cases = [
    {
      label: "paragraphs in a wrapper (XHTML)",
      text: xhtmlDocument(
        "<style>p{margin:0}</style>",
        `<div id="wrap" class="c"><h1 id="top">T</h1>${paragraphs(40, (i) => `<p id="p${i}">${words(i)}</p>`)}</div>`,
      ),
      type: XHTML_TYPE,
      count: 8,
      weight: 800,
      parts: 4,
      ids: { wrap: 0, top: 0, p0: 0, p39: 3 },
      each: "div.c > p",
      style: true,
    },
    {
      label: "an ordered list numbered on (HTML)",
      text: htmlDocument(`<ol start="3">${paragraphs(30, (i) => `<li>item ${i} ${"x".repeat(20)}</li>`)}</ol>`),
      type: "text/html",
      count: 3,
      weight: 400,
      parts: 3,
      start: 3,
      ids: {},
    },
    {
      label: "unclosed paragraphs and list items (HTML)",
      text: htmlDocument(paragraphs(30, (i) => `<p>para ${i} ${"y".repeat(30)}<ul><li>a${i}<li>b${i}</ul>`)),
      type: "text/html",
      count: 4,
      weight: 700,
      parts: 4,
    },
    {
      label: "markup inside comments, CDATA and attributes (XHTML)",
      text: xhtmlDocument(
        "",
        paragraphs(20, (i) => `<p title="a > b" data-x='>'>${words(i)}</p><!-- </p><p> --><![CDATA[</p><div>]]>`),
      ),
      type: XHTML_TYPE,
      count: 4,
      weight: 500,
      parts: 4,
      each: "p[title]",
    },
    {
      label: "markup inside attributes and raw text (HTML)",
      text: htmlDocument(
        paragraphs(
          20,
          (i) =>
            `<p title="</p><div>">${words(i)}</p><script>"</p><div>"</script><noscript></p></noscript>` +
            "<textarea></p></textarea>",
        ),
      ),
      type: "text/html",
      count: 4,
      weight: 500,
      parts: 4,
    },
    {
      label: "attributes weigh nothing",
      text: xhtmlDocument("", `<p ${paragraphs(4000, (i) => ` a${i}="v"`)}>wide</p><p>The wide needle</p>`),
      type: XHTML_TYPE,
      count: 4,
      weight: 1000,
      parts: 1,
    },
    {
      label: "no body (an SVG root)",
      text: `<svg xmlns="http://www.w3.org/2000/svg">${paragraphs(50, (i) => `<text>${words(i)}</text>`)}</svg>`,
      type: XHTML_TYPE,
      count: 4,
      weight: 500,
      parts: 1,
    },
    {
      label: "one long block",
      text: xhtmlDocument("", `<p>${paragraphs(200, (i) => `word ${i} `)}</p>`),
      type: XHTML_TYPE,
      count: 4,
      weight: 300,
      parts: 1,
    },
    {
      label: "blocks inside SVG stay whole (HTML)",
      text: htmlDocument(
        `${paragraphs(10, (i) => `<p>${words(i)}</p>`)}<svg><foreignObject>` +
          `${paragraphs(10, (i) => `<div>${words(i)}</div>`)}</foreignObject></svg>` +
          paragraphs(10, (i) => `<p>${words(i)}</p>`),
      ),
      type: "text/html",
      count: 8,
      weight: 300,
      parts: 8,
      each: "svg div",
      whole: true,
    },
  ];
  const { context, page } = await bareReader(s);
  try {
    for (const c of cases) {
      const got = await page.evaluate(({ text, type, count, weight, each }) => {
        const { parts, sizes, ids } = window.R.splitMarkup(text, type, count, weight);
        const parse = (markup) => new DOMParser().parseFromString(markup, type);
        const body = (doc) => doc.body ?? doc.documentElement;
        const shown = parts.filter((part) => part !== null);
        const docs = shown.map(parse);
        return {
          parts: shown.length,
          trailingNull: parts.slice(shown.length).every((part) => part === null),
          weighed: sizes.slice(0, shown.length).every((size) => size > 0),
          weight: sizes.reduce((a, b) => a + b, 0),
          wellFormed: docs.every((doc) => doc.getElementsByTagName("parsererror").length === 0),
          text: docs.map((doc) => body(doc).textContent).join("") === body(parse(text)).textContent,
          styled: docs.map((doc) => doc.head?.querySelectorAll("style").length ?? 0),
          each: each ? docs.map((doc) => doc.querySelectorAll(each).length) : null,
          whole: each ? parse(text).querySelectorAll(each).length : null,
          ids: Object.fromEntries(ids),
          starts: docs.map((doc) => Number(doc.querySelector("ol")?.getAttribute("start"))),
          items: docs.map((doc) => doc.querySelectorAll("ol > li").length),
        };
      }, c);
      const what = `cutting ${c.label}`;
      equal(
        [got.parts, got.trailingNull, got.weighed, got.wellFormed, got.text],
        [c.parts, true, true, true, true],
        `${what} (weighing ${got.weight}): parts, unused parts last, weights, well-formed parts, the text kept once`,
      );
      if (c.each) {
        // Every part has its share of them, or (`whole`) one part has them all.
        const holders = got.each.filter((n) => n > 0);
        equal(holders.length, c.whole ? 1 : c.parts, `${what}: parts holding ${c.each}: ${got.each}`);
        equal(holders.reduce((a, b) => a + b, 0), got.whole, `${what}: each ${c.each} in one part`);
      }
      if (c.style) equal(got.styled, Array(c.parts).fill(1), `${what}: the head's style in every part`);
      if (c.ids) equal(Object.fromEntries(Object.keys(c.ids).map((k) => [k, got.ids[k]])), c.ids, `${what}: ids`);
      if (c.start) {
        // Each part's list starts after the items of the parts before.
        const expected = got.items.map((_, n) => c.start + got.items.slice(0, n).reduce((a, b) => a + b, 0));
        equal(got.starts, expected, `${what}: list numbers`);
      }
    }

    // Markup made to trip the cutting (deep nesting with end tags that match nothing, a huge wrapper, lists inside
    // lists, tags and comments left open; too deep to be cut at all, some), each part starting with the chapter's
    // text up to its body; and every
    // fixture above cut short or spliced at random places (a fixed seed). Each is cut without an error into at most
    // `count` parts, the unused ones last.
    const deep = `${"<div>".repeat(20000)}<p>x</p>${"</p>".repeat(20000)}${"<p>y</p>".repeat(500)}`;
    const hostile = [
      ["deep nesting", htmlDocument(deep)],
      ["a wide wrapper", htmlDocument(`<div ${paragraphs(3000, (i) => `a${i}="v"`)}>${"<p>text</p>".repeat(800)}`)],
      ["lists in lists", htmlDocument(`${"<ol><li>".repeat(200)}${"<p>item</p>".repeat(2000)}`)],
      ["an open tag", htmlDocument(`${"<p>a</p>".repeat(300)}<p title="never closed>${"<p>b</p>".repeat(300)}`)],
      ["an open comment", xhtmlDocument("", `${"<p>a</p>".repeat(300)}<!-- ${"<p>b</p>".repeat(300)}`)],
    ];
    const got = await page.evaluate(
      ({ hostile: shapes, fixtures }) => {
        let seed = 42;
        const random = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
        const bits = ["<", ">", "</p>", "<p>", '"', "'", "<!--", "-->", "<![CDATA[", "<body>", "</body>", "&", "<ol>"];
        const inputs = shapes.map(([label, text]) => [label, text, "text/html", true]);
        for (const [label, text, type] of fixtures) {
          for (let n = 0; n < 40; n += 1) {
            const at = random(text.length);
            const mutated =
              n % 2 ? text.slice(0, at) : text.slice(0, at) + bits[random(bits.length)] + text.slice(at + random(8));
            inputs.push([`${label} (mutation ${n})`, mutated, type]);
          }
        }
        const faults = [];
        for (const [label, text, type, plain] of inputs) {
          try {
            const { parts, sizes } = window.R.splitMarkup(text, type, 6, 1000);
            const used = parts.filter((part) => part !== null);
            const prologue = plain ? text.slice(0, text.indexOf("<body>") + 6) : "";
            if (parts.length !== 6 || sizes.length !== 6 || used.length === 0 || parts[used.length - 1] === null) {
              faults.push(`${label}: parts ${parts.map((part) => part !== null)}`);
            } else if (used.length > 1 && !used.every((part) => part.startsWith(prologue))) {
              faults.push(`${label}: a part without the chapter's head`);
            }
          } catch (error) {
            faults.push(`${label}: ${error.message}`);
          }
        }
        return { faults, inputs: inputs.length };
      },
      { hostile, fixtures: cases.map((c) => [c.label, c.text, c.type]) },
    );
    equal(got.faults, [], `cutting ${got.inputs} hostile and broken chapters`);
  } finally {
    await context.close();
  }
}

// The numbers of the paragraphs (by id) that the reader shows down the middle of its view, hit-tested in the chapter
// frames: in pages, the neighbouring pages lie inside the window but are hidden.
async function shownParagraphs(s, tab) {
  const reader = s.reader(tab);
  const host = await (await reader.frameElement()).boundingBox();
  const view = await reader.evaluate(() => {
    const { left, right, top, bottom } = document.querySelector("#viewport").getBoundingClientRect();
    return { left, right, top, bottom };
  });
  const x = host.x + (view.left + view.right) / 2;
  const ys = [];
  for (let y = host.y + view.top + 20; y < host.y + view.bottom - 10; y += 50) ys.push(y);
  const shown = new Set();
  for (const f of tab.page.frames()) {
    if (f.parentFrame() !== reader || !f.url().startsWith("blob:")) continue;
    const box = await (await f.frameElement().catch(() => null))?.boundingBox();
    if (!box) continue;
    const found = await f
      .evaluate(
        ({ px, points }) =>
          points.map(({ py }) => document.elementFromPoint(px, py)?.closest("p[id]")?.id.slice(1) ?? null),
        {
          px: x - box.x,
          points: ys.filter((y) => y > box.y && y < box.y + box.height).map((y) => ({ py: y - box.y })),
        },
      )
      .catch(() => []);
    for (const id of found) if (id !== null) shown.add(Number(id));
  }
  return shown;
}

const isShown = async (s, tab, n) => (await shownParagraphs(s, tab)).has(n);
const firstShown = async (s, tab) => Math.min(...(await shownParagraphs(s, tab)));

async function longGroup(s) {
  await splitCases(s);

  // A first chapter of 30,000 ordinary paragraphs (about 4 MB of EPUB), in the preview page: opened directly in
  // each layout at a saved place, gone through by its contents, links, pages, search, a larger font, a smaller window
  // and a switch of layout; the preview page answers all the while.
  const key = readingKey(s, "novel.epub");
  for (const mode of ["paginated", "scrolled"]) {
    const tab = await s.tab({ mode, preview: true });
    await tab.context.addInitScript((k) => localStorage.setItem(k, JSON.stringify("0:0.75000")), key);
    const probe = answering(tab);
    const steps = [];
    const step = async (what, action) => {
      const at = Date.now();
      probe.lap();
      await action();
      steps.push(`${what} ${Date.now() - at} ms (answering within ${probe.lap()} ms)`);
    };
    let failure = null;
    try {
      let frame = null;
      // A page on or back, until other paragraphs show. The paginator ignores a click for a moment after a turn, so
      // a click that changed nothing is made again (a page more at most is turned).
      // The reader ignores a click that comes just after a turn, so one with no effect is made again; not before 2 s
      // though, so that a turn slow on a busy machine is not made twice. The turn has ended once two looks agree.
      const turn = async (button) => {
        const before = [...(await shownParagraphs(s, tab))].join();
        let after = before;
        let last = before;
        await frame.click(button);
        let clicked = Date.now();
        await until(`a turn by ${button} (${mode}; paragraphs ${before}, then ${after})`, async () => {
          [last, after] = [after, [...(await shownParagraphs(s, tab))].join()];
          if (after === before && Date.now() - clicked >= 2000) {
            await frame.click(button);
            clicked = Date.now();
          }
          return after !== before && after !== "" && after === last;
        });
      };
      const within = async (from, to) => [...(await shownParagraphs(s, tab))].some((n) => n >= from && n <= to);
      // `text`: the position label, or a pattern of it.
      const positionIs = async (text) => {
        let shown = "";
        await until(`the position "${text}" (${mode})`, async () => {
          shown = await position(frame).catch((error) => `(${error.message})`);
          return typeof text === "string" ? shown === text : text.test(shown);
        }).catch((error) => {
          throw new Error(`${error.message}; it shows "${shown}"`);
        });
      };
      await step("open at 75%", async () => {
        let error = null;
        ({ frame, error } = await openInPreview(s, tab, "novel.epub"));
        equal(error, null, `the preview page's error line on novel.epub (${mode})`);
        await positionIs("75% · The middle");
        await until("the saved place shown", async () => (await firstShown(s, tab)) !== Infinity);
      });
      const saved = await firstShown(s, tab);
      check(Math.abs(saved - 22500) < 300, `the saved place shows paragraph ${saved} (${mode})`);

      await step("contents: start", async () => {
        await frame.selectOption("#toc", { label: "The long chapter" });
        await positionIs("0% · The long chapter");
        await until("paragraph 0", () => isShown(s, tab, 0));
      });
      await step("three pages on and back", async () => {
        for (let n = 0; n < 3; n += 1) await turn("#next");
        check(!(await isShown(s, tab, 0)), `paragraph 0 is gone after three turns (${mode})`);
        for (let n = 0; n < 3; n += 1) await turn("#prev");
        await until("paragraph 0 again", () => isShown(s, tab, 0));
      });
      await step("contents: the middle", async () => {
        await frame.selectOption("#toc", { label: "The middle" });
        await positionIs("50% · The middle");
        await until("paragraph 15000", () => isShown(s, tab, 15000));
      });

      // The last paragraph of the part shown links into the next part; a page back shows it again, and on.
      const last = await until("the part's last paragraph", async () => {
        for (const f of tab.page.frames()) {
          if (f.parentFrame() !== frame || !(await f.$("#p15000"))) continue;
          return f.evaluate(() => Number([...document.querySelectorAll("p[id]")].at(-1).id.slice(1)));
        }
        return null;
      });
      check(last > 15000 && last < 29999, `the part holding paragraph 15000 ends at ${last}`);
      // (Clicked in its document: in pages it lies on a later page, out of the mouse's reach.)
      await step("a link into the next part", async () => {
        for (const f of tab.page.frames()) {
          if (f.parentFrame() !== frame || !(await f.$(`#p${last}`))) continue;
          await f.evaluate((id) => document.getElementById(id).querySelector("a").click(), `p${last}`);
        }
        await until(`paragraph ${last + 1}`, () => isShown(s, tab, last + 1));
      });
      await step("a page back and on", async () => {
        await turn("#prev");
        check(await within(last - 6, last), `a page back from paragraph ${last + 1} shows the part before (${mode})`);
        await turn("#next");
        check(await within(last + 1, last + 6), `a page on shows paragraph ${last + 1}'s part again (${mode})`);
      });

      await step("a larger font and a smaller window", async () => {
        for (let n = 0; n < 3; n += 1) await frame.click("#font-larger");
        await until("the larger font", () =>
          frame.evaluate(() => document.querySelector("#font-size").textContent === "22 px"),
        );
        await tab.page.setViewportSize({ width: 640, height: 600 });
        await positionIs("50% · The middle");
        await tab.page.setViewportSize({ width: 900, height: 700 });
        await until("a paragraph on screen", async () => (await firstShown(s, tab)) !== Infinity);
      });
      const near = await firstShown(s, tab);
      check(Math.abs(near - last) < 40, `after restyling, paragraph ${near} is shown near ${last} (${mode})`);

      await step("search", async () => {
        equal(await searchInPreview(tab, "needle1500"), "1 of 2 matches", `search (${mode})`);
        await until("paragraph 1500 found", () => isShown(s, tab, 1500));
        equal(await searchInPreview(tab, "needle1500"), "2 of 2 matches", `search, next (${mode})`);
        await until("paragraph 15000 found", () => isShown(s, tab, 15000));
      });

      const other = mode === "paginated" ? "scrolled" : "paginated";
      await step(`switch to ${other} and back`, async () => {
        for (const layout of [other, mode]) {
          await frame.selectOption("#layout", layout);
          // (The place a fraction of the chapter names may lie a line before the heading of "The middle".)
          await positionIs(/^50% · /);
          await until("a paragraph on screen", async () => (await firstShown(s, tab)) !== Infinity);
          const shown = await firstShown(s, tab);
          check(Math.abs(shown - 15000) < 40, `after switching to ${layout}, paragraph ${shown} is shown (${mode})`);
        }
      });
      await step("the last chapter", async () => {
        await frame.selectOption("#toc", { label: "After" });
        await chapterWith(s, tab, "The after needle", `the last chapter (${mode})`);
        // (Scrolling stops with the short last chapter below the top of the view.)
        await positionIs(mode === "paginated" ? "100% · After" : /^100% · /);
      });
      equal(await readerError(frame), null, `the reader's error (${mode})`);
    } catch (error) {
      failure = error;
    }
    const slowest = await probe.stop();
    console.log(`novel.epub, opened in ${mode}: ${steps.join("; ")}; the top page answered within ${slowest} ms`);
    check(slowest < 5000, `novel.epub (${mode}): the top page took ${slowest} ms to answer`);
    if (failure) throw failure;
    await s.close(tab);
  }

  // 4 MB of plain text, in each layout: its start and, by search, its last line show, the top page answering.
  for (const mode of ["paginated", "scrolled"]) {
    const tab = await s.tab({ mode, preview: true });
    const probe = answering(tab);
    let failure = null;
    try {
      const { frame, error } = await openInPreview(s, tab, "novel.txt");
      equal(error, null, `the preview page's error line on novel.txt (${mode})`);
      await chapterWith(s, tab, "Line 0: ", `the start of novel.txt (${mode})`);
      equal(await searchInPreview(tab, "plain needle"), "1 of 1 matches", `novel.txt: search (${mode})`);
      await until(`novel.txt: the last line shown (${mode})`, async () => (await position(frame)) === "100%");
      await chapterWith(s, tab, "The plain needle is here.", `the end of novel.txt (${mode})`);
      equal(await readerError(frame), null, `the reader's error on novel.txt (${mode})`);
    } catch (error) {
      failure = error;
    }
    const slowest = await probe.stop();
    console.log(`novel.txt, opened in ${mode}: the top page answered within ${slowest} ms`);
    check(slowest < 5000, `novel.txt (${mode}): the top page took ${slowest} ms to answer`);
    if (failure) throw failure;
    await s.close(tab);
  }
}

// ---- The audio visualizer ----

// A page like the preview page's audio view: the visualizer over an audio element that plays the stream. With
// `playFirst`, as the preview page does, the player is playing before the visualizer's module has loaded; it loops,
// so that the first song lasts however long the renderer takes to load.
const VIZ_PAGE = (src, playFirst) => `<!doctype html><html data-theme="dark"><head><meta charset="utf-8">
<style>canvas{width:640px;height:360px;display:block}</style></head><body>
<canvas id="viz"></canvas><audio id="player" src="${src}" preload="auto"></audio>
<script type="module">
const player = document.getElementById("player");
if (${playFirst}) {
  player.loop = true;
  const playing = new Promise((resolve) => player.addEventListener("playing", resolve, { once: true }));
  window.__played = player.play().then(() => "playing", (e) => String(e));
  await playing;
}
const { createVisualizer } = await import("/preview/reader/viz.js");
const canvas = document.getElementById("viz");
window.__events = [];
canvas.addEventListener("vizpresetchange", (event) => window.__events.push(event.detail));
window.__viz = createVisualizer(canvas, player);
window.__viz.start();
</script></body></html>`;

async function visualizerGroup(s, args) {
  const src = s.bed.files["tone.wav"].url;
  const play = (page) =>
    page.evaluate(() =>
      document
        .getElementById("player")
        .play()
        .then(
          () => "playing",
          (e) => String(e),
        ),
    );
  const audioPast = (page, seconds) =>
    until(`the audio past ${seconds} s`, () =>
      page.evaluate((t) => document.getElementById("player").currentTime > t, seconds),
    );

  // Without WebGL: the poster and its credit, and the audio still plays.
  const noWebgl = async (page) => {
    const fallback = await until("the fallback poster", () =>
      page.evaluate(() => window.__events.find((e) => e.fallback) ?? null),
    );
    equal(
      [fallback.label, fallback.author],
      ["Visualization unavailable", "Audio playback remains available"],
      "credit",
    );
    equal(await play(page), "playing", "audio plays without WebGL");
    await audioPast(page, 0.5);
    equal(await page.evaluate(() => [window.__viz.debug().fallback, window.__viz.running]), [true, false], "poster");
  };

  // Reduced motion: one settled still frame, then the count stays while the audio plays on.
  const reducedMotion = async (page) => {
    const still = await until("the still frame", () =>
      page.evaluate(() => {
        const d = window.__viz.debug();
        return d.frameCount > 0 && !d.running ? d : null;
      }),
    );
    check(!still.fallback, `the renderer works here: ${still.lastError}`);
    equal(await play(page), "playing", "audio plays with reduced motion");
    await audioPast(page, 1);
    equal(
      await page.evaluate(() => [window.__viz.frameCount, window.__viz.running]),
      [still.frameCount, false],
      "no frames after the still one",
    );
  };

  // Play started before the visualizer attached: the music drive hears the first song (a live level).
  const firstSong = async (page) => {
    equal(await page.evaluate(() => window.__played), "playing", "the first song plays");
    const heard = await until("the drive hearing the first song", () =>
      page.evaluate(() => {
        const { drive, lastError } = window.__viz.debug();
        return lastError || drive.rms > 0 ? { rms: drive.rms, lastError } : null;
      }),
    );
    check(heard.rms > 0, `a live level during the first song: ${JSON.stringify(heard)}`);
  };

  const webgl = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
  for (const [label, chromiumArgs, motion, body, playFirst] of [
    ["no-webgl", ["--disable-3d-apis"], "no-preference", noWebgl, false],
    ["reduced-motion", webgl, "reduce", reducedMotion, false],
    ["first-song", webgl, "no-preference", firstSong, true],
  ]) {
    const browser = await launchChromium({ args: chromiumArgs });
    try {
      const context = await browser.newContext({ reducedMotion: motion, viewport: { width: 700, height: 420 } });
      context.setDefaultTimeout(WAIT_MS);
      await context.route(`${s.base}/__viz.html`, (route) =>
        route.fulfill({ contentType: "text/html; charset=utf-8", body: VIZ_PAGE(src, playFirst) }),
      );
      context.on("request", (request) => {
        if (request.url().startsWith(`${s.base}/preview/reader/`)) s.assetRequests += 1;
      });
      context.on("response", (response) => {
        if (response.status() === 429) s.refused.push(response.url());
      });
      const page = await context.newPage();
      await page.goto(`${s.base}/__viz.html`);
      await until(`${label}: the visualizer`, () => page.evaluate(() => Boolean(window.__viz)));
      await body(page);
      await page.screenshot({ path: path.join(args.out, `visualizer-${label}.png`) });
    } finally {
      await browser.close();
    }
  }
}

// ---- Main ----

async function main() {
  const args = parseArgs(process.argv.slice(2), ["exe", "out", "group"]);
  args.exe = path.resolve(args.exe);
  await enterNamespace();
  fs.mkdirSync(args.out, { recursive: true });
  let bed = null;
  let failed = false;
  try {
    bed = await setUp(args);
    // Requests to local addresses are checked by the browser only for pages it knows to be on another address space;
    // the isolation group's other host stands in for one on the internet, which no such check stops.
    const browser = await launchChromium(
      args.group === "isolation" ? { args: ["--disable-features=LocalNetworkAccessChecks"] } : {},
    );
    const s = new Session(bed, browser, args.out);
    try {
      if (args.group === "books") await booksGroup(s);
      else if (args.group === "protocol") await protocolGroup(s);
      else if (args.group === "visualizer") await visualizerGroup(s, args);
      else if (args.group === "limits") await limitsGroup(s);
      else if (args.group === "isolation") await isolationGroup(s);
      else if (args.group === "resilience") await resilienceGroup(s);
      else if (args.group === "ranges") await rangesGroup(s);
      else if (args.group === "long") await longGroup(s);
      else throw new Error(`unknown group ${args.group}`);
      // The large files' group looks at refusals where they matter; readers ask again after a refusal.
      if (args.group !== "limits") equal(s.refused, [], "requests refused by the rate limit (default limits)");
      console.log(`reader ${args.group}: ok (${s.assetRequests} reader file requests under the default rate limit)`);
    } finally {
      await browser.close();
    }
  } catch (error) {
    failed = true;
    console.error(error.stack ?? String(error));
    if (bed) console.error(`--- serve output ---\n${bed.serve.log().slice(-4000)}`);
  } finally {
    await stopAll();
  }
  process.exit(failed ? 1 : 0);
}

await main();
