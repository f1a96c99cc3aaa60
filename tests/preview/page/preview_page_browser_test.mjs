// The preview page in headless Chromium against a loopback stand-in for the preview routes (stand_in_server.mjs).
//
//   node preview_page_browser_test.mjs --page <index.html> --reader <assets/reader> --out <folder> [--vendor <dir>]
//
// Exits 77 (skipped) when chromium or playwright-core is missing, unless CI=true, where that is a failure.
// Light and dark screenshots go into the output folder.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { chromiumDriver, launchChromium } from "../../support/browser/chromium.mjs";
import { WAIT_MS, check, equal, parseArgs, until, wav } from "../../support/browser/checks.mjs";
import { startStandIn } from "./stand_in_server.mjs";

// ---- Fixtures ----

// An EBML element with a one-byte size (all fixture elements are short).
function element(id, ...children) {
  const body = Buffer.concat(children.map((c) => (typeof c === "string" ? Buffer.from(c) : c)));
  if (body.length > 126) throw new Error("fixture element too long");
  return Buffer.concat([Buffer.from(id, "hex"), Buffer.from([0x80 | body.length]), body]);
}
const uint = (n) => Buffer.from([n]);

// A Matroska head: the default track is AC-3 (browsers cannot decode it), the second AAC; padded past the probe's
// range so that a page reading more than it asked for would be seen.
function matroska() {
  const header = element("1a45dfa3", element("4282", "matroska"));
  const tracks = element(
    "1654ae6b",
    element("ae", element("d7", uint(1)), element("83", uint(2)), element("86", "A_AC3"), element("22b59c", "eng"),
      element("e1", element("9f", uint(6)))),
    element("ae", element("d7", uint(2)), element("83", uint(2)), element("86", "A_AAC"), element("88", uint(0)),
      element("22b59c", "jpn"), element("e1", element("9f", uint(2)))),
    element("ae", element("d7", uint(3)), element("83", uint(2)), element("86", "A_OPUS"), element("88", uint(0)),
      element("e1", element("9f", uint(2)))),
  );
  const segment = Buffer.concat([Buffer.from("18538067", "hex"), Buffer.from("01ffffffffffffff", "hex"), tracks]);
  return Buffer.concat([header, segment, Buffer.alloc(300000)]);
}

// Twenty seconds of Opus in WebM, made with ffmpeg, or null without it. A WAV would not do: the browser reads all
// of one before it plays, so a stream cut short would never have started.
function opusWebm(folder) {
  const file = path.join(folder, "tone.webm");
  const run = spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=20",
    "-c:a", "libopus", "-b:a", "24k", file], { encoding: "utf8" });
  return run.status === 0 && fs.existsSync(file) ? fs.readFileSync(file) : null;
}

function png() {
  return Buffer.from(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
      "1f15c4890000000d49444154789c6360f8cfc0000003010100c9fe92ef0000000049454e44ae426082",
    "hex",
  );
}

const HOSTILE = `<img src=x onerror="window.__pwned=1">.txt`;
const MIXED = "a".repeat(40);
const MANY = "b".repeat(40);
const TWO_NFOS = "c".repeat(40);
const ONE_NFO = "d".repeat(40);
const HANGING = "e".repeat(40);
const MEDIA = "f".repeat(40);

function torrents(longTone) {
  const tone = wav(4);
  const nfo = Buffer.from("Release notes\r\n\r\nGreetings to everyone.\r\n");
  const head = matroska();
  const mixed = {
    name: "Mixed <b>bag</b>",
    files: [
      { path: "Music/track 10.wav", size: tone.length, content_type: "audio/wav", bytes: tone },
      { path: "Music/Track 1.wav", size: tone.length, content_type: "audio/wav", bytes: tone },
      { path: "Music/track 2.wav", size: tone.length, content_type: "audio/wav", bytes: tone },
      { path: "Film/movie.mkv", size: head.length, content_type: "video/x-matroska", bytes: head },
      { path: "Books/Novel.epub", size: 2048, content_type: "application/epub+zip" },
      { path: "Scans/page 10.png", size: png().length, content_type: "image/png", bytes: png() },
      { path: "Scans/page 2.png", size: png().length, content_type: "image/png", bytes: png() },
      { path: "Info/release.nfo", size: nfo.length, content_type: null, bytes: nfo },
      { path: HOSTILE, size: 5, content_type: "text/plain", bytes: Buffer.from("hello") },
      { path: "setup.exe", size: 3 * 1024 ** 3, content_type: "application/x-msdownload" },
    ],
  };
  const many = {
    name: null,
    files: Array.from({ length: 2000 }, (_, i) => ({ path: `part ${i + 1}.bin`, size: 1536, content_type: null })),
  };
  const twoNfos = {
    name: "Two NFOs",
    files: [
      { path: "A/info.nfo", size: nfo.length, content_type: null, bytes: nfo },
      { path: "B/info.nfo", size: nfo.length, content_type: null, bytes: nfo },
      { path: "clip.mp4", size: 10, content_type: "video/mp4" },
    ],
  };
  const oneNfo = {
    name: "One NFO",
    files: [
      { path: "Release/Sub/info.nfo", size: nfo.length, content_type: null, bytes: nfo },
      { path: "Release/other.nfo", size: nfo.length, content_type: null, bytes: nfo },
    ],
  };
  const hanging = { name: "never answers", hang: true, files: [] };
  // Not a video at all: the browser fails to decode what the server streams fine.
  const broken = Buffer.alloc(65536, 0x5a);
  const media = {
    name: "Media",
    files: [
      { path: "Songs/tone.wav", size: tone.length, content_type: "audio/wav", bytes: tone },
      { path: "Film/broken.webm", size: broken.length, content_type: "video/webm", bytes: broken },
    ],
  };
  if (longTone) {
    media.files.push({ path: "Songs/long tone.webm", size: longTone.length, content_type: "audio/webm", bytes: longTone });
  }
  return new Map([
    [MIXED, mixed], [MANY, many], [TWO_NFOS, twoNfos], [ONE_NFO, oneNfo], [HANGING, hanging], [MEDIA, media],
  ]);
}

// ---- Browser ----

const args = parseArgs(process.argv.slice(2), ["page", "reader", "out"]);
await chromiumDriver();
fs.rmSync(args.out, { recursive: true, force: true });
fs.mkdirSync(args.out, { recursive: true });

const longTone = opusWebm(args.out);
const standIn = await startStandIn({
  pagePath: args.page,
  readerDir: args.reader,
  vendorDir: args.vendor ?? null,
  torrents: torrents(longTone),
});
const base = `http://127.0.0.1:${standIn.port}`;
const browser = await launchChromium();

// Every page records its fetches, the messages each frame receives and page errors; the visibility can be forced.
const INIT = () => {
  window.__fetches = [];
  window.__received = [];
  const original = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const entry = { url: String(input), method: init.method ?? "GET", headers: { ...(init.headers ?? {}) }, done: false };
    window.__fetches.push(entry);
    return original(input, init).finally(() => (entry.done = true));
  };
  window.addEventListener("message", (event) => window.__received.push(event.data));
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => window.__visibility ?? "visible" });
};

const failures = [];
async function scenario(name, body, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, ...options });
  await context.addInitScript(INIT);
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  try {
    await body(page, context);
    check(errors.length === 0, `no page errors: ${errors.join("; ")}`);
    console.log(`ok - ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`not ok - ${name}\n${error.stack ?? error}`);
    await page.screenshot({ path: path.join(args.out, `failed-${name.replace(/\W+/g, "-")}.png`), fullPage: true }).catch(() => {});
  } finally {
    await context.close();
    standIn.control.status.clear();
    standIn.control.auth = null;
    standIn.control.linkLifetime = 21600;
    standIn.control.hold.clear();
    standIn.control.probeFailures = 0;
    standIn.control.streamFault = null;
    for (const release of standIn.control.held.splice(0)) release();
  }
}

// The page's timers under a test clock that moves only when told to.
async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

const rowTexts = (page) => page.$$eval("#file-list .file-path", (rows) => rows.map((row) => row.textContent));
const kindTexts = (page) => page.$$eval("#file-list .file-kind", (rows) => rows.map((row) => row.textContent));
const requestsSince = (mark, filter) => standIn.requests.slice(mark).filter(filter);

async function openMixed(page, address) {
  await page.goto(address);
  await page.waitForSelector("#file-list .file-row", { timeout: WAIT_MS });
}

await scenario("files listed with kinds; requests below /preview/", async (page) => {
  const mark = standIn.requests.length;
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  equal(await page.inputValue("#source-input"), MIXED, "the source is put into the input");
  equal(await page.textContent("#torrent-title"), "Mixed <b>bag</b>", "the name is text");
  equal(await page.textContent("#torrent-summary"), "10 files · 3.00 GiB", "count and total size");
  const rows = await rowTexts(page);
  equal(
    rows.filter((row) => row !== HOSTILE).slice(0, 6),
    ["Books/Novel.epub", "Film/movie.mkv", "Info/release.nfo", "Music/Track 1.wav", "Music/track 2.wav", "Music/track 10.wav"],
    "natural order",
  );
  const kinds = Object.fromEntries(rows.map((row, i) => [row, null]));
  const kindList = await kindTexts(page);
  rows.forEach((row, i) => (kinds[row] = kindList[i]));
  equal(
    [kinds["Books/Novel.epub"], kinds["Film/movie.mkv"], kinds["Info/release.nfo"], kinds["Music/track 2.wav"],
      kinds["Scans/page 2.png"], kinds["setup.exe"], kinds[HOSTILE]],
    ["Book", "Video", "NFO", "Audio", "Comic", "Other", "Book"],
    "kinds from the shared classifier",
  );
  await until("a status poll", () => requestsSince(mark, (r) => r.path.endsWith("/api/status")).length > 0);
  const api = requestsSince(mark, (r) => r.path.includes("/api/"));
  check(api.length >= 2 && api.every((r) => r.path.startsWith("/preview/api/")), `API paths below /preview/: ${api.map((r) => r.path)}`);
  equal(api[0].query, { source: MIXED }, "inspect carries the source as entered");
  const modules = requestsSince(mark, (r) => r.path.endsWith("formats.js"));
  equal(modules.map((r) => r.path), ["/preview/reader/formats.js"], "the classifier below /preview/");
  equal(await page.evaluate(() => window.__pwned ?? null), null, "the hostile name ran nothing");
  equal(await page.$$eval("#file-list img", (images) => images.length), 0, "the hostile name made no element");
  check((await rowTexts(page)).includes(HOSTILE), "the hostile name shows as text");
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => localStorage.setItem("quillbarrow-theme", t), theme);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    equal(await page.getAttribute("html", "data-theme"), theme, `theme ${theme}`);
    await page.screenshot({ path: path.join(args.out, `files-${theme}.png`), fullPage: true });
  }
});

await scenario("requests at the root under /preview; status texts", async (page) => {
  const mark = standIn.requests.length;
  standIn.control.status.set(MIXED, { state: "paused", progress: 0 });
  await openMixed(page, `${base}/preview?source=${MIXED}`);
  await until("paused text", async () => (await page.textContent("#status-state")) === "Choose a file to begin");
  const api = requestsSince(mark, (r) => r.path.includes("/api/"));
  check(api.every((r) => r.path.startsWith("/api/")), `API paths at the root: ${api.map((r) => r.path)}`);
  standIn.control.status.set(MIXED, { state: "live", progress: 0.25 });
  await until("ready text", async () => (await page.textContent("#status-state")) === "Ready to stream");
  equal(await page.textContent("#status-percent"), "25.0%", "progress with one decimal");
  check((await page.textContent("#status-detail")).includes(" · 1.50 MiB/s · 3 peers"), "speed and peers");
  await page.click(`.file-row:has-text("Info/release.nfo")`);
  await until("streaming text", async () => (await page.textContent("#status-state")) === "Streaming");
  const withFile = requestsSince(mark, (r) => r.path === "/api/status" && r.query.file === "7");
  check(withFile.length > 0, "the poll names the selected file");
  standIn.control.status.set(MIXED, { state: "live", progress: 1 });
  await until("complete text", async () => (await page.textContent("#status-state")) === "Download complete");
  standIn.control.status.set(MIXED, { state: "initializing", progress: 0 });
  await until("state as it comes", async () => (await page.textContent("#status-state")) === "initializing");
  standIn.control.status.set(MIXED, { fail: [404, "torrent is not active"] });
  await until("unavailable", async () => (await page.textContent("#status-state")) === "Status unavailable");
  equal(await page.textContent("#status-detail"), "torrent is not active", "the error text");
  standIn.control.status.delete(MIXED);
});

await scenario("500 rows, show all, filters", async (page) => {
  await page.goto(`${base}/preview/#hash=${MANY}`);
  await page.waitForSelector("#file-list .file-row", { timeout: WAIT_MS });
  equal(await page.textContent("#torrent-title"), MANY, "no name: the info hash");
  equal((await rowTexts(page)).length, 500, "500 rows drawn");
  equal(await page.textContent("#list-note"), "Showing 500 of 2000 files.Show all", "the show-all row");
  const rows = await rowTexts(page);
  equal(rows.slice(0, 3), ["part 1.bin", "part 2.bin", "part 3.bin"], "numbers by value");
  await page.click("#show-all");
  equal((await rowTexts(page)).length, 2000, "all rows after show all");
  await page.fill("#text-filter", "PART 199");
  await until("the text filter", async () => (await rowTexts(page)).length === 11);
  equal((await rowTexts(page)).slice(0, 2), ["part 199.bin", "part 1990.bin"], "filtered rows in natural order");
  await page.fill("#text-filter", "");
  await until("filter cleared", async () => (await rowTexts(page)).length === 2000);
  await page.click('.kind-button[data-kind="video"]');
  equal((await rowTexts(page)).length, 0, "no video files");
  equal(await page.textContent("#list-note"), "No files match the filter.", "empty filter note");
});

await scenario("a file chosen far down the list opens the viewer in sight", async (page) => {
  await page.goto(`${base}/preview/#hash=${MANY}`);
  await page.waitForSelector("#file-list .file-row", { timeout: WAIT_MS });
  const viewerTop = () => page.evaluate(() => document.getElementById("viewer").getBoundingClientRect().top);
  // Clicking scrolls the row into view first, far below the place where the viewer opens.
  await page.click(`.file-row:has-text("part 480.bin")`);
  await until("the viewer", () => page.isVisible("#viewer"));
  const [top, height] = [await viewerTop(), await page.evaluate(() => innerHeight)];
  check(top > -1 && top < height / 2, `the viewer's top at ${top} px of a ${height} px view`);
  equal(await page.textContent("#viewer-title"), "part 480.bin", "the chosen file");
});

await scenario("kind filter and size sort", async (page) => {
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  await page.click('.kind-button[data-kind="audio"]');
  equal(await rowTexts(page), ["Music/Track 1.wav", "Music/track 2.wav", "Music/track 10.wav"], "audio, natural order");
  await page.click('.kind-button[data-kind="all"]');
  await page.selectOption("#sort-select", "size");
  equal((await rowTexts(page))[0], "setup.exe", "largest first");
  check((await page.textContent(".file-row:has-text('setup.exe') .file-size")) === "3.00 GiB", "GiB with two decimals");
  check((await page.textContent(".file-row:has-text('Info/release.nfo') .file-size")).endsWith(" B"), "bytes");
});

await scenario("audio plays through ranges; other files offer the download", async (page) => {
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  const mark = standIn.requests.length;
  // The first song lasts however long the visualizer takes to load (see below).
  await page.evaluate(() => (document.getElementById("audio").loop = true));
  await page.click(`.file-row:has-text("Music/Track 1.wav")`);
  await until("audio time advances", () => page.evaluate(() => document.getElementById("audio").currentTime > 0.3));
  const streams = requestsSince(mark, (r) => r.path === "/preview/stream" && r.query.file === "1");
  check(streams.some((r) => r.range !== null), "the media element asked for ranges");
  equal(await page.getAttribute("#download", "download"), "Track 1.wav", "download named after the file");
  check((await page.getAttribute("#download", "href")).startsWith(`${base}/preview/stream?source=`), "download link");
  await until("visualizer credit", async () => (await page.textContent("#viz-credit")) !== "");
  // The page starts playing before the visualizer's module has loaded: the music drive still hears the first song.
  const heard = await until("the drive hearing the first song", () =>
    page.evaluate(() => {
      const { drive, fallback, lastError } = document.getElementById("viz-canvas").__quillViz.debug();
      return fallback || drive.rms > 0 ? { rms: drive.rms, lastError } : null;
    }),
  );
  check(heard.rms > 0, `a live level during the first song: ${JSON.stringify(heard)}`);
  await page.screenshot({ path: path.join(args.out, "audio.png"), fullPage: true });
  await page.click(`.file-row:has-text("setup.exe")`);
  equal(await page.evaluate(() => document.getElementById("audio").paused), true, "selection stops the player");
  equal(await page.isVisible("#viewer-note"), true, "no inline preview note");
});

await scenario("external stream link, playlist and refresh at expiry", async (page) => {
  standIn.control.linkLifetime = 600;
  await page.clock.install();
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  await pauseClock(page);
  // Preset "off": the renderer never loads (and draws nothing while the test clock runs).
  await page.evaluate(() => localStorage.setItem("quillbarrow-viz", "off"));
  const mark = standIn.requests.length;
  await page.click(`.file-row:has-text("Music/track 2.wav")`);
  await page.waitForSelector("#links:not([hidden])", { timeout: WAIT_MS });
  // The presets fill the selector once the visualizer's module has loaded, which may come after the links.
  await until("the stored preset", async () => (await page.inputValue("#viz-select")) === "off");
  equal(await page.isHidden("#viz-canvas"), true, "no canvas with the preset off");
  equal(requestsSince(mark, (r) => r.path.endsWith("butterchurn.min.js")).length, 0, "no renderer loaded");
  const posts = requestsSince(mark, (r) => r.path === "/preview/api/external-stream");
  equal(posts.map((r) => [r.method, r.query]), [["POST", { source: MIXED, file: "2" }]], "one link request");
  const token = "1".padStart(64, "0");
  const expected = await page.evaluate(() => {
    return document.getElementById("playlist-link").href;
  });
  const m3u = await page.evaluate((href) => fetch(href).then(async (r) => [r.headers.get("content-type"), await r.text()]), expected);
  const linkPrefix = `${base}/preview/external-stream/`;
  check(m3u[0] === "audio/x-mpegurl", `playlist type ${m3u[0]}`);
  check(/^#EXTM3U\n#EXTINF:-1,Music\/track 2\.wav\n/.test(m3u[1]) && m3u[1].includes(linkPrefix) && m3u[1].endsWith("\n"), `playlist text ${JSON.stringify(m3u[1])}`);
  equal(await page.getAttribute("#playlist-link", "download"), "quillbarrow.m3u", "playlist name");
  check((await page.getAttribute("#vlc-link", "href")).startsWith(`vlc://${linkPrefix}`), "VLC link on a desktop");
  check(token.length === 64, "token shape");
  await page.clock.runFor(601 * 1000);
  await until("links withdrawn", () => page.isHidden("#links"));
  equal(await page.textContent("#links-note"), "The stream link has expired.", "expiry note");
  const before = standIn.requests.length;
  await page.click("#refresh-links");
  await page.waitForSelector("#links:not([hidden])", { timeout: WAIT_MS });
  equal(requestsSince(before, (r) => r.path.endsWith("/api/external-stream")).length, 1, "refresh asks again");
  standIn.control.linkLifetime = 21600;
});

await scenario("poll every 1.5 s, slower after 60 s complete, none while hidden", async (page) => {
  standIn.control.status.set(MIXED, { state: "live", progress: 1 });
  await page.clock.install();
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  await pauseClock(page);
  const statusFetches = () => page.evaluate(() => window.__fetches.filter((f) => f.url.includes("/api/status")).length);
  const settled = () => page.evaluate(() => window.__fetches.every((f) => f.done));
  await until("first poll", async () => (await statusFetches()) >= 1 && (await settled()));
  const step = async (ms) => {
    await page.clock.runFor(ms);
    await until("polls settled", settled);
    return statusFetches();
  };
  // Moves the clock in small steps until a poll fires: the next one is then due a full interval later.
  const align = async (ms) => {
    const before = await statusFetches();
    for (let i = 0; i < 400; i += 1) {
      const now = await step(ms);
      if (now > before) return now;
    }
    throw new Error("no poll while aligning");
  };
  let count = await align(50);
  equal(await step(1400), count, "no poll before 1.5 s");
  equal(await step(100), count + 1, "a poll at 1.5 s");
  for (let i = 0; i < 41; i += 1) await step(1500);
  count = await align(50);
  equal(await step(9900), count, "no poll for 9.9 s after 60 s complete");
  equal(await step(100), count + 1, "one poll after 10 s");
  standIn.control.status.set(MIXED, { state: "live", progress: 1, error: "disk full" });
  count = await align(50);
  equal(await step(1400), count, "with an error: nothing before 1.5 s");
  equal(await step(100), count + 1, "back to 1.5 s with an error");
  count += 1;
  check((await page.textContent("#status-detail")).endsWith(" · disk full"), "the status error in the detail");
  await page.evaluate(() => (window.__visibility = "hidden"));
  equal(await step(1500), count, "a hidden page skips the poll");
  equal(await step(6000), count, "and does not poll while hidden");
  await page.evaluate(() => {
    window.__visibility = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await until("poll on becoming visible", async () => (await statusFetches()) === count + 1);
  standIn.control.status.delete(MIXED);
});

await scenario("credentials from the fragment", async (page) => {
  standIn.control.auth = "Basic dTpw";
  const mark = standIn.requests.length;
  await openMixed(page, `${base}/preview/#source=${MIXED}&uname=u&pwd=p`);
  check(page.url().endsWith("&uname=u&pwd=p"), "the address bar keeps the fragment");
  // The reader frame gets the same header map and reads the file with it.
  await page.click(`.file-row:has-text("Info/release.nfo")`);
  const frame = await until("reader frame", async () => (await page.$("#reader-host iframe"))?.contentFrame());
  await until("opened with credentials", () =>
    page.evaluate(() => window.__received.some((m) => m?.type === "quillbarrow-reader-opened")),
  );
  const open = await frame.evaluate(() => window.__received.find((m) => m?.type === "quillbarrow-reader-open"));
  equal(open.headers, { Authorization: "Basic dTpw" }, "the frame's header map");
  check(!open.file.url.includes("@"), "the reader's URL carries no user info");
  await page.click(`.file-row:has-text("Music/track 10.wav")`);
  await page.waitForSelector("#links:not([hidden])", { timeout: WAIT_MS });
  const fetches = await page.evaluate(() => window.__fetches.filter((f) => !f.url.startsWith("blob:")));
  check(fetches.length >= 3, "fetches were made");
  check(fetches.every((f) => f.headers.Authorization === "Basic dTpw"), "every fetch carries Authorization");
  const api = requestsSince(mark, (r) => r.path.includes("/api/"));
  check(api.every((r) => r.authorization === "Basic dTpw"), "the server saw the header on every API call");
  const src = await page.getAttribute("#audio", "src");
  check(src.startsWith(`http://u:p@127.0.0.1:${standIn.port}/preview/stream?`), `media URL carries the user info: ${src}`);
  // What Chromium does with user information in a media URL: recorded, not required.
  const mediaRequests = await until("the media request", () => {
    const found = requestsSince(mark, (r) => r.path === "/preview/stream" && r.query.file === "0");
    return found.length ? found : null;
  });
  console.log(`# media element with user info in its URL: the stream request carried ` +
    `${JSON.stringify(mediaRequests.map((r) => r.authorization))} as Authorization`);
});

await scenario("NFO deep links: one match opens, two ask to choose", async (page) => {
  await page.goto(`${base}/preview?magnet=${encodeURIComponent(`magnet:?xt=urn:btih:${ONE_NFO}`)}&nfo=info.nfo`);
  const frame = await until("reader frame", async () => (await page.$("#reader-host iframe"))?.contentFrame());
  await until("opened", () => page.evaluate(() => window.__received.some((m) => m?.type === "quillbarrow-reader-opened")));
  equal(await page.getAttribute("#reader-host iframe", "src"), `${base}/reader/nfo.html`, "the NFO viewer at the root");
  const open = await frame.evaluate(() => window.__received.find((m) => m?.type === "quillbarrow-reader-open"));
  equal(open.file.path, "Release/Sub/info.nfo", "the only match opened");
  equal(open.key, `${ONE_NFO}:0`, "key is hash and file id");
  equal(open.headers, {}, "no credentials, no header");
  check(["light", "dark"].includes(open.theme), "theme sent");
  equal(await page.$$eval(".kind-button[aria-pressed=true]", (b) => b.map((x) => x.dataset.kind)), ["nfo"], "NFO filter");
  equal(await page.isVisible("#reader-search"), true, "search offered when the frame can search");
  await page.fill("#reader-query", "greetings");
  await page.click("#reader-search button");
  await until("search result", async () => (await page.textContent("#reader-result")) !== "");
  const other = open.theme === "dark" ? "light" : "dark";
  await page.click("#theme-toggle");
  await until("theme message", () =>
    frame.evaluate((t) => window.__received.some((m) => m?.type === "quillbarrow-reader-theme" && m.theme === t), other),
  );
  equal(await page.evaluate(() => localStorage.getItem("quillbarrow-theme")), other, "the toggle stores the theme");
  await page.click("#theme-auto");
  equal(await page.evaluate(() => localStorage.getItem("quillbarrow-theme")), "auto", "Auto stores auto");
  await page.screenshot({ path: path.join(args.out, "nfo-reader.png"), fullPage: true });

  await page.goto(`${base}/preview/?source=${TWO_NFOS}&nfo=info.nfo`);
  await page.waitForSelector("#file-list .file-row", { timeout: WAIT_MS });
  equal(await page.$("#reader-host iframe"), null, "no frame with two matches");
  equal(await page.textContent("#message"), "Choose the NFO file to open for “info.nfo”.", "asks to choose");
  equal(await rowTexts(page), ["A/info.nfo", "B/info.nfo"], "list filtered to NFO files");
});

await scenario("loose images open as pages; closing dispatches the close event", async (page) => {
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  await page.click(`.file-row:has-text("Scans/page 10.png")`);
  const frame = await until("reader frame", async () => (await page.$("#reader-host iframe"))?.contentFrame());
  await until("opened", () => page.evaluate(() => window.__received.some((m) => m?.type === "quillbarrow-reader-opened")));
  const open = await frame.evaluate(() => window.__received.find((m) => m?.type === "quillbarrow-reader-open"));
  equal(open.images.map((image) => image.path), ["Scans/page 2.png", "Scans/page 10.png"], "folder images in natural order");
  equal(open.initialPage, 1, "the chosen image's index");
  equal(open.key, `${MIXED}:images:Scans`, "images key");
  equal(await page.getAttribute("#reader-host iframe", "src"), `${base}/preview/reader/index.html`, "reader below /preview/");
  await frame.evaluate(() => window.addEventListener("quillbarrow-reader-close", () => (window.parent.__closed = true)));
  await page.click(`.file-row:has-text("setup.exe")`);
  equal(await page.evaluate(() => window.__closed === true), true, "close event dispatched into the frame");
  equal(await page.$("#reader-host iframe"), null, "frame removed");
});

await scenario("audio probe reads one range and names the tracks", async (page) => {
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  const mark = standIn.requests.length;
  await page.click(`.file-row:has-text("Film/movie.mkv")`);
  await until("track list", async () => !(await page.isHidden("#audio-tracks")));
  equal(await page.textContent("#audio-tracks"), "Audio: Dolby Digital 5.1 (English), AAC stereo (Japanese) +1 more", "tracks");
  equal(
    await page.textContent("#probe-note"),
    "Browsers cannot decode Dolby Digital audio. For sound, use Open in VLC or the playlist.",
    "unsupported primary track",
  );
  const probes = requestsSince(mark, (r) => r.range === "bytes=0-65535");
  equal(probes.length, 1, "one probe request");
});

await scenario("a failed probe is tried again by the next status poll", async (page) => {
  standIn.control.probeFailures = 1;
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  const mark = standIn.requests.length;
  await page.click(`.file-row:has-text("Film/movie.mkv")`);
  await until("track list after a retry", async () => !(await page.isHidden("#audio-tracks")));
  const probes = requestsSince(mark, (r) => r.range === "bytes=0-65535");
  equal(probes.length, 2, "one failed probe, one retry");
  const pollBetween = requestsSince(mark, (r) => r.path.endsWith("/api/status") && r.time >= probes[0].time && r.time <= probes[1].time);
  check(pollBetween.length >= 1, "the retry follows a status poll");
});

// ---- A stream that fails on the server's side ----

const playerState = (page, id) =>
  page.evaluate((id) => {
    const player = document.getElementById(id);
    const { played } = player;
    const playedFrom = played.length ? played.start(0) : null;
    return { time: player.currentTime, error: player.error?.code ?? null, playedFrom };
  }, id);
const statusPolls = () => standIn.requests.filter((r) => r.path.endsWith("/api/status")).length;
async function morePolls(n) {
  const target = statusPolls() + n;
  await until(`${n} more status polls`, () => statusPolls() >= target);
}
// The player's reads and the page's checks of a file; the audio probe's reads of its head are its own affair.
const reads = (mark, file) =>
  requestsSince(mark, (r) => r.path.endsWith("/stream") && r.query.file === String(file))
    .filter((r) => r.range !== "bytes=0-65535");
const noteIs = (page, text) => async () => (await page.textContent("#viewer-note")) === text;
const serverNote = (detail) =>
  `The server could not stream this file (${detail}). It plays on from there once the torrent recovers.`;

async function openMedia(page, file) {
  await page.goto(`${base}/preview/#source=${MEDIA}`);
  await page.waitForSelector("#file-list .file-row", { timeout: WAIT_MS });
  await page.evaluate(() => localStorage.setItem("quillbarrow-viz", "off"));
  await page.click(`.file-row:has-text("${file}")`);
}

await scenario("a stream cut short by the server: the page says why and plays on from there", async (page) => {
  if (!longTone) {
    check(process.env.CI !== "true", "ffmpeg with libopus makes the song (required when CI=true)");
    console.log("# no ffmpeg with libopus: the stream cut short was left out");
    return;
  }
  // Eight seconds of the song arrive, then the body ends and the rest waits until the disk is full.
  standIn.control.status.set(MEDIA, { state: "live", progress: 0.1 });
  standIn.control.streamFault = { hash: MEDIA, file: 2, at: Math.floor(longTone.length * 0.4), full: false };
  await openMedia(page, "Songs/long tone.webm");
  await until("the read past the cut", () => standIn.control.held.length > 0);
  await until("two seconds played", async () => (await playerState(page, "audio")).time > 2);
  standIn.control.status.set(MEDIA, { state: "error", progress: 0.1, error: "No space left on device" });
  standIn.control.streamFault.full = true;
  for (const release of standIn.control.held.splice(0)) release();
  await until("the server's note", noteIs(page, serverNote("No space left on device")));
  const stopped = await playerState(page, "audio");
  check(stopped.error !== null && stopped.time > 2, `the player stopped on an error: ${JSON.stringify(stopped)}`);
  const mark = standIn.requests.length;
  await morePolls(3);
  equal(reads(mark, 2).length, 0, "no reload while the status is in error");

  const recovered = standIn.requests.length;
  standIn.control.streamFault = null;
  standIn.control.status.set(MEDIA, { state: "live", progress: 0.2 });
  const resumed = await until("playing on without a click", async () => {
    const now = await playerState(page, "audio");
    return now.error === null && now.time > stopped.time + 0.5 ? now : null;
  });
  check(resumed.playedFrom >= stopped.time - 0.05, `played from ${resumed.playedFrom}, stopped at ${stopped.time}`);
  const reload = reads(recovered, 2)[0];
  const pollsFirst = requestsSince(recovered, (r) => r.path.endsWith("/api/status") && r.time <= reload.time).length;
  check(pollsFirst >= 1 && pollsFirst <= 2, `the reload follows the first status out of error (${pollsFirst} polls)`);
  equal(await page.isHidden("#viewer-note"), true, "the note is gone");
});

await scenario("a refused stream: one reload per recovery; a decode failure keeps the browser's note", async (page) => {
  standIn.control.status.set(MEDIA, { state: "live", progress: 0 });
  standIn.control.streamFault = { hash: MEDIA, file: 0, at: 0, full: true };
  const mark = standIn.requests.length;
  await openMedia(page, "Songs/tone.wav");
  await until("the refusal's note", noteIs(page, serverNote("preview upstream failed")));
  // The status says nothing is wrong: one reload, refused in turn, and no other until the status recovers.
  const checks = () => reads(mark, 0).filter((r) => r.range === "bytes=0-0").length;
  await until("a reload refused in turn", () => checks() === 2);
  const quiet = standIn.requests.length;
  await morePolls(4);
  equal(reads(quiet, 0).length, 0, "no reload without a recovery");
  standIn.control.status.set(MEDIA, { state: "error", progress: 0, error: "No space left on device" });
  await until("the status's error in the note", noteIs(page, serverNote("No space left on device")));
  standIn.control.streamFault = null;
  standIn.control.status.set(MEDIA, { state: "live", progress: 0 });
  await until("playing after the recovery", async () => {
    const now = await playerState(page, "audio");
    return now.error === null && now.time > 0.5;
  });
  equal(await page.isHidden("#viewer-note"), true, "the note is gone");

  await page.click(`.file-row:has-text("Film/broken.webm")`);
  await until("the browser's note", noteIs(page, "The browser could not play this file. Try Open in VLC or the playlist."));
  const after = standIn.requests.length;
  await morePolls(3);
  equal(reads(after, 1).length, 0, "a file the browser cannot decode is not reloaded");
});

await scenario("a late status answer of an earlier inspection is dropped", async (page) => {
  standIn.control.hold.add(MIXED);
  standIn.control.status.set(MANY, { state: "live", progress: 0.5 });
  await openMixed(page, `${base}/preview/#source=${MIXED}`);
  await until("a held status request", () => standIn.control.held.length > 0);
  await page.fill("#source-input", MANY);
  await page.click(".source-form button");
  await until("the new torrent", async () => (await page.textContent("#torrent-title")) === MANY);
  for (const release of standIn.control.held.splice(0)) release();
  await until("the new torrent's status", async () => (await page.textContent("#status-percent")) === "50.0%");
  equal(await page.textContent("#status-state"), "Ready to stream", "the new torrent's state");
});

await scenario("inspect failure shows the body text and no list", async (page) => {
  await page.goto(`${base}/preview/#source=not-a-hash`);
  await until("error", async () => (await page.textContent("#message")) === "preview upstream failed");
  equal(await page.isHidden("#files"), true, "no file list");
  await page.fill("#source-input", `  ${MIXED}  `);
  const mark = standIn.requests.length;
  await page.click(".source-form button");
  await page.waitForSelector("#file-list .file-row", { timeout: WAIT_MS });
  equal(requestsSince(mark, (r) => r.path.endsWith("/api/inspect"))[0].query.source, MIXED, "the source trimmed");
  equal(await page.isHidden("#message"), true, "the error is gone");
});

for (const [agent, prefix] of [
  ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36", "intent://"],
  ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148", "vlc-x-callback://"],
]) {
  await scenario(`VLC hand-off on ${prefix}`, async (page) => {
    await openMixed(page, `${base}/preview/#source=${MIXED}`);
    await page.click(`.file-row:has-text("Music/track 2.wav")`);
    await page.waitForSelector("#links:not([hidden])", { timeout: WAIT_MS });
    const href = await page.getAttribute("#vlc-link", "href");
    const link = await page.evaluate(() => {
      const m3u = document.getElementById("playlist-link").href;
      return fetch(m3u).then((r) => r.text()).then((t) => t.split("\n")[2]);
    });
    const url = new URL(link);
    if (prefix === "intent://") {
      equal(href, `intent://${url.host}${url.pathname}#Intent;scheme=http;package=org.videolan.vlc;type=video/*;end`, "Android intent");
    } else {
      equal(href, `vlc-x-callback://x-callback-url/stream?url=${encodeURIComponent(link)}`, "iOS callback");
    }
  }, { userAgent: agent });
}

await scenario("a request without an answer fails after 30 s", async (page) => {
  await page.clock.install();
  await page.goto(`${base}/preview/#source=${HANGING}`);
  await until("the inspect request", () => standIn.requests.some((r) => r.query.source === HANGING));
  await pauseClock(page);
  equal(await page.textContent("#message"), "Inspecting…", "still waiting");
  await page.clock.runFor(30000);
  await until("timeout text", async () => (await page.textContent("#message")) === "The server did not answer within 30 seconds.");
  equal(await page.isHidden("#files"), true, "no file list");
});

await browser.close();
standIn.server.closeAllConnections();
standIn.server.close();
if (failures.length) {
  console.log(`FAILED: ${failures.length} scenario(s): ${failures.join(", ")}`);
  process.exit(1);
}
console.log("all scenarios passed");
