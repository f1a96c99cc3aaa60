import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import {
  audioPlayability,
  codecLabel,
  describeAudioTrack,
  matroskaAudioTracks,
  primaryAudioTrack,
} from "../../../assets/reader/media-probe.js";

// EBML writing helpers: an element is its id bytes, a size vint and its payload.
const idBytes = (id) => {
  const out = [];
  for (let v = id; v > 0; v = Math.floor(v / 256)) out.unshift(v % 256);
  return out;
};
const sizeVint = (n) => {
  if (n < 0x7f) return [0x80 | n];
  if (n < 0x3fff) return [0x40 | (n >> 8), n & 0xff];
  if (n < 0x1fffff) return [0x20 | (n >> 16), (n >> 8) & 0xff, n & 0xff];
  return [0x10 | (n >>> 24), (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
};
const el = (id, ...children) => {
  const payload = children.flat(Infinity);
  return [...idBytes(id), ...sizeVint(payload.length), ...payload];
};
const uint = (id, value, width = 1) => el(id, Array.from({ length: width }, (_, i) => (value >> (8 * (width - 1 - i))) & 0xff));
const str = (id, text) => el(id, [...Buffer.from(text, "utf8")]);
const f32 = (id, value) => {
  const b = Buffer.alloc(4);
  b.writeFloatBE(value);
  return el(id, [...b]);
};
const f64 = (id, value) => {
  const b = Buffer.alloc(8);
  b.writeDoubleBE(value);
  return el(id, [...b]);
};
const EBML_HEAD = el(0x1a45dfa3, str(0x4282, "matroska"), uint(0x4287, 4));
const UNKNOWN_SIZE = [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
const segment = (...children) => el(0x18538067, ...children);
const tracks = (...entries) => el(0x1654ae6b, ...entries);
const entry = (...fields) => el(0xae, ...fields);
const audio = (...fields) => el(0xe1, ...fields);
const file = (...parts) => Uint8Array.from(parts.flat(Infinity));

const ac3 = entry(uint(0xd7, 1), uint(0x83, 2), str(0x86, "A_AC3"), str(0x22b59c, "eng"), audio(uint(0x9f, 6), f32(0xb5, 48000)));
const aac = entry(uint(0xd7, 2), uint(0x83, 2), str(0x86, "A_AAC/MPEG4/LC"), uint(0x88, 0), str(0x536e, "Comment\0ary"),
  audio(uint(0x9f, 2), f64(0xb5, 44100)));
const video = entry(uint(0xd7, 3), uint(0x83, 1), str(0x86, "V_MPEG4/ISO/AVC"));

test("reads the audio tracks of a Matroska head: defaults, floats, names cut at zero", () => {
  const head = file(EBML_HEAD, segment(el(0x114d9b74, [1, 2, 3]), el(0xec, new Array(40).fill(0)), tracks(video, ac3, aac,
    entry(uint(0xd7, 4), uint(0x83, 2)), entry(uint(0xd7, 5), uint(0x83, 2), str(0x86, "A_OPUS"), audio(el(0xb5), el(0x7d7b, [1]))))));
  const result = matroskaAudioTracks(head);
  assert.deepEqual(result, [
    { number: 1, type: 2, name: "", language: "eng", codecId: "A_AC3", flagDefault: 1, channels: 6, sampleRate: 48000 },
    { number: 2, type: 2, name: "Comment", language: "", codecId: "A_AAC/MPEG4/LC", flagDefault: 0, channels: 2, sampleRate: 44100 },
    { number: 5, type: 2, name: "", language: "", codecId: "A_OPUS", flagDefault: 1, channels: 1, sampleRate: 8000 },
  ]);
  assert.equal(primaryAudioTrack(result).codecId, "A_AC3");
  // The same head with an unknown-size Segment, and with a Segment larger than the bytes at hand.
  const unknown = file(EBML_HEAD, [0x18, 0x53, 0x80, 0x67], UNKNOWN_SIZE, tracks(ac3), [0x1f, 0x43, 0xb6, 0x75], UNKNOWN_SIZE);
  assert.equal(matroskaAudioTracks(unknown).length, 1);
  const big = file(EBML_HEAD, [0x18, 0x53, 0x80, 0x67, 0x01, 0, 0, 0, 0x40, 0, 0, 0], tracks(aac));
  assert.equal(matroskaAudioTracks(big)[0].codecId, "A_AAC/MPEG4/LC");
});

test("anything unreadable gives null", () => {
  const good = file(EBML_HEAD, segment(tracks(ac3)));
  const voids = (count) => Array.from({ length: count }, () => [0xec, 0x80]);
  const cases = [
    ["empty", new Uint8Array(0)],
    ["not EBML", file(segment(tracks(ac3)))],
    ["no segment", file(EBML_HEAD, tracks(ac3))],
    ["truncated head", good.subarray(0, good.length - 3)],
    ["truncated in a size", good.subarray(0, EBML_HEAD.length + 5)],
    ["9-byte id", file(EBML_HEAD, segment([0x00, 0x80], tracks(ac3)))],
    ["9-byte size", file(EBML_HEAD, segment([0xec, 0x00], tracks(ac3)))],
    ["9-byte integer value", file(EBML_HEAD, segment(tracks(entry(el(0xd7, new Array(9).fill(1)), uint(0x83, 2), str(0x86, "A_AC3")))))],
    ["2-byte float", file(EBML_HEAD, segment(tracks(entry(uint(0x83, 2), str(0x86, "A_AC3"), audio(el(0xb5, [1, 2]))))))],
    ["child beyond its parent", file(EBML_HEAD, segment(tracks([0xae, 0x83, 0xd7, 0x85, 1])))],
    ["unknown-size Tracks", file(EBML_HEAD, segment([0x16, 0x54, 0xae, 0x6b], UNKNOWN_SIZE, ac3))],
    ["10,001 elements", file(EBML_HEAD, segment(voids(10001 - 4), tracks(ac3)))],
    ["no Tracks", file(EBML_HEAD, segment(el(0x1549a966, [1])))],
  ];
  for (const [name, bytes] of cases) assert.equal(matroskaAudioTracks(bytes), null, name);
  // Just under the element budget still reads: header, segment, voids, Tracks, entry and its fields.
  assert.equal(matroskaAudioTracks(file(EBML_HEAD, segment(voids(10000 - 14), tracks(ac3)))).length, 1);
});

test("Tracks ending beyond the first 65,536 bytes gives null", () => {
  const padded = file(EBML_HEAD, segment(el(0xec, new Array(70000).fill(0)), tracks(ac3)));
  assert.equal(matroskaAudioTracks(padded.subarray(0, 65536)), null);
  assert.equal(matroskaAudioTracks(padded).length, 1);
  const late = file(EBML_HEAD, segment(el(0xec, new Array(65500).fill(0)), tracks(ac3, aac)));
  assert.equal(matroskaAudioTracks(late.subarray(0, 65536)), null);
});

test("codec tables, labels and track descriptions", () => {
  const rows = [
    ["A_AAC/MPEG2/LC", "playable", "AAC"],
    ["A_OPUS", "playable", "Opus"],
    ["A_VORBIS", "playable", "Vorbis"],
    ["A_MPEG/L3", "playable", "MP3"],
    ["A_MPEG/L2", "playable", "MP2"],
    ["A_MPEG/L1", "playable", "MP1"],
    ["A_MPEG/X", "playable", "MPEG audio"],
    ["A_FLAC", "playable", "FLAC"],
    ["A_PCM/INT/LIT", "playable", "PCM"],
    ["A_AC3", "unsupported", "Dolby Digital"],
    ["A_EAC3", "unsupported", "Dolby Digital Plus"],
    ["A_DTS/EXPRESS", "unsupported", "DTS"],
    ["A_TRUEHD", "unsupported", "Dolby TrueHD"],
    ["A_REAL/COOK", "unsupported", "A_REAL/COOK"],
    ["A_ALAC", "unknown", "A_ALAC"],
    ["", "unknown", ""],
  ];
  for (const [id, playability, label] of rows) {
    assert.equal(audioPlayability(id), playability, id);
    assert.equal(codecLabel(id), label, id);
  }
  const describe = (codecId, channels, language) => describeAudioTrack({ codecId, channels, language });
  assert.equal(describe("A_AC3", 6, "eng"), "Dolby Digital 5.1 (English)");
  assert.equal(describe("A_AAC", 2, "fre"), "AAC stereo (French)");
  assert.equal(describe("A_EAC3", 8, "und"), "Dolby Digital Plus 7.1");
  assert.equal(describe("A_OPUS", 1, ""), "Opus mono");
  assert.equal(describe("A_FLAC", 3, "xho"), "FLAC 3 ch (xho)");
  assert.equal(describe("A_DTS", 6, "chi"), "DTS 5.1 (Chinese)");
  assert.equal(primaryAudioTrack([]), null);
  assert.equal(primaryAudioTrack([{ flagDefault: 0, n: 1 }, { flagDefault: 0, n: 2 }]).n, 1);
  assert.equal(primaryAudioTrack([{ flagDefault: 0, n: 1 }, { flagDefault: 1, n: 2 }]).n, 2);
});

const ffmpeg = spawnSync("ffmpeg", ["-version"]).status === 0;

test("a real file: AC-3 default track and AAC second track", { skip: !ffmpeg && "ffmpeg is not installed" }, () => {
  const dir = mkdtempSync(join(tmpdir(), "qb-probe-"));
  try {
    const out = join(dir, "two-audio.mkv");
    const run = spawnSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=48000",
      "-f", "lavfi", "-i", "sine=frequency=660:duration=2:sample_rate=44100",
      "-map", "0", "-map", "1", "-c:a:0", "ac3", "-ac:a:0", "2", "-c:a:1", "aac",
      "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=jpn", "-metadata:s:a:1", "title=Commentary",
      "-disposition:a:0", "default", "-disposition:a:1", "0", out,
    ]);
    assert.equal(run.status, 0, String(run.stderr));
    const head = readFileSync(out).subarray(0, 65536);
    const found = matroskaAudioTracks(new Uint8Array(head));
    assert.equal(found.length, 2);
    assert.deepEqual(
      found.map((t) => [t.codecId, t.language, t.name, t.flagDefault !== 0, t.channels, t.sampleRate]),
      [
        ["A_AC3", "eng", "", true, 2, 48000],
        ["A_AAC", "jpn", "Commentary", false, 1, 44100],
      ],
    );
    const primary = primaryAudioTrack(found);
    assert.equal(primary.codecId, "A_AC3");
    assert.equal(audioPlayability(primary.codecId), "unsupported");
    assert.equal(describeAudioTrack(found[1]), "AAC mono (Japanese)");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
