// A read-only file object backed by bounded HTTP range requests, for ZIP-based books, comics and PDF documents:
// the reader only touches the parts it needs, so a large file opens without a whole download.

export const BLOCK_SIZE = 262144;
export const MAX_FILE_SIZE = 512 * 1024 * 1024;
export const MAX_IN_FLIGHT = 4;
export const CACHE_BYTES = 16 * 1024 * 1024;
// A read that fails for a passing reason is asked again, up to 5 times, each time in its turn of the request budget:
// a refusal (429) after the server's Retry-After, or 1 s without one; a network error, a cut body, 502, 503 or 504
// after a pause that doubles from 500 ms (a 503's Retry-After wins). Refusals and 503s hold back every request of the
// file until then; the other faults hold back only the read that met them.
export const RETRY_LIMIT = 5;
export const RETRY_DEFAULT_MS = 1000;
export const RETRY_FIRST_PAUSE_MS = 500;
const PASSING_STATUSES = new Set([429, 502, 503, 504]);
const HOLDING_STATUSES = new Set([429, 503]);

// PDF documents are read in PDF.js's own chunk size: opening a flat page tree reads one chunk per page, and a chunk
// larger than the torrent's pieces makes the swarm send bytes nobody asked for. Adjacent chunks waiting together go
// out as one request of up to 2 MiB. The requests of one PDF stay within 180 at once and 16 a second: the server's
// default reading allowance per address is 240 and 20, shared with the reader's own files and the page's polls.
export const PDF_CHUNK_BYTES = 65536;
export const PDF_MERGE_BYTES = 2 * 1024 * 1024;
export const PDF_REQUEST_BURST = 180;
export const PDF_REQUESTS_PER_SECOND = 16;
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

// Milliseconds to wait before asking again, from a Retry-After value (delay seconds or a date) at time `now`;
// `fallback` without a usable value.
export function retryDelayMs(value, now = Date.now(), fallback = RETRY_DEFAULT_MS) {
  const text = String(value ?? "").trim();
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  if (HTTP_DATE.test(text)) {
    const at = Date.parse(text);
    if (Number.isFinite(at)) return Math.max(0, at - now);
  }
  return fallback;
}

// A failed read that may succeed when asked again; `reason` is what the reader says once it stops asking.
class PassingFault extends Error {
  constructor(reason, response = null) {
    super(reason.message);
    this.reason = reason;
    this.status = response?.status ?? 0;
    this.retryAfter = response?.headers.get("Retry-After") ?? null;
  }
}

const isAbort = (error) => error?.name === "AbortError";

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError());
      return;
    }
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", stop);
      resolve();
    }, ms);
    const stop = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    signal?.addEventListener("abort", stop, { once: true });
  });
}

// Reads a body into exactly `expected` bytes; `tooLong` names the error for a longer body, which is cut off.
async function readExactly(response, expected, tooLong, tooShort) {
  const out = new Uint8Array(expected);
  let filled = 0;
  await readBody(response, (value) => {
    if (filled + value.length > expected) throw new Error(tooLong);
    out.set(value, filled);
    filled += value.length;
  });
  if (filled < expected) throw new Error(tooShort);
  return out;
}

// Hands each piece of a body to `take`, which may throw to stop reading. A body cut by the network is a passing
// fault.
async function readBody(response, take) {
  if (!response.body) {
    take(new Uint8Array(await response.arrayBuffer()));
    return;
  }
  const reader = response.body.getReader();
  try {
    for (;;) {
      let part;
      try {
        part = await reader.read();
      } catch (error) {
        if (isAbort(error)) throw error;
        throw new PassingFault(new Error(RANGE_ERRORS.truncated, { cause: error }));
      }
      const { done, value } = part;
      if (done) break;
      try {
        take(value);
      } catch (error) {
        reader.cancel().catch(() => {});
        throw error;
      }
    }
  } finally {
    reader.releaseLock?.();
  }
}

// Spaces requests out so that a file read in many small pieces stays within the server's allowance of requests
// per client address instead of being refused: at most `burst` at once, then `perSecond`. Reservations are served
// in the order they were made. One budget may be shared by several files.
export class RequestBudget {
  #interval;
  #tolerance;
  #next = -Infinity; // when the next request would be due at the steady rate
  #now;
  #sleep;

  constructor({ burst, perSecond, now = Date.now, sleep: wait = sleep }) {
    if (!(burst >= 1) || !(perSecond > 0)) throw new RangeError("a request budget needs a burst and a rate");
    this.#interval = 1000 / perSecond;
    this.#tolerance = (Math.floor(burst) - 1) * this.#interval;
    this.#now = now;
    this.#sleep = wait;
  }

  // Waits until one more request is within the budget, and counts it.
  async take(signal) {
    const now = this.#now();
    const due = Math.max(this.#next, now);
    this.#next = due + this.#interval;
    const wait = due - this.#tolerance - now;
    if (wait > 0) await this.#sleep(wait, signal);
  }

  // Gives back the last request taken, when it was not sent after all.
  refund() {
    this.#next -= this.#interval;
  }
}

export class RangeFile {
  #url;
  #headers;
  #fetch;
  #sleep;
  #now;
  #cacheLimit;
  #blockSize;
  #mergeBlocks;
  #budget;
  #controller = new AbortController();
  #cache = new Map(); // block index -> bytes, in least-recently-used order
  #cacheBytes = 0;
  #pending = new Map(); // block index -> promise of its bytes
  #waiting = new Map(); // block index -> its promise's settlers, until a request takes the block
  #queue = []; // waiting block indices in the order they were asked for (taken ones are skipped)
  #running = 0;
  #choosing = 0; // requests started that have not yet taken their blocks
  #negotiated = false;
  #negotiating = false;
  #whole = null;
  #closed = false;
  #notBefore = 0; // no request starts before this time, after the server refused one

  // `size` is the declared file size, at most `maxSize`; `headers` go on every request; received blocks are kept
  // up to `cacheBytes`. Reads are served from blocks of `blockSize` bytes; waiting blocks next to each other share
  // one request of up to `mergeBytes`; `budget`, a RequestBudget, spaces the requests. `fetch`, `sleep(ms, signal)`
  // and `now()` can be replaced (tests).
  constructor({
    url,
    size,
    headers = {},
    name = "",
    type = "",
    maxSize = MAX_FILE_SIZE,
    cacheBytes = CACHE_BYTES,
    blockSize = BLOCK_SIZE,
    mergeBytes = blockSize,
    budget = null,
    fetch = globalThis.fetch.bind(globalThis),
    sleep: wait = sleep,
    now = Date.now,
  }) {
    if (!Number.isInteger(size) || size < 1 || size > maxSize) throw new Error(RANGE_ERRORS.tooLarge);
    if (!Number.isInteger(blockSize) || blockSize < 1) throw new RangeError("the block size must be a whole number");
    this.#url = url;
    this.#headers = headers;
    this.#fetch = fetch;
    this.#sleep = wait;
    this.#now = now;
    this.#cacheLimit = cacheBytes;
    this.#blockSize = blockSize;
    this.#mergeBlocks = Math.max(1, Math.floor(mergeBytes / blockSize));
    this.#budget = budget;
    this.size = size;
    this.name = name;
    this.type = type;
  }

  get requestsInFlight() {
    return this.#running;
  }

  get closed() {
    return this.#closed;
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
    for (const task of this.#waiting.values()) task.reject(abortError());
    this.#waiting.clear();
    this.#queue = [];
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
    const size = this.#blockSize;
    const first = Math.floor(from / size);
    const last = Math.floor((to - 1) / size);
    const blocks = [];
    for (let n = first; n <= last; n += 1) blocks.push(this.#block(n));
    const parts = await Promise.all(blocks);
    for (let n = first; n <= last; n += 1) {
      const bytes = parts[n - first];
      const blockStart = n * size;
      const a = Math.max(from, blockStart) - blockStart;
      const b = Math.min(to, blockStart + bytes.length) - blockStart;
      out.set(bytes.subarray(a, b), blockStart + a - from);
    }
    return out;
  }

  get #blockCount() {
    return Math.ceil(this.size / this.#blockSize);
  }

  #blockRange(n) {
    const start = n * this.#blockSize;
    return [start, Math.min(start + this.#blockSize, this.size) - 1];
  }

  #fromWhole(n) {
    const [start, end] = this.#blockRange(n);
    return this.#whole.subarray(start, end + 1);
  }

  #block(n) {
    if (this.#whole) return Promise.resolve(this.#fromWhole(n));
    const cached = this.#cache.get(n);
    if (cached) {
      this.#cache.delete(n);
      this.#cache.set(n, cached);
      return Promise.resolve(cached);
    }
    let pending = this.#pending.get(n);
    if (!pending) {
      pending = new Promise((resolve, reject) => {
        this.#waiting.set(n, { resolve, reject });
        this.#queue.push(n);
        this.#pump();
      }).finally(() => this.#pending.delete(n));
      this.#pending.set(n, pending);
    }
    return pending;
  }

  #pump() {
    if (this.#whole) {
      for (const [n, task] of this.#waiting) task.resolve(this.#fromWhole(n));
      this.#waiting.clear();
      this.#queue = [];
      return;
    }
    while (this.#waiting.size > this.#choosing && this.#running < MAX_IN_FLIGHT) {
      // Until the first answer shows whether the server honours ranges, only one request runs.
      if (!this.#negotiated && (this.#negotiating || this.#running > 0)) return;
      const negotiation = !this.#negotiated;
      this.#negotiating = negotiation;
      this.#running += 1;
      this.#choosing += 1;
      this.#startRequest(negotiation).finally(() => {
        this.#running -= 1;
        if (negotiation) this.#negotiating = false;
        this.#pump();
      });
    }
  }

  // One request: its turn in the budget, then the oldest waiting block with the waiting blocks around it.
  async #startRequest(negotiation) {
    try {
      // Blocks asked for while this waits can still join its request.
      await this.#budget?.take(this.#controller.signal);
    } catch {
      return; // closed: closing rejected every waiting block
    } finally {
      this.#choosing -= 1;
    }
    const run = this.#takeRun();
    if (!run) {
      this.#budget?.refund();
      return;
    }
    try {
      await this.#fetchRun(run.first, run.last, run.tasks, negotiation);
    } catch (error) {
      // What is left are the blocks not delivered yet.
      for (const task of run.tasks) task.reject(error);
    }
  }

  #takeRun() {
    if (this.#whole) {
      this.#pump();
      return null;
    }
    let n;
    do n = this.#queue.shift();
    while (n !== undefined && !this.#waiting.has(n));
    if (n === undefined) return null;
    let [first, last] = [n, n];
    const room = () => last - first + 1 < this.#mergeBlocks;
    while (room() && last + 1 < this.#blockCount && this.#waiting.has(last + 1)) last += 1;
    while (room() && this.#waiting.has(first - 1)) first -= 1;
    const tasks = [];
    for (let k = first; k <= last; k += 1) {
      tasks.push(this.#waiting.get(k));
      this.#waiting.delete(k);
    }
    return { first, last, tasks };
  }

  // Blocks `first` to `last`; after a passing fault the blocks not delivered yet are asked for again.
  async #fetchRun(first, last, tasks, negotiation) {
    for (let failures = 0; ; failures += 1) {
      try {
        await this.#fetchOnce(first, last, tasks, negotiation, failures > 0);
        return;
      } catch (error) {
        if (this.#closed) throw abortError();
        if (!(error instanceof PassingFault)) throw error;
        if (failures === RETRY_LIMIT) throw error.reason;
        first = last - tasks.length + 1;
        await this.#pause(error, failures + 1);
      }
    }
  }

  // The wait after the `failure`-th passing fault of one read.
  async #pause(fault, failure) {
    const growing = RETRY_FIRST_PAUSE_MS * 2 ** (failure - 1);
    if (HOLDING_STATUSES.has(fault.status)) {
      const fallback = fault.status === 429 ? RETRY_DEFAULT_MS : growing;
      this.#notBefore = Math.max(this.#notBefore, this.#now() + retryDelayMs(fault.retryAfter, this.#now(), fallback));
    } else {
      await this.#sleep(growing, this.#controller.signal);
    }
  }

  // One request, once the file's retry time has come; a request asked again takes a new turn in the budget.
  async #request(start, end, again) {
    // Another refusal may move the time on while this one waits.
    for (let wait = this.#notBefore - this.#now(); wait > 0; wait = this.#notBefore - this.#now()) {
      await this.#sleep(wait, this.#controller.signal);
    }
    if (again) await this.#budget?.take(this.#controller.signal);
    if (this.#closed) throw abortError();
    let response;
    try {
      response = await this.#fetch(this.#url, {
        headers: { ...this.#headers, Range: `bytes=${start}-${end}` },
        credentials: "same-origin",
        signal: this.#controller.signal,
      });
    } catch (error) {
      if (this.#closed || isAbort(error)) throw error;
      throw new PassingFault(error);
    }
    if (this.#closed) {
      response.body?.cancel().catch(() => {});
      throw abortError();
    }
    return response;
  }

  // One request for blocks `first` to `last`; `tasks` settle block by block as the body arrives, except the last,
  // which waits for the end of the body so that a longer one is refused. Delivered tasks leave `tasks`.
  async #fetchOnce(first, last, tasks, negotiation, again) {
    const [start] = this.#blockRange(first);
    const [, end] = this.#blockRange(last);
    const response = await this.#request(start, end, again);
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
      tasks.splice(0).forEach((task, i) => task.resolve(this.#fromWhole(first + i)));
      return;
    }
    if (response.status !== 206) {
      response.body?.cancel().catch(() => {});
      const failure = new Error(`File range download failed (${response.status}).`);
      throw PASSING_STATUSES.has(response.status) ? new PassingFault(failure, response) : failure;
    }
    if (response.headers.get("Content-Range") !== `bytes ${start}-${end}/${this.size}`) {
      response.body?.cancel().catch(() => {});
      throw new Error(RANGE_ERRORS.invalidRange);
    }
    const expected = end - start + 1;
    let filled = 0;
    let n = first;
    let [blockStart, blockEnd] = this.#blockRange(n);
    let block = new Uint8Array(blockEnd - blockStart + 1);
    let settled = 0;
    await readBody(response, (value) => {
      const useful = Math.min(value.length, expected - filled);
      for (let at = 0; at < useful; ) {
        const offset = start + filled - blockStart;
        const take = Math.min(useful - at, block.length - offset);
        block.set(value.subarray(at, at + take), offset);
        at += take;
        filled += take;
        if (offset + take === block.length && n < last) {
          this.#deliver(n, block, tasks[settled]);
          settled += 1;
          n += 1;
          [blockStart, blockEnd] = this.#blockRange(n);
          block = new Uint8Array(blockEnd - blockStart + 1);
        }
      }
      if (useful < value.length) throw new Error(RANGE_ERRORS.tooLong);
    }).catch((error) => {
      tasks.splice(0, settled);
      throw error;
    });
    tasks.splice(0, settled);
    if (filled < expected) throw new PassingFault(new Error(RANGE_ERRORS.truncated));
    this.#negotiated = true;
    this.#deliver(last, block, tasks.shift());
  }

  #deliver(n, bytes, task) {
    if (this.#closed) {
      task.reject(abortError());
      return;
    }
    this.#remember(n, bytes);
    task.resolve(bytes);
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

// What a PDF's range file is made with (besides where the file is): PDF.js keeps every range it has received, so
// the range file keeps none, and PDF.js needs no size limit of its own.
export function pdfRangeOptions() {
  return {
    maxSize: Number.MAX_SAFE_INTEGER,
    cacheBytes: 0,
    blockSize: PDF_CHUNK_BYTES,
    mergeBytes: PDF_MERGE_BYTES,
    budget: new RequestBudget({ burst: PDF_REQUEST_BURST, perSecond: PDF_REQUESTS_PER_SECOND }),
  };
}

// A PDF.js range transport of `pdfjs` reading through `file`; `failed(error)` hears a read that failed for good.
export function pdfRangeTransport(pdfjs, file, failed) {
  class RangeTransport extends pdfjs.PDFDataRangeTransport {
    requestDataRange(begin, end) {
      file
        .read(begin, end)
        .then((bytes) => {
          if (!file.closed) this.onDataRange(begin, bytes);
        })
        .catch(failed);
    }
  }
  return new RangeTransport(file.size, null);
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
