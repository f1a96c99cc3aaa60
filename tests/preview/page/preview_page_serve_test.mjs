// The preview page in headless Chromium against a real `quillbarrow serve` and a loopback libtorrent seeder, in a
// network namespace made by the test (tests/support/browser/serve_bed.mjs). What needs the real server is here;
// the page's own logic under test clocks (poll timing, link expiry, 2,000 files, ...) is in
// preview_page_browser_test.mjs against a stand-in.
//
//   node preview_page_serve_test.mjs --exe <quillbarrow> --out <folder>
//
// By hand: QB_ONLY=<part of a scenario name> runs the scenarios whose names contain it; QB_DEBUG=1 prints every
// request and answer.
//
// Every scenario gets a fresh server (its own database and preview folder) with the default rate limits, so each
// one is a single user's visit. Screenshots go into the output folder. Exits 77 when the machine cannot host the
// test (no Chromium, playwright-core, root, unshare, python3-libtorrent or Opus encoder), 1 for that when CI=true.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { WAIT_MS, check, equal, parseArgs, until, wav } from "../../support/browser/checks.mjs";
import { chromiumDriver, launchChromium, unavailable } from "../../support/browser/chromium.mjs";
import { enterNamespace, startSeeder, startServe, stopAll, workFolder } from "../../support/browser/serve_bed.mjs";

// ---- Fixtures, made at test time ----

// A one-page PDF with a line of text, its cross-reference offsets computed.
function pdf() {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    null,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  const text = "BT /F1 18 Tf 30 100 Td (Quill test page) Tj ET";
  objects[3] = `<< /Length ${text.length} >>\nstream\n${text}\nendstream`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// Ogg Opus from a WAV with opusenc (opus-tools), else ffmpeg's encoder.
function opus(wavPath, opusPath) {
  const tries = [
    ["opusenc", ["--quiet", "--bitrate", "24", wavPath, opusPath]],
    ["ffmpeg", ["-loglevel", "error", "-y", "-i", wavPath, "-c:a", "libopus", "-b:a", "24k", opusPath]],
  ];
  for (const [tool, argv] of tries) {
    const run = spawnSync(tool, argv, { encoding: "utf8" });
    if (run.status === 0 && fs.existsSync(opusPath) && fs.statSync(opusPath).size > 0) return;
  }
  unavailable("no Opus encoder (apt-get install opus-tools)");
}

// A few seconds of WebM (VP8) test picture with ffmpeg; false without it.
function webm(file) {
  const run = spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=15",
    "-t", "4", "-c:v", "libvpx", "-b:v", "100k", "-an", file], { encoding: "utf8" });
  return run.status === 0 && fs.existsSync(file) && fs.statSync(file).size > 0;
}

// Two minutes of Opus in WebM with ffmpeg; false without it. The full-folder case needs a file the browser plays
// from its first pieces (it reads a WAV whole before it plays).
function song(file) {
  const run = spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=120",
    "-c:a", "libopus", "-b:a", "24k", file], { encoding: "utf8" });
  return run.status === 0 && fs.existsSync(file) && fs.statSync(file).size > 0;
}

// A small tmpfs for the preview's data folder, which fill() fills up to less than a piece with another program's
// file; null where it cannot be mounted. It is the test's own: the bed runs in a mount namespace of its own.
function smallFolder(root) {
  const dir = path.join(root, "small-preview");
  fs.mkdirSync(dir);
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=4m", "tmpfs", dir], { encoding: "utf8" });
  if (mounted.status !== 0) {
    console.log(`# cannot mount a tmpfs: ${mounted.stderr.trim()}`);
    return null;
  }
  const filler = path.join(dir, "filler");
  const fill = () => {
    const { bfree, bsize } = fs.statfsSync(dir);
    fs.writeFileSync(filler, Buffer.alloc(bfree * bsize - 8192));
  };
  return { dir, fill, free: () => fs.rmSync(filler), unmount: () => spawnSync("umount", [dir]) };
}

const HOSTILE = `<img src=x onerror="window.__pwned=1">.txt`;
const NAME = "Real & <b>seeded"; // no slash: it is a folder name of the fixture
const NFO = Buffer.from("Release notes\r\n\r\nGreetings to everyone.\r\n");

function makeFixtures(root) {
  const main = path.join(root, NAME);
  const write = (dir, rel, bytes) => {
    const file = path.join(dir, ...rel.split("/"));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
  };
  write(main, "Music/tone.wav", wav(6));
  opus(path.join(main, "Music", "tone.wav"), path.join(main, "Music", "tone.opus"));
  fs.mkdirSync(path.join(main, "Video"), { recursive: true });
  const video = webm(path.join(main, "Video", "clip.webm"));
  write(main, "Books/paper.pdf", pdf());
  write(main, "Info/release.nfo", NFO);
  write(main, HOSTILE, Buffer.from("hello"));
  // Never streamed: selecting it keeps the status below 100 %.
  write(main, "Data/blob.bin", Buffer.alloc(4 * 1024 * 1024, 7));
  const two = path.join(root, "Two NFOs");
  write(two, "A/info.nfo", NFO);
  write(two, "B/info.nfo", NFO);
  const songFile = path.join(root, "song.webm");
  return { main, two, video, song: song(songFile) ? songFile : null };
}

// ---- The bed ----

await enterNamespace();
const args = parseArgs(process.argv.slice(2), ["exe", "out"]);
await chromiumDriver();
fs.rmSync(args.out, { recursive: true, force: true });
fs.mkdirSync(args.out, { recursive: true });
const work = workFolder("qb-page-serve-");

// Every page records the fetches its script makes (with their headers) and the messages each frame receives.
const INIT = () => {
  window.__fetches = [];
  window.__received = [];
  const original = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    window.__fetches.push({ url: String(input), method: init.method ?? "GET", headers: { ...(init.headers ?? {}) } });
    return original(input, init);
  };
  window.addEventListener("message", (event) => window.__received.push(event.data));
};

const failures = [];
const limited = [];
let browser;
let seeder;
let fixtures;
let small;

// One scenario: a fresh server (options for startServe), a fresh browser context recording every request the
// browser sent (with the headers on the wire) and every answer.
async function scenario(name, body, { serve: serveOptions = {}, context: contextOptions = {} } = {}) {
  if (process.env.QB_ONLY && !name.includes(process.env.QB_ONLY)) return;
  let context;
  let page;
  let serve;
  const errors = [];
  const seen = [];
  try {
    serve = await startServe({ exe: args.exe, work, ...serveOptions });
    context = await browser.newContext({ viewport: { width: 1200, height: 900 }, ...contextOptions });
    await context.addInitScript(INIT);
    page = await context.newPage();
    page.on("pageerror", (error) => errors.push(String(error)));
    const sent = [];
    page.on("request", async (request) => {
      sent.push({ url: request.url(), type: request.resourceType(), headers: await request.allHeaders().catch(() => ({})) });
    });
    // Answers are recorded as they arrive; the headers on the wire follow (entry.ready).
    page.on("response", (response) => {
      const request = response.request();
      const entry = {
        url: request.url(),
        path: new URL(request.url()).pathname,
        type: request.resourceType(),
        status: response.status(),
        headers: {},
      };
      entry.ready = request.allHeaders().then((h) => (entry.headers = h), () => {});
      seen.push(entry);
      if (entry.status === 429) limited.push(`${name}: ${entry.url}`);
    });
    page.on("requestfailed", (request) => {
      seen.push({ url: request.url(), path: new URL(request.url()).pathname, type: request.resourceType(),
        status: null, failure: request.failure()?.errorText ?? "failed", headers: {}, ready: Promise.resolve() });
    });
    page.setDefaultTimeout(WAIT_MS);
    if (process.env.QB_DEBUG) {
      page.on("request", (r) => console.log(`# > ${r.resourceType()} ${r.url().slice(0, 90)}`));
      page.on("response", (r) => console.log(`# < ${r.status()} ${r.url().slice(0, 90)}`));
    }
    await body({ page, serve, seen, sent, context });
    check(errors.length === 0, `no page errors: ${errors.join("; ")}`);
    const refused = seen.filter((r) => r.status === 429);
    check(refused.length === 0, `no 429 under the default rate limits: ${refused.map((r) => r.path).join(", ")}`);
    console.log(`ok - ${name} (${seen.length} requests)`);
  } catch (error) {
    failures.push(name);
    console.log(`not ok - ${name}\n${error.stack ?? error}`);
    if (page) {
      await page.screenshot({ path: path.join(args.out, `failed-${name.replace(/\W+/g, "-")}.png`), fullPage: true })
        .catch(() => {});
    }
    if (serve) console.log(`# serve output (tail):\n${serve.log().slice(-3000)}`);
  } finally {
    if (context) await context.close().catch(() => {});
    if (serve) await serve.stop();
  }
}

const rowTexts = (page) => page.$$eval("#file-list .file-path", (rows) => rows.map((row) => row.textContent));
const stateText = (page) => page.textContent("#status-state");
const row = (page, text) => page.locator(".file-row", { has: page.locator(".file-path", { hasText: text }) }).first();
const magnetOf = (key) => encodeURIComponent(seeder.magnet(key));

async function openMain(page, address) {
  await page.goto(address);
  await page.waitForSelector("#file-list .file-row");
}

async function readerOpened(page) {
  await until("the reader frame to report opened", () =>
    page.evaluate(() => window.__received.some((m) => m?.type === "quillbarrow-reader-opened")),
  );
  return page.evaluate(() => window.__received.filter((m) => typeof m?.type === "string").map((m) => m.type));
}

// Plays one file in the audio or video element: current time advances and the stream answers were 206 with the
// seeder's bytes.
async function plays(page, seen, file, disk, element = "audio") {
  await row(page, file.path).click();
  await until(`${file.path} to play`, () => page.evaluate((id) => document.getElementById(id).currentTime > 0.5, element));
  const streams = seen.filter((r) => r.type === "media" && new URL(r.url).searchParams.get("file") === String(file.id));
  check(streams.length > 0, `media requests for ${file.path}`);
  await Promise.all(streams.map((r) => r.ready));
  check(streams.every((r) => r.status === 206), `206 replies for ${file.path}: ${streams.map((r) => r.status)}`);
  check(streams.every((r) => /^bytes=\d+-/.test(r.headers.range ?? "")), `ranges asked for ${file.path}`);
  const src = await page.getAttribute(`#${element}`, "src");
  const answer = await fetch(src.replace(/\/\/[^@/]*@/, "//"), { headers: { Range: "bytes=0-1023", ...disk.auth } });
  equal(answer.status, 206, `a range of ${file.path}`);
  check(Buffer.from(await answer.arrayBuffer()).equals(fs.readFileSync(disk.path).subarray(0, 1024)),
    `${file.path}: the streamed bytes are the seeder's`);
}

const fileByPath = (torrent, suffix) => torrent.files.find((f) => f.path.endsWith(suffix));

try {
  fixtures = makeFixtures(path.join(work, "fixtures"));
  seeder = await startSeeder({ work, fixtures: { main: fixtures.main, two: fixtures.two } });
  browser = await launchChromium();
  const main = seeder.torrents.main;
  const disk = (suffix) => ({ path: fileByPath(main, suffix).disk, auth: {} });
  // The server lists the files in the torrent's order, as the seeder does.
  const idOf = (suffix) => ({ ...fileByPath(main, suffix), id: main.files.indexOf(fileByPath(main, suffix)) });

  await scenario("files, kinds and a hostile name as text; requests below /preview/; light and dark", async ({ page, serve, seen }) => {
    await openMain(page, `${serve.base}/preview/#source=${magnetOf("main")}`);
    const inspected = await (await fetch(`${serve.base}/preview/api/inspect?source=${magnetOf("main")}`)).json();
    equal(inspected.files.map((f) => [f.id, f.path, f.size]), main.files.map((f, i) => [i, f.path, f.size]), "inspected files");
    equal(await page.textContent("#torrent-title"), NAME, "the torrent's name as text");
    const rows = await rowTexts(page);
    equal([...rows].sort(), main.files.map((f) => f.path).sort(), "every file of the torrent listed");
    const kinds = await page.$$eval("#file-list .file-row", (buttons) =>
      Object.fromEntries(buttons.map((b) => [b.querySelector(".file-path").textContent, b.querySelector(".file-kind").textContent])));
    equal([kinds["Music/tone.wav"], kinds["Music/tone.opus"], kinds["Books/paper.pdf"], kinds["Info/release.nfo"],
      kinds["Data/blob.bin"]], ["Audio", "Audio", "Book", "NFO", "Other"], "kinds");
    if (fixtures.video) equal(kinds["Video/clip.webm"], "Video", "the video's kind");
    equal(await page.evaluate(() => window.__pwned ?? null), null, "the hostile name ran nothing");
    equal(await page.$$eval("#file-list img, #torrent-title b", (nodes) => nodes.length), 0, "no element from a name");
    check(rows.includes(HOSTILE), "the hostile name shows as text");
    await until("a status poll", () => seen.some((r) => r.path.endsWith("/api/status")));
    const api = seen.filter((r) => r.path.includes("/api/"));
    check(api.every((r) => r.path.startsWith("/preview/api/")), `API paths below /preview/: ${api.map((r) => r.path)}`);
    check(seen.some((r) => r.path === "/preview/reader/formats.js"), "the classifier below /preview/");
    const shots = {};
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => localStorage.setItem("quillbarrow-theme", t), theme);
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      equal(await page.getAttribute("html", "data-theme"), theme, `theme ${theme}`);
      const file = path.join(args.out, `serve-files-${theme}.png`);
      await page.screenshot({ path: file, fullPage: true });
      shots[theme] = fs.readFileSync(file);
      check(shots[theme].length > 1000, `${theme} screenshot is not empty`);
    }
    check(!shots.light.equals(shots.dark), "light and dark screenshots differ");
  });

  await scenario("at /preview requests go to the root paths", async ({ page, serve, seen }) => {
    await openMain(page, `${serve.base}/preview?source=${magnetOf("main")}`);
    await until("a status poll", () => seen.some((r) => r.path.endsWith("/api/status")));
    const api = seen.filter((r) => r.path.includes("/api/"));
    check(api.length >= 2 && api.every((r) => r.path.startsWith("/api/")), `API paths at the root: ${api.map((r) => r.path)}`);
    check(seen.some((r) => r.path === "/reader/formats.js"), "the classifier at the root");
    check(api.every((r) => r.status === 200), `answers ${api.map((r) => r.status)}`);
    // Both addresses give the same document and tag; the If-None-Match rule.
    const [slash, bare] = await Promise.all([fetch(`${serve.base}/preview/`), fetch(`${serve.base}/preview`)]);
    const tag = slash.headers.get("etag");
    check(/^"[0-9a-f]{16}"$/.test(tag ?? ""), `the tag ${tag}`);
    equal([bare.headers.get("etag"), await bare.text()], [tag, await slash.text()], "/preview and /preview/ alike");
    equal([slash.headers.get("content-type"), slash.headers.get("cache-control")], ["text/html; charset=utf-8", "no-cache"],
      "page headers");
    for (const [header, status] of [[`"x",  ${tag} ,"y"`, 304], [`W/${tag}`, 200], ["*", 200]]) {
      const answer = await fetch(`${serve.base}/preview/`, { headers: { "If-None-Match": header } });
      equal(answer.status, status, `If-None-Match ${header}`);
      if (status === 304) {
        equal([answer.headers.get("content-type"), answer.headers.get("etag"), (await answer.arrayBuffer()).byteLength],
          [null, tag, 0], "304 without content type or body");
      }
    }
  });

  await scenario("WAV, Opus and WebM play through 206 replies; status texts of a real stream", async ({ page, serve, seen }) => {
    const address = `${serve.base}/preview/#source=${magnetOf("main")}`;
    await openMain(page, address);
    // No visualizer: its scripts would take a third of the rate limit's burst (see the visit below).
    await page.evaluate(() => localStorage.setItem("quillbarrow-viz", "off"));
    await until("the paused text", async () => (await stateText(page)) === "Choose a file to begin");
    await plays(page, seen, idOf("tone.wav"), disk("tone.wav"));
    await until("the WAV downloaded", async () => (await stateText(page)) === "Download complete");
    equal(await page.textContent("#status-percent"), "100.0%", "the whole file");
    const size = await row(page, "Music/tone.wav").locator(".file-size").textContent();
    const detail = await page.textContent("#status-detail");
    check(detail.startsWith(`${size} / ${size} · `) && /· \d+\.\d\d MiB\/s · \d+ peers?$/.test(detail),
      `sizes, speed and peers in the detail: ${detail}`);
    await page.screenshot({ path: path.join(args.out, "serve-audio.png"), fullPage: true });
    await plays(page, seen, idOf("tone.opus"), disk("tone.opus"));
    if (fixtures.video) {
      await plays(page, seen, idOf("clip.webm"), disk("clip.webm"), "video");
      await page.screenshot({ path: path.join(args.out, "serve-video.png"), fullPage: true });
    } else {
      if (process.env.CI === "true") throw new Error("no ffmpeg for the video fixture (required when CI=true)");
      console.log("# no ffmpeg with libvpx: the video case was left out");
    }
    await row(page, "Data/blob.bin").click();
    await until("the streaming text", async () => (await stateText(page)) === "Streaming");
    // The torrent is live now: a new visit with nothing selected is ready to stream.
    await page.goto("about:blank");
    await openMain(page, address);
    await until("the ready text", async () => (await stateText(page)) === "Ready to stream");
    await serve.stop();
    await until("the unavailable text", async () => (await stateText(page)) === "Status unavailable");
    check((await page.textContent("#status-detail")).length > 0, "the failure's text in the detail");
  });

  await scenario("a PDF opens the reader frame, which reports opened", async ({ page, serve, seen }) => {
    await openMain(page, `${serve.base}/preview/#source=${magnetOf("main")}`);
    await row(page, "Books/paper.pdf").click();
    const frame = await until("the reader frame", async () => (await page.$("#reader-host iframe"))?.contentFrame());
    const messages = await readerOpened(page);
    check(!messages.includes("quillbarrow-reader-error"), `no reader error: ${messages}`);
    equal(await page.getAttribute("#reader-host iframe", "src"), `${serve.base}/preview/reader/index.html`, "the reader");
    const open = await frame.evaluate(() => window.__received.find((m) => m?.type === "quillbarrow-reader-open"));
    equal([open.file.path, open.key], ["Books/paper.pdf", `${main.info_hash}:${idOf("paper.pdf").id}`], "the open message");
    const reads = seen.filter((r) => r.path === "/preview/stream" && new URL(r.url).searchParams.get("file") === String(idOf("paper.pdf").id));
    check(reads.length > 0 && reads.every((r) => r.status === 200 || r.status === 206), `the reader read the PDF: ${reads.map((r) => r.status)}`);
    await page.screenshot({ path: path.join(args.out, "serve-pdf.png"), fullPage: true });
  });

  await scenario("NFO deep links: one match opens, two ask to choose", async ({ page, serve }) => {
    await page.goto(`${serve.base}/preview?magnet=${magnetOf("main")}&nfo=release.nfo`);
    const frame = await until("the reader frame", async () => (await page.$("#reader-host iframe"))?.contentFrame());
    await readerOpened(page);
    equal(await page.getAttribute("#reader-host iframe", "src"), `${serve.base}/reader/nfo.html`, "the NFO viewer at the root");
    const open = await frame.evaluate(() => window.__received.find((m) => m?.type === "quillbarrow-reader-open"));
    equal(open.file.path, "Info/release.nfo", "the only match opened");
    await page.goto(`${serve.base}/preview/?source=${magnetOf("two")}&nfo=info.nfo`);
    await page.waitForSelector("#file-list .file-row");
    await until("the question", async () => (await page.textContent("#message")) === "Choose the NFO file to open for “info.nfo”.");
    equal(await page.$("#reader-host iframe"), null, "no frame with two matches");
    equal(await rowTexts(page), ["A/info.nfo", "B/info.nfo"], "the list filtered to NFO files");
  });

  await scenario("external stream link and the m3u text", async ({ page, serve, seen }) => {
    await openMain(page, `${serve.base}/preview/#source=${magnetOf("main")}`);
    await page.evaluate(() => localStorage.setItem("quillbarrow-viz", "off"));
    const created = page.waitForResponse((r) => r.url().includes("/api/external-stream"));
    await row(page, "Music/tone.wav").click();
    const answer = await created;
    equal(answer.request().method(), "POST", "the link is asked for with POST");
    const link = await answer.json();
    await page.waitForSelector("#links:not([hidden])");
    const url = `${serve.base}/preview/${link.path}`;
    const m3u = await page.evaluate(() => fetch(document.getElementById("playlist-link").href).then((r) => r.text()));
    equal(m3u, `#EXTM3U\n#EXTINF:-1,${link.title}\n${url}\n`, "the playlist's exact text");
    check(link.title.length > 0 && link.path.startsWith("external-stream/"), `the link ${JSON.stringify(link)}`);
    equal(await page.getAttribute("#vlc-link", "href"), `vlc://${url}`, "the VLC link on a desktop");
    // The link streams the seeder's bytes to a player outside the browser.
    const ranged = await fetch(url, { headers: { Range: "bytes=100-1123" } });
    equal(ranged.status, 206, "a range through the link");
    check(Buffer.from(await ranged.arrayBuffer()).equals(fs.readFileSync(disk("tone.wav").path).subarray(100, 1124)),
      "the link's bytes are the seeder's");
    check(seen.filter((r) => r.path.endsWith("/api/external-stream")).length === 1, "one link request");
  });

  await scenario("one visit under the default rate limits: audio, a book, an NFO, a reload", async ({ page, serve, seen }) => {
    const address = `${serve.base}/preview/#source=${magnetOf("main")}`;
    await openMain(page, address);
    await plays(page, seen, idOf("tone.wav"), disk("tone.wav"));
    await row(page, "Books/paper.pdf").click();
    await readerOpened(page);
    await page.evaluate(() => (window.__received = []));
    await row(page, "Info/release.nfo").click();
    await readerOpened(page);
    await page.reload();
    await page.waitForSelector("#file-list .file-row");
    await until("the ready text after the reload", async () => (await stateText(page)) === "Ready to stream");
  });

  const USER = "alice";
  const PASSWORD = "s3cret pass";
  const BASIC = `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString("base64")}`;
  await scenario("authentication: every fetch carries the credentials from the fragment", async ({ page, serve, seen, sent }) => {
    // The browser's own requests (the page, its module scripts, the reader frame's documents and assets) cannot
    // carry the page's header: they get it from the test, as if the user had signed in through the browser's
    // prompt. The script's fetches and the media element's requests go out untouched, so the header they carry is
    // the page's own (the browser keeps no credentials here).
    await page.route("**/*", (route) => {
      const request = route.request();
      if (["fetch", "media"].includes(request.resourceType())) return route.continue();
      return route.continue({ headers: { ...request.headers(), authorization: BASIC } });
    });
    const fragment = `source=${magnetOf("main")}&uname=${USER}&pwd=${encodeURIComponent(PASSWORD)}`;
    await openMain(page, `${serve.base}/preview/#${fragment}`);
    check(page.url().endsWith(`#${fragment}`), "the address bar keeps the fragment");
    await row(page, "Music/tone.wav").click();
    await page.waitForSelector("#links:not([hidden])");
    await until("a status poll with the file", () =>
      seen.some((r) => r.path === "/preview/api/status" && new URL(r.url).searchParams.has("file")));
    const fetches = seen.filter((r) => r.type === "fetch" && !r.url.startsWith("blob:"));
    check(fetches.length >= 3, "fetches were made");
    await Promise.all(fetches.map((r) => r.ready));
    for (const r of fetches) {
      equal(r.headers.authorization, BASIC, `Authorization on ${r.path}`);
      check(r.status !== 401, `${r.path} accepted`);
    }
    const scripted = await page.evaluate(() => window.__fetches.filter((f) => !f.url.startsWith("blob:")));
    check(scripted.every((f) => f.headers.Authorization === BASIC), "every fetch of the script names the header");
    const src = await page.getAttribute("#audio", "src");
    check(src.startsWith(`http://${USER}:${encodeURIComponent(PASSWORD)}@`), `the media URL carries user info: ${src}`);
    // What Chromium does with user info in a media element's URL: recorded, not required.
    const media = await until("the media request", () => {
      const found = sent.filter((r) => r.type === "media");
      return found.length ? found : null;
    });
    const bare = await fetch(media[0].url, { headers: { Range: "bytes=0-" } });
    console.log(`# media element with user info in its URL: the request went to ${JSON.stringify(media[0].url.split("?")[0])} ` +
      `with Authorization ${JSON.stringify(media.map((r) => r.headers.authorization ?? null))}; that request alone ` +
      `is answered ${bare.status} (${bare.headers.get("www-authenticate")}), so playback needs credentials the ` +
      `browser itself holds`);
    // The unauthenticated server refuses the same API call without the header.
    equal((await fetch(`${serve.base}/preview/api/inspect?source=${magnetOf("main")}`)).status, 401, "auth is on");
  }, { serve: { users: { [USER]: PASSWORD } } });

  // The preview folder fills up while a song plays: the page says why it stopped, and once the other program's
  // file is gone the song plays on from where it stopped, without a click. The song's seeder sends 16 KiB a second
  // (five times what it plays), so that the song is still downloading when the folder fills up. A .webm file plays in
  // the video element.
  small = fixtures.song ? smallFolder(work) : null;
  if (small) {
    await scenario("a full preview folder: the page says so and plays on once there is room", async ({ page, serve, seen }) => {
      const slow = await startSeeder({ work, fixtures: { song: fixtures.song }, uploadKib: 16 });
      await page.goto(`${serve.base}/preview/#source=${encodeURIComponent(slow.magnet("song"))}`);
      await page.waitForSelector("#file-list .file-row");
      await page.evaluate(() => localStorage.setItem("quillbarrow-viz", "off"));
      await row(page, "song.webm").click();
      const playing = () => page.evaluate(() => {
        const player = document.getElementById("video");
        const played = player.played.length ? player.played.start(0) : null;
        return { time: player.currentTime, error: player.error?.code ?? null, played };
      });
      await until("two seconds played", async () => (await playing()).time > 2);
      small.fill();
      const note = "The server could not stream this file (No space left on device). " +
        "It plays on from there once the torrent recovers.";
      await until("the server's note", async () => (await page.textContent("#viewer-note")) === note);
      equal(await stateText(page), "error", "the status's state");
      check(seen.some((r) => r.path === "/preview/stream" && r.status === 502), "the stream was refused");
      const stopped = await playing();
      check(stopped.error !== null && stopped.time > 2, `the player stopped on an error: ${JSON.stringify(stopped)}`);
      const polls = () => seen.filter((r) => r.path.endsWith("/api/status")).length;
      const before = polls();
      small.free();
      const resumed = await until("playing on without a click", async () => {
        const now = await playing();
        return now.error === null && now.time > stopped.time + 0.5 ? now : null;
      });
      check(resumed.played >= stopped.time - 0.05, `played from ${resumed.played}, stopped at ${stopped.time}`);
      equal(await page.isHidden("#viewer-note"), true, "the note is gone");
      console.log(`# full folder: stopped at ${stopped.time.toFixed(2)} s; playing on ${polls() - before} status ` +
        "polls after the room came back");
    }, { serve: { config: { preview: { data_dir: small.dir } } } });
  } else {
    if (process.env.CI === "true") throw new Error("no ffmpeg with libopus, or no tmpfs, for the full folder (CI)");
    console.log("# the full-folder case was left out");
  }
} catch (error) {
  failures.push("setup");
  console.log(`not ok - setup\n${error.stack ?? error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopAll();
  small?.unmount();
}

if (limited.length) console.log(`# 429 answers under the default rate limits:\n#   ${limited.join("\n#   ")}`);
if (failures.length) {
  console.log(`FAILED: ${failures.length} scenario(s): ${failures.join(", ")}`);
  process.exit(1);
}
console.log("all scenarios passed");
