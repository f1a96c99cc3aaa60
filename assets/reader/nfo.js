// The NFO viewer: downloads one NFO through the preview's stream, decodes it and shows it in the VGA font. It talks
// to the preview page only by window messages from and to the same origin.

import { decodeNfo, ENCODING_LABELS, findMatches, matchLabel, SIMPLIFIED_NOTE } from "./nfo-format.js";

const MAX_BYTES = 2097152;
const DOWNLOAD_TIMEOUT_MS = 90000;
const FONT_SIZES = [10, 12, 14, 16, 18, 20, 24, 28, 32];
const DEFAULT_FONT_SIZE = 16;

const TEXTS = {
  failed: "Could not open this NFO.",
  wrongOrigin: "The NFO must use the torrent file stream.",
  tooLarge: "The NFO viewer limit is 2 MiB.",
  timedOut: "No peers delivered the file in time. Try again.",
  copied: "Copied",
  copyFailed: "Copy failed",
};

const $ = (id) => document.getElementById(id);
const root = document.documentElement;
const toolbar = $("toolbar");
const encodingSelect = $("encoding");
const sizeSelect = $("font-size");
const copyButton = $("copy");
const statusLine = $("status");
const message = $("message");
const pre = $("nfo");

const state = {
  opened: false,
  closed: false,
  controller: null,
  bytes: null,
  decoded: null,
  search: { query: "", positions: [], capped: false, index: -1 },
  statusTimer: 0,
};

function post(type, fields = {}) {
  if (window.parent === window) return;
  window.parent.postMessage({ type, ...fields }, location.origin);
}

function applyTheme(theme) {
  root.dataset.theme = theme === "dark" ? "dark" : "light";
}

function showError(text) {
  pre.hidden = true;
  toolbar.hidden = true;
  message.hidden = false;
  message.className = "message error";
  message.replaceChildren();
  const title = document.createElement("strong");
  title.textContent = TEXTS.failed;
  message.append(title, document.createTextNode(text));
  post("quillbarrow-reader-error");
}

class ViewerError extends Error {}

// Reads the body, aborting as soon as more than the limit has arrived.
async function readCapped(response, controller) {
  const reader = response.body.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > MAX_BYTES) {
      controller.abort();
      throw new ViewerError(TEXTS.tooLarge);
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.length;
  }
  return bytes;
}

async function download(file, headers) {
  let url;
  try {
    url = new URL(file.url, location.href);
  } catch {
    throw new ViewerError(TEXTS.wrongOrigin);
  }
  if (url.origin !== location.origin) throw new ViewerError(TEXTS.wrongOrigin);
  if (Number(file.size) > MAX_BYTES) throw new ViewerError(TEXTS.tooLarge);
  const controller = new AbortController();
  state.controller = controller;
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, DOWNLOAD_TIMEOUT_MS);
  try {
    const response = await fetch(url, { headers, credentials: "same-origin", signal: controller.signal });
    if (!response.ok) throw new ViewerError(`Download failed (${response.status}).`);
    return await readCapped(response, controller);
  } catch (error) {
    if (timedOut) throw new ViewerError(TEXTS.timedOut);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

function render() {
  const decoded = decodeNfo(state.bytes, encodingSelect.value);
  state.decoded = decoded;
  const fragment = document.createDocumentFragment();
  for (const run of decoded.runs) {
    const plain = !run.fg && !run.bg && !run.bold && !run.underline && !run.reverse;
    if (plain) {
      fragment.append(document.createTextNode(run.text));
      continue;
    }
    const span = document.createElement("span");
    span.textContent = run.text;
    if (run.bold) span.classList.add("b");
    if (run.underline) span.classList.add("u");
    const fg = run.reverse ? run.bg ?? "var(--nfo-bg)" : run.fg;
    const bg = run.reverse ? run.fg ?? "var(--nfo-fg)" : run.bg;
    if (fg) span.style.color = fg;
    if (bg) span.style.backgroundColor = bg;
    fragment.append(span);
  }
  pre.replaceChildren(fragment);
  clearSearch();
  updateStatus();
}

function updateStatus(extra = "") {
  const decoded = state.decoded;
  if (!decoded) return;
  const parts = [ENCODING_LABELS[decoded.encoding], `${decoded.lines} ${decoded.lines === 1 ? "line" : "lines"}`];
  if (decoded.simplified) parts.push(SIMPLIFIED_NOTE);
  if (extra) parts.push(extra);
  statusLine.textContent = parts.join(" · ");
}

function flashStatus(text) {
  updateStatus(text);
  clearTimeout(state.statusTimer);
  state.statusTimer = setTimeout(() => updateStatus(), 2000);
}

// A DOM range over [start, end) of the shown text.
function textRange(start, end) {
  const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  let offset = 0;
  let startSet = false;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const length = node.data.length;
    if (!startSet && start <= offset + length) {
      range.setStart(node, start - offset);
      startSet = true;
    }
    if (startSet && end <= offset + length) {
      range.setEnd(node, end - offset);
      return range;
    }
    offset += length;
  }
  return null;
}

function clearSearch() {
  state.search = { query: "", positions: [], capped: false, index: -1 };
  if (globalThis.CSS?.highlights) {
    CSS.highlights.delete("nfo-match");
    CSS.highlights.delete("nfo-current");
  }
}

function showMatch() {
  const { positions, index, query } = state.search;
  const range = textRange(positions[index], positions[index] + query.length);
  if (!range) return;
  if (globalThis.CSS?.highlights && globalThis.Highlight) {
    CSS.highlights.set("nfo-current", new Highlight(range));
  } else {
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  const box = range.getBoundingClientRect();
  const view = $("viewport");
  const frame = view.getBoundingClientRect();
  if (box.top < frame.top || box.bottom > frame.bottom) view.scrollTop += box.top - frame.top - frame.height / 3;
  if (box.left < frame.left || box.right > frame.right) view.scrollLeft += box.left - frame.left - frame.width / 3;
}

// The page's search: a new query starts at the first match, the same query moves to the next one, wrapping.
function search(query) {
  if (!state.decoded) return "No matches";
  const text = String(query ?? "");
  if (text !== state.search.query || state.search.positions.length === 0) {
    clearSearch();
    const { positions, capped } = findMatches(state.decoded.text, text);
    state.search = { query: text, positions, capped, index: -1 };
    if (globalThis.CSS?.highlights && globalThis.Highlight && positions.length > 0) {
      const all = new Highlight();
      for (const at of positions.slice(0, 2000)) {
        const range = textRange(at, at + text.length);
        if (range) all.add(range);
      }
      CSS.highlights.set("nfo-match", all);
    }
  }
  const { positions, capped } = state.search;
  if (positions.length === 0) return matchLabel(0, 0, false);
  state.search.index = (state.search.index + 1) % positions.length;
  showMatch();
  return matchLabel(state.search.index, positions.length, capped);
}

async function copyText() {
  const text = state.decoded?.text ?? "";
  try {
    await navigator.clipboard.writeText(text);
    flashStatus(TEXTS.copied);
  } catch {
    const selection = getSelection();
    const range = document.createRange();
    range.selectNodeContents(pre);
    selection.removeAllRanges();
    selection.addRange(range);
    flashStatus(document.execCommand("copy") ? TEXTS.copied : TEXTS.copyFailed);
  }
}

async function open({ file, headers, theme }) {
  applyTheme(theme);
  document.title = String(file?.path ?? "NFO").split("/").pop();
  try {
    const bytes = await download(file ?? {}, headers && typeof headers === "object" ? headers : {});
    if (state.closed) return;
    state.bytes = bytes;
    message.hidden = true;
    pre.hidden = false;
    toolbar.hidden = false;
    render();
    post("quillbarrow-reader-opened", { format: "nfo", search: true });
  } catch (error) {
    if (state.closed) return;
    showError(error instanceof ViewerError ? error.message : String(error?.message ?? error));
  }
}

function close() {
  if (state.closed) return;
  state.closed = true;
  state.controller?.abort();
  clearTimeout(state.statusTimer);
  clearSearch();
  state.bytes = null;
  state.decoded = null;
}

for (const size of FONT_SIZES) {
  const option = document.createElement("option");
  option.value = String(size);
  option.textContent = `${size} px`;
  option.selected = size === DEFAULT_FONT_SIZE;
  sizeSelect.append(option);
}
sizeSelect.addEventListener("change", () => {
  pre.style.fontSize = `${Number(sizeSelect.value)}px`;
});
encodingSelect.addEventListener("change", () => {
  if (state.bytes) render();
});
copyButton.addEventListener("click", copyText);

window.addEventListener("message", (event) => {
  if (event.source !== window.parent || event.origin !== location.origin) return;
  const data = event.data;
  if (!data || typeof data !== "object" || state.closed) return;
  switch (data.type) {
    case "quillbarrow-reader-open":
      if (state.opened) return;
      state.opened = true;
      open(data);
      break;
    case "quillbarrow-reader-theme":
      applyTheme(data.theme);
      break;
    case "quillbarrow-reader-expanded":
      root.classList.toggle("expanded", data.expanded === true);
      break;
    case "quillbarrow-reader-search":
      post("quillbarrow-reader-search-result", { id: data.id, message: search(data.query) });
      break;
    default:
      break;
  }
});
window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") post("quillbarrow-reader-collapse");
});
window.addEventListener("quillbarrow-reader-close", close);
window.addEventListener("pagehide", close);

post("quillbarrow-reader-ready");
