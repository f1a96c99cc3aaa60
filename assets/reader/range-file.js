// A read-only file object backed by bounded HTTP range requests, for ZIP-based books, comics and PDF documents:
// the reader only touches the parts it needs, so a large file opens without a whole download.

export const BLOCK_SIZE = 262144;
export const MAX_FILE_SIZE = 512 * 1024 * 1024;
export const MAX_IN_FLIGHT = 4;
export const CACHE_BYTES = 16 * 1024 * 1024;
// A refused read (429 or 503) is asked again after the server's Retry-After, or 1 s without one, up to 5 times.
export const RETRY_LIMIT = 5;
export const RETRY_DEFAULT_MS = 1000;
const RETRIED_STATUSES = new Set([429, 503]);
// The Retry-After date form (RFC 9110, IMF-fixdate); anything else but whole seconds means the default wait.
const HTTP_DATE = /^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$/;

export const RANGE_ERRORS = Object.freeze({
  tooLarge: "The archive exceeds the browser reader limit (512 MiB).",
  invalidRange: "The server returned an invalid file range.",
  truncated: "The file range was truncated.",
  tooLong: "The server returned more file data than requested.",
  sizeChanged: "The file size changed while opening the archive.",
  stopped: "The server stopped honoring file ranges.",
});

function abortError() {
  return new DOMException("Reader closed.", "AbortError");
}

// Milliseconds to wait before asking again, from a Retry-After value (delay seconds or a date) at time `now`.
export function retryDelayMs(value, now = Date.now()) {
  const text = String(value ?? "").trim();
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  if (HTTP_DATE.test(text)) {
    const at = Date.parse(text);
    if (Number.isFinite(at)) return Math.max(0, at - now);
  }
  return RETRY_DEFAULT_MS;
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(abortError());
      return;
    }
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", stop);
      resolve();
    }, ms);
    const stop = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    signal.addEventListener("abort", stop, { once: true });
  });
}

// Reads a body into exactly `expected` bytes; `tooLong` names the error for a longer body, which is cut off.
async function readExactly(response, expected, tooLong, tooShort) {
  const out = new Uint8Array(expected);
  let filled = 0;
  if (!response.body) {
    const all = new Uint8Array(await response.arrayBuffer());
    if (all.length > expected) throw new Error(tooLong);
    if (all.length < expected) throw new Error(tooShort);
    return all;
  }
  const reader = response.body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (filled + value.length > expected) {
        reader.cancel().catch(() => {});
        throw new Error(tooLong);
      }
      out.set(value, filled);
      filled += value.length;
    }
  } finally {
    reader.releaseLock?.();
  }
  if (filled < expected) throw new Error(tooShort);
  return out;
}

export class RangeFile {
  #url;
  #headers;
  #fetch;
  #sleep;
  #now;
  #cacheLimit;
  #controller = new AbortController();
  #cache = new Map(); // block index -> bytes, in least-recently-used order
  #cacheBytes = 0;
  #pending = new Map(); // block index -> promise of its bytes
  #queue = [];
  #running = 0;
  #negotiated = false;
  #negotiating = false;
  #whole = null;
  #closed = false;
  #notBefore = 0; // no request starts before this time, after the server refused one

  // `size` is the declared file size, at most `maxSize`; `headers` go on every request; received blocks are kept
  // up to `cacheBytes`. `fetch`, `sleep(ms, signal)` and `now()` can be replaced (tests).
  constructor({
    url,
    size,
    headers = {},
    name = "",
    type = "",
    maxSize = MAX_FILE_SIZE,
    cacheBytes = CACHE_BYTES,
    fetch = globalThis.fetch.bind(globalThis),
    sleep: wait = sleep,
    now = Date.now,
  }) {
    if (!Number.isInteger(size) || size < 1 || size > maxSize) throw new Error(RANGE_ERRORS.tooLarge);
    this.#url = url;
    this.#headers = headers;
    this.#fetch = fetch;
    this.#sleep = wait;
    this.#now = now;
    this.#cacheLimit = cacheBytes;
    this.size = size;
    this.name = name;
    this.type = type;
  }

  get requestsInFlight() {
    return this.#running;
  }

  // A Blob-like view of bytes [start, end), what archive readers ask of a file.
  slice(start = 0, end = this.size, type = "") {
    const [from, to] = clampRange(start, end, this.size);
    return new RangeSlice(this, from, to, type);
  }

  async arrayBuffer() {
    return (await this.read(0, this.size)).buffer;
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#controller.abort();
    for (const task of this.#queue.splice(0)) task.reject(abortError());
    this.#cache.clear();
    this.#cacheBytes = 0;
    this.#whole = null;
  }

  // Bytes [start, end) of the file as a fresh Uint8Array.
  async read(start, end) {
    const [from, to] = clampRange(start, end, this.size);
    if (this.#closed) throw abortError();
    const out = new Uint8Array(to - from);
    if (to === from) return out;
    const first = Math.floor(from / BLOCK_SIZE);
    const last = Math.floor((to - 1) / BLOCK_SIZE);
    const blocks = [];
    for (let n = first; n <= last; n += 1) blocks.push(this.#block(n));
    const parts = await Promise.all(blocks);
    for (let n = first; n <= last; n += 1) {
      const bytes = parts[n - first];
      const blockStart = n * BLOCK_SIZE;
      const a = Math.max(from, blockStart) - blockStart;
      const b = Math.min(to, blockStart + bytes.length) - blockStart;
      out.set(bytes.subarray(a, b), blockStart + a - from);
    }
    return out;
  }

  #blockRange(n) {
    const start = n * BLOCK_SIZE;
    return [start, Math.min(start + BLOCK_SIZE, this.size) - 1];
  }

  #block(n) {
    if (this.#whole) {
      const [start, end] = this.#blockRange(n);
      return Promise.resolve(this.#whole.subarray(start, end + 1));
    }
    const cached = this.#cache.get(n);
    if (cached) {
      this.#cache.delete(n);
      this.#cache.set(n, cached);
      return Promise.resolve(cached);
    }
    let pending = this.#pending.get(n);
    if (!pending) {
      pending = new Promise((resolve, reject) => {
        this.#queue.push({ n, resolve, reject });
        this.#pump();
      }).finally(() => this.#pending.delete(n));
      this.#pending.set(n, pending);
    }
    return pending;
  }

  #pump() {
    while (this.#queue.length > 0 && this.#running < MAX_IN_FLIGHT) {
      // Until the first answer shows whether the server honours ranges, only one request runs.
      if (!this.#negotiated && (this.#negotiating || this.#running > 0)) return;
      const task = this.#queue.shift();
      if (this.#whole) {
        const [start, end] = this.#blockRange(task.n);
        task.resolve(this.#whole.subarray(start, end + 1));
        continue;
      }
      const negotiation = !this.#negotiated;
      this.#negotiating = negotiation;
      this.#running += 1;
      this.#fetchBlock(task.n, negotiation)
        .then(task.resolve, task.reject)
        .finally(() => {
          this.#running -= 1;
          if (negotiation) this.#negotiating = false;
          this.#pump();
        });
    }
  }

  // One block's request; a refusal holds back every request of this file until the server's retry time.
  async #request(start, end) {
    for (let retries = 0; ; retries += 1) {
      // Another refusal may move the time on while this one waits.
      for (let wait = this.#notBefore - this.#now(); wait > 0; wait = this.#notBefore - this.#now()) {
        await this.#sleep(wait, this.#controller.signal);
      }
      if (this.#closed) throw abortError();
      const response = await this.#fetch(this.#url, {
        headers: { ...this.#headers, Range: `bytes=${start}-${end}` },
        credentials: "same-origin",
        signal: this.#controller.signal,
      });
      if (this.#closed) {
        response.body?.cancel().catch(() => {});
        throw abortError();
      }
      if (!RETRIED_STATUSES.has(response.status) || retries === RETRY_LIMIT) return response;
      response.body?.cancel().catch(() => {});
      const delay = retryDelayMs(response.headers.get("Retry-After"), this.#now());
      this.#notBefore = Math.max(this.#notBefore, this.#now() + delay);
    }
  }

  async #fetchBlock(n, negotiation) {
    const [start, end] = this.#blockRange(n);
    const response = await this.#request(start, end);
    if (response.status === 200) {
      if (!negotiation) {
        response.body?.cancel().catch(() => {});
        throw new Error(RANGE_ERRORS.stopped);
      }
      const whole = await readExactly(response, this.size, RANGE_ERRORS.sizeChanged, RANGE_ERRORS.sizeChanged);
      if (this.#closed) throw abortError();
      this.#whole = whole;
      this.#negotiated = true;
      this.#cache.clear();
      this.#cacheBytes = 0;
      return whole.subarray(start, end + 1);
    }
    if (response.status !== 206) {
      response.body?.cancel().catch(() => {});
      throw new Error(`File range download failed (${response.status}).`);
    }
    if (response.headers.get("Content-Range") !== `bytes ${start}-${end}/${this.size}`) {
      response.body?.cancel().catch(() => {});
      throw new Error(RANGE_ERRORS.invalidRange);
    }
    const bytes = await readExactly(response, end - start + 1, RANGE_ERRORS.tooLong, RANGE_ERRORS.truncated);
    if (this.#closed) throw abortError();
    this.#negotiated = true;
    this.#remember(n, bytes);
    return bytes;
  }

  #remember(n, bytes) {
    if (this.#cache.has(n)) return;
    this.#cache.set(n, bytes);
    this.#cacheBytes += bytes.length;
    for (const [key, value] of this.#cache) {
      if (this.#cacheBytes <= this.#cacheLimit) break;
      this.#cache.delete(key);
      this.#cacheBytes -= value.length;
    }
  }

  // For tests and diagnostics: which blocks are held, least recently used first.
  cachedBlocks() {
    return [...this.#cache.keys()];
  }
}

function clampRange(start, end, size) {
  const norm = (value, fallback) => {
    let v = Number.isFinite(value) ? Math.trunc(value) : fallback;
    if (v < 0) v = Math.max(size + v, 0);
    return Math.min(v, size);
  };
  const from = norm(start, 0);
  const to = Math.max(norm(end, size), from);
  return [from, to];
}

class RangeSlice {
  #file;
  #start;
  constructor(file, start, end, type) {
    this.#file = file;
    this.#start = start;
    this.size = end - start;
    this.type = type;
  }

  slice(start = 0, end = this.size, type = "") {
    const [from, to] = clampRange(start, end, this.size);
    return new RangeSlice(this.#file, this.#start + from, this.#start + to, type);
  }

  async arrayBuffer() {
    return (await this.#file.read(this.#start, this.#start + this.size)).buffer;
  }

  async text() {
    return new TextDecoder().decode(await this.arrayBuffer());
  }
}
