import assert from "node:assert/strict";
import { test } from "node:test";

import {
  color256,
  decodeNfo,
  detectEncoding,
  findMatches,
  matchLabel,
  MAX_STYLED_RUNS,
} from "../../../assets/reader/nfo-format.js";

const bytes = (...parts) =>
  Uint8Array.from(parts.flatMap((p) => (typeof p === "string" ? [...Buffer.from(p, "latin1")] : p)));
const ESC = 0x1b;

test("Auto picks the encoding from the byte-order mark, UTF-8 validity and control bytes", () => {
  const cases = [
    [[0xff, 0xfe, 0x41, 0x00], "utf-16le"],
    [[0xfe, 0xff, 0x00, 0x41], "utf-16be"],
    [[0xef, 0xbb, 0xbf, 0xdb], "utf-8"],
    [[...Buffer.from("héllo ▓ art\r\n\x1b[0m\x07\x08\t\x1a")], "utf-8"],
    [[...Buffer.from("plain ascii")], "utf-8"],
    [[0x48, 0xdb, 0xdb], "cp437"],
    [[...Buffer.from("valid utf-8 é"), 0x01], "cp437"],
    [[0x41, 0x0c, 0x42], "cp437"],
    [[0x00, 0x41], "utf-8"],
  ];
  for (const [input, encoding] of cases) assert.equal(detectEncoding(Uint8Array.from(input)), encoding, input.join());
});

test("CP437 maps the high half, shows control glyphs and the house, drops NUL and ESC", () => {
  const result = decodeNfo(bytes([0xdb, 0xb0, 0xc9, 0xcd, 0xbb, 0x80, 0xe1, 0xff], [1, 3, 0, 9, 0x7f, 0x1a, 0x41]));
  assert.equal(result.encoding, "cp437");
  assert.equal(result.text, "█░╔═╗Çß\u00a0☺♥\t⌂→A");
  assert.equal(decodeNfo(bytes([0x41, 0x1b, 0x0a, 0x42, 0x1b]), "cp437").text, "A\nB");
});

test("line ends become LF and trailing SUB characters are dropped", () => {
  const result = decodeNfo(bytes("a\r\nb\rc\n\x1a\x1a\x1a"), "cp437");
  assert.equal(result.text, "a\nb\nc\n");
  assert.equal(result.lines, 3);
  assert.equal(decodeNfo(bytes("x\x1ay"), "cp437").text, "x→y");
});

// A run of SUB bytes that does not end the file took V8's /\x1a+$/ quadratic time: 160 kB ran for 13 s, the viewer's
// 2 MiB limit would run for half an hour. The deadline only stops a run that has gone wrong.
test("a long run of SUB bytes is kept or dropped in one pass", { timeout: 60000 }, () => {
  const run = new Uint8Array(2 * 1024 * 1024).fill(0x1a);
  const inner = decodeNfo(Uint8Array.from([...run, 0x78]), "cp437");
  assert.equal(inner.text.length, run.length + 1);
  assert.ok(inner.text.startsWith("→→") && inner.text.endsWith("→x"));
  assert.equal(decodeNfo(run, "cp437").text, "");
  assert.equal(decodeNfo(Uint8Array.from([0x41, ...run.subarray(0, 1000)]), "utf-8").text, "A");
});

test("UTF-8, UTF-16 and Windows-1252 decode and remove control characters", () => {
  const le = Buffer.from("\ufeffNé ▓\r\nx\x01\x7f", "utf16le");
  const be = Buffer.from(le).swap16();
  for (const [input, choice] of [
    [le, "auto"],
    [be, "auto"],
    [le, "utf-16le"],
    [be, "utf-16be"],
    [Buffer.from("\ufeffNé ▓\r\nx\x01\x7f", "utf8"), "auto"],
  ]) {
    const result = decodeNfo(new Uint8Array(input), choice);
    assert.equal(result.text, "Né ▓\nx", choice);
  }
  const cp1252 = decodeNfo(bytes([0x80, 0x93, 0x41, 0x94, 0xe9, 0x07]), "windows-1252");
  assert.equal(cp1252.text, "€“A”é");
  assert.equal(cp1252.encoding, "windows-1252");
});

test("SGR colours: 16 colours with bold brightening, 256 cube and greys, 24-bit, resets", () => {
  const result = decodeNfo(
    bytes(
      [ESC], "[31mR", [ESC], "[1mB", [ESC], "[22;44mU", [ESC], "[38;5;196;48;5;232mX", [ESC], "[38;2;1;2;3mY",
      [ESC], "[0;4;7mZ", [ESC], "[24;27;39;49;97mW", [ESC], "[mN",
    ),
    "cp437",
  );
  const runs = result.runs.map(({ text, fg, bg, bold, underline, reverse }) => [text, fg, bg, bold, underline, reverse]);
  assert.deepEqual(runs, [
    ["R", "#aa0000", null, false, false, false],
    ["B", "#ff5555", null, true, false, false],
    ["U", "#aa0000", "#0000aa", false, false, false],
    ["X", "#ff0000", "#080808", false, false, false],
    ["Y", "#010203", "#080808", false, false, false],
    ["Z", null, null, false, true, true],
    ["W", "#ffffff", null, false, false, false],
    ["N", null, null, false, false, false],
  ]);
  assert.equal(result.text, "RBUXYZWN");
  assert.equal(color256(16 + 36 * 1 + 6 * 2 + 3), "#5f87af");
  assert.equal(color256(255), "#eeeeee");
});

test("other escapes are dropped; an OSC 8 hyperlink leaves only its plain text", () => {
  const link = bytes([ESC], "]8;;https://evil.example/x", [ESC], "\\click", [ESC], "]8;;", [ESC], "\\ done");
  assert.equal(decodeNfo(link, "cp437").text, "click done");
  const belLink = bytes([ESC], "]8;;javascript:alert(1)", [7], "t", [ESC], "]8;;", [7]);
  assert.equal(decodeNfo(belLink, "utf-8").text, "t");
  const others = bytes("a", [ESC], "[2J", [ESC], "[10;20H", [ESC], "[5C", [ESC], "Pdcs", [ESC], "\\b", [ESC], "(Bc", [ESC], "7d");
  const result = decodeNfo(others, "cp437");
  assert.equal(result.text, "abcd");
  assert.equal(result.runs.length, 1);
  // An SGR with private or non-numeric parameters is ignored whole.
  assert.equal(decodeNfo(bytes([ESC], "[?31mq"), "cp437").runs[0].fg, null);
  // An unterminated OSC swallows the rest rather than showing it.
  assert.equal(decodeNfo(bytes("x", [ESC], "]8;;http://a"), "cp437").text, "x");
});

test("more than 4096 differently styled runs drop the colours for the whole file", () => {
  const styled = (count) => {
    const parts = [];
    for (let i = 0; i < count; i += 1) parts.push([ESC], `[${31 + (i % 2)}mx`);
    return bytes(...parts, [ESC], "[1mB");
  };
  const kept = decodeNfo(styled(MAX_STYLED_RUNS - 1), "cp437");
  assert.equal(kept.simplified, false);
  assert.equal(kept.runs.length, MAX_STYLED_RUNS);
  const dropped = decodeNfo(styled(MAX_STYLED_RUNS), "cp437");
  assert.equal(dropped.simplified, true);
  assert.deepEqual(
    dropped.runs.map((r) => [r.text.length, r.fg, r.bg, r.bold]),
    [[MAX_STYLED_RUNS, null, null, false], [1, null, null, true]],
  );
});

test("search is literal and case-insensitive, capped at the limit", () => {
  assert.deepEqual(findMatches("Abc aBC a.c ABC", "abc").positions, [0, 4, 12]);
  assert.deepEqual(findMatches("a.c abc", "A.C").positions, [0]);
  assert.deepEqual(findMatches("İx ix", "ix").positions, [3]);
  const many = findMatches("aa".repeat(6), "a", 10);
  assert.equal(many.positions.length, 10);
  assert.equal(many.capped, true);
  assert.equal(findMatches("aaaa", "a", 4).capped, false);
  assert.deepEqual(findMatches("text", "").positions, []);
  assert.equal(matchLabel(0, 3, false), "Match 1 of 3");
  assert.equal(matchLabel(9999, 10000, true), "Match 10000 of 10000+");
  assert.equal(matchLabel(0, 0, false), "No matches");
});
