// A real `quillbarrow serve` and a loopback libtorrent seeder with a tiny HTTP tracker, for browser tests.
//
//   import { enterNamespace, startSeeder, startServe, stopAll } from ".../tests/support/browser/serve_bed.mjs";
//   await enterNamespace();   // first: re-runs this script inside a fresh network namespace (see below)
//   const work = workFolder(); // a temporary folder removed on every way out
//   const seeder = await startSeeder({ work, fixtures: { album: "/path/to/dir", clip: "/path/to/file" } });
//   seeder.torrents.album.info_hash; seeder.magnet("album")     // a magnet with the tracker; metadata from the seeder
//   const serve = await startServe({ exe, work: dir, config: { preview: { idle_timeout_seconds: 60 } },
//                                    users: { alice: "secret" } });   // users: authentication on
//   serve.base   // "http://127.0.0.1:<port>"; serve.log() its output so far; await serve.stop()
//   await stopAll();   // before the script ends (also run on every way out)
//
// Rate limits stay the server's defaults unless the config names them. A fixture directory becomes one multi-file
// torrent named after the directory, a fixture file a single-file torrent (tests/preview/bed/preview_seeder.py).
//
// The engine of `serve` runs a DHT node, so the test runs in a network namespace of its own with only a loopback
// interface: enterNamespace() starts `unshare --net --mount --fork --kill-child` on this same script and ends the
// process with the inner run's exit status. The namespace goes away with its last process, whatever way the run ends;
// so does a file system the test mounts (its own mount namespace keeps it from the machine's).
// When the machine cannot host that (not root, no unshare or ip, no python3-libtorrent) the test exits 77, or 1
// when CI=true. Every process started here is ended by its id when the script ends, on SIGTERM/SIGINT too.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { unavailable } from "./chromium.mjs";

export const LOOPBACK = "127.0.0.1";
const HERE = path.dirname(fileURLToPath(import.meta.url));
const SEEDER = path.resolve(HERE, "../../preview/bed/preview_seeder.py");
const PYTHON = "/usr/bin/python3";
const MARK = "QB_BROWSER_BED_NAMESPACE";
// How long the seeder (hashing its fixtures) and a server may take to start on a busy two-core machine.
const START_MS = 120000;

// ---- Owned processes: ended by id on every way out ----

const owned = new Set();

function own(child) {
  owned.add(child);
  child.once("exit", () => owned.delete(child));
  return child;
}

function killOwned(signal) {
  for (const child of owned) {
    try {
      process.kill(child.pid, signal);
    } catch {
      // already gone
    }
  }
}

const folders = new Set();

function removeFolders() {
  for (const folder of folders) {
    try {
      fs.rmSync(folder, { recursive: true, force: true });
    } catch {
      // a file system the test mounted there, still mounted after a signal: it goes with the namespace
    }
  }
  folders.clear();
}

let handlersInstalled = false;
function installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  process.on("exit", () => {
    killOwned("SIGKILL");
    removeFolders();
  });
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    process.on(signal, () => {
      killOwned("SIGKILL");
      process.exit(1);
    });
  }
}

function exited(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// SIGTERM, then SIGKILL after `ms`.
async function end(child, ms = 35000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  if (!(await exited(child, ms))) {
    child.kill("SIGKILL");
    await exited(child, 5000);
  }
}

// Ends every process started here (servers first, so their peers are still there while they stop).
export async function stopAll() {
  for (const stop of [...stoppers].reverse()) await stop();
}
const stoppers = [];

// A fresh folder under the system's temporary folder, removed when the script ends (also on a signal).
export function workFolder(prefix = "qb-browser-") {
  installHandlers();
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.add(folder);
  return folder;
}

// ---- The namespace ----

export function insideNamespace() {
  return process.env[MARK] === "1";
}

// In the outer run: checks the machine, runs this script again inside a new network namespace and exits with its
// status (never returns). In the inner run: brings the loopback interface up and returns.
export async function enterNamespace() {
  installHandlers();
  if (insideNamespace()) {
    const up = spawnSync("ip", ["link", "set", "lo", "up"], { encoding: "utf8" });
    if (up.status !== 0) throw new Error(`cannot bring lo up in the namespace: ${up.stderr}`);
    return;
  }
  if (process.getuid() !== 0) unavailable("needs root for a network namespace");
  for (const tool of ["unshare", "ip"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) unavailable(`no ${tool} command`);
  }
  if (spawnSync(PYTHON, ["-c", "import libtorrent"]).status !== 0) unavailable("no python3-libtorrent");
  if (spawnSync("unshare", ["--net", "--mount", "true"]).status !== 0) {
    unavailable("cannot create a network and mount namespace");
  }
  const child = own(
    spawn(
      "unshare",
      ["--net", "--mount", "--fork", "--kill-child=SIGTERM",
        process.execPath, ...process.execArgv, ...process.argv.slice(1)],
      { stdio: "inherit", env: { ...process.env, [MARK]: "1" } },
    ),
  );
  const code = await new Promise((resolve) => child.once("exit", (c) => resolve(c ?? 1)));
  process.exit(code);
}

// ---- Helpers ----

export function freePort(host = LOOPBACK) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A TOML value for the few shapes configs use.
function tomlValue(value) {
  if (typeof value === "string") return JSON.stringify(value);
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  if (Array.isArray(value)) return `[${value.map(tomlValue).join(", ")}]`;
  throw new Error(`config value ${JSON.stringify(value)} has no TOML form here`);
}

function toml(sections) {
  const lines = [];
  for (const [section, fields] of Object.entries(sections)) {
    lines.push(`[${section}]`);
    for (const [key, value] of Object.entries(fields)) lines.push(`${key} = ${tomlValue(value)}`);
  }
  return lines.join("\n") + "\n";
}

// ---- The seeder ----

// Starts tests/preview/bed/preview_seeder.py on the loopback. fixtures: { key: path }; defaults: also the seeder's
// four generated torrents; pieceKib: { key: KiB } pieces of a fixture other than 16 KiB; uploadKib: the seeder's
// upload limit in KiB/s (0: none). Resolves to { tracker, seeder, torrents, magnet(key), stop() }.
export async function startSeeder({
  work,
  fixtures = {},
  defaults = false,
  ip = LOOPBACK,
  pieceKib = {},
  uploadKib = 0,
}) {
  installHandlers();
  const dir = fs.mkdtempSync(path.join(work, "seed-"));
  const argv = [SEEDER, "--dir", dir, "--ip", ip, "--watch-stdin"];
  if (!defaults) argv.push("--no-defaults");
  for (const [key, file] of Object.entries(fixtures)) argv.push("--fixture", `${key}=${file}`);
  for (const [key, kib] of Object.entries(pieceKib)) argv.push("--fixture-piece-kib", `${key}=${kib}`);
  if (uploadKib > 0) argv.push("--upload-kib", String(uploadKib));
  const child = own(spawn(PYTHON, argv, { stdio: ["pipe", "pipe", "pipe"] }));
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  let timer;
  const line = await new Promise((resolve) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", () => resolve(null));
    timer = setTimeout(() => resolve(undefined), START_MS);
  });
  clearTimeout(timer);
  if (line === undefined) throw new Error(`the seeder did not start within ${START_MS / 1000} s:\n${errors}`);
  if (!line) throw new Error(`the seeder did not start:\n${errors}`);
  const bed = JSON.parse(line);
  const stop = async () => {
    child.stdin.end();
    if (!(await exited(child, 10000))) await end(child, 5000);
  };
  stoppers.push(stop);
  return {
    ...bed,
    magnet: (key) => `magnet:?xt=urn:btih:${bed.torrents[key].info_hash}&tr=${encodeURIComponent(bed.tracker)}`,
    stop,
  };
}

// ---- The server ----

// Starts `quillbarrow serve` on a free loopback port with its own database and preview folder under a fresh folder
// in `work`. config: { section: { key: value } } merged over the bed's own keys (bind, database path, preview
// data_dir); users: { name: password } turns authentication on with a bcrypt password file; port: a port chosen
// beforehand (freePort()), for fixtures that name the server's address. Resolves once /preview/healthz gives any
// answer (one request of the rate limit's budget), to { base, port, dir, log(), stop() }.
export async function startServe({ exe, work, config = {}, users = null, env = {}, port: chosen = null }) {
  installHandlers();
  const dir = fs.mkdtempSync(path.join(work, "serve-"));
  const port = chosen ?? (await freePort());
  const sections = {
    server: { bind: `${LOOPBACK}:${port}` },
    database: { path: path.join(dir, "quillbarrow.db") },
    preview: { data_dir: path.join(dir, "preview") },
  };
  if (users) {
    const lines = [];
    for (const [name, password] of Object.entries(users)) {
      const made = spawnSync("htpasswd", ["-nbB", "-C", "5", name, password], { encoding: "utf8" });
      if (made.error) unavailable("no htpasswd (apt-get install apache2-utils)");
      if (made.status !== 0) throw new Error(`htpasswd failed: ${made.stderr}`);
      lines.push(made.stdout.trim());
    }
    const file = path.join(dir, "users.htpasswd");
    fs.writeFileSync(file, lines.join("\n") + "\n", { mode: 0o600 });
    sections.auth = { enabled: true, htpasswd_file: file };
  }
  for (const [section, fields] of Object.entries(config)) sections[section] = { ...sections[section], ...fields };
  const configPath = path.join(dir, "quillbarrow.toml");
  fs.writeFileSync(configPath, toml(sections));

  let output = "";
  const child = own(
    spawn(exe, ["--config", configPath, "serve"], {
      cwd: dir,
      env: { ...process.env, NO_COLOR: "1", ...env },
      stdio: ["ignore", "pipe", "pipe"],
    }),
  );
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const base = `http://${LOOPBACK}:${port}`;
  const stop = () => end(child);
  stoppers.push(stop);

  const deadline = Date.now() + START_MS;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`serve exited at start:\n${output}`);
    try {
      await fetch(`${base}/preview/healthz`); // any answer (401 with authentication on) means it listens
      break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`serve did not answer within ${START_MS / 1000} s:\n${output}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { base, port, dir, process: child, log: () => output, stop };
}
