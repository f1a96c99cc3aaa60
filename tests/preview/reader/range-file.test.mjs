import assert from "node:assert/strict";
import { test } from "node:test";

import {
  BLOCK_SIZE,
  CACHE_BYTES,
  MAX_FILE_SIZE,
  PDF_CHUNK_BYTES,
  PDF_REQUEST_BURST,
  PDF_REQUESTS_PER_SECOND,
  pdfRangeOptions,
  RANGE_ERRORS,
  RangeFile,
  RequestBudget,
  retryDelayMs,
} from "../../../assets/reader/range-file.js";

const byteAt = (i) => (i * 31 + (i >> 11)) & 0xff;
const content = (start, end) => {
  const out = new Uint8Array(end - start);
  for (let k = 0; k < out.length; k += 1) out[k] = byteAt(start + k);
  return out;
};

// A body that sends its first `cutAt` bytes, then fails as a connection cut by the network does.
function cutBody(bytes, cutAt) {
  let sent = false;
  return new ReadableStream({
    pull(controller) {
      if (sent) controller.error(new TypeError("network error"));
      else controller.enqueue(bytes.slice(0, cutAt));
      sent = true;
    },
  });
}

// A server honouring ranges over a synthetic file; `answer` may rewrite any reply, and a reply with `network` set
// fails the fetch itself, one with `cutAt` cuts its body there. Records every request.
function fakeServer(size, { answer, gate } = {}) {
  const requests = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const fetch = async (url, init) => {
    const range = init.headers.Range;
    const index = requests.length;
    requests.push({ url, range, headers: init.headers });
    inFlight += 1;
    maxInFlight = Math.max(maxInFlight, inFlight);
    try {
      if (gate) await gate(range);
      const [, s, e] = /^bytes=(\d+)-(\d+)$/.exec(range).map(Number);
      const normal = {
        status: 206,
        headers: { "Content-Range": `bytes ${s}-${e}/${size}` },
        body: content(s, e + 1),
      };
      const reply = answer ? answer({ start: s, end: e, index, normal }) : normal;
      if (reply.network) throw new TypeError("fetch failed");
      const body = reply.cutAt === undefined ? reply.body : cutBody(reply.body, reply.cutAt);
      return new Response(body, { status: reply.status, headers: reply.headers });
    } finally {
      inFlight -= 1;
    }
  };
  return { fetch, requests, maxInFlight: () => maxInFlight };
}

// A clock of its own for the reads: waits end only when `run` moves the clock on, which it does whenever every
// request is waiting, to the earliest wake-up. Nothing waits for real.
function virtualClock() {
  const clock = { t: 0, waits: [], sleepers: [] };
  clock.now = () => clock.t;
  clock.sleep = (ms, signal) => {
    clock.waits.push(ms);
    return new Promise((resolve, reject) => {
      clock.sleepers.push({ wake: clock.t + ms, resolve });
      signal?.addEventListener("abort", () => reject(new DOMException("Reader closed.", "AbortError")));
    });
  };
  clock.run = async (promise) => {
    let done = false;
    promise.then(
      () => (done = true),
      () => (done = true),
    );
    while (!done) {
      for (let i = 0; i < 20 && !done; i += 1) await new Promise((resolve) => setImmediate(resolve));
      if (done || clock.sleepers.length === 0) continue;
      clock.t = Math.max(clock.t, Math.min(...clock.sleepers.map((sleeper) => sleeper.wake)));
      for (const sleeper of clock.sleepers.filter(({ wake }) => wake <= clock.t)) sleeper.resolve();
      clock.sleepers = clock.sleepers.filter(({ wake }) => wake > clock.t);
    }
    return promise;
  };
  return clock;
}

test("declared sizes outside 1 byte to 512 MiB are refused before any request", () => {
  for (const size of [0, -1, 1.5, NaN, undefined, "10", MAX_FILE_SIZE + 1]) {
    assert.throws(() => new RangeFile({ url: "/s", size, fetch: () => assert.fail("fetched") }), {
      message: RANGE_ERRORS.tooLarge,
    });
  }
  assert.equal(new RangeFile({ url: "/s", size: MAX_FILE_SIZE, fetch: () => {} }).size, MAX_FILE_SIZE);
});

test("reads are served from 262,144-byte blocks with the header map, the last block cut at the end", async () => {
  const size = 3 * BLOCK_SIZE + 100;
  const server = fakeServer(size);
  const file = new RangeFile({ url: "/stream?file=1", size, headers: { Authorization: "Basic eDp5" }, fetch: server.fetch });
  assert.deepEqual(await file.read(BLOCK_SIZE - 10, BLOCK_SIZE + 10), content(BLOCK_SIZE - 10, BLOCK_SIZE + 10));
  assert.deepEqual(new Uint8Array(await file.slice(-50).arrayBuffer()), content(size - 50, size));
  assert.deepEqual(new Uint8Array(await file.slice(10, 20).slice(2, 4).arrayBuffer()), content(12, 14));
  assert.deepEqual(
    server.requests.map((r) => r.range),
    ["bytes=0-262143", "bytes=262144-524287", "bytes=786432-786531"],
  );
  assert.ok(server.requests.every((r) => r.headers.Authorization === "Basic eDp5" && r.url === "/stream?file=1"));
  // Cached blocks and concurrent reads of one block do not ask again.
  await Promise.all([file.read(5, 6), file.read(7, 9), file.read(BLOCK_SIZE * 2, BLOCK_SIZE * 2 + 1)]);
  await Promise.all([file.read(BLOCK_SIZE * 2 + 5, BLOCK_SIZE * 2 + 6)]);
  assert.equal(server.requests.length, 4);
});

test("the first request runs alone, then at most 4 at once, the rest in order", async () => {
  const size = 300 * 1024 * 1024;
  const waiting = [];
  const server = fakeServer(size, { gate: () => new Promise((resolve) => waiting.push(resolve)) });
  const file = new RangeFile({ url: "/s", size, fetch: server.fetch });
  const done = file.read(0, 10 * BLOCK_SIZE);
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  await settle();
  assert.equal(server.requests.length, 1, "negotiation first");
  waiting.shift()();
  await settle();
  assert.equal(server.requests.length, 5);
  while (waiting.length > 0) {
    waiting.shift()();
    await settle();
  }
  assert.deepEqual(await done, content(0, 10 * BLOCK_SIZE));
  assert.equal(server.maxInFlight(), 4);
  assert.deepEqual(
    server.requests.map((r) => r.range.split("-")[0]),
    Array.from({ length: 10 }, (_, n) => `bytes=${n * BLOCK_SIZE}`),
  );
});

test("a wrong Content-Range, a longer body or a status that will not pass fails at once with its text", async () => {
  const size = 2 * BLOCK_SIZE;
  const cases = [
    [(r) => ({ ...r, headers: {} }), RANGE_ERRORS.invalidRange],
    [(r) => ({ ...r, headers: { "Content-Range": "bytes 0-262143/999" } }), RANGE_ERRORS.invalidRange],
    [(r) => ({ ...r, headers: { "Content-Range": "bytes 1-262143/524288" } }), RANGE_ERRORS.invalidRange],
    [(r) => ({ ...r, headers: { "Content-Range": "bytes 0-262142/524288" } }), RANGE_ERRORS.invalidRange],
    [(r) => ({ ...r, headers: { "Content-Range": "bytes 0-262143/*" } }), RANGE_ERRORS.invalidRange],
    [(r) => ({ ...r, headers: { "Content-Range": "bytes  0-262143/524288" } }), RANGE_ERRORS.invalidRange],
    [(r) => ({ ...r, body: content(0, BLOCK_SIZE + 1) }), RANGE_ERRORS.tooLong],
    [() => ({ status: 500, headers: {}, body: "preview upstream failed" }), "File range download failed (500)."],
    [() => ({ status: 404, headers: {}, body: "" }), "File range download failed (404)."],
    [() => ({ status: 416, headers: {}, body: "" }), "File range download failed (416)."],
    [() => ({ status: 200, headers: {}, body: content(0, size - 1) }), RANGE_ERRORS.sizeChanged],
    [() => ({ status: 200, headers: {}, body: content(0, size + 1) }), RANGE_ERRORS.sizeChanged],
  ];
  for (const [rewrite, message] of cases) {
    const clock = virtualClock();
    const server = fakeServer(size, { answer: ({ normal }) => rewrite(normal) });
    const file = new RangeFile({ url: "/s", size, fetch: server.fetch, sleep: clock.sleep, now: clock.now });
    await assert.rejects(clock.run(file.read(0, 10)), { message }, message);
    assert.equal(server.requests.length, 1, message);
  }
});

test("a 200 to the first request is the whole file, once; a 200 after negotiation is refused", async () => {
  const size = 5 * BLOCK_SIZE + 3;
  const whole = fakeServer(size, { answer: () => ({ status: 200, headers: {}, body: content(0, size) }) });
  const file = new RangeFile({ url: "/s", size, fetch: whole.fetch });
  const reads = await Promise.all([file.read(0, 4), file.read(size - 4, size), file.read(BLOCK_SIZE * 2, BLOCK_SIZE * 3 + 9)]);
  assert.deepEqual(reads, [content(0, 4), content(size - 4, size), content(BLOCK_SIZE * 2, BLOCK_SIZE * 3 + 9)]);
  assert.deepEqual(await file.read(0, size), content(0, size));
  assert.equal(whole.requests.length, 1);

  const later = fakeServer(size, {
    answer: ({ index, normal }) => (index === 0 ? normal : { status: 200, headers: {}, body: content(0, size) }),
  });
  const second = new RangeFile({ url: "/s", size, fetch: later.fetch });
  assert.deepEqual(await second.read(0, 2), content(0, 2));
  await assert.rejects(second.read(BLOCK_SIZE, BLOCK_SIZE + 2), { message: RANGE_ERRORS.stopped });
});

test("blocks are kept up to 16 MiB, least recently used evicted first", async () => {
  const blocks = CACHE_BYTES / BLOCK_SIZE;
  const size = (blocks + 4) * BLOCK_SIZE;
  const server = fakeServer(size);
  const file = new RangeFile({ url: "/s", size, fetch: server.fetch });
  const readBlock = (n) => file.read(n * BLOCK_SIZE, n * BLOCK_SIZE + 1);
  for (let n = 0; n < blocks; n += 1) await readBlock(n);
  assert.equal(server.requests.length, blocks);
  await readBlock(0); // now the most recently used
  assert.equal(server.requests.length, blocks);
  await readBlock(blocks); // evicts block 1
  assert.equal(server.requests.length, blocks + 1);
  assert.equal(file.cachedBlocks().length, blocks);
  await readBlock(0);
  assert.equal(server.requests.length, blocks + 1);
  await readBlock(1);
  assert.equal(server.requests.length, blocks + 2);
  assert.equal(server.requests.at(-1).range, `bytes=${BLOCK_SIZE}-${2 * BLOCK_SIZE - 1}`);
});

test("closing aborts waiting reads", async () => {
  const size = 8 * BLOCK_SIZE;
  const server = fakeServer(size, { gate: () => new Promise(() => {}) });
  const file = new RangeFile({ url: "/s", size, fetch: server.fetch });
  const pending = file.read(0, size);
  file.close();
  await assert.rejects(pending, { name: "AbortError" });
  await assert.rejects(file.read(0, 1), { name: "AbortError" });
});

test("Retry-After gives the wait in whole seconds or until its date; anything else waits 1 s", () => {
  const now = Date.parse("Sun, 06 Nov 1994 08:49:30 GMT");
  const cases = [
    ["0", 0],
    ["2", 2000],
    [" 30 ", 30000],
    ["Sun, 06 Nov 1994 08:49:37 GMT", 7000],
    ["Sun, 06 Nov 1994 08:49:00 GMT", 0],
    [null, 1000],
    ["", 1000],
    ["1.5", 1000],
    ["-2", 1000],
    ["soon", 1000],
    ["Sunday, 06-Nov-94 08:49:37 GMT", 1000],
  ];
  for (const [value, ms] of cases) assert.equal(retryDelayMs(value, now), ms, String(value));
});

test("a passing fault is asked again after a doubling pause, a refusal after its Retry-After, 5 times", async () => {
  const size = 2 * BLOCK_SIZE;
  const status = (code, retryAfter) => () => ({
    status: code,
    headers: retryAfter === undefined ? {} : { "Retry-After": retryAfter },
    body: "",
  });
  const network = () => ({ network: true });
  const cut = (normal) => ({ ...normal, cutAt: 1000 });
  const short = (normal) => ({ ...normal, body: normal.body.subarray(1) });
  const pauses = [500, 1000, 2000, 4000, 8000];
  // Replies to the successive requests of one block (after them the normal answer), the waits seen, the outcome.
  const cases = [
    ["429: its Retry-After, else 1 s", [status(429), status(429, "3"), status(429, "soon")], [1000, 3000, 1000]],
    ["503: its Retry-After, else the pause", [status(503, "3"), status(503)], [3000, 1000]],
    ["502, 504, network error, cut and short body", [status(502), status(504), network, cut, short], pauses],
    ["a refusal among other faults", [status(502), status(429), status(502)], [500, 1000, 2000]],
    ["a lasting 502", Array(6).fill(status(502)), pauses, "File range download failed (502)."],
    ["a lasting 503", Array(6).fill(status(503, "1")), Array(5).fill(1000), "File range download failed (503)."],
    ["a lasting 504", Array(6).fill(status(504)), pauses, "File range download failed (504)."],
    ["a lasting 429", Array(6).fill(status(429)), Array(5).fill(1000), "File range download failed (429)."],
    ["a lasting network error", Array(6).fill(network), pauses, "fetch failed"],
    ["a body cut every time", Array(6).fill(cut), pauses, RANGE_ERRORS.truncated],
    ["a body short every time", Array(6).fill(short), pauses, RANGE_ERRORS.truncated],
    ["500 is not asked again", [status(500)], [], "File range download failed (500)."],
  ];
  for (const [label, replies, waits, failure] of cases) {
    const clock = virtualClock();
    const server = fakeServer(size, { answer: ({ index, normal }) => replies[index]?.(normal) ?? normal });
    const file = new RangeFile({ url: "/s", size, fetch: server.fetch, sleep: clock.sleep, now: clock.now });
    if (failure) await assert.rejects(clock.run(file.read(0, 10)), { message: failure }, label);
    else assert.deepEqual(await clock.run(file.read(0, 10)), content(0, 10), label);
    assert.deepEqual(clock.waits, waits, label);
    assert.equal(server.requests.length, failure ? replies.length : replies.length + 1, label);
    // A read that failed for good leaves nothing behind: a later read of the block asks again.
    if (failure) assert.deepEqual(await clock.run(file.read(5, 10)), content(5, 10), label);
    assert.ok(server.requests.every((r) => r.range === "bytes=0-262143"), label);
  }
});

test("each try takes its turn in the request budget", async () => {
  const size = BLOCK_SIZE;
  const clock = virtualClock();
  const sentAt = [];
  const server = fakeServer(size, {
    gate: () => sentAt.push(clock.t),
    answer: ({ index, normal }) => (index < 2 ? { status: 502, headers: {}, body: "" } : normal),
  });
  const budget = new RequestBudget({ burst: 1, perSecond: 1, now: clock.now, sleep: clock.sleep });
  const file = new RangeFile({ url: "/s", size, budget, fetch: server.fetch, sleep: clock.sleep, now: clock.now });
  assert.deepEqual(await clock.run(file.read(0, 10)), content(0, 10));
  // The pauses alone would send at 0, 500 and 1500 ms; the budget lets one request a second through.
  assert.deepEqual(sentAt, [0, 1000, 2000]);
});

test("after a refusal no request of the file starts before the retry time, and at most 4 run", async () => {
  const size = 12 * BLOCK_SIZE;
  const clock = virtualClock();
  const afterRefusal = []; // times at which requests were sent once the refusal had been answered
  let refusedAt = null;
  const server = fakeServer(size, {
    gate: () => {
      if (refusedAt !== null) afterRefusal.push(clock.t);
      return new Promise((resolve) => setImmediate(resolve));
    },
    answer: ({ index, normal }) => {
      if (index !== 3) return normal;
      refusedAt = clock.t;
      return { status: 429, headers: { "Retry-After": "2" }, body: "" };
    },
  });
  const file = new RangeFile({ url: "/s", size, fetch: server.fetch, sleep: clock.sleep, now: clock.now });
  assert.deepEqual(await clock.run(file.read(0, size)), content(0, size));
  assert.equal(server.requests.length, 13);
  assert.equal(server.maxInFlight(), 4);
  assert.ok(afterRefusal.length > 0 && afterRefusal.every((t) => t >= refusedAt + 2000), `sent at ${afterRefusal}`);
});

test("closing during a wait before asking again ends the read at once", async () => {
  const size = BLOCK_SIZE;
  for (const reply of [
    { status: 429, headers: { "Retry-After": "60" }, body: "" },
    { status: 502, headers: {}, body: "" },
    { network: true },
  ]) {
    const clock = virtualClock();
    const server = fakeServer(size, { answer: () => reply });
    const file = new RangeFile({ url: "/s", size, fetch: server.fetch, sleep: clock.sleep, now: clock.now });
    const pending = file.read(0, 1);
    pending.catch(() => {});
    for (let i = 0; i < 1000 && clock.sleepers.length === 0; i += 1) await new Promise((r) => setImmediate(r));
    assert.equal(clock.sleepers.length, 1, "waiting to ask again");
    file.close();
    await assert.rejects(pending, { name: "AbortError" });
    assert.equal(server.requests.length, 1);
  }
});

test("the size limit and the cache are the caller's to choose", async () => {
  const size = MAX_FILE_SIZE + BLOCK_SIZE;
  const server = fakeServer(size);
  const file = new RangeFile({ url: "/s", size, maxSize: Number.MAX_SAFE_INTEGER, cacheBytes: 0, fetch: server.fetch });
  assert.deepEqual(await file.read(size - 3, size), content(size - 3, size));
  assert.deepEqual(file.cachedBlocks(), []);
  await file.read(size - 3, size);
  assert.equal(server.requests.length, 2);
  assert.throws(() => new RangeFile({ url: "/s", size: 11, maxSize: 10, fetch: server.fetch }), {
    message: RANGE_ERRORS.tooLarge,
  });
});

// ---- Small blocks, merged requests and a request budget (how PDF documents are read) ----

test("waiting blocks next to each other share one request of at most mergeBytes; the rest wait in order", async () => {
  const block = 1000;
  const size = 40 * block + 7;
  const waiting = [];
  const server = fakeServer(size, { gate: () => new Promise((resolve) => waiting.push(resolve)) });
  const file = new RangeFile({ url: "/s", size, blockSize: block, mergeBytes: 4 * block + 999, fetch: server.fetch });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  // The negotiation runs alone; meanwhile blocks 1 to 10, 21, 20 (before 21) and the short last block are asked for.
  const reads = [file.read(0, 10)];
  await settle();
  reads.push(file.read(block + 5, 11 * block - 5));
  reads.push(file.read(21 * block, 21 * block + 1), file.read(20 * block, 20 * block + 1));
  reads.push(file.read(size - 3, size), file.read(39 * block, 39 * block + 1));
  await settle();
  for (let i = 0; i < 20; i += 1) {
    waiting.shift()?.();
    await settle();
  }
  const expected = [
    content(0, 10),
    content(block + 5, 11 * block - 5),
    content(21 * block, 21 * block + 1),
    content(20 * block, 20 * block + 1),
    content(size - 3, size),
    content(39 * block, 39 * block + 1),
  ];
  assert.deepEqual(await Promise.all(reads), expected);
  assert.deepEqual(
    server.requests.map((r) => r.range),
    [
      "bytes=0-999",
      "bytes=1000-4999", // the oldest waiting block and the ones after it, 4 blocks at most
      "bytes=5000-8999",
      "bytes=9000-10999",
      "bytes=20000-21999", // block 21 was asked for first; block 20 before it joins
      "bytes=39000-40006", // block 40 (7 bytes) and block 39 before it
    ],
  );
  assert.ok(server.maxInFlight() <= 4);
  // Each block of a shared request is kept on its own: no read of any of them asks again.
  await Promise.all([file.read(2 * block, 3 * block), file.read(40 * block, size), file.read(20 * block, 22 * block)]);
  assert.equal(server.requests.length, 6);
});

test("a 200 to a shared first request is the whole file, once, for every block waiting", async () => {
  const block = 1000;
  const size = 9 * block + 1;
  const server = fakeServer(size, { answer: () => ({ status: 200, headers: {}, body: content(0, size) }) });
  const file = new RangeFile({ url: "/s", size, blockSize: block, mergeBytes: 4 * block, fetch: server.fetch });
  const ranges = [[0, 3 * block], [5 * block, size], [3 * block + 1, 3 * block + 2]];
  const reads = await Promise.all(ranges.map(([from, to]) => file.read(from, to)));
  assert.deepEqual(reads, ranges.map(([from, to]) => content(from, to)));
  // Blocks 0 to 2 and block 3, all waiting when the first request left.
  assert.deepEqual(server.requests.map((r) => r.range), ["bytes=0-3999"]);
});

// A server whose bodies arrive in parts the test releases one at a time.
function trickleServer(size, partBytes) {
  const parts = [];
  const requests = [];
  const fetch = async (url, init) => {
    const [, s, e] = /^bytes=(\d+)-(\d+)$/.exec(init.headers.Range).map(Number);
    requests.push(init.headers.Range);
    const bytes = content(s, e + 1);
    let at = 0;
    const body = new ReadableStream({
      pull(controller) {
        return new Promise((resolve) => {
          parts.push(() => {
            if (at >= bytes.length) controller.close();
            else controller.enqueue(bytes.slice(at, (at += partBytes)));
            resolve();
          });
        });
      },
    });
    return new Response(body, { status: 206, headers: { "Content-Range": `bytes ${s}-${e}/${size}` } });
  };
  return { fetch, requests, release: () => parts.shift()?.() };
}

test("the blocks of a shared request are handed out as its body arrives", async () => {
  const block = 100;
  const size = 10 * block;
  const server = trickleServer(size, 150);
  const file = new RangeFile({ url: "/s", size, blockSize: block, mergeBytes: size, fetch: server.fetch });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  const done = [];
  for (let n = 0; n < 10; n += 1) file.read(n * block, (n + 1) * block).then(() => done.push(n));
  const steps = [];
  for (let i = 0; i < 10; i += 1) {
    await settle();
    server.release();
    await settle();
    steps.push(done.length);
  }
  assert.deepEqual(server.requests, ["bytes=0-999"]);
  // 150 bytes a part: blocks end at 100, 200, ...; the last waits for the end of the body.
  assert.deepEqual(steps, [1, 3, 4, 6, 7, 9, 9, 10, 10, 10]);
});

test("a shared request that fails for good fails the blocks not handed out yet, and poisons none", async () => {
  const block = 1000;
  const size = 4 * block;
  const cases = [
    [(r) => ({ ...r, headers: { "Content-Range": "bytes 0-999/4000" } }), [], RANGE_ERRORS.invalidRange],
    [(r) => ({ ...r, body: content(0, size + 1) }), [0, 1, 2], RANGE_ERRORS.tooLong],
    [() => ({ status: 416, headers: {}, body: "" }), [], "File range download failed (416)."],
  ];
  for (const [rewrite, delivered, message] of cases) {
    const server = fakeServer(size, {
      // The first request negotiates with one block; the second asks for the four blocks at once.
      answer: ({ index, normal }) => (index === 1 ? rewrite(normal) : normal),
    });
    const options = { blockSize: block, mergeBytes: size, cacheBytes: 0 };
    const file = new RangeFile({ url: "/s", size, ...options, fetch: server.fetch });
    await file.read(0, 1);
    const readBlocks = () => Promise.allSettled([0, 1, 2, 3].map((n) => file.read(n * block, (n + 1) * block)));
    const outcomes = await readBlocks();
    assert.equal(server.requests.at(-1).range, "bytes=0-3999", message);
    assert.deepEqual(
      outcomes.map((o, n) => (o.status === "fulfilled" ? n : o.reason.message)),
      [0, 1, 2, 3].map((n) => (delivered.includes(n) ? n : message)),
      message,
    );
    // Every block is asked for again by its next read.
    assert.deepEqual((await readBlocks()).map((o) => o.status), Array(4).fill("fulfilled"), message);
    assert.equal(server.requests.length, 3, message);
  }
});

test("a shared request cut or refused on the way hands out what came and asks again for the rest", async () => {
  const block = 1000;
  const size = 4 * block;
  const cases = [
    [(r) => ({ ...r, cutAt: 2500 }), "bytes=2000-3999"],
    [(r) => ({ ...r, cutAt: 3999 }), "bytes=3000-3999"],
    [(r) => ({ ...r, cutAt: 0 }), "bytes=0-3999"],
    [(r) => ({ ...r, body: r.body.subarray(0, 1000) }), "bytes=1000-3999"],
    [() => ({ network: true }), "bytes=0-3999"],
    [() => ({ status: 502, headers: {}, body: "preview upstream failed" }), "bytes=0-3999"],
  ];
  for (const [rewrite, again] of cases) {
    const clock = virtualClock();
    const server = fakeServer(size, { answer: ({ index, normal }) => (index === 1 ? rewrite(normal) : normal) });
    const options = { blockSize: block, mergeBytes: size, cacheBytes: 0, sleep: clock.sleep, now: clock.now };
    const file = new RangeFile({ url: "/s", size, ...options, fetch: server.fetch });
    await clock.run(file.read(0, 1));
    const reads = [0, 1, 2, 3].map((n) => file.read(n * block, (n + 1) * block));
    const got = await clock.run(Promise.all(reads));
    assert.deepEqual(got, [0, 1, 2, 3].map((n) => content(n * block, (n + 1) * block)), again);
    assert.deepEqual(server.requests.map((r) => r.range), ["bytes=0-999", "bytes=0-3999", again], again);
    assert.deepEqual(clock.waits, [500], again);
  }
});

test("a request budget lets a burst through at once, then one request per interval, in the order asked", async () => {
  // Takes at the given times, the waits each gets, and whether the one before last is given back.
  const cases = [
    ["burst of 3, 2 a second", { burst: 3, perSecond: 2 }, [0, 0, 0, 0, 0], [0, 0, 0, 500, 1000]],
    ["refilled after a pause", { burst: 3, perSecond: 2 }, [0, 0, 0, 1000, 1000, 1000], [0, 0, 0, 0, 0, 500]],
    ["one at a time", { burst: 1, perSecond: 10 }, [0, 0, 50, 500], [0, 100, 150, 0]],
    ["a burst never grows past its size", { burst: 2, perSecond: 1 }, [0, 60000, 60000, 60000], [0, 0, 0, 1000]],
  ];
  for (const [name, limits, times, waits] of cases) {
    let now = 0;
    const seen = [];
    const budget = new RequestBudget({ ...limits, now: () => now, sleep: async (ms) => seen.push(ms) });
    const got = [];
    for (const t of times) {
      now = t;
      const before = seen.length;
      await budget.take();
      got.push(seen.length > before ? seen.at(-1) : 0);
    }
    assert.deepEqual(got, waits, name);
  }
  // A request given back frees its place for the next one.
  let now = 0;
  const seen = [];
  const budget = new RequestBudget({ burst: 1, perSecond: 1, now: () => now, sleep: async (ms) => seen.push(ms) });
  await budget.take();
  budget.refund();
  await budget.take();
  assert.deepEqual(seen, []);
  assert.throws(() => new RequestBudget({ burst: 0, perSecond: 1 }), RangeError);
});

// The server's reading allowance at its default settings: a token bucket of 240 per client address, refilled at
// 20 a second, that answers 429 without Retry-After when empty. `spend(n)` takes tokens for other requests.
function allowanceServer(size, clock) {
  let tokens = 240;
  let last = 0;
  const refill = () => {
    tokens = Math.min(240, tokens + ((clock.t - last) * 20) / 1000);
    last = clock.t;
  };
  const server = fakeServer(size, {
    answer: ({ normal }) => {
      refill();
      if (tokens < 1) return { status: 429, headers: {}, body: '{"error":"rate limit exceeded"}' };
      tokens -= 1;
      return normal;
    },
  });
  const spend = (n) => {
    refill();
    tokens -= n;
  };
  return { ...server, spend };
}

test("a PDF read in hundreds of scattered chunks stays within the default reading allowance", async () => {
  const size = 1000 * PDF_CHUNK_BYTES;
  const scattered = Array.from({ length: 500 }, (_, i) => 2 * i * PDF_CHUNK_BYTES);
  const readAll = async (options) => {
    const clock = virtualClock();
    const server = allowanceServer(size, clock);
    server.spend(40); // the preview page, the reader page and PDF.js's own files
    const file = new RangeFile({ url: "/s", size, fetch: server.fetch, sleep: clock.sleep, now: clock.now,
      ...options(clock) });
    const reads = scattered.map((at) => file.read(at, at + 10));
    const out = await clock.run(Promise.all(reads));
    assert.deepEqual(out, scattered.map((at) => content(at, at + 10)));
    const refused = server.requests.length - scattered.length;
    return { refused, seconds: clock.t / 1000 };
  };
  const pdf = (clock) => {
    const options = pdfRangeOptions();
    options.budget = new RequestBudget({ burst: PDF_REQUEST_BURST, perSecond: PDF_REQUESTS_PER_SECOND,
      now: clock.now, sleep: clock.sleep });
    return options;
  };
  const paced = await readAll(pdf);
  assert.equal(paced.refused, 0, "requests refused with the budget");
  // Without the budget the same reads are refused and asked again.
  const unpaced = await readAll((clock) => ({ ...pdf(clock), budget: null }));
  assert.ok(unpaced.refused > 0, "the allowance refuses the same reads without a budget");
  // The budget costs little time against the server's own pace.
  assert.ok(paced.seconds <= 1.5 * unpaced.seconds + 5, `${paced.seconds} s against ${unpaced.seconds} s`);
});

test("a PDF's range file is made of PDF.js's chunks and keeps none of them", async () => {
  const options = pdfRangeOptions();
  assert.equal(options.blockSize, PDF_CHUNK_BYTES);
  assert.equal(options.cacheBytes, 0);
  assert.equal(options.maxSize, Number.MAX_SAFE_INTEGER);
  assert.ok(options.budget instanceof RequestBudget);
  assert.notEqual(pdfRangeOptions().budget, options.budget, "each file has a budget of its own");
});
