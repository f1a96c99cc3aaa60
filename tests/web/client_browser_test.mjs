// The browser client in a real headless browser against `serve` on loopback with a small generated database.
//
//   node client_browser_test.mjs --exe <quillbarrow> --fixture <web_fixture_db> --out <folder>
//
// Exits 77 (skipped) when chromium or playwright-core is missing, unless CI=true, where that is a failure.
// A screenshot of every step goes into the output folder.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { check, parseArgs } from "../support/browser/checks.mjs";
import { chromiumDriver, launchChromium } from "../support/browser/chromium.mjs";
import { freePort, workFolder } from "../support/browser/serve_bed.mjs";

// A deadline for each step, generous for a busy two-core machine; passing runs never wait it out.
const STEP_TIMEOUT_MS = 60000;

async function waitForHealth(base, child, log) {
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`serve exited with ${child.exitCode}:\n${log()}`);
    try {
      const response = await fetch(`${base}/healthz`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`serve did not answer /healthz within 120 s:\n${log()}`);
}

async function api(base, pathAndQuery) {
  const response = await fetch(base + pathAndQuery, { headers: { Accept: "application/json" } });
  check(response.ok, `${pathAndQuery} answered ${response.status}`);
  return response.json();
}

const args = parseArgs(process.argv.slice(2), ["exe", "fixture", "out"]);
await chromiumDriver();

fs.rmSync(args.out, { recursive: true, force: true });
fs.mkdirSync(args.out, { recursive: true });
const work = workFolder("qb-web-"); // removed on every way out, a failed fixture or a signal too
const databasePath = path.join(work, "quillbarrow.db");
const fixture = spawnSync(args.fixture, [databasePath], { encoding: "utf8" });
if (fixture.status !== 0) throw new Error(`fixture failed: ${fixture.stderr}`);

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const configPath = path.join(work, "quillbarrow.toml");
fs.writeFileSync(
  configPath,
  [
    "[server]",
    `bind = "127.0.0.1:${port}"`,
    "requests_per_minute = 100000",
    "burst = 10000",
    "[database]",
    `path = ${JSON.stringify(databasePath)}`,
    "[preview]",
    `data_dir = ${JSON.stringify(path.join(work, "preview"))}`,
    "",
  ].join("\n"),
);

let serveLog = "";
const serve = spawn(args.exe, ["--config", configPath, "serve"], {
  cwd: work,
  env: { ...process.env, NO_COLOR: "1" },
  stdio: ["ignore", "pipe", "pipe"],
});
// Ended on every way out, however the script ends (the orderly stop with its grace period is below).
process.on("exit", () => serve.kill("SIGKILL"));
serve.stdout.on("data", (chunk) => (serveLog += chunk));
serve.stderr.on("data", (chunk) => (serveLog += chunk));

let context;
let page;
let step = 0;
async function shot(name) {
  step += 1;
  await page.screenshot({ path: path.join(args.out, `${String(step).padStart(2, "0")}-${name}.png`), fullPage: true });
}

// The names in the results table, in order.
async function shownNames() {
  return page.$$eval("#results-body tr .row-name", (nodes) => nodes.map((node) => node.textContent));
}

async function waitForResults() {
  await page.waitForFunction(
    () => !document.getElementById("results").hasAttribute("aria-busy"),
    null,
    { timeout: STEP_TIMEOUT_MS },
  );
}

// The table shows exactly the first 25 rows the API gives for the address's view.
async function expectRowsOf(apiQuery) {
  const records = await api(base, `/api/v1/search?${apiQuery}`);
  const names = await shownNames();
  check(names.length > 0, `rows shown for ${apiQuery}`);
  check(
    JSON.stringify(names) === JSON.stringify(records.slice(0, 25).map((r) => r.name || "Untitled")),
    `rows for ${apiQuery}: ${JSON.stringify(names)} vs ${JSON.stringify(records.slice(0, 25).map((r) => r.name))}`,
  );
  return records;
}

let failed = false;
try {
  await waitForHealth(base, serve, () => serveLog);

  const userDataDir = fs.mkdtempSync(path.join(work, "chromium-profile-"));
  context = await launchChromium({ userDataDir, viewport: { width: 1280, height: 900 } });
  page = context.pages()[0] ?? (await context.newPage());
  const alerts = [];
  const pageErrors = [];
  page.on("dialog", (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on("pageerror", (err) => pageErrors.push(err.message));
  page.setDefaultTimeout(STEP_TIMEOUT_MS);

  // 1. The most seeded torrents on the front page.
  await page.goto(`${base}/`);
  await page.waitForSelector("#results-body tr");
  await waitForResults();
  check((await page.textContent("#results-heading")) === "Most seeded torrents", "front page heading");
  await expectRowsOf("q=&sort=seeders&limit=26&offset=0");
  await shot("front-page");

  // 1b. Nothing scrolls sideways at any width from 320 to 1,400 px: neither the page (header, toolbar, rows) nor a
  // torrent's details.
  const sideways = async () =>
    page.evaluate(() => {
      const problems = [];
      const width = document.documentElement.clientWidth;
      if (document.documentElement.scrollWidth > width) {
        const wide = [...document.querySelectorAll("body *")]
          .filter((node) => node.getClientRects().length > 0 && node.getBoundingClientRect().right > width + 0.5)
          .map((node) => `${node.tagName.toLowerCase()}${node.id ? `#${node.id}` : ""}.${node.getAttribute("class")}`);
        problems.push(`page ${document.documentElement.scrollWidth} px wide: ${wide.slice(0, 5).join(", ")}`);
      }
      for (const dialog of document.querySelectorAll("dialog[open]")) {
        const box = dialog.getBoundingClientRect();
        if (box.left < 0 || box.right > width) problems.push(`#${dialog.id} from ${box.left} to ${box.right} px`);
        if (dialog.scrollWidth > dialog.clientWidth) problems.push(`#${dialog.id} content ${dialog.scrollWidth} px`);
      }
      return problems;
    });
  const widths = [];
  for (let width = 320; width <= 1400; width += 20) widths.push(width);
  const sweep = async (what) => {
    for (const width of widths) {
      await page.setViewportSize({ width, height: 900 });
      const problems = await sideways();
      check(problems.length === 0, `${what} at ${width} px scrolls sideways: ${problems.join("; ")}`);
    }
  };
  await sweep("the front page");
  await page.setViewportSize({ width: 640, height: 900 });
  await shot("front-page-640px");
  const [first] = await api(base, "/api/v1/search?q=&sort=seeders&limit=1");
  await page.click(`#results-body a[aria-label="Details for ${first.name}"]`);
  await page.waitForSelector("#detail-dialog[open] .file-list");
  await sweep("a torrent's details");
  await page.setViewportSize({ width: 640, height: 900 });
  await shot("details-640px");
  await page.keyboard.press("Escape");
  await page.waitForURL(`${base}/`);
  await page.setViewportSize({ width: 1280, height: 900 });

  // 2. A search for a word lists the matching rows.
  await page.fill("#search-input", "quill");
  await page.press("#search-input", "Enter");
  await page.waitForURL(/\/search\?q=quill&sort=seeders$/);
  await waitForResults();
  check((await page.textContent("#results-heading")) === "Results for “quill”", "search heading");
  const searched = await expectRowsOf("q=quill&sort=seeders&limit=26&offset=0");
  check(searched.length === 26, "the search has a second page");
  for (const name of await shownNames()) check(/quill/i.test(name), `${name} matches the word`);
  await shot("search");

  // 3. Another sort order.
  await page.selectOption("#sort-select", "name");
  await page.waitForURL(/\/search\?q=quill&sort=name$/);
  await waitForResults();
  await expectRowsOf("q=quill&sort=name&limit=26&offset=0");
  await shot("sort-by-name");

  // 4. Another category.
  await page.selectOption("#category-select", "video");
  await page.waitForURL(/\/search\?q=quill&category=video&sort=name$/);
  await waitForResults();
  await expectRowsOf("q=quill&sort=name&limit=26&offset=0&category=video");
  const badges = await page.$$eval("#results-body .badge", (nodes) => nodes.map((node) => node.textContent));
  check(badges.length > 0 && badges.every((badge) => badge === "Video"), `only videos: ${badges}`);
  check((await page.textContent("#results-heading")) === "Results for “quill” · Video", "category in heading");
  await shot("category-video");

  // 5. Page forward and back.
  check(!(await page.isDisabled("#next-page")), "next page enabled");
  await page.click("#next-page");
  await page.waitForURL(/page=2$/);
  await waitForResults();
  await expectRowsOf("q=quill&sort=name&limit=26&offset=25&category=video");
  const secondLabel = await page.textContent("#page-label");
  check(/^Page 2 · 26–\d+$/.test(secondLabel), `second page label: ${secondLabel}`);
  check(await page.isDisabled("#next-page"), "no third page");
  await shot("page-2");
  await page.click("#prev-page");
  await page.waitForURL(/category=video&sort=name$/);
  await waitForResults();
  await expectRowsOf("q=quill&sort=name&limit=26&offset=0&category=video");
  check((await page.textContent("#page-label")) === "Page 1 · 1–25", "first page label");
  await page.goBack();
  await page.waitForURL(/page=2$/);
  await waitForResults();
  await expectRowsOf("q=quill&sort=name&limit=26&offset=25&category=video");
  await shot("back-to-page-2");

  // 6. A torrent's details with its files.
  await page.selectOption("#category-select", "");
  await page.waitForURL(/\/search\?q=quill&sort=name$/);
  await waitForResults();
  await page.fill("#search-input", "orchestra");
  await page.press("#search-input", "Enter");
  await page.waitForURL(/q=orchestra/);
  await waitForResults();
  const [album] = await api(base, "/api/v1/search?q=orchestra&limit=1");
  await page.click(`#results-body a[aria-label="Details for ${album.name}"]`);
  await page.waitForSelector("#detail-dialog[open] .file-list");
  check(page.url().startsWith(`${base}/torrent/${album.info_hash}?`), `detail address ${page.url()}`);
  const detail = await api(base, `/api/v1/torrents/${album.info_hash}`);
  const paths = await page.$$eval("#detail-body .file-path", (nodes) => nodes.map((node) => node.textContent));
  check(JSON.stringify(paths) === JSON.stringify(detail.files.map((f) => f.path)), `files ${paths}`);
  check((await page.textContent("#detail-title")) === album.name, "detail heading");
  const nfo = await page.getAttribute('#detail-body a:text("View NFO ↗")', "href");
  check(nfo === `${base}/preview/#source=${album.info_hash}&nfo=Quill+Orchestra%2Frelease.nfo`, `nfo link ${nfo}`);
  const preview = await page.getAttribute('#detail-body a:text("Open in Preview ↗")', "href");
  check(preview === `${base}/preview/#source=${album.info_hash}`, `preview link ${preview}`);
  await shot("details");
  await page.keyboard.press("Escape");
  await page.waitForURL(/\/search\?q=orchestra&sort=name/);
  check(!(await page.isVisible("#detail-dialog")), "details closed");

  // 7. Diagnostics; the database counts arrive once the server has counted them.
  await page.click("#diagnostics-button");
  await page.waitForSelector("#diagnostics-dialog[open]");
  await page.waitForFunction(() => document.getElementById("stat-torrents").textContent !== "—", null, {
    timeout: STEP_TIMEOUT_MS,
  });
  check((await page.textContent("#stat-torrents")) === "38", "torrents in index");
  check((await page.textContent("#stat-backend")) === "SQLite", "search backend");
  await shot("diagnostics");
  await page.click("#diagnostics-dialog [data-close]");

  // 8. A torrent named like markup is shown as its literal text and runs nothing.
  const markup = "<img src=x onerror=alert(1)>";
  await page.fill("#search-input", "onerror");
  await page.press("#search-input", "Enter");
  await page.waitForURL(/q=onerror/);
  await waitForResults();
  check(JSON.stringify(await shownNames()) === JSON.stringify([markup]), "markup name as text");
  check((await page.$$("#results-body img, #results-body script")).length === 0, "no element made from the name");
  await shot("markup-name");
  await page.click(`#results-body a[aria-label="Details for ${markup}"]`);
  await page.waitForSelector("#detail-dialog[open] .file-list");
  check((await page.textContent("#detail-title")) === markup, "markup heading as text");
  const markupPaths = await page.$$eval("#detail-body .file-path", (nodes) => nodes.map((node) => node.textContent));
  check(markupPaths.includes("<script>alert(2)</script>.txt"), `markup path as text: ${markupPaths}`);
  check((await page.$$("#detail-dialog img, #detail-dialog script, #detail-dialog b")).length === 0, "no markup");
  await shot("markup-details");
  await page.keyboard.press("Escape");

  // 9. Views read from the address alone.
  const addresses = [
    { url: "/browse/music", category: "music", sort: "seeders", heading: "Most seeded torrents · Music" },
    { url: "/browse/sepia", category: "", sort: "seeders", heading: "Most seeded torrents" },
    { url: "/recent", category: "", sort: "time", heading: "Recent torrents" },
    { url: "/recent?sort=size", category: "", sort: "size", heading: "Browse torrents" },
    { url: "/search", category: "", sort: "seeders", heading: "Most seeded torrents" },
    { url: "/top?page=0", category: "", sort: "seeders", label: /^Page 1 · 1–25$/ },
    { url: "/top?page=abc", category: "", sort: "seeders", label: /^Page 1 · 1–25$/ },
    { url: "/top?page=1.5", category: "", sort: "seeders", label: /^Page 1 · 1–25$/ },
    { url: "/top?page=900", category: "", sort: "seeders", label: /^Page 401 · Search or filter to narrow results$/ },
  ];
  for (const a of addresses) {
    await page.goto(base + a.url);
    await page.waitForFunction(() => document.getElementById("state-title").textContent !== "Loading the index…");
    await waitForResults();
    check((await page.inputValue("#category-select")) === a.category, `${a.url} category`);
    check((await page.inputValue("#sort-select")) === a.sort, `${a.url} sort`);
    if (a.heading) check((await page.textContent("#results-heading")) === a.heading, `${a.url} heading`);
    if (a.label) check(a.label.test(await page.textContent("#page-label")), `${a.url} page label`);
  }
  check(await page.isDisabled("#next-page"), "no page after 401");
  await shot("page-401");

  // A query over 256 bytes fails without asking the server; 128 two-byte characters are searched.
  const searches = [];
  page.on("request", (request) => {
    if (request.url().includes("/api/v1/search?")) searches.push(request.url());
  });
  await page.goto(`${base}/search?q=${"a".repeat(257)}`);
  await page.waitForFunction(() => document.getElementById("state-text").textContent.includes("shorter search"));
  check((await page.textContent("#state-text")) === "Use a shorter search (up to 256 bytes).", "long query text");
  check(searches.length === 0, `no search request for a long query: ${searches}`);
  await page.goto(`${base}/search?q=${encodeURIComponent("é".repeat(128))}`);
  await page.waitForFunction(() => document.getElementById("state-title").textContent === "No matching torrents");
  check(searches.length === 1, `one search for 256 bytes: ${searches}`);

  // A detail address opens its dialog on load; Escape leaves the view's address without the hash.
  await page.goto(`${base}/torrent/${album.info_hash}?q=quill&sort=name`);
  await page.waitForSelector("#detail-dialog[open] .file-list");
  await page.keyboard.press("Escape");
  await page.waitForURL(`${base}/search?q=quill&sort=name`);
  check(!(await page.isVisible("#detail-dialog")), "details closed on Escape");
  const detailFailures = [
    { hash: "0".repeat(40), text: "This torrent is no longer in the index." },
    { hash: "xyz", text: "This torrent link doesn’t contain a valid info hash." },
  ];
  for (const f of detailFailures) {
    await page.goto(`${base}/torrent/${f.hash}`);
    await page.waitForSelector("#detail-dialog[open] .error-text");
    check((await page.textContent("#detail-title")) === "Couldn’t load torrent", `${f.hash} failure heading`);
    check((await page.textContent("#detail-body .error-text")) === f.text, `${f.hash} failure text`);
  }

  // Answers replaced on the way: a 408 is retried once; other failures show their texts.
  let replaced = [];
  let searchCalls = 0;
  await page.route(/\/api\/v1\/search\?/, async (route) => {
    searchCalls += 1;
    const status = replaced.shift();
    if (status === undefined) return route.continue();
    return route.fulfill({ status, contentType: "application/json", body: '{"error":"replaced"}' });
  });
  const failures = [
    { statuses: [408], text: null },
    { statuses: [408, 408], text: "The index couldn’t complete the request (408). Please try again." },
    { statuses: [429], text: "Too many requests. Wait a moment, then try again." },
    { statuses: [503], text: "The index couldn’t complete the request (503). Please try again." },
  ];
  for (const f of failures) {
    replaced = [...f.statuses];
    searchCalls = 0;
    await page.goto(`${base}/search?q=orchestra`);
    await waitForResults();
    if (f.text === null) {
      check(JSON.stringify(await shownNames()) === JSON.stringify([album.name]), "results after one retry");
      check(searchCalls === 2, `one retry: ${searchCalls} calls`);
    } else {
      check((await page.textContent("#state-title")) === "Couldn’t load results", `${f.statuses} title`);
      check((await page.textContent("#state-text")) === f.text, `${f.statuses} text`);
      check((await page.textContent("#results-status")) === "Search unavailable", `${f.statuses} status`);
      check(searchCalls === Math.min(f.statuses.length, 2), `${f.statuses}: ${searchCalls} calls`);
    }
  }
  await shot("search-failure");
  await page.unrouteAll();

  // A stored dark theme is on screen at once, whatever the clock says.
  await page.evaluate(() => localStorage.setItem("quillbarrow-theme", "dark"));
  await page.goto(`${base}/recent`);
  check((await page.getAttribute("html", "data-theme")) === "dark", "stored dark theme");
  check((await page.getAttribute("#theme-toggle", "aria-label")) === "Switch to light theme", "toggle label");

  // The markup names were drawn steps ago: an alert or error of theirs would have been recorded by now.
  check(alerts.length === 0, `no script ran: ${alerts}`);
  check(pageErrors.length === 0, `no page errors: ${pageErrors}`);
  console.log(`PASS: ${step} steps, screenshots in ${args.out}`);
} catch (err) {
  failed = true;
  console.error(err.stack || String(err));
  if (page) await page.screenshot({ path: path.join(args.out, "failure.png"), fullPage: true }).catch(() => {});
  console.error(`serve output:\n${serveLog}`);
} finally {
  if (context) await context.close().catch(() => {});
  if (serve.exitCode === null && serve.signalCode === null) {
    const exited = new Promise((resolve) => serve.once("exit", () => resolve(true)));
    serve.kill("SIGTERM");
    const timer = new Promise((resolve) => setTimeout(() => resolve(false), 35000));
    if (!(await Promise.race([exited, timer]))) serve.kill("SIGKILL");
  }
}
process.exit(failed ? 1 : 0);
