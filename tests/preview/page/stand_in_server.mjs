// A loopback stand-in for the preview routes that the preview page talks to: the page itself, the reader files
// (with a nonce and the reader policy), /api/inspect, /api/status, /api/external-stream and a Range-capable /stream,
// each at the root and under /preview. It records every request so a test can check paths and headers.

import { randomBytes } from "node:crypto";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join } from "node:path";

const TYPES = {
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".wasm": "application/wasm",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
};

const READER_POLICY = (nonce) =>
  `default-src 'none'; script-src 'nonce-${nonce}' 'strict-dynamic' 'wasm-unsafe-eval'; ` +
  "style-src 'self' 'unsafe-inline' blob: data:; img-src blob: data:; font-src 'self' blob: data:; " +
  "connect-src 'self' blob:; worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; " +
  "base-uri 'none'; form-action 'none'";

// Without the vendored libraries the visualizer still needs its preset list.
const STUB_CATALOG = "export const catalog = [];\nexport default catalog;\n";

function text(res, status, body, headers = {}) {
  res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", ...headers });
  res.end(body);
}

function json(res, value, headers = {}) {
  res.writeHead(200, { "Content-Type": "application/json", ...headers });
  res.end(JSON.stringify(value));
}

// torrents: Map info hash -> { name, hang?, files: [{ path, size, content_type, bytes? }] }
export function startStandIn({ pagePath, readerDir, vendorDir = null, torrents }) {
  const requests = [];
  const control = {
    // status answers by info hash: { state, progress, error } or { fail: [status, text] }
    status: new Map(),
    auth: null, // "Basic ..." required on the API and /stream when set
    linkLifetime: 21600,
    probeFailures: 0, // probe ranges answered 503 before the file's head is served
    hold: new Set(), // info hashes whose status answers wait until released
    held: [], // answers waiting: call each to send it
    // A stream that fails on the server's side, { hash, file, at, full }: a read from below `at` ends short there,
    // a read from `at` on waits in `held` (released with a 502), and with `full` every read is a 502.
    streamFault: null,
    links: new Map(),
  };
  let linkCounter = 0;

  function torrentOf(url) {
    const source = url.searchParams.get("source") ?? url.searchParams.get("magnet") ?? url.searchParams.get("id");
    if (source === null) return { error: [400, "provide source, magnet, or id"] };
    const trimmed = source.trim().toLowerCase();
    const hash = trimmed.startsWith("magnet:") ? /btih:([0-9a-f]{40})/.exec(trimmed)?.[1] : trimmed;
    const torrent = hash && torrents.get(hash);
    if (!torrent) return { error: [502, "preview upstream failed"] };
    return { hash, torrent };
  }

  // `cutAt`: the connection is dropped once the body reaches that byte of the file, as when the server cannot go on.
  function serveFile(req, res, file, cutAt = Infinity) {
    const data = file.bytes ?? Buffer.alloc(0);
    const range = req.headers.range;
    const match = range && /^bytes=(\d+)-(\d*)$/.exec(range);
    const head = {
      "Accept-Ranges": "bytes",
      "Content-Type": file.content_type ?? "application/octet-stream",
      "Content-Security-Policy": "sandbox",
    };
    let [start, end] = [0, data.length - 1];
    if (match) {
      start = Number(match[1]);
      end = match[2] ? Math.min(Number(match[2]), data.length - 1) : data.length - 1;
      if (start >= data.length) return text(res, 416, "range not satisfiable");
      res.writeHead(206, { ...head, "Content-Range": `bytes ${start}-${end}/${data.length}`, "Content-Length": end - start + 1 });
    } else {
      res.writeHead(200, { ...head, "Content-Length": data.length });
    }
    if (req.method === "HEAD") return res.end();
    if (end >= cutAt) return res.write(data.subarray(start, cutAt), () => res.destroy());
    res.end(data.subarray(start, end + 1));
  }

  function serveReader(res, rel) {
    if (rel.includes("..")) return text(res, 404, "");
    if (rel === "vendor/milkdrop/catalog.js" && !(vendorDir && existsSync(join(vendorDir, rel)))) {
      res.writeHead(200, { "Content-Type": TYPES[".js"] });
      return res.end(STUB_CATALOG);
    }
    let file = join(readerDir, rel);
    if ((!existsSync(file) || statSync(file).isDirectory()) && vendorDir) file = join(vendorDir, rel);
    if (!existsSync(file) || statSync(file).isDirectory()) return text(res, 404, "");
    if (rel.endsWith(".html")) {
      const nonce = randomBytes(32).toString("hex");
      res.writeHead(200, {
        "Content-Type": "text/html; charset=utf-8",
        "Content-Security-Policy": READER_POLICY(nonce),
        "Cache-Control": "no-store",
      });
      return res.end(readFileSync(file, "utf8").replaceAll("__NONCE__", nonce));
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://stand-in");
    requests.push({
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      range: req.headers.range ?? null,
      authorization: req.headers.authorization ?? null,
      time: Date.now(),
    });
    if (url.pathname === "/preview" || url.pathname === "/preview/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-cache" });
      return res.end(readFileSync(pagePath));
    }
    const path = url.pathname.startsWith("/preview/") ? url.pathname.slice("/preview".length) : url.pathname;
    if (path.startsWith("/reader/")) return serveReader(res, decodeURIComponent(path.slice("/reader/".length)));
    const guarded = path.startsWith("/api/") || path === "/stream";
    if (guarded && control.auth && req.headers.authorization !== control.auth) {
      return text(res, 401, "Unauthorized", { "WWW-Authenticate": 'Basic realm="quillbarrow"' });
    }
    if (path === "/api/inspect" && req.method === "GET") {
      const { hash, torrent, error } = torrentOf(url);
      if (error) return text(res, ...error);
      if (torrent.hang) return undefined; // a wedged server: the request never gets an answer
      return json(res, {
        name: torrent.name,
        info_hash: hash,
        files: torrent.files.map((f, id) => ({ id, path: f.path, size: f.size, content_type: f.content_type ?? null })),
      });
    }
    if (path === "/api/status" && req.method === "GET") {
      const { hash, torrent, error } = torrentOf(url);
      if (error) return text(res, ...error);
      if (control.hold.has(hash)) {
        control.held.push(() => text(res, 200, "{}", { "Content-Type": "application/json" }));
        return undefined;
      }
      const wanted = control.status.get(hash) ?? { state: "paused", progress: 0 };
      if (wanted.fail) return text(res, ...wanted.fail);
      const file = url.searchParams.has("file") ? Number(url.searchParams.get("file")) : null;
      const total = file === null ? torrent.files.reduce((s, f) => s + f.size, 0) : torrent.files[file].size;
      const progress = Math.round(total * wanted.progress);
      const live =
        wanted.state === "live"
          ? {
              snapshot: { peer_stats: { queued: 0, connecting: 0, live: wanted.peers ?? 3, seen: 4, dead: 1, not_needed: 0, steals: 0 } },
              download_speed: { mbps: 1.5, human_readable: "1.50 MiB/s" },
              upload_speed: { mbps: 0, human_readable: "0.00 MiB/s" },
              time_remaining: null,
            }
          : null;
      return json(res, {
        name: torrent.name,
        stats: {
          state: wanted.state,
          file_progress: torrent.files.map(() => 0),
          error: wanted.error ?? null,
          progress_bytes: progress,
          uploaded_bytes: 0,
          total_bytes: total,
          finished: total > 0 && progress >= total,
          live,
        },
      });
    }
    if (path === "/api/external-stream" && req.method === "POST") {
      const { hash, torrent, error } = torrentOf(url);
      if (error) return text(res, ...error);
      if (!url.searchParams.has("file")) return text(res, 400, "provide file");
      const file = Number(url.searchParams.get("file"));
      if (!(file < torrent.files.length)) return text(res, 400, "file index is out of range");
      linkCounter += 1;
      const token = linkCounter.toString(16).padStart(64, "0");
      control.links.set(token, { hash, file });
      return json(
        res,
        { path: `external-stream/${token}`, title: torrent.files[file].path, expires_at: Math.floor(Date.now() / 1000) + control.linkLifetime },
        { "Cache-Control": "no-store", "Referrer-Policy": "no-referrer" },
      );
    }
    if (path.startsWith("/external-stream/")) {
      const link = control.links.get(path.slice("/external-stream/".length));
      if (!link) return text(res, 403, "stream link is invalid or expired");
      return serveFile(req, res, torrents.get(link.hash).files[link.file]);
    }
    if (path === "/stream" && (req.method === "GET" || req.method === "HEAD")) {
      const { hash, torrent, error } = torrentOf(url);
      if (error) return text(res, ...error);
      if (control.probeFailures > 0 && req.headers.range === "bytes=0-65535") {
        control.probeFailures -= 1;
        return text(res, 503, "preview file selection timed out, retry shortly", { "Retry-After": "30" });
      }
      const file = Number(url.searchParams.get("file") ?? 0);
      if (!(file < torrent.files.length)) return text(res, 502, "preview upstream failed");
      const fault = control.streamFault;
      if (fault?.hash === hash && fault.file === file) {
        const upstream = () => text(res, 502, "preview upstream failed");
        if (fault.full) return upstream();
        if (Number(/^bytes=(\d+)-/.exec(req.headers.range ?? "")?.[1] ?? 0) >= fault.at) {
          control.held.push(upstream);
          return undefined;
        }
        return serveFile(req, res, torrent.files[file], fault.at);
      }
      return serveFile(req, res, torrent.files[file]);
    }
    text(res, 404, "not found");
  });

  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, requests, control, port: server.address().port })),
  );
}
