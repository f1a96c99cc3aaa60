// NFO decoding: encoding detection, the DOS code page, line ends and the colour and style subset of ANSI escapes.
// Every other escape or control string is dropped, so nothing in a file becomes a link or an action.

export const NFO_ENCODINGS = Object.freeze(["auto", "cp437", "utf-8", "windows-1252", "utf-16le", "utf-16be"]);
export const ENCODING_LABELS = Object.freeze({
  auto: "Auto",
  cp437: "CP437",
  "utf-8": "UTF-8",
  "windows-1252": "Windows-1252",
  "utf-16le": "UTF-16 LE",
  "utf-16be": "UTF-16 BE",
});
export const MAX_STYLED_RUNS = 4096;
export const SIMPLIFIED_NOTE = "Colors simplified for this file";
export const MAX_MATCHES = 10000;

// DOS glyphs of the control characters 0 to 31 (0 unused: NUL is dropped) and of byte 127.
const CP437_CONTROL = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
const CP437_HOUSE = "⌂";
// Bytes 128 to 255 of the DOS Latin US code page.
const CP437_HIGH =
  "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐" +
  "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";

// Control bytes that still allow a file to be taken as UTF-8 (bell, backspace, tab, LF, CR, SUB, ESC).
const UTF8_ALLOWED_CONTROLS = new Set([7, 8, 9, 10, 13, 26, 27]);

function isValidUtf8(bytes) {
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

// The encoding "Auto" chooses for these bytes.
export function detectEncoding(bytes) {
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) return "utf-16le";
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) return "utf-16be";
  if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return "utf-8";
  for (const byte of bytes) {
    if (byte >= 1 && byte <= 31 && !UTF8_ALLOWED_CONTROLS.has(byte)) return "cp437";
  }
  return isValidUtf8(bytes) ? "utf-8" : "cp437";
}

// Bytes 128 to 159 of Windows-1252; the five it leaves undefined keep their C1 code points, as browsers do.
const CP1252_C1 =
  "\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d\u017d\u008f" +
  "\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u009d\u017e\u0178";

function decodeWindows1252(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 1) {
    const byte = bytes[i];
    text += byte >= 0x80 && byte < 0xa0 ? CP1252_C1[byte - 0x80] : String.fromCharCode(byte);
  }
  return text;
}

function decodeCp437(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 1) {
    const byte = bytes[i];
    text += byte < 128 ? String.fromCharCode(byte) : CP437_HIGH[byte - 128];
  }
  return text;
}

// Raw text: still holding the control characters, which the escape parser needs (ESC, BEL as a terminator).
function decodeRaw(bytes, encoding) {
  if (encoding === "cp437") return decodeCp437(bytes);
  // Decoded by hand: some runtimes treat this label as Latin-1.
  if (encoding === "windows-1252") return decodeWindows1252(bytes);
  // The decoders drop a leading byte-order mark of their own encoding.
  return new TextDecoder(encoding).decode(bytes);
}

// Shows a control character of plain text: DOS glyphs for CP437, removed for the other encodings.
function mapControls(text, cp437) {
  let out = "";
  for (const ch of text) {
    const code = ch.charCodeAt(0);
    if (code === 9 || code === 10) out += ch;
    else if (code === 0 || code === 27) continue;
    else if (code < 32) out += cp437 ? CP437_CONTROL[code] : "";
    else if (code === 127) out += cp437 ? CP437_HOUSE : "";
    else out += ch;
  }
  return out;
}

const BASE_COLORS = [
  "#000000", "#aa0000", "#00aa00", "#aa5500", "#0000aa", "#aa00aa", "#00aaaa", "#aaaaaa",
  "#555555", "#ff5555", "#55ff55", "#ffff55", "#5555ff", "#ff55ff", "#55ffff", "#ffffff",
];
const CUBE_LEVELS = [0, 95, 135, 175, 215, 255];

function hex(r, g, b) {
  return "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");
}

// The colour of a 256-colour index: 16 base colours, the 6 x 6 x 6 cube, then the grey ramp.
export function color256(index) {
  if (index < 16) return BASE_COLORS[index];
  if (index < 232) {
    const n = index - 16;
    return hex(CUBE_LEVELS[Math.floor(n / 36)], CUBE_LEVELS[Math.floor(n / 6) % 6], CUBE_LEVELS[n % 6]);
  }
  const level = 8 + (index - 232) * 10;
  return hex(level, level, level);
}

function defaultStyle() {
  return { fg: null, bg: null, bold: false, underline: false, reverse: false };
}

// Applies one SGR parameter list to a style; a parameter list that is not plain numbers is ignored whole.
function applySgr(style, paramText) {
  if (!/^[0-9;]*$/.test(paramText)) return;
  const params = paramText === "" ? [0] : paramText.split(";").map((p) => (p === "" ? 0 : Number(p)));
  for (let i = 0; i < params.length; i += 1) {
    const p = params[i];
    if (p === 0) Object.assign(style, defaultStyle());
    else if (p === 1) style.bold = true;
    else if (p === 4) style.underline = true;
    else if (p === 7) style.reverse = true;
    else if (p === 21 || p === 22) style.bold = false;
    else if (p === 24) style.underline = false;
    else if (p === 27) style.reverse = false;
    else if (p >= 30 && p <= 37) style.fg = p - 30;
    else if (p === 39) style.fg = null;
    else if (p >= 40 && p <= 47) style.bg = p - 40;
    else if (p === 49) style.bg = null;
    else if (p >= 90 && p <= 97) style.fg = p - 90 + 8;
    else if (p >= 100 && p <= 107) style.bg = p - 100 + 8;
    else if (p === 38 || p === 48) {
      const key = p === 38 ? "fg" : "bg";
      if (params[i + 1] === 5 && i + 2 < params.length) {
        if (params[i + 2] <= 255) style[key] = params[i + 2];
        i += 2;
      } else if (params[i + 1] === 2 && i + 4 < params.length) {
        const [r, g, b] = params.slice(i + 2, i + 5);
        if (r <= 255 && g <= 255 && b <= 255) style[key] = hex(r, g, b);
        i += 4;
      } else {
        return;
      }
    }
  }
}

// The shown colours of a style: palette indices become hex, bold brightens the first 8 foreground colours.
function resolveStyle(style) {
  let fg = style.fg;
  if (typeof fg === "number") fg = color256(style.bold && fg < 8 ? fg + 8 : fg);
  const bg = typeof style.bg === "number" ? color256(style.bg) : style.bg;
  return { fg, bg, bold: style.bold, underline: style.underline, reverse: style.reverse };
}

function sameStyle(a, b) {
  return a.fg === b.fg && a.bg === b.bg && a.bold === b.bold && a.underline === b.underline && a.reverse === b.reverse;
}

// Splits raw text into styled pieces; escape sequences are consumed, only SGR changes the style.
function parseEscapes(text) {
  const pieces = [];
  const style = defaultStyle();
  let plainStart = 0;
  const flush = (end) => {
    if (end > plainStart) pieces.push({ text: text.slice(plainStart, end), style: resolveStyle(style) });
  };
  let i = 0;
  while (i < text.length) {
    if (text.charCodeAt(i) !== 27) {
      i += 1;
      continue;
    }
    flush(i);
    const next = text[i + 1];
    let end;
    if (next === "[") {
      // CSI: parameter bytes, intermediate bytes, one final byte.
      let j = i + 2;
      while (j < text.length && text.charCodeAt(j) >= 0x30 && text.charCodeAt(j) <= 0x3f) j += 1;
      const params = text.slice(i + 2, j);
      while (j < text.length && text.charCodeAt(j) >= 0x20 && text.charCodeAt(j) <= 0x2f) j += 1;
      const final = text.charCodeAt(j);
      if (j < text.length && final >= 0x40 && final <= 0x7e) {
        if (text[j] === "m" && j === i + 2 + params.length) applySgr(style, params);
        end = j + 1;
      } else {
        end = j;
      }
    } else if (next === "]" || next === "P" || next === "X" || next === "^" || next === "_") {
      // OSC (hyperlinks, titles), DCS, SOS, PM and APC strings end with ST; OSC also with BEL.
      let j = i + 2;
      end = text.length;
      while (j < text.length) {
        if (next === "]" && text.charCodeAt(j) === 7) {
          end = j + 1;
          break;
        }
        if (text.charCodeAt(j) === 27 && text[j + 1] === "\\") {
          end = j + 2;
          break;
        }
        j += 1;
      }
    } else if (next !== undefined && next.charCodeAt(0) >= 0x20 && next.charCodeAt(0) <= 0x2f) {
      let j = i + 1;
      while (j < text.length && text.charCodeAt(j) >= 0x20 && text.charCodeAt(j) <= 0x2f) j += 1;
      end = j < text.length && text.charCodeAt(j) >= 0x30 && text.charCodeAt(j) <= 0x7e ? j + 1 : j;
    } else if (next !== undefined && next.charCodeAt(0) >= 0x30 && next.charCodeAt(0) <= 0x7e) {
      end = i + 2;
    } else {
      end = i + 1;
    }
    i = end;
    plainStart = end;
  }
  flush(text.length);
  return pieces;
}

// Drops the trailing SUB characters (DOS end-of-file marks). A loop from the end: V8 runs /\x1a+$/ in quadratic
// time over a long run of them that does not end the text.
function dropTrailingSub(text) {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 0x1a) end -= 1;
  return text.slice(0, end);
}

// Decodes NFO bytes. Returns the encoding used, the plain text, its styled runs, the line count and whether the
// colours were dropped for having more than MAX_STYLED_RUNS differently styled runs.
export function decodeNfo(bytes, choice = "auto") {
  const encoding = choice === "auto" || !NFO_ENCODINGS.includes(choice) ? detectEncoding(bytes) : choice;
  let raw = decodeRaw(bytes, encoding);
  raw = dropTrailingSub(raw).replace(/\r\n?/g, "\n");
  const cp437 = encoding === "cp437";
  let runs = [];
  for (const piece of parseEscapes(raw)) {
    const text = mapControls(piece.text, cp437);
    if (text === "") continue;
    const last = runs[runs.length - 1];
    if (last && sameStyle(last, piece.style)) last.text += text;
    else runs.push({ text, ...piece.style });
  }
  const simplified = runs.length > MAX_STYLED_RUNS;
  if (simplified) {
    const merged = [];
    for (const run of runs) {
      const plain = { ...run, fg: null, bg: null, reverse: false };
      const last = merged[merged.length - 1];
      if (last && sameStyle(last, plain)) last.text += plain.text;
      else merged.push(plain);
    }
    runs = merged;
  }
  const text = runs.map((run) => run.text).join("");
  return { encoding, text, runs, simplified, lines: countLines(text) };
}

export function countLines(text) {
  if (text === "") return 0;
  const breaks = text.split("\n").length - 1;
  return text.endsWith("\n") ? breaks : breaks + 1;
}

// Lower-cases without changing the length, so positions in the folded text are positions in the text.
function fold(text) {
  let out = "";
  for (let i = 0; i < text.length; i += 1) {
    const lower = text[i].toLowerCase();
    out += lower.length === 1 ? lower : text[i];
  }
  return out;
}

// Case-insensitive literal search: start offsets of at most `limit` matches, and whether more exist.
export function findMatches(text, query, limit = MAX_MATCHES) {
  const positions = [];
  if (!query) return { positions, capped: false };
  const haystack = fold(text);
  const needle = fold(query);
  let from = 0;
  for (;;) {
    const at = haystack.indexOf(needle, from);
    if (at < 0) return { positions, capped: false };
    if (positions.length === limit) return { positions, capped: true };
    positions.push(at);
    from = at + needle.length;
  }
}

export function matchLabel(index, count, capped) {
  if (count === 0) return "No matches";
  return `Match ${index + 1} of ${count}${capped ? "+" : ""}`;
}
