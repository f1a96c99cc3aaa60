// `quillbarrow serve` stopped by SIGTERM while a request it cannot finish holds its connection: after the 30 s grace
// period it logs "shutdown grace expired; forcing exit" and the process ends then, with status 0, not after a
// further wait for its tasks.
//
//   node serve_forced_exit_test.mjs --exe <quillbarrow>
//
// The request is a preview inspection of a torrent that nobody has: it waits for metadata far longer than the grace
// period. Its engine session looks for the DHT, so the test runs in a network namespace of its own with only a
// loopback interface (tests/support/browser/serve_bed.mjs); it exits 77 where the machine cannot make one, or 1
// for that when CI=true. About 35 seconds.

import net from "node:net";

import { check, parseArgs, until } from "../support/browser/checks.mjs";
import { enterNamespace, startServe, stopAll, workFolder } from "../support/browser/serve_bed.mjs";

// Well inside the 10 s the runtime used to be given to run dry after a forced stop.
const EXIT_BOUND_MS = 5000;

const args = parseArgs(process.argv.slice(2), ["exe"]);
await enterNamespace();
const work = workFolder("qb-forced-exit-");

let failed = false;
try {
  const serve = await startServe({ exe: args.exe, work });
  const exited = new Promise((resolve) => serve.process.once("exit", (code, signal) => resolve({ code, signal })));

  // One keep-alive connection: a first answer shows it was accepted, then the inspection keeps it busy.
  const socket = net.connect(serve.port, "127.0.0.1");
  socket.on("error", () => {});
  let received = "";
  socket.on("data", (chunk) => (received += chunk));
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  socket.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  await until("the first answer", () => received.includes('{"status":"ok"}'));
  socket.write(`GET /preview/api/inspect?source=${"ab".repeat(20)} HTTP/1.1\r\nHost: x\r\n\r\n`);

  serve.process.kill("SIGTERM");
  const warning = "WARN quillbarrow::api: shutdown grace expired; forcing exit";
  await until("the grace period to run out", () => serve.log().includes(warning), 60000);
  const warned = Date.now();
  const end = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve(null), 20000))]);
  const after = Date.now() - warned;
  console.log(`exited ${(after / 1000).toFixed(3)} s after "shutdown grace expired; forcing exit"`);
  check(end !== null, `the process has not exited 20 s after the grace period:\n${serve.log()}`);
  check(end.code === 0, `exit status ${end.code} (signal ${end.signal}):\n${serve.log()}`);
  check(after < EXIT_BOUND_MS, `exited ${after} ms after the grace period, not at once`);
  socket.destroy();
  console.log("PASS");
} catch (err) {
  failed = true;
  console.error(err.stack || String(err));
} finally {
  await stopAll();
}
process.exit(failed ? 1 : 0);
