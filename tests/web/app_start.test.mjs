// The start of the web client's script (assets/app.js) given page addresses that carry a user name, a password or
// both: the address bar is rewritten to the same address without them, and left alone otherwise. Chromium drops
// credentials from a document's address by itself, so a browser test cannot hand the step such an address; here
// the script runs in a bare context whose `location` is shaped like the browser's Location (which has no user
// name or password of its own) and whose page elements are inert stand-ins.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const SCRIPT = fs.readFileSync(new URL("../../assets/app.js", import.meta.url), "utf8");

// Stands for any element, method or value the rest of the start touches; every use gives another stand-in.
function inert() {
  return new Proxy(function () {}, {
    get: (_, key) => {
      if (key === "then") return undefined; // not a promise
      if (key === Symbol.toPrimitive) return () => "";
      return inert();
    },
    set: () => true,
    apply: () => inert(),
    construct: () => inert(),
  });
}

// Runs the script at `address`; the addresses it put in place of the page's own.
function start(address) {
  const url = new URL(address);
  const location = {};
  for (const key of ["href", "origin", "protocol", "host", "hostname", "port", "pathname", "search", "hash"])
    location[key] = url[key];
  const replaced = [];
  const context = {
    location,
    history: {
      state: null,
      replaceState: (state, title, href) => replaced.push(String(href)),
      pushState: () => {},
    },
    document: inert(),
    window: inert(),
    navigator: inert(),
    localStorage: inert(),
    matchMedia: inert(),
    fetch: inert(),
    AbortController: inert(),
    setTimeout: () => 0,
    clearTimeout: () => {},
    setInterval: () => 0,
    clearInterval: () => {},
    requestAnimationFrame: () => 0,
    URL,
    URLSearchParams,
    TextEncoder,
    DOMException,
    console,
  };
  vm.createContext(context);
  vm.runInContext(SCRIPT, context, { filename: "app.js" });
  return replaced;
}

test("credentials are removed from the address, and nothing else changes", () => {
  const cases = [
    [
      "http://alice:s3cret@127.0.0.1:8080/search?q=quill&sort=name#top",
      "http://127.0.0.1:8080/search?q=quill&sort=name#top",
    ],
    ["http://alice@example.test/recent", "http://example.test/recent"],
    ["http://:s3cret@example.test/torrent/abc?page=2", "http://example.test/torrent/abc?page=2"],
  ];
  for (const [address, expected] of cases) assert.deepEqual(start(address), [expected], address);
});

test("an address without credentials is left as it is", () => {
  assert.deepEqual(start("http://127.0.0.1:8080/top?page=3"), []);
});
