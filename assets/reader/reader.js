// The reader page: books, documents, comics and loose images in one frame of the preview page. It talks to the page
// only by window messages, fetches the file through the preview's stream with the header map it was given, and
// loads the vendored libraries by relative path.

import { ContinuousBook, interceptLinks } from "./continuous-book.js";
import { fontByKey, importFontFiles, loadReadingFont, READING_FONTS } from "./fonts.js";
import {
  COMIC_ARCHIVE_EXTENSIONS,
  EPUB_EXTENSIONS,
  fileExtension,
  IMAGE_EXTENSIONS,
  isImagePath,
  RANGE_EXTENSIONS,
  TEXT_EXTENSIONS,
  ZIP_COMIC_EXTENSIONS,
} from "./formats.js";
import { PDF_CHUNK_BYTES, pdfRangeOptions, pdfRangeTransport, RangeFile } from "./range-file.js";
import { BOOK_BOUNDS, CHAPTER_BOUNDS, measureMarkup } from "./markup-bounds.js";
import { enableDragPan, hasSelection } from "./scrolling.js";

const MiB = 1024 * 1024;
const WHOLE_FILE_LIMIT = 512 * MiB;
const MAX_ARCHIVE_ENTRIES = 10000;
const MAX_COMIC_PAGES = 10000;
const MAX_PAGE_BYTES = 80 * MiB;
const PDF_MAX_DPR = 2;
const PDF_MAX_CANVAS_SIDE = 4096;
const PAGE_ALLOWANCE_PX = 24;
const LOAD_MARGIN_VIEWPORTS = 1.5;
const KEEP_PAGES = 4;
const FONT_MIN = 14;
const FONT_MAX = 32;
const FONT_DEFAULT = 19;
const LINE_WIDTH_PX = 640;
const LINE_WIDTH_EXPANDED_PX = 840;
const SAVE_DELAY_MS = 400;
const CHAPTER_SLACK_PX = 48;

const PREFERENCES_KEY = "quillbarrow-reader-preferences";
const READING_PREFIX = "quillbarrow-reading:";
const BOOKMARK_PREFIX = "quillbarrow-bookmark:";
const MODES = ["scrolled", "paginated"];
const ZOOMS = ["page", "height", "width", "1", "1.5", "2"];

export const SECTION_POLICY =
  "default-src 'none'; script-src 'none'; style-src 'unsafe-inline' blob: data:; img-src blob: data:; " +
  "font-src blob: data:; media-src blob: data:; connect-src 'none'; object-src 'none'; base-uri 'none'; " +
  "form-action 'none'";

export const TEXTS = Object.freeze({
  failed: "Could not open this file.",
  hint: "Select another file or download it.",
  waiting: "Waiting for a file",
  opening: "Opening",
  downloading: "Downloading for reading",
  loadingPdf: "Loading PDF",
  wholeTooLarge: "This format needs the whole file in memory. The browser reader limit is 512 MiB.",
  memoryExceeded: "The file exceeds the browser reader memory limit.",
  archiveLimit: "This archive exceeds the browser reader limit (10,000 entries or 512 MiB expanded).",
  comicPassword: "This comic archive is password-protected.",
  noImages: "No supported images were found in the comic archive.",
  tooManyPages: "This archive has too many pages.",
  pageTooLarge: "This comic page exceeds the 80 MiB image limit.",
  noMatches: "No matches",
  searchFailed: "Search failed: ",
  unsupported: "This file type cannot be read in the browser.",
  emptyFile: "The file is empty.",
  unsafeMarkup: "This chapter's markup could not be made safe to show.",
  chapterRefused: "This chapter cannot be shown in the browser reader.",
  documentRefused: "This document cannot be shown in the browser reader",
  restOfBook: "The rest of the book can still be read.",
});

const IMAGE_TYPES = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  webp: "image/webp",
  avif: "image/avif",
  bmp: "image/bmp",
  svg: "image/svg+xml",
};

const $ = (id) => document.getElementById(id);
const root = document.documentElement;
const ui = {
  toolbar: $("toolbar"),
  prev: $("prev"),
  next: $("next"),
  position: $("position"),
  toc: $("toc"),
  layout: $("layout"),
  zoom: $("zoom"),
  direction: $("direction"),
  fontControls: $("font-controls"),
  fontSmaller: $("font-smaller"),
  fontLarger: $("font-larger"),
  fontSize: $("font-size"),
  fontFamily: $("font-family"),
  fontImport: $("font-import"),
  fontFile: $("font-file"),
  notice: $("notice"),
  bookmark: $("bookmark"),
  gotoBookmark: $("goto-bookmark"),
  status: $("status"),
  statusText: $("status-text"),
  progress: $("progress"),
  viewport: $("viewport"),
};

// ---------------------------------------------------------------------------------------------------------------
// Session state: one file per frame. Everything asynchronous checks `state.closed` and its own serial number.

const state = {
  opened: false,
  closed: false,
  controller: new AbortController(),
  urls: new Set(),
  file: null,
  key: "",
  headers: {},
  prefs: null,
  theme: "light",
  expanded: false,
  viewer: null,
  bridge: null,
  cleanups: [],
  font: null,
  fontSerial: 0,
  saveTimer: 0,
};

function track(url) {
  state.urls.add(url);
  return url;
}

function release(url) {
  if (url && state.urls.delete(url)) URL.revokeObjectURL(url);
}

class ClosedError extends Error {
  constructor() {
    super("Reader closed.");
    this.name = "AbortError";
  }
}

function checkOpen() {
  if (state.closed) throw new ClosedError();
}

const count = (n) => n.toLocaleString("en-US");

// What a text's markup holds past the reader's bounds, as a phrase.
function excessText({ bound, limit }) {
  switch (bound) {
    case "bytes":
      return `it holds more than ${count(limit / (1024 * 1024))} MiB of markup`;
    case "depth":
      return `its markup nests more than ${count(limit)} levels deep`;
    case "elements":
      return `it holds more than ${count(limit)} elements`;
    case "attributes":
      return `it holds more than ${count(limit)} attributes`;
    default:
      return "its document type declares entities or attributes that would multiply its markup";
  }
}

// Markup past the bounds, refused before any parser saw it. A book shows it in place of the chapter.
class MarkupBoundError extends Error {
  constructor(excess) {
    const detail = excessText(excess);
    super(`${TEXTS.documentRefused}: ${detail}.`);
    this.detail = `${detail[0].toUpperCase()}${detail.slice(1)}.`;
  }
}

const isXmlType = (type) => /xml/.test(type ?? "");

// Refuses `text` when a parser of its type would meet more than `bounds` allow. A reader that falls back to HTML
// where the XML parser fails (`fallback`) may show the text through either parser: then it must be within bounds as
// HTML too, unless the XML parser takes it.
function checkMarkup(text, type, bounds = CHAPTER_BOUNDS, { fallback = true } = {}) {
  const xml = isXmlType(type);
  if (xml) {
    const { excess } = measureMarkup(text, { xml: true, bounds });
    if (excess) throw new MarkupBoundError(excess);
    if (!fallback) return;
  }
  const { excess } = measureMarkup(text, { xml: false, bounds });
  if (!excess) return;
  if (xml) {
    const known = ["application/xhtml+xml", "image/svg+xml", "application/xml", "text/xml"];
    const doc = new DOMParser().parseFromString(text, known.includes(type) ? type : "application/xml");
    if (doc.getElementsByTagName("parsererror").length === 0 && doc.documentElement?.namespaceURI) return;
  }
  throw new MarkupBoundError(excess);
}

// ---------------------------------------------------------------------------------------------------------------
// Messages to and from the preview page.

function post(type, fields = {}) {
  if (window.parent === window) return;
  window.parent.postMessage({ type, ...fields }, location.origin);
}

function cleanHeaders(headers) {
  const out = {};
  if (headers && typeof headers === "object") {
    for (const [name, value] of Object.entries(headers)) {
      if (typeof value === "string" && /^[A-Za-z0-9-]+$/.test(name)) out[name] = value;
    }
  }
  return out;
}

window.addEventListener("message", (event) => {
  if (event.source !== window.parent || event.origin !== location.origin) return;
  const data = event.data;
  if (!data || typeof data !== "object" || state.closed) return;
  switch (data.type) {
    case "quillbarrow-reader-open":
      if (state.opened) return;
      state.opened = true;
      openReader(data).catch(showError);
      break;
    case "quillbarrow-reader-theme":
      applyTheme(data.theme);
      state.viewer?.restyle?.();
      break;
    case "quillbarrow-reader-expanded":
      state.expanded = data.expanded === true;
      root.classList.toggle("expanded", state.expanded);
      state.viewer?.restyle?.();
      state.viewer?.relayout?.();
      break;
    case "quillbarrow-reader-search":
      runSearch(data.query, data.id);
      break;
    default:
      break;
  }
});

async function runSearch(query, id) {
  let message;
  try {
    if (!state.viewer?.search) throw new Error(TEXTS.unsupported);
    message = await state.viewer.search(String(query ?? ""));
  } catch (error) {
    if (state.closed) return;
    message = TEXTS.searchFailed + errorText(error);
  }
  if (!state.closed) post("quillbarrow-reader-search-result", { id, message });
}

// ---------------------------------------------------------------------------------------------------------------
// Status, progress and errors.

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string" && error.message) return error.message;
  return String(error);
}

function showStatus(text, fraction = null) {
  ui.status.hidden = false;
  ui.status.classList.remove("error");
  ui.statusText.textContent = fraction === null ? text : `${text} ${Math.min(100, Math.floor(fraction * 100))}%`;
  ui.progress.hidden = fraction === null;
  if (fraction !== null) ui.progress.value = Math.min(1, Math.max(0, fraction));
}

function hideStatus() {
  ui.status.hidden = true;
}

function showError(error) {
  if (state.closed || error?.name === "AbortError") return;
  const message = errorText(error);
  ui.status.hidden = false;
  ui.status.classList.add("error");
  ui.progress.hidden = true;
  const title = document.createElement("strong");
  title.textContent = TEXTS.failed;
  const detail = document.createElement("p");
  detail.textContent = message;
  const hint = document.createElement("p");
  hint.className = "hint";
  hint.textContent = TEXTS.hint;
  ui.statusText.replaceChildren(title, detail, hint);
  post("quillbarrow-reader-error", { message });
}

// ---------------------------------------------------------------------------------------------------------------
// Preferences and positions.

function readJson(key) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage may be full or disabled; reading goes on without it.
  }
}

function readPreferences() {
  const stored = readJson(PREFERENCES_KEY) ?? {};
  const font = Number(stored.font);
  return {
    mode: MODES.includes(stored.mode) ? stored.mode : "scrolled",
    zoom: ZOOMS.includes(stored.zoom) ? stored.zoom : "page",
    font: Number.isInteger(font) && font >= FONT_MIN && font <= FONT_MAX ? font : FONT_DEFAULT,
    fontFamily: fontByKey(stored.fontFamily).key,
  };
}

function savePreferences() {
  writeJson(PREFERENCES_KEY, state.prefs);
}

function savePosition(position) {
  if (!state.key) return;
  clearTimeout(state.saveTimer);
  state.saveTimer = setTimeout(() => writeJson(READING_PREFIX + state.key, position), SAVE_DELAY_MS);
}

function applyTheme(theme) {
  state.theme = theme === "dark" ? "dark" : "light";
  root.dataset.theme = state.theme;
}

// ---------------------------------------------------------------------------------------------------------------
// Libraries, loaded once by relative path; a failed load is retried by the next use.

const vendor = (path) => new URL(`vendor/${path}`, import.meta.url).href;
const libraries = new Map();

function loadScript(path) {
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = vendor(path);
    script.async = false;
    script.onload = () => resolve();
    script.onerror = () => reject(new Error(`Could not load ${path}.`));
    document.head.append(script);
  });
}

const LIBRARY_LOADERS = {
  pdfjs: async () => {
    const pdfjs = await import(vendor("pdfjs/pdf.min.mjs"));
    pdfjs.GlobalWorkerOptions.workerSrc = vendor("pdfjs/pdf.worker.min.mjs");
    return pdfjs;
  },
  djvu: () => import("./djvu/bridge.js"),
  zip: async () => {
    const zip = await import(vendor("foliate/vendor/zip.js"));
    zip.configure({ useWebWorkers: false });
    return zip;
  },
  libarchive: async () => {
    const module = await import(vendor("libarchive/libarchive.js"));
    module.Archive.init({ workerUrl: vendor("libarchive/worker-bundle.js") });
    return module;
  },
  mammoth: async () => {
    await loadScript("mammoth/mammoth.js");
    return globalThis.mammoth;
  },
  rtf: async () => {
    await loadScript("rtf/WMFJS.bundle.min.js");
    await loadScript("rtf/EMFJS.bundle.min.js");
    await loadScript("rtf/RTFJS.bundle.min.js");
    return { RTFJS: globalThis.RTFJS, EMFJS: globalThis.EMFJS, WMFJS: globalThis.WMFJS };
  },
  markdown: async () => {
    await loadScript("markdown/markdown.js");
    return globalThis.markdownit;
  },
  foliate: () => import(vendor("foliate/view.js")),
};

function library(name) {
  if (!libraries.has(name)) {
    const promise = LIBRARY_LOADERS[name]();
    libraries.set(name, promise);
    promise.catch(() => libraries.delete(name));
  }
  return libraries.get(name);
}

function libraryFor(extension) {
  if (extension === "pdf") return "pdfjs";
  if (extension === "djvu" || extension === "djv") return "djvu";
  if (ZIP_COMIC_EXTENSIONS.includes(extension)) return "zip";
  if (COMIC_ARCHIVE_EXTENSIONS.includes(extension)) return "libarchive";
  if (extension === "docx") return "mammoth";
  if (extension === "rtf") return "rtf";
  if (extension === "md" || extension === "markdown") return "markdown";
  if (extension === "odt") return "zip";
  // Images and the plain text formats need no library.
  if (IMAGE_EXTENSIONS.includes(extension) || TEXT_EXTENSIONS.includes(extension)) return null;
  return "foliate";
}

// ---------------------------------------------------------------------------------------------------------------
// Downloads.

function linkedController() {
  const controller = new AbortController();
  const abort = () => controller.abort();
  if (state.controller.signal.aborted) abort();
  else state.controller.signal.addEventListener("abort", abort, { once: true });
  return controller;
}

// The whole file, within the browser reader's memory limit.
async function downloadFile(file, { progress = true } = {}) {
  if (Number(file.size) > WHOLE_FILE_LIMIT) throw new Error(TEXTS.wholeTooLarge);
  checkOpen();
  const controller = linkedController();
  const response = await fetch(file.url, {
    headers: state.headers,
    credentials: "same-origin",
    signal: controller.signal,
  });
  if (!response.ok) {
    controller.abort();
    throw new Error(`Download failed (${response.status}).`);
  }
  const total = Number(file.size) > 0 ? Number(file.size) : Number(response.headers.get("Content-Length")) || 0;
  const chunks = [];
  let received = 0;
  if (progress) showStatus(TEXTS.downloading, total ? 0 : null);
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    received += value.length;
    if (received > WHOLE_FILE_LIMIT) {
      controller.abort();
      throw new Error(TEXTS.memoryExceeded);
    }
    chunks.push(value);
    if (progress && total) showStatus(TEXTS.downloading, received / total);
  }
  checkOpen();
  return new File(chunks, baseName(file.path), { type: file.content_type || "" });
}

function isHttpUrl(url) {
  try {
    const { protocol } = new URL(url, location.href);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

// The file read by ranges through its stream, closed with the reader; `options` as RangeFile takes them.
function rangeFileOf(file, options = {}) {
  const rangeFile = new RangeFile({
    url: new URL(file.url, location.href).href,
    size: Number(file.size),
    headers: state.headers,
    name: baseName(file.path),
    type: file.content_type || "",
    ...options,
  });
  state.cleanups.push(() => rangeFile.close());
  return rangeFile;
}

// A Blob-like source for ZIP-based books and comics: range requests over HTTP, else a whole download.
async function archiveSource(file) {
  if (RANGE_EXTENSIONS.includes(fileExtension(file.path)) && isHttpUrl(file.url)) return rangeFileOf(file);
  return downloadFile(file);
}

function baseName(path) {
  return String(path ?? "").split("/").pop() || "file";
}

// ---------------------------------------------------------------------------------------------------------------
// ZIP archives through zip.js, within the entry and expanded-size limits.

async function openZip(blob) {
  const zip = await library("zip");
  const { ZipReader, BlobReader } = zip;
  const reader = new ZipReader(new BlobReader(blob));
  state.cleanups.push(() => reader.close().catch(() => {}));
  const entries = await reader.getEntries();
  checkOpen();
  let expanded = 0;
  for (const entry of entries) expanded += entry.uncompressedSize || 0;
  if (entries.length > MAX_ARCHIVE_ENTRIES || expanded > WHOLE_FILE_LIMIT) throw new Error(TEXTS.archiveLimit);
  return { zip, entries };
}

function zipLoader({ zip, entries }) {
  const map = new Map(entries.map((entry) => [entry.filename, entry]));
  const load = (action) => (name, ...args) => (map.has(name) ? action(map.get(name), ...args) : null);
  return {
    entries,
    loadText: load((entry) => entry.getData(new zip.TextWriter())),
    loadBlob: load((entry, type) => entry.getData(new zip.BlobWriter(type))),
    getSize: (name) => map.get(name)?.uncompressedSize ?? 0,
  };
}

// ---------------------------------------------------------------------------------------------------------------
// Sanitising book sections: what reaches a chapter frame is inert markup in a document the reader builds itself,
// the section policy first in its one head.

const XHTML_NS = "http://www.w3.org/1999/xhtml";
const SVG_NS = "http://www.w3.org/2000/svg";
const XLINK_NS = "http://www.w3.org/1999/xlink";
const XMLNS_NS = "http://www.w3.org/2000/xmlns/";

// A chapter frame runs with scripting on, where a noscript element's content is raw text: the parser here runs with
// it off and would see other markup there, so noscript elements go.
const REMOVED_ELEMENTS = new Set(["script", "noscript", "iframe", "frame", "object", "embed", "base"]);
// A ping list is posted to when its link is followed.
const REMOVED_ATTRIBUTES = new Set(["nonce", "srcdoc", "action", "formaction", "target", "autofocus", "ping"]);
// Attributes that load what they name: only what the reader made (object URLs) or data may stay.
const LOCAL_ONLY_ATTRIBUTES = new Set(["src", "poster", "background"]);
const SOURCE_SET_ATTRIBUTES = new Set(["srcset", "imagesrcset"]);
// A link stays only as a style sheet of the book's own (an object URL or data), whose contents the section policy
// governs. Browsers fetch or connect for other kinds (preload, preconnect, dns-prefetch, prefetch, prerender,
// alternate style sheets, ...) whatever the policy says.
const KEPT_LINK_TYPES = new Set(["stylesheet"]);
// An SVG animation of an href gives a link or a reference a value the sanitiser never saw.
const ANIMATIONS = new Set(["set", "animate"]);
// Work on an element's attributes grows with the square of their number (the browser looks each one up in a list),
// so an element with more than this many loses them all.
const MAX_ELEMENT_ATTRIBUTES = 256;
// Each round parses the previous round's output; markup still changing after these many is refused.
const SANITIZE_ROUNDS = 4;

// The value as a browser reads a URL: leading and trailing controls and spaces do not count, nor letter case.
const urlStart = (value) => value.replace(/^[\u0000-\u0020]+/, "").replace(/[\t\n\r]/g, "").toLowerCase();
const isLocalUrl = (value) => /^(blob|data):/.test(urlStart(value));

const isHtml = (element, name) => element.namespaceURI === XHTML_NS && element.localName === name;
const isLinkElement = (element) =>
  (element.namespaceURI === XHTML_NS && (element.localName === "a" || element.localName === "area")) ||
  (element.namespaceURI === SVG_NS && element.localName === "a");

// The URLs of a srcset list, split as browsers split it: a URL runs to the next white space (a data URL keeps its
// commas), trailing commas end a candidate, and descriptors run to a comma outside parentheses.
export function sourceSetUrls(value) {
  const urls = [];
  const space = (ch) => ch === " " || ch === "\t" || ch === "\n" || ch === "\f" || ch === "\r";
  let at = 0;
  while (at < value.length) {
    while (at < value.length && (space(value[at]) || value[at] === ",")) at += 1;
    if (at >= value.length) break;
    const start = at;
    while (at < value.length && !space(value[at])) at += 1;
    let end = at;
    while (end > start && value[end - 1] === ",") end -= 1;
    urls.push(value.slice(start, end));
    if (end < at) continue;
    let parenthesised = false;
    for (; at < value.length; at += 1) {
      const ch = value[at];
      if (ch === "(") parenthesised = true;
      else if (ch === ")") parenthesised = false;
      else if (ch === "," && !parenthesised) break;
    }
  }
  return urls;
}

function keptLink(element) {
  const types = (element.getAttribute("rel") ?? "").toLowerCase().split(/[\t\n\f\r ]+/).filter(Boolean);
  return types.includes("stylesheet") && types.every((type) => KEPT_LINK_TYPES.has(type));
}

function animatesHref(element) {
  if (element.namespaceURI !== SVG_NS || !ANIMATIONS.has(element.localName)) return false;
  const target = (element.getAttribute("attributeName") ?? "").trim().toLowerCase();
  return target === "href" || target.endsWith(":href");
}

// Whether removedAttribute could take an attribute of this qualified name, whose local name is the whole of it or
// what follows its prefix.
function mayBeRemoved(qualifiedName) {
  const whole = qualifiedName.toLowerCase();
  return [whole, whole.slice(whole.indexOf(":") + 1)].some(
    (name) =>
      name.startsWith("on") ||
      name === "href" ||
      name === "name" ||
      REMOVED_ATTRIBUTES.has(name) ||
      LOCAL_ONLY_ATTRIBUTES.has(name) ||
      SOURCE_SET_ATTRIBUTES.has(name),
  );
}

// Whether an attribute goes: handlers, attributes that run or send something, names that shadow properties of the
// frame's document, and URLs that would load from or lead to anywhere the reader did not make.
function removedAttribute(element, attribute) {
  const ns = attribute.namespaceURI;
  if (ns === XMLNS_NS) return false;
  const name = attribute.localName.toLowerCase();
  if (name.startsWith("on")) return true;
  if (name === "href" && (ns === null || ns === XLINK_NS)) {
    const value = urlStart(attribute.value);
    // A link may lead into the book or out of it (the reader follows it on a click); never to script, to a
    // document made of the link itself, or to an object URL of a section before it was sanitised.
    if (isLinkElement(element)) return /^(javascript|vbscript|data|blob):/.test(value);
    if (isHtml(element, "link")) return !isLocalUrl(value);
    // Other references (images, uses, filters, gradients, text paths) stay inside the chapter or the book.
    return !(value.startsWith("#") || isLocalUrl(value));
  }
  if (ns !== null) return false;
  if (REMOVED_ATTRIBUTES.has(name)) return true;
  if (LOCAL_ONLY_ATTRIBUTES.has(name)) return !isLocalUrl(attribute.value);
  if (SOURCE_SET_ATTRIBUTES.has(name)) return !sourceSetUrls(attribute.value).every(isLocalUrl);
  // A named image becomes a property of the frame's document, hiding the one the reader reads (the other
  // elements that do so are removed or taken apart here).
  return name === "name" && isHtml(element, "img");
}

// Every element of a document or fragment, the contents of template elements included: a template that declares
// a shadow root becomes live markup in the frame.
function allElements(root) {
  const found = [];
  for (const element of root.querySelectorAll("*")) {
    found.push(element);
    if (element instanceof HTMLTemplateElement) for (const inner of allElements(element.content)) found.push(inner);
  }
  return found;
}

const firstChildOf = Object.getOwnPropertyDescriptor(Node.prototype, "firstChild").get;

// The children of `node` moved, one at a time, into a fragment of `doc` (read through the prototype: a form's
// controls hide its properties). Spreading a long list of nodes into one call passes the script engine's bound on
// arguments (about 120,000 in Chromium).
function takeChildren(doc, node) {
  const fragment = doc.createDocumentFragment();
  for (let child = firstChildOf.call(node); child; child = firstChildOf.call(node)) fragment.append(child);
  return fragment;
}

function fragmentOf(doc, nodes) {
  const fragment = doc.createDocumentFragment();
  for (const node of nodes) fragment.append(node);
  return fragment;
}

// The element without its attributes (its children moved over), or its children alone where the name cannot be
// made again.
function withoutAttributes(element) {
  const qualified = element.prefix ? `${element.prefix}:${element.localName}` : element.localName;
  const doc = element.ownerDocument;
  let bare = null;
  try {
    bare = doc.createElementNS(element.namespaceURI, qualified);
  } catch {
    element.replaceWith(takeChildren(doc, element));
    return;
  }
  bare.append(takeChildren(doc, element));
  if (element instanceof HTMLTemplateElement) {
    bare.content.append(takeChildren(element.content.ownerDocument, element.content));
  }
  element.replaceWith(bare);
}

// Strips what could run, load, lead out of the frame or break the reader from a parsed document; true when it
// changed anything.
function stripDocument(doc) {
  let changed = false;
  const elements = allElements(doc);
  // A form's named controls hide its own properties, so forms are taken apart first, through the prototypes.
  for (const form of elements) {
    if (!(form instanceof HTMLFormElement)) continue;
    Element.prototype.replaceWith.call(form, takeChildren(doc, form));
    changed = true;
  }
  for (const element of elements) {
    // Gone with a form or an element removed before it.
    if (element instanceof HTMLFormElement) continue;
    if (!(element.isConnected || element.getRootNode() instanceof DocumentFragment)) continue;
    const name = element.localName.toLowerCase();
    if (
      REMOVED_ELEMENTS.has(name) ||
      (name === "meta" && element.hasAttribute("http-equiv")) ||
      (name === "link" && !keptLink(element)) ||
      animatesHref(element)
    ) {
      element.remove();
      changed = true;
      continue;
    }
    if (element.attributes.length > MAX_ELEMENT_ATTRIBUTES) {
      withoutAttributes(element);
      changed = true;
      continue;
    }
    // Attribute nodes are made only for names that may go: the browser finds each one by a walk over the element's
    // attributes, which for all of them would grow with the square of their number.
    for (const name of element.getAttributeNames()) {
      if (!mayBeRemoved(name)) continue;
      const attribute = element.getAttributeNode(name);
      if (!attribute || !removedAttribute(element, attribute)) continue;
      element.removeAttributeNode(attribute);
      changed = true;
    }
    // The reader finds links by the path of a click, which a closed shadow root hides.
    const mode = element instanceof HTMLTemplateElement ? element.getAttribute("shadowrootmode") : null;
    if (mode !== null && mode.trim().toLowerCase() === "closed") {
      element.setAttribute("shadowrootmode", "open");
      changed = true;
    }
  }
  const instructions = doc.createTreeWalker(doc, NodeFilter.SHOW_PROCESSING_INSTRUCTION);
  const found = [];
  for (let node = instructions.nextNode(); node; node = instructions.nextNode()) found.push(node);
  for (const node of found) node.remove();
  return changed || found.length > 0;
}

// Rebuilds the stripped document as the frame will get it: only an html root in the document (no processing
// instruction or doctype around it), holding one head in its own namespace whose first child is the section policy,
// then one body with everything else in its order. Another root (an SVG drawing, any foreign element) goes into the
// body; another head or body gives up its children where it stood.
function buildDocument(doc) {
  const source = doc.documentElement;
  const reused = source && isHtml(source, "html");
  const html = reused ? source : doc.createElementNS(XHTML_NS, "html");
  const head = doc.createElementNS(XHTML_NS, "head");
  const policy = doc.createElementNS(XHTML_NS, "meta");
  policy.setAttribute("http-equiv", "Content-Security-Policy");
  policy.setAttribute("content", SECTION_POLICY);
  head.append(policy);
  let body = null;
  let firstHead = true;
  const before = [];
  const after = [];
  for (const child of reused ? [...html.childNodes] : source ? [source] : []) {
    if (child.nodeType === Node.ELEMENT_NODE && isHtml(child, "head") && firstHead) {
      firstHead = false;
      head.append(takeChildren(doc, child));
    } else if (child.nodeType === Node.ELEMENT_NODE && isHtml(child, "body") && !body) {
      body = child;
    } else {
      (body ? after : before).push(child);
    }
  }
  body ??= doc.createElementNS(XHTML_NS, "body");
  body.prepend(fragmentOf(doc, before));
  body.append(fragmentOf(doc, after));
  for (const name of ["head", "body"]) {
    for (const other of [...body.getElementsByTagNameNS(XHTML_NS, name)]) other.replaceWith(takeChildren(doc, other));
  }
  html.replaceChildren(head, body);
  for (const child of [...doc.childNodes]) if (child !== html) child.remove();
  if (!html.isConnected) doc.append(html);
}

// Whether a parsed document is as buildDocument leaves it: the html root alone, a head and a body as its only
// children, no other head or body, and the section policy as the head's first child, which is taken out (the
// stripping would take it for the book's own). False when the document is not so, and then nothing is taken.
function takeBuiltPolicy(doc) {
  const root = doc.documentElement;
  if (!root || !isHtml(root, "html")) return false;
  if ([...doc.childNodes].some((node) => node !== root && node.nodeType !== Node.DOCUMENT_TYPE_NODE)) return false;
  const [head, body, ...more] = root.childNodes;
  const element = (node, name) => node?.nodeType === Node.ELEMENT_NODE && isHtml(node, name);
  if (more.length > 0 || !element(head, "head") || !element(body, "body")) return false;
  for (const name of ["head", "body"]) if (body.getElementsByTagNameNS(XHTML_NS, name).length > 0) return false;
  const policy = head.firstChild;
  const ours =
    element(policy, "meta") &&
    [...policy.attributes].every(({ name }) => ["http-equiv", "content", "xmlns"].includes(name)) &&
    policy.getAttribute("http-equiv") === "Content-Security-Policy" &&
    policy.getAttribute("content") === SECTION_POLICY;
  if (ours) policy.remove();
  return ours;
}

function parseMarkup(text, type) {
  const doc = new DOMParser().parseFromString(text, type);
  if (type !== "text/html" && doc.getElementsByTagName("parsererror").length > 0) return null;
  return doc;
}

// The root alone: nothing comes before it, not even an XML declaration naming another encoding than the UTF-8 the
// frame is told.
const serializeMarkup = (doc, type) =>
  type === "text/html"
    ? `<!DOCTYPE html>\n${doc.documentElement.outerHTML}`
    : new XMLSerializer().serializeToString(doc.documentElement);

// Parses, sanitises, rebuilds and serialises one section's markup; gives the text and its media type. Serialised
// markup can parse into something else than what was checked, so the output is parsed again, as the frame will parse
// it, until that parse is as built and holds nothing to strip.
export function sanitizeMarkup(text, type) {
  let kind = isXmlType(type) ? "application/xhtml+xml" : "text/html";
  let current = text;
  for (let round = 0; round < SANITIZE_ROUNDS; round += 1) {
    // Every text is measured before it is parsed: the output of a round too, which the next round (and the frame)
    // parses, and which can parse into more than was checked.
    checkMarkup(current, kind, CHAPTER_BOUNDS, { fallback: false });
    let doc = parseMarkup(current, kind);
    if (!doc) {
      kind = "text/html";
      checkMarkup(current, kind);
      doc = parseMarkup(current, kind);
    }
    const built = round > 0 && takeBuiltPolicy(doc);
    if (!stripDocument(doc) && built) return { text: current, type: kind };
    buildDocument(doc);
    current = serializeMarkup(doc, kind);
  }
  throw new Error(TEXTS.unsafeMarkup);
}

// An object URL of sanitised markup. The bytes are UTF-8, and saying so keeps the frame from taking another
// encoding from a meta element, under which the text would parse into something else than what was checked.
function sanitizedUrl(clean) {
  return track(URL.createObjectURL(new Blob([clean.text], { type: `${clean.type};charset=utf-8` })));
}

// The page shown in place of a chapter whose markup is past the bounds.
function refusedChapterMarkup(error) {
  const body =
    `<section role="note"><h2>${escapeHtml(TEXTS.chapterRefused)}</h2><p>${escapeHtml(error.detail)}</p>` +
    `<p>${escapeHtml(TEXTS.restOfBook)}</p></section>`;
  return wrapHtml(TEXTS.chapterRefused, body);
}

const refusedChapterUrl = (error) => sanitizedUrl(sanitizeMarkup(refusedChapterMarkup(error), "text/html"));

// Wraps every section's load so that frames only ever receive sanitised object URLs. Loads run one at a time;
// each sanitised section stays available until the book closes. `markup` gives the section's markup as the library
// made it (resources resolved, not yet sanitised), for long chapters that are shown in parts. A chapter past the
// bounds shows why instead.
function sanitizeSections(book) {
  const cache = new Map();
  let queue = Promise.resolve();
  book.sections.forEach((section, index) => {
    if (typeof section.load !== "function") return;
    const original = section.load.bind(section);
    section.markup = async () => {
      checkOpen();
      const response = await fetch(await original());
      const type = response.headers.get("Content-Type") || section.mediaType || "application/xhtml+xml";
      return { text: await response.text(), type };
    };
    section.load = () => {
      if (cache.has(index)) return cache.get(index);
      const job = queue.then(async () => {
        try {
          const { text, type } = await section.markup();
          const clean = sanitizeMarkup(text, type);
          checkOpen();
          return sanitizedUrl(clean);
        } catch (error) {
          if (!(error instanceof MarkupBoundError)) throw error;
          checkOpen();
          return refusedChapterUrl(error);
        }
      });
      queue = job.catch(() => {});
      cache.set(index, job);
      job.catch(() => cache.delete(index));
      return job;
    };
    section.unload = () => {};
  });
  return book;
}

// ---------------------------------------------------------------------------------------------------------------
// Long chapters in parts. The browser lays a chapter frame out whole and at once, on the renderer thread this page
// shares with the preview page, and the paged layout does so several times per chapter: a chapter of a few
// megabytes stops both pages for many seconds. So a long chapter is cut, in its text and before any parser sees it
// whole, into parts of about PART_WEIGHT that the layouts show as sections of their own.

const PART_WEIGHT = 128 * 1024;
// What an element adds to a part's weight, beside its text.
const ELEMENT_WEIGHT = 8;
// Bounds on what a chapter's markup can make the cutting do: places to cut are kept a 64th of a part apart; no cut
// falls where more than 64 elements are open (each part reopens them), a longer start tag is reopened bare, and
// only the 16 innermost ordered lists are numbered on.
const PLACES_PER_PART = 64;
const MAX_REOPENED = 64;
const MAX_REOPENED_TAG = 4096;
const MAX_NUMBERED_LISTS = 16;

// The most parts a section of `size` bytes can need: its text weighs no more than its bytes.
export function partCount(size) {
  return Math.max(1, Math.ceil((Number(size) || 0) / PART_WEIGHT));
}

// Ends of these elements are where a chapter may be cut, so that no paragraph is split between two parts.
const CUT_AFTER = new Set([
  "p", "div", "section", "article", "aside", "header", "footer", "nav", "main", "blockquote", "pre", "ul", "ol", "dl",
  "li", "dd", "dt", "table", "figure", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "address", "center", "details",
  "hgroup", "dialog", "fieldset", "menu",
]);
// In HTML these hold raw text (the chapter frame runs with scripting on, where noscript does too), and these have
// no end tag.
const RAW_TEXT = new Set(["script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"]);
const VOID_ELEMENTS = new Set([
  "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input", "keygen", "link", "meta",
  "param", "source", "track", "wbr",
]);
// An HTML start tag of these closes an open p, as the parser does.
const CLOSES_P = new Set([...CUT_AFTER, "form", "figcaption", "listing", "summary", "plaintext", "xmp"]);
const HEAD_CONTENT = new Set([
  "html", "head", "title", "meta", "link", "style", "script", "base", "noscript", "template",
]);

const isSpace = (code) => code === 32 || code === 9 || code === 10 || code === 12 || code === 13;
const isLetter = (code) => (code >= 65 && code <= 90) || (code >= 97 && code <= 122);

// The start or end tag at `at` (text[at] is "<"): its name, where it ends, whether it closes itself ("/>"), its id
// (else its name attribute) as written, and where its start attribute lies; null when it never ends. Attribute
// values may hold ">".
function scanTag(text, at) {
  let i = at + 1;
  const isEnd = text.charCodeAt(i) === 47;
  if (isEnd) i += 1;
  const nameStart = i;
  while (i < text.length && !isSpace(text.charCodeAt(i)) && text[i] !== "/" && text[i] !== ">") i += 1;
  const tag = { name: text.slice(nameStart, i), isEnd, end: 0, closed: false, id: null, start: null };
  let named = null;
  for (;;) {
    while (i < text.length && (isSpace(text.charCodeAt(i)) || (text[i] === "/" && text[i + 1] !== ">"))) i += 1;
    if (i >= text.length) return null;
    if (text[i] === ">" || text[i] === "/") {
      tag.closed = text[i] === "/";
      tag.end = i + (tag.closed ? 2 : 1);
      tag.id ??= named;
      return tag;
    }
    const attributeStart = i;
    i += 1; // a name may start with "="
    while (i < text.length && !isSpace(text.charCodeAt(i)) && text[i] !== "/" && text[i] !== ">" && text[i] !== "=") {
      i += 1;
    }
    const attribute = text.slice(attributeStart, i).toLowerCase();
    let j = i;
    while (j < text.length && isSpace(text.charCodeAt(j))) j += 1;
    if (text[j] !== "=") continue;
    i = j + 1;
    while (i < text.length && isSpace(text.charCodeAt(i))) i += 1;
    let value;
    if (text[i] === '"' || text[i] === "'") {
      const close = text.indexOf(text[i], i + 1);
      if (close < 0) return null;
      value = text.slice(i + 1, close);
      i = close + 1;
    } else {
      const valueStart = i;
      while (i < text.length && !isSpace(text.charCodeAt(i)) && text[i] !== ">") i += 1;
      value = text.slice(valueStart, i);
    }
    if (attribute === "id") tag.id = value;
    else if (attribute === "name") named = value;
    else if (attribute === "start") tag.start = { value, from: attributeStart, to: i };
  }
}

const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };
const decodeEntities = (value) =>
  value.replace(/&(#x[0-9a-f]+|#[0-9]+|amp|lt|gt|quot|apos);/gi, (whole, entity) => {
    const lower = entity.toLowerCase();
    if (!lower.startsWith("#")) return ENTITIES[lower];
    const code = lower.startsWith("#x") ? parseInt(lower.slice(2), 16) : Number(lower.slice(1));
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : "\ufffd";
  });

// The index just past the next `mark` at or after `from`, or the text's end.
function after(text, mark, from) {
  const found = text.indexOf(mark, from);
  return found < 0 ? text.length : found + mark.length;
}

const RAW_TEXT_ENDS = new Map([...RAW_TEXT].map((name) => [name, new RegExp(`</${name}[\\s/>]`, "gi")]));

// Where the end tag of an HTML raw text element starts, at or after `from`; -1 when there is none.
function rawTextEnd(text, name, from) {
  const pattern = RAW_TEXT_ENDS.get(name);
  pattern.lastIndex = from;
  return pattern.exec(text)?.index ?? -1;
}

// Cuts a chapter's markup into at most `count` parts, each a whole document: the chapter's text up to and including
// its body's start tag (its head and styles), the start tags of the elements still open where the part begins (an
// ordered list numbered on from the items before), the part's own text, and end tags for everything open where it
// ends. Parts are weighed as the browser's layout costs them, by their text and elements (not by attributes, say),
// so that each weighs about `partWeight`, and cuts fall only after the end of a block inside the body, outside SVG
// and MathML. Gives the parts (null for those not needed, at the end), their weights, and the part that first holds
// each id (or name). The markup is not trusted here: each part is sanitised on its own before it is shown, and
// markup that cannot be followed is cut less well, never more dangerously.
export function splitMarkup(text, type, count, partWeight = PART_WEIGHT) {
  const xml = /xml/.test(type ?? "");
  const parts = Array(count).fill(null);
  const sizes = Array(count).fill(0);
  const ids = new Map();
  const whole = () => {
    parts[0] = text;
    sizes[0] = Math.max(1, text.length);
    return { parts, sizes, ids };
  };
  if (count <= 1) return whole();
  const local = (name) => (xml ? name.slice(name.indexOf(":") + 1) : name);
  // The open elements, innermost first: { name, tag, parent, depth, foreign, start, items }; `depth` counts those
  // inside the body (0 for the others).
  let stack = null;
  let inBody = false;
  let body = null; // the open elements where the body's content starts
  let bodyStart = -1;
  let lastEnd = 0;
  let weight = 0;
  const open = [new Map(), new Map()]; // how many elements of each name are open, before the body and inside it
  const lists = []; // the ordered lists open inside the body, outermost first
  const places = []; // where a cut may fall: { at, stack, weight, items }
  const found = []; // ids in the order met: [id, weight]
  const place = (at) => {
    if (!inBody || stack?.foreign || (stack?.depth ?? 0) > MAX_REOPENED) return;
    if (places.length > 0 && weight - places.at(-1).weight < partWeight / PLACES_PER_PART) return;
    // The items each open ordered list has so far (the stack's entries live on and count on).
    let items = null;
    for (const list of lists.slice(-MAX_NUMBERED_LISTS)) (items ??= new Map()).set(list, list.items);
    places.push({ at, stack, weight, items });
  };
  const enterBody = (at) => {
    inBody = true;
    body = stack;
    bodyStart = at;
  };
  const counts = (node) => open[node.depth > 0 ? 1 : 0];
  const drop = () => {
    if (stack.items !== undefined) lists.pop();
    counts(stack).set(stack.name, counts(stack).get(stack.name) - 1);
    stack = stack.parent;
  };
  // Closes the innermost open element of that name, and those inside it; false when none is open (inside the body,
  // none above it).
  const pop = (name) => {
    if (!open[inBody ? 1 : 0].get(name)) return false;
    while (stack.name !== name) drop();
    drop();
    return true;
  };
  let at = 0;
  for (;;) {
    const lt = text.indexOf("<", at);
    if (inBody) weight += (lt < 0 ? text.length : lt) - at;
    if (lt < 0) break;
    const next = text.charCodeAt(lt + 1);
    if (next === 33 || next === 63) {
      // Comments, CDATA sections, a doctype (whose internal subset may hold ">"), bogus comments, instructions.
      let end;
      if (text.startsWith("<!--", lt)) end = after(text, "-->", lt + 4);
      else if (text.startsWith("<![CDATA[", lt)) {
        end = after(text, "]]>", lt + 9);
        if (inBody) weight += end - lt;
      } else {
        end = after(text, ">", lt);
        const subset = text.indexOf("[", lt);
        if (next === 33 && subset >= 0 && subset < end) end = after(text, ">", after(text, "]", subset));
      }
      at = end;
      continue;
    }
    if (!(isLetter(next) || (next === 47 && isLetter(text.charCodeAt(lt + 2))))) {
      if (inBody) weight += 1;
      at = lt + 1;
      continue;
    }
    const tag = scanTag(text, lt);
    if (!tag) break;
    at = tag.end;
    const name = xml ? tag.name : tag.name.toLowerCase();
    const bare = local(name);
    if (tag.isEnd) {
      lastEnd = at;
      if (pop(name) && CUT_AFTER.has(bare)) place(at);
      continue;
    }
    // An HTML body without its start tag starts at the first element that belongs in it.
    if (!inBody && !xml && !HEAD_CONTENT.has(name) && name !== "body") enterBody(lastEnd);
    const foreign = Boolean(stack?.foreign);
    if (!xml && !foreign && inBody && stack !== body) {
      const term = (n) => n === "dd" || n === "dt";
      if (CLOSES_P.has(name) && stack.name === "p") drop();
      if (stack !== body && ((name === "li" && stack.name === "li") || (term(name) && term(stack.name)))) drop();
    }
    if (inBody) {
      weight += ELEMENT_WEIGHT;
      if (tag.id !== null) found.push([decodeEntities(tag.id), weight]);
    }
    if (bare === "li" && stack?.items !== undefined) stack.items += 1;
    const empty = xml || foreign ? tag.closed : VOID_ELEMENTS.has(name);
    lastEnd = at;
    if (!empty) {
      const numbered = inBody && bare === "ol";
      stack = {
        name,
        tag: text.slice(lt, tag.end),
        parent: stack,
        depth: inBody ? (stack?.depth ?? 0) + 1 : 0,
        foreign: foreign || bare === "svg" || bare === "math",
        start: tag.start && { ...tag.start, from: tag.start.from - lt, to: tag.start.to - lt },
        items: numbered ? 0 : undefined,
      };
      counts(stack).set(name, (counts(stack).get(name) ?? 0) + 1);
      if (numbered) lists.push(stack);
      if (!xml && !foreign && name === "plaintext") break;
      if (!xml && !foreign && RAW_TEXT.has(name)) {
        const close = rawTextEnd(text, name, at);
        at = close < 0 ? text.length : close;
      }
    } else if (bare === "hr") {
      place(at);
    }
    if (!inBody && bare === "body") {
      if (empty) return whole();
      enterBody(at);
    }
  }
  // As many parts as the weight needs (at most `count`), each cut at the first place past its share, and none so
  // near the end that little would follow it.
  const wanted = Math.min(count, Math.ceil(weight / partWeight));
  const share = weight / wanted;
  const cuts = [];
  for (const candidate of places) {
    if (cuts.length >= wanted - 1 || weight - candidate.weight < share / 4) break;
    if (candidate.weight >= (cuts.length + 1) * share && candidate.at > (cuts.at(-1)?.at ?? bodyStart)) {
      cuts.push(candidate);
    }
  }
  if (cuts.length === 0) return whole();
  const prologue = text.slice(0, bodyStart);
  const reopen = ({ stack: inner, items }) => {
    const tags = [];
    for (let node = inner; node && node !== body; node = node.parent) {
      if (items?.get(node)) tags.push(numberedOn(node, items.get(node)));
      else tags.push(node.tag.length > MAX_REOPENED_TAG ? `<${node.name}>` : node.tag);
    }
    return tags.reverse().join("");
  };
  const close = (node) => {
    let tags = "";
    for (; node; node = node.parent) tags += `</${node.name}>`;
    return tags;
  };
  let from = { at: bodyStart, stack: body, weight: 0, items: null };
  cuts.forEach((cut, n) => {
    parts[n] = prologue + reopen(from) + text.slice(from.at, cut.at) + close(cut.stack);
    sizes[n] = Math.max(1, cut.weight - from.weight);
    from = cut;
  });
  parts[cuts.length] = prologue + reopen(from) + text.slice(from.at);
  sizes[cuts.length] = Math.max(1, weight - from.weight);
  let part = 0;
  for (const [id, at] of found) {
    while (part < cuts.length && at > cuts[part].weight) part += 1;
    if (!ids.has(id)) ids.set(id, part);
  }
  return { parts, sizes, ids };
}

// An ordered list's start tag, numbered on after the items an earlier part showed.
function numberedOn(node, items) {
  const first = (Number.parseInt(node.start?.value ?? "1", 10) || 1) + items;
  const tag = node.start ? node.tag.slice(0, node.start.from) + node.tag.slice(node.start.to) : node.tag;
  const close = tag.endsWith("/>") ? tag.length - 2 : tag.length - 1;
  return `${tag.slice(0, close)} start="${first}"${tag.slice(close)}`;
}

// ---------------------------------------------------------------------------------------------------------------
// Search helpers shared by the book layouts.

const SKIPPED_TEXT = new Set(["script", "style", "template", "noscript", "iframe", "object", "embed", "head", "title"]);
// Read through the prototypes: a section searched before it is sanitised may hold forms, whose named controls hide
// their own properties.
const parentElementOf = Object.getOwnPropertyDescriptor(Node.prototype, "parentElement").get;
const localNameOf = Object.getOwnPropertyDescriptor(Element.prototype, "localName").get;
const nodeTypeOf = Object.getOwnPropertyDescriptor(Node.prototype, "nodeType").get;

// The shown text nodes in document order; a skipped element is passed over with all it holds, so the walk visits
// each node once.
function textNodes(doc) {
  const nodes = [];
  const root = doc.body ?? doc.documentElement;
  for (let parent = root; parent; parent = parentElementOf.call(parent)) {
    if (SKIPPED_TEXT.has(localNameOf.call(parent).toLowerCase())) return nodes;
  }
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      if (nodeTypeOf.call(node) === Node.TEXT_NODE) return NodeFilter.FILTER_ACCEPT;
      return SKIPPED_TEXT.has(localNameOf.call(node).toLowerCase()) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_SKIP;
    },
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  return nodes;
}

function fold(text) {
  let out = "";
  for (let i = 0; i < text.length; i += 1) {
    const lower = text[i].toLowerCase();
    out += lower.length === 1 ? lower : text[i];
  }
  return out;
}

function countMatches(doc, query) {
  const needle = fold(query);
  const text = fold(textNodes(doc).map((node) => node.data).join(""));
  let count = 0;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) count += 1;
  return count;
}

// The Range of the n-th match in a document, counting as countMatches does.
function matchRange(doc, query, occurrence) {
  const nodes = textNodes(doc);
  const needle = fold(query);
  const text = fold(nodes.map((node) => node.data).join(""));
  let at = -1;
  for (let n = 0, from = 0; n <= occurrence; n += 1) {
    at = text.indexOf(needle, from);
    if (at < 0) return null;
    from = at + needle.length;
  }
  const range = doc.createRange();
  let offset = 0;
  let started = false;
  for (const node of nodes) {
    const end = offset + node.data.length;
    if (!started && at < end) {
      range.setStart(node, at - offset);
      started = true;
    }
    if (started && at + needle.length <= end) {
      range.setEnd(node, at + needle.length - offset);
      return range;
    }
    offset = end;
  }
  return null;
}

let selectedDocument = null;

// Shows a search match as the selection of its chapter, clearing the previous chapter's.
function selectRange(range) {
  const doc = range?.startContainer?.ownerDocument ?? null;
  if (selectedDocument && selectedDocument !== doc) {
    try {
      selectedDocument.getSelection()?.removeAllRanges();
    } catch {
      // The chapter may have been released.
    }
  }
  selectedDocument = doc;
  const selection = doc?.getSelection();
  if (!selection) return;
  selection.removeAllRanges();
  selection.addRange(range);
}

// A turn of the event loop, so that the preview page can run between two long steps.
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// A part of an empty body, for the parts a chapter could not fill.
const EMPTY_PART = { text: "<!DOCTYPE html>\n<html><head></head><body></body></html>", type: "text/html" };

// The book as the layouts see it: every section in parts of about PART_WEIGHT (one part for most), each part a
// section of its own for the layouts. Layout indexes count parts; book positions (section index and fraction of the
// section) stay those of the book, so saved positions, bookmarks, progress and the contents do not depend on the
// cutting. A section's parts are cut when one of them is first needed; each part is sanitised when first shown.
class PartedBook {
  constructor(book, { split }) {
    this.book = book;
    this.parts = [];
    this.chapters = book.sections.map((section, index) => {
      const count = split && typeof section.markup === "function" ? partCount(section.size) : 1;
      const chapter = { section, index, count, first: this.parts.length, cut: null, done: null, urls: new Map() };
      for (let part = 0; part < count; part += 1) {
        this.parts.push({ chapter, part, section: this.#partSection(chapter, part) });
      }
      return chapter;
    });
    this.queue = Promise.resolve();
  }

  // What the paginator is given in place of the book: the parts as its sections. The contents are the reader's
  // business (their entries name book sections, not parts), so the paginator gets none.
  get layoutBook() {
    const { book } = this;
    return {
      sections: this.parts.map(({ section }) => section),
      dir: book.dir,
      rendition: book.rendition,
      metadata: book.metadata,
      transformTarget: book.transformTarget,
      isExternal: (href) => book.isExternal?.(href) ?? false,
      resolveHref: () => null,
    };
  }

  #partSection(chapter, part) {
    const { section, count } = chapter;
    if (count === 1) {
      return {
        ...section,
        mediaOverlay: null,
        load: () => section.load?.(),
        unload: () => {},
        createDocument: section.createDocument?.bind(section),
      };
    }
    return {
      id: section.id,
      cfi: section.cfi,
      linear: section.linear,
      pageSpread: section.pageSpread,
      resolveHref: section.resolveHref?.bind(section),
      mediaOverlay: null,
      size: (Number(section.size) || 0) / count,
      load: () => this.#partUrl(chapter, part),
      unload: () => {},
      createDocument: async () => {
        const { parts, type, refused } = await this.cut(chapter.index);
        if (refused) throw refused;
        const text = parts[part] ?? EMPTY_PART.text;
        return parseMarkup(text, parts[part] ? type : EMPTY_PART.type) ?? parseMarkup(text, "text/html");
      },
    };
  }

  #serial(work) {
    const job = this.queue.then(work);
    this.queue = job.catch(() => {});
    return job;
  }

  // The section cut into its parts (done once): { parts, sizes, ids, type, stored, refused (the error of a chapter
  // past the bounds) }; sizes of one part are [1].
  cut(index) {
    const chapter = this.chapters[index];
    if (!chapter) return Promise.resolve({ parts: [null], sizes: [1], ids: new Map(), type: "text/html" });
    if (chapter.count === 1) return Promise.resolve({ parts: [null], sizes: [1], ids: null, type: null });
    if (!chapter.cut) {
      const { section } = chapter;
      // An EPUB chapter is cut as stored, and each part's resources resolved on its own, so that the library never
      // parses the chapter whole either; other books give their markup whole.
      const stored = typeof section.replaceText === "function" && /html/.test(section.mediaType ?? "");
      chapter.cut = this.#serial(async () => {
        try {
          const { text, type } = stored
            ? { text: await section.loadText(), type: section.mediaType }
            : await section.markup();
          await nextTask();
          checkOpen();
          chapter.done = { ...splitMarkup(text ?? "", type, chapter.count), type, stored };
        } catch (error) {
          if (!(error instanceof MarkupBoundError)) throw error;
          // Past the bounds: the first part says why, the others are empty.
          const parts = Array.from({ length: chapter.count }, (_, n) => (n === 0 ? refusedChapterMarkup(error) : null));
          const sizes = parts.map((_, n) => (n === 0 ? 1 : 0));
          chapter.done = { parts, sizes, ids: new Map(), type: "text/html", stored: false, refused: error };
        }
        // Parts the chapter did not need are passed over when turning pages.
        chapter.done.parts.forEach((part, n) => {
          if (part === null) this.parts[chapter.first + n].section.linear = "no";
        });
        return chapter.done;
      });
      chapter.cut.catch(() => (chapter.cut = null));
    }
    return chapter.cut;
  }

  #partUrl(chapter, part) {
    if (!chapter.urls.has(part)) {
      const job = this.cut(chapter.index).then(({ parts, type, stored }) =>
        this.#serial(async () => {
          await nextTask();
          checkOpen();
          if (!parts[part]) return sanitizedUrl(EMPTY_PART);
          const markup = stored ? await chapter.section.replaceText(parts[part]) : { text: parts[part], type };
          await nextTask();
          checkOpen();
          return sanitizedUrl(sanitizeMarkup(markup.text, markup.type));
        }),
      );
      chapter.urls.set(part, job);
      job.catch(() => chapter.urls.delete(part));
    }
    return chapter.urls.get(part);
  }

  // The layout index and anchor of a book position: { index, fraction } or { index, anchor, id } (the anchor a
  // function of the part's document that finds the element with that id, or what a search found).
  async locate({ index, fraction = 0, anchor, id = null }) {
    const chapter = this.chapters[index];
    if (!chapter) return { index: 0, anchor: 0 };
    if (chapter.count === 1) return { index: chapter.first, anchor: anchor ?? fraction };
    const { sizes, ids } = await this.cut(index);
    if (anchor !== undefined && typeof anchor !== "number") {
      return { index: chapter.first + (ids.get(id) ?? 0), anchor };
    }
    const total = sizes.reduce((a, b) => a + b, 0);
    let rest = Math.min(1, Math.max(0, anchor ?? fraction)) * total;
    let part = 0;
    while (part < sizes.length - 1 && (rest > sizes[part] || sizes[part] === 0) && sizes[part + 1] > 0) {
      rest -= sizes[part];
      part += 1;
    }
    return { index: chapter.first + part, anchor: sizes[part] > 0 ? Math.min(1, rest / sizes[part]) : 0 };
  }

  // The book position of a place in a part: { index, fraction } (fraction of the section).
  position(layoutIndex, fraction) {
    const found = this.parts[layoutIndex];
    if (!found) return null;
    const { chapter, part } = found;
    if (chapter.count === 1) return { index: chapter.index, fraction };
    const sizes = chapter.done?.sizes ?? Array(chapter.count).fill(1);
    const total = sizes.reduce((a, b) => a + b, 0) || 1;
    const before = sizes.slice(0, part).reduce((a, b) => a + b, 0);
    return { index: chapter.index, fraction: (before + fraction * sizes[part]) / total };
  }

  // Where an id lies: the part that first holds it, compared with `part`: -1 before, 0 in it, 1 after, null unknown.
  partOrder(index, part, id) {
    const chapter = this.chapters[index];
    if (!chapter || chapter.count === 1) return 0;
    const holder = chapter.done?.ids.get(id);
    if (holder === undefined) return null;
    return Math.sign(holder - part);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Books: reflowable and fixed-layout Foliate.js books and the converted text documents.

function flattenToc(items, depth = 0, out = []) {
  for (const item of items ?? []) {
    if (item?.label) out.push({ label: String(item.label).trim(), href: item.href, depth });
    if (item?.subitems) flattenToc(item.subitems, depth + 1, out);
  }
  return out;
}

// A book's link out opens in a new window, never one to this server: there it would call the server's own
// interface (inspecting torrents the book names) with the reader's credentials.
function openExternal(href) {
  try {
    const url = new URL(href, location.href);
    if (!["http:", "https:", "mailto:"].includes(url.protocol) || url.origin === location.origin) return;
    window.open(url.href, "_blank", "noopener,noreferrer");
  } catch {
    // Not a URL: nothing to open.
  }
}

class BookViewer {
  constructor(book) {
    this.book = book;
    this.fixed = book.rendition?.layout === "pre-paginated";
    this.sections = book.sections
      .map((section, index) => ({ section, index }))
      .filter(({ section }) => section.linear !== "no");
    if (this.sections.length === 0) this.sections = book.sections.map((section, index) => ({ section, index }));
    this.sizes = book.sections.map((section) => Math.max(0, Number(section.size) || 0));
    this.totalSize = this.sizes.reduce((a, b) => a + b, 0);
    this.toc = flattenToc(book.toc).map((entry) => ({ ...entry, ...this.#tocTarget(entry.href) }));
    this.parted = new PartedBook(book, { split: !this.fixed });
    this.layout = null;
    this.serial = 0;
    this.current = { index: this.sections[0]?.index ?? 0, fraction: 0 };
    this.shown = null; // where the layout last said it was: { index (of the part), fraction, range }
    this.turning = null; // the page turn under way
    this.searchState = { query: "", matches: [], at: -1 };
    this.searchable = true;
  }

  #tocTarget(href) {
    try {
      const [id, fragment] = this.book.splitTOCHref?.(href) ?? [];
      const index = typeof id === "number" ? id : this.book.sections.findIndex((section) => section.id === id);
      return { index, fragment: fragment ?? null };
    } catch {
      return { index: -1, fragment: null };
    }
  }

  get mode() {
    return this.fixed ? "paginated" : state.prefs.mode;
  }

  styles() {
    const dark = state.theme === "dark";
    const width = state.expanded ? LINE_WIDTH_EXPANDED_PX : LINE_WIDTH_PX;
    const font = state.font;
    const continuous = this.mode === "scrolled";
    return [
      font?.css ?? "",
      `html{color-scheme:${dark ? "dark" : "light"};background:${dark ? "#101714" : "#fbfaf6"} !important;` +
        `color:${dark ? "#dde6df" : "#1f2a24"} !important;font-size:${state.prefs.font}px !important;}`,
      continuous ? "html{overflow:hidden !important;height:auto !important;}" : "",
      `body{${font ? `font-family:${font.stack} !important;` : ""}line-height:1.55;overflow-wrap:break-word;` +
        (continuous ? `max-width:${width}px;margin:0 auto !important;padding:16px !important;` : "") +
        "background:transparent !important;color:inherit !important;}",
      `a{color:${dark ? "#7fd1b3" : "#1d7a5f"};}`,
      "img,svg,video{max-width:100%;height:auto;}",
      "pre{white-space:pre-wrap;}",
    ].join("\n");
  }

  async open(position) {
    await this.#build(position);
  }

  async #build(position) {
    const serial = ++this.serial;
    this.layout?.close();
    this.layout = null;
    this.turning = null;
    ui.viewport.replaceChildren();
    ui.viewport.className = `viewport book ${this.mode}`;
    if (this.mode === "scrolled") {
      // The chapter to show is cut first, so that its parts come with their sizes and without the ones it did not
      // need (a failure shows when it is gone to).
      await this.parted.cut((position ?? this.current).index).catch(() => {});
      if (serial !== this.serial || state.closed) return;
      const parts = this.sections.flatMap(({ index }) => {
        const { first, count, done } = this.parted.chapters[index];
        return Array.from({ length: count }, (_, part) => {
          const { section } = this.parted.parts[first + part];
          const size = done?.parts[0] ? done.sizes[part] : Number(section.size) || 0;
          return { index: first + part, size, load: () => section.load() };
        }).filter((_, part) => !done || part === 0 || done.parts[part]);
      });
      const layout = new ContinuousBook(
        ui.viewport,
        parts,
        {
          onLink: (href, index) => this.#followLink(href, index),
          onKey: (event) => handleKey(event),
          onError: (error) => showError(error),
          // A loaded chapter can name the heading in view.
          onLoad: (doc, index) => {
            if (index === this.shown?.index) this.#relocated(this.shown);
          },
        },
        { policy: SECTION_POLICY },
      );
      layout.setStyles(this.styles());
      layout.addEventListener("relocate", (event) => this.#relocated(event.detail));
      this.layout = {
        kind: "scrolled",
        goTo: (target) => layout.goTo(target),
        next: () => layout.scrollByPage(1),
        prev: () => layout.scrollByPage(-1),
        docOf: (index) => layout.documentOf(index),
        setStyles: (css) => layout.setStyles(css),
        close: () => layout.close(),
      };
    } else {
      await library("foliate");
      if (serial !== this.serial || state.closed) return;
      const view = document.createElement("foliate-view");
      ui.viewport.append(view);
      await view.open(this.parted.layoutBook);
      if (serial !== this.serial || state.closed) {
        view.close();
        return;
      }
      const renderer = view.renderer;
      if (!this.fixed) {
        renderer.setAttribute("flow", "paginated");
        renderer.setAttribute("max-column-count", "1");
        renderer.setAttribute("margin", "16px");
        renderer.setAttribute("gap", "4%");
      }
      this.#applyLayoutAttributes(renderer);
      renderer.setStyles?.(this.styles());
      // The library follows a[href] links only; every kind of link is taken before it sees the click.
      view.addEventListener("load", (event) => {
        const { doc, index } = event.detail;
        interceptLinks(doc, (href) => this.#followLink(href, index));
        EventTarget.prototype.addEventListener.call(doc, "keydown", handleKey);
      });
      renderer.addEventListener("relocate", (event) => this.#relocated(event.detail));
      this.layout = {
        kind: "paginated",
        goTo: (target) => renderer.goTo(target),
        next: () => view.next(),
        prev: () => view.prev(),
        docOf: (index) => renderer.getContents?.().find((content) => content.index === index)?.doc ?? null,
        setStyles: (css) => renderer.setStyles?.(css),
        renderer,
        close: () => {
          view.close();
          view.remove();
        },
      };
    }
    await this.goTo(position ?? this.current);
  }

  #applyLayoutAttributes(renderer) {
    if (this.fixed) {
      const zoom = { page: "fit-page", width: "fit-width", height: "fit-height" }[state.prefs.zoom] ?? state.prefs.zoom;
      renderer.setAttribute("zoom", zoom);
    } else {
      renderer.setAttribute("max-inline-size", `${state.expanded ? LINE_WIDTH_EXPANDED_PX : LINE_WIDTH_PX}px`);
    }
  }

  // Goes to a book position: { index, fraction }, or { index, anchor, id } with the id that the anchor finds.
  async goTo({ index, fraction = 0, anchor, id = null }) {
    const known = this.book.sections[index] ? index : this.sections[0]?.index ?? 0;
    const serial = this.serial;
    const target = await this.parted.locate({ index: known, fraction, anchor, id });
    await this.turning;
    if (serial === this.serial) await this.layout?.goTo(target);
  }

  // A link's target in the book, with the id it names.
  #target(href) {
    const target = this.book.resolveHref?.(href);
    if (!target || !Number.isInteger(target.index) || target.index < 0) return null;
    const hash = String(href).indexOf("#");
    let id = hash >= 0 ? String(href).slice(hash + 1) : null;
    try {
      id = id === null ? null : decodeURIComponent(id);
    } catch {
      // Not percent-encoded after all: the id as written.
    }
    return { ...target, id };
  }

  #followLink(href, layoutIndex) {
    const section = this.book.sections[this.parted.parts[layoutIndex]?.chapter.index];
    const resolved = section?.resolveHref?.(href) ?? href;
    if (this.book.isExternal?.(resolved) || /^(https?|mailto):/i.test(resolved)) {
      openExternal(resolved);
      return;
    }
    const target = this.#target(resolved);
    if (target) this.goTo(target).catch(showError);
  }

  // The position in the contents of the last entry reached at this place (a part shown by the layout, the fraction
  // of it above the view, and in pages the range shown), or -1. Entries of one section (every heading of a converted
  // document) are told apart by where their headings lie: in a part before this one, in it, or after it.
  #tocPosition({ index: layoutIndex, fraction, range }) {
    const { chapter, part } = this.parted.parts[layoutIndex];
    const { index } = chapter;
    let found = -1;
    const doc = this.layout?.docOf(layoutIndex);
    const height = doc?.documentElement?.getBoundingClientRect().height;
    this.toc.forEach((entry, position) => {
      if (entry.index < 0 || entry.index > index) return;
      if (entry.index === index && entry.fragment) {
        const order = this.parted.partOrder(index, part, entry.fragment);
        if (order > 0) return;
        const element =
          doc && order === 0
            ? this.book.getTOCFragment?.(doc, entry.fragment) ?? doc.getElementById(entry.fragment)
            : null;
        if (order < 0) {
          // In a part before this one: reached.
        } else if (element && range?.comparePoint) {
          // In pages, a heading counts once its page is shown.
          if (range.comparePoint(element, 0) > 0) return;
        } else if (element && height) {
          // A heading counts once it has reached the top of the view (with a line of slack).
          if (element.getBoundingClientRect().top > fraction * height + CHAPTER_SLACK_PX) return;
        } else if (found >= 0 && this.toc[found].index === index) {
          // Until the chapter is shown only its first heading counts as reached.
          return;
        }
      }
      found = position;
    });
    return found;
  }

  // A place the layout reached: a part (its layout index), the fraction of it above the view, and in pages the
  // range shown.
  #relocated(shown) {
    if (!Number.isInteger(shown?.index)) return;
    const at = this.parted.position(shown.index, Number(shown.fraction) || 0);
    if (!at) return;
    this.shown = shown;
    const { index } = at;
    this.current = { index, fraction: Math.min(1, Math.max(0, at.fraction)) };
    const before = this.sizes.slice(0, index).reduce((a, b) => a + b, 0);
    const share = this.totalSize > 0 ? (before + this.current.fraction * this.sizes[index]) / this.totalSize : 0;
    const position = this.#tocPosition(shown);
    const chapter = this.toc[position]?.label ?? "";
    const percent = `${Math.round(Math.min(1, Math.max(0, share)) * 100)}%`;
    ui.position.textContent = chapter ? `${percent} · ${chapter}` : percent;
    savePosition(this.location());
    selectTocEntry(position);
  }

  location() {
    return `${this.current.index}:${this.current.fraction.toFixed(5)}`;
  }

  static parseLocation(value) {
    const match = typeof value === "string" ? /^(\d+):(\d+(?:\.\d+)?)$/.exec(value) : null;
    return match ? { index: Number(match[1]), fraction: Math.min(1, Number(match[2])) } : null;
  }

  next() {
    return this.#turn(() => this.layout?.next());
  }

  prev() {
    return this.#turn(() => this.layout?.prev());
  }

  // The paginator ignores a move while it turns a page (longer when the next part loads), so a move to a place waits
  // for the turn to end.
  #turn(action) {
    const turn = Promise.resolve(action());
    this.turning = turn.catch(() => {});
    return turn;
  }

  restyle() {
    if (!this.layout) return;
    if (this.layout.renderer) this.#applyLayoutAttributes(this.layout.renderer);
    this.layout.setStyles(this.styles());
  }

  async setMode() {
    const position = { ...this.current };
    await this.#build(position);
  }

  async goToHref(href) {
    const target = this.#target(href);
    if (target) await this.goTo(target);
  }

  // A new query collects every match of every shown section, part by part; the same query moves to the next,
  // wrapping. Matches are counted by layout index, each part in a task of its own.
  async search(query) {
    if (!query) return TEXTS.noMatches;
    if (query !== this.searchState.query) {
      const matches = [];
      for (const { index } of this.sections) {
        const { first, count } = this.parted.chapters[index];
        for (let part = first; part < first + count; part += 1) {
          const { section } = this.parted.parts[part];
          if (typeof section.createDocument !== "function") continue;
          if (count > 1) await nextTask();
          let doc;
          try {
            doc = await section.createDocument();
          } catch (error) {
            // A chapter past the bounds is not parsed for search either.
            if (error instanceof MarkupBoundError) break;
            throw error;
          }
          checkOpen();
          const found = countMatches(doc, query);
          for (let n = 0; n < found; n += 1) matches.push({ index: part, occurrence: n });
        }
      }
      this.searchState = { query, matches, at: -1 };
    }
    const { matches } = this.searchState;
    if (matches.length === 0) return TEXTS.noMatches;
    this.searchState.at = (this.searchState.at + 1) % matches.length;
    const { index, occurrence } = matches[this.searchState.at];
    let found = null;
    await this.turning;
    await this.layout?.goTo({
      index,
      anchor: (doc) => {
        found = matchRange(doc, query, occurrence);
        return found;
      },
    });
    selectRange(found);
    return `${this.searchState.at + 1} of ${matches.length} matches`;
  }

  close() {
    this.serial += 1;
    this.layout?.close();
    this.layout = null;
  }
}

function selectTocEntry(position) {
  if (ui.toc.hidden || position < 0) return;
  if (ui.toc.value !== String(position)) ui.toc.value = String(position);
}

// ---------------------------------------------------------------------------------------------------------------
// Converted text documents: one HTML document made into a one-section book.

function escapeHtml(text) {
  const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  return text.replace(/[&<>"']/g, (ch) => entities[ch]);
}

function decodeText(bytes) {
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder("utf-16le").decode(bytes);
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder("utf-16be").decode(bytes);
  return new TextDecoder("utf-8").decode(bytes);
}

function wrapHtml(title, body) {
  const head = `<meta charset="utf-8"><title>${escapeHtml(title)}</title>`;
  return `<!DOCTYPE html><html><head>${head}</head><body>${body}</body></html>`;
}

const ODT = {
  text: "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
  table: "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
  draw: "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0",
  office: "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
  xlink: "http://www.w3.org/1999/xlink",
};
const MAX_SPACE_RUN = 100;

// The reader's own ODT converter: paragraphs, headings, spans, lists, tables, links, spaces, breaks, tabs, images.
async function convertOdt(blob) {
  const archive = await openZip(blob);
  const loader = zipLoader(archive);
  if (loader.getSize("content.xml") > BOOK_BOUNDS.bytes) {
    throw new MarkupBoundError({ bound: "bytes", limit: BOOK_BOUNDS.bytes });
  }
  const xml = await loader.loadText("content.xml");
  if (xml === null) throw new Error("The document has no content.xml.");
  checkMarkup(xml, "application/xml", BOOK_BOUNDS, { fallback: false });
  const doc = new DOMParser().parseFromString(xml, "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0) {
    throw new Error("The document's content.xml is not valid XML.");
  }
  const out = document.implementation.createHTMLDocument("");
  const images = [];
  const convert = (node, parent) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        parent.append(out.createTextNode(child.data));
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE) continue;
      const ns = child.namespaceURI;
      const name = child.localName;
      let element = null;
      if (ns === ODT.text && name === "p") element = out.createElement("p");
      else if (ns === ODT.text && name === "h") element = out.createElement("h2");
      else if (ns === ODT.text && name === "span") element = out.createElement("span");
      else if (ns === ODT.text && name === "list") element = out.createElement("ul");
      else if (ns === ODT.text && (name === "list-item" || name === "list-header")) element = out.createElement("li");
      else if (ns === ODT.table && name === "table") element = out.createElement("table");
      else if (ns === ODT.table && name === "table-row") element = out.createElement("tr");
      else if (ns === ODT.table && name === "table-cell") element = out.createElement("td");
      else if (ns === ODT.text && name === "a") {
        element = out.createElement("a");
        const href = child.getAttributeNS(ODT.xlink, "href");
        if (href) element.setAttribute("href", href);
      } else if (ns === ODT.text && name === "s") {
        const count = Math.min(MAX_SPACE_RUN, Math.max(1, Number(child.getAttributeNS(ODT.text, "c")) || 1));
        parent.append(out.createTextNode("\u00a0".repeat(count)));
        continue;
      } else if (ns === ODT.text && name === "tab") {
        parent.append(out.createTextNode("\u00a0".repeat(4)));
        continue;
      } else if (ns === ODT.text && name === "line-break") {
        parent.append(out.createElement("br"));
        continue;
      } else if (ns === ODT.draw && name === "image") {
        const href = child.getAttributeNS(ODT.xlink, "href");
        if (href && !/^[a-z]+:/i.test(href)) {
          const img = out.createElement("img");
          images.push({ img, path: href.replace(/^\.\//, "") });
          parent.append(img);
        }
        continue;
      } else if (ns === ODT.office && (name === "annotation" || name === "automatic-styles")) {
        continue;
      }
      if (element) {
        parent.append(element);
        convert(child, element);
      } else {
        convert(child, parent);
      }
    }
  };
  const body = doc.getElementsByTagNameNS(ODT.office, "text")[0] ?? doc.documentElement;
  convert(body, out.body);
  for (const { img, path } of images) {
    const type = IMAGE_TYPES[fileExtension(path)] ?? "application/octet-stream";
    const data = await loader.loadBlob(path, type);
    if (data) img.setAttribute("src", track(URL.createObjectURL(data)));
  }
  return out.body.innerHTML;
}

// Formats whose text becomes markup of about its own size: past the bounds they need not be downloaded.
const MARKUP_SIZED_EXTENSIONS = ["txt", "text", "html", "htm", "xhtml", "md", "markdown"];

async function convertText(file, extension) {
  if (MARKUP_SIZED_EXTENSIONS.includes(extension) && Number(file.size) > CHAPTER_BOUNDS.bytes) {
    throw new MarkupBoundError({ bound: "bytes", limit: CHAPTER_BOUNDS.bytes });
  }
  const blob = await downloadFile(file);
  showStatus(TEXTS.opening);
  const title = baseName(file.path);
  if (extension === "docx") {
    const mammoth = await library("mammoth");
    const input = { arrayBuffer: await blob.arrayBuffer() };
    const result = await mammoth.convertToHtml(input, { externalFileAccess: false });
    return wrapHtml(title, result.value);
  }
  if (extension === "rtf") {
    const { RTFJS, EMFJS, WMFJS } = await library("rtf");
    RTFJS.loggingEnabled?.(false);
    EMFJS.loggingEnabled?.(false);
    WMFJS.loggingEnabled?.(false);
    const rendered = await new RTFJS.Document(await blob.arrayBuffer(), {}).render();
    const holder = document.createElement("div");
    for (const element of rendered) holder.append(element);
    return wrapHtml(title, holder.innerHTML);
  }
  if (extension === "odt") return wrapHtml(title, await convertOdt(blob));
  const text = decodeText(new Uint8Array(await blob.arrayBuffer()));
  if (extension === "html" || extension === "htm" || extension === "xhtml") return text;
  if (extension === "md" || extension === "markdown") {
    const markdownit = await library("markdown");
    return wrapHtml(title, markdownit({ html: false }).render(text));
  }
  return wrapHtml(title, preformatted(text));
}

const TEXT_BLOCK_CHARS = 16384;
// Formats shown as preformatted text.
const PLAIN_TEXT_EXTENSIONS = ["txt", "text"];

// Plain text keeps its line breaks but reads in the chosen reading font, in blocks of a few hundred lines, between
// which a long text can be cut into parts. The parser drops a line feed right after <pre>, so each block starts with
// one of its own.
function preformatted(text) {
  const blocks = [];
  for (let at = 0; at < text.length; ) {
    let end = at + TEXT_BLOCK_CHARS < text.length ? text.indexOf("\n", at + TEXT_BLOCK_CHARS) : -1;
    if (end < 0) end = text.length;
    const line = text[end - 1] === "\r" ? end - 1 : end;
    blocks.push(`<pre style="font-family:inherit;margin:0">\n${escapeHtml(text.slice(at, line))}</pre>`);
    at = end + 1;
  }
  return `<div style="margin:1em 0">${blocks.join("")}</div>`;
}

// One section holding the whole document; its first-, second- and third-level headings form the contents.
// The headings get ids here, in the one parse of the whole document; the markup is sanitised as it is shown (in
// parts when it is long).
function textBook(html, extension) {
  let type = extension === "xhtml" ? "application/xhtml+xml" : "text/html";
  // Measured before the parse for headings, or any other, sees it.
  checkMarkup(html, type);
  const toc = [];
  let text = html;
  // Plain text has no headings, and is not parsed here at all.
  if (!PLAIN_TEXT_EXTENSIONS.includes(extension)) {
    let parsed = parseMarkup(html, type);
    if (!parsed) {
      type = "text/html";
      parsed = parseMarkup(html, type);
    }
    let counter = 0;
    for (const heading of parsed.querySelectorAll("h1, h2, h3")) {
      if (!heading.id) heading.id = `quillbarrow-heading-${(counter += 1)}`;
      const label = heading.textContent.replace(/\s+/g, " ").trim();
      if (label) toc.push({ label, href: `#${heading.id}` });
    }
    text = serializeMarkup(parsed, type);
  }
  // A document of one part is sanitised at once, so that markup that cannot be made safe is reported as it opens.
  let url = partCount(text.length) === 1 ? sanitizedUrl(sanitizeMarkup(text, type)) : null;
  const fragmentOf = (href) => String(href ?? "").split("#")[1] ?? "";
  const section = {
    id: "document",
    linear: "yes",
    size: text.length,
    markup: async () => ({ text, type }),
    load: async () => {
      url ??= sanitizedUrl(sanitizeMarkup(text, type));
      return url;
    },
    unload: () => {},
    createDocument: async () => parseMarkup(text, type) ?? parseMarkup(text, "text/html"),
  };
  return {
    sections: [section],
    toc,
    metadata: {},
    splitTOCHref: (href) => ["document", fragmentOf(href) || null],
    getTOCFragment: (doc, id) => doc.getElementById(id),
    isExternal: (href) => /^(https?|mailto):/i.test(String(href)),
    resolveHref: (href) => {
      const id = fragmentOf(href);
      return { index: 0, anchor: (doc) => (id ? doc.getElementById(id) : null) ?? 0 };
    },
  };
}

// ---------------------------------------------------------------------------------------------------------------
// Paged content: PDF, DjVu, comics and images, in "Pages" or "Scroll" layout.

class PagedViewer {
  constructor(source) {
    this.source = source;
    this.count = source.count;
    this.searchable = typeof source.search === "function";
    this.index = 0;
    this.serial = 0;
    this.navigation = 0;
    this.sizes = new Map();
    this.fallbackSize = { width: 800, height: 1131 };
    this.direction = "ltr";
    this.slots = [];
    this.ahead = null;
    this.searchState = { query: "", pages: [], at: -1 };
    this.onScroll = () => this.#scheduleScroll();
    this.frame = 0;
    this.drawn = false; // whether the Scroll layout has drawn a page since it was built
    this.ready = false;
    this.shownKey = "";
    this.resize = new ResizeObserver(() => this.relayout());
    this.resize.observe(ui.viewport);
    state.cleanups.push(enableDragPan(ui.viewport));
  }

  get mode() {
    return state.prefs.mode;
  }

  #available() {
    return {
      width: Math.max(1, ui.viewport.clientWidth - PAGE_ALLOWANCE_PX),
      height: Math.max(1, ui.viewport.clientHeight - PAGE_ALLOWANCE_PX),
    };
  }

  #scale(size) {
    const { width, height } = this.#available();
    switch (state.prefs.zoom) {
      case "height":
        return height / size.height;
      case "width":
        return width / size.width;
      case "page":
        return Math.min(width / size.width, height / size.height);
      default:
        return Number(state.prefs.zoom) || 1;
    }
  }

  #knownSize(index) {
    return this.sizes.get(index) ?? this.fallbackSize;
  }

  async #size(index) {
    if (!this.sizes.has(index)) {
      const size = await this.source.size(index);
      if (this.sizes.size === 0) this.fallbackSize = size;
      this.sizes.set(index, size);
    }
    return this.sizes.get(index);
  }

  async open(index) {
    this.index = Math.min(Math.max(0, index), this.count - 1);
    await this.#build();
    this.ready = true;
  }

  async #build() {
    const serial = ++this.serial;
    this.#dropAhead();
    ui.viewport.removeEventListener("scroll", this.onScroll);
    for (const slot of this.slots) this.#releaseSlot(slot);
    this.slots = [];
    ui.viewport.replaceChildren();
    ui.viewport.className = `viewport paged ${this.mode} ${this.direction}`;
    if (this.mode === "paginated") {
      await this.#showPage(this.index, serial);
    } else {
      this.drawn = false;
      const column = document.createElement("div");
      column.className = "page-column";
      for (let i = 0; i < this.count; i += 1) {
        const element = document.createElement("div");
        element.className = "page-slot";
        const slot = { index: i, element, content: null, loading: null, serial: 0, key: "" };
        this.#sizeSlot(slot);
        column.append(element);
        this.slots.push(slot);
      }
      ui.viewport.append(column);
      ui.viewport.addEventListener("scroll", this.onScroll, { passive: true });
      await this.#size(this.index).catch(() => {});
      if (serial !== this.serial) return;
      for (const slot of this.slots) this.#sizeSlot(slot);
      this.slots[this.index].element.scrollIntoView({ block: "start" });
      this.#updateScroll();
    }
  }

  #pageKey(index) {
    const { width, height } = this.#available();
    return `${index}|${state.prefs.zoom}|${width}x${height}`;
  }

  async #render(index, serial) {
    const size = await this.#size(index);
    const scale = this.#scale(size);
    const element = await this.source.render(index, scale);
    if (serial !== this.serial || state.closed) {
      this.source.discard?.(element);
      return null;
    }
    element.classList.add("page");
    element.style.width = `${Math.round(size.width * scale)}px`;
    element.style.height = `${Math.round(size.height * scale)}px`;
    return element;
  }

  // Shows one page; `serial` is the layout's generation, a newer navigation supersedes this one.
  async #showPage(index, serial) {
    const navigation = ++this.navigation;
    const key = this.#pageKey(index);
    let element = null;
    if (this.ahead?.key === key && this.ahead.serial === serial) {
      element = await this.ahead.promise.catch(() => null);
      this.ahead = null;
    } else {
      this.#dropAhead();
    }
    if (!element) element = await this.#render(index, serial);
    if (!element) return;
    if (serial !== this.serial || navigation !== this.navigation) {
      this.source.discard?.(element);
      return;
    }
    this.shownKey = key;
    const holder = document.createElement("div");
    holder.className = "page-single";
    holder.append(element);
    const previous = ui.viewport.querySelector(".page-single");
    if (previous) this.#discardHolder(previous);
    ui.viewport.append(holder);
    ui.viewport.scrollTo(0, 0);
    this.#relocated();
    // The next page is rendered while the browser is idle, and dropped if the size or zoom changes.
    const next = index + 1;
    if (next < this.count) {
      const idle = window.requestIdleCallback ?? ((callback) => setTimeout(callback, 200));
      idle(() => {
        if (serial !== this.serial || this.index !== index || this.ahead) return;
        const promise = this.#render(next, serial);
        this.ahead = { key: this.#pageKey(next), serial, promise };
        promise.catch(() => {
          if (this.ahead?.promise === promise) this.ahead = null;
        });
      });
    }
  }

  #discardHolder(holder) {
    for (const element of holder.children) this.source.discard?.(element);
    holder.remove();
  }

  #dropAhead() {
    if (!this.ahead) return;
    const { promise } = this.ahead;
    this.ahead = null;
    promise.then((element) => element && this.source.discard?.(element)).catch(() => {});
  }

  #sizeSlot(slot) {
    const size = this.#knownSize(slot.index);
    const scale = this.#scale(size);
    slot.element.style.width = `${Math.round(size.width * scale)}px`;
    slot.element.style.height = `${Math.round(size.height * scale)}px`;
  }

  #scheduleScroll() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.#updateScroll();
    });
  }

  #updateScroll() {
    if (state.closed || this.mode !== "scrolled") return;
    const top = ui.viewport.scrollTop;
    const height = ui.viewport.clientHeight;
    const margin = height * LOAD_MARGIN_VIEWPORTS;
    const probe = top + height / 3;
    let current = 0;
    for (const slot of this.slots) {
      if (slot.element.offsetTop <= probe) current = slot.index;
      else break;
    }
    if (current !== this.index) {
      this.index = current;
      this.#relocated();
    } else if (!ui.position.textContent) {
      this.#relocated();
    }
    // Until a page is drawn, only the current one is asked for: its neighbours would share its requests.
    for (const slot of this.slots) {
      const slotTop = slot.element.offsetTop;
      const slotBottom = slotTop + slot.element.offsetHeight;
      const near = slotTop < top + height + margin && slotBottom > top - margin;
      if (Math.abs(slot.index - current) > KEEP_PAGES) this.#releaseSlot(slot);
      else if (near && (this.drawn || slot.index === current)) this.#loadSlot(slot);
    }
  }

  #loadSlot(slot) {
    const key = this.#pageKey(slot.index);
    if ((slot.content && slot.key === key) || slot.loading) return;
    const serial = this.serial;
    const slotSerial = ++slot.serial;
    slot.loading = this.#render(slot.index, serial)
      .then((element) => {
        if (!element || slotSerial !== slot.serial || serial !== this.serial) {
          if (element) this.source.discard?.(element);
          return;
        }
        const before = slot.element.offsetHeight;
        const above = slot.element.offsetTop + before <= ui.viewport.scrollTop;
        if (slot.content) this.source.discard?.(slot.content);
        slot.content = element;
        slot.key = key;
        slot.element.replaceChildren(element);
        this.#sizeSlot(slot);
        // Keep the page under the viewport still when a page above it takes its measured size.
        if (above) ui.viewport.scrollTop += slot.element.offsetHeight - before;
        if (!this.drawn) {
          this.drawn = true;
          this.#updateScroll();
        }
      })
      .catch((error) => {
        if (slotSerial === slot.serial && !state.closed) showError(error);
      })
      .finally(() => {
        if (slotSerial === slot.serial) slot.loading = null;
      });
  }

  #releaseSlot(slot) {
    slot.serial += 1;
    slot.loading = null;
    if (slot.content) this.source.discard?.(slot.content);
    slot.content = null;
    slot.key = "";
    slot.element.replaceChildren();
  }

  #relocated() {
    ui.position.textContent = `Page ${this.index + 1} of ${this.count}`;
    savePosition(this.index);
  }

  async goTo(index) {
    const target = Math.min(Math.max(0, index), this.count - 1);
    if (this.mode === "paginated") {
      if (target === this.index && ui.viewport.querySelector(".page-single")) return;
      this.index = target;
      await this.#showPage(target, this.serial);
    } else {
      this.slots[target]?.element.scrollIntoView({ block: "start" });
      this.index = target;
      this.#relocated();
    }
  }

  next() {
    if (this.mode === "paginated") return this.goTo(this.index + 1);
    ui.viewport.scrollBy(0, ui.viewport.clientHeight * 0.9);
    return undefined;
  }

  prev() {
    if (this.mode === "paginated") return this.goTo(this.index - 1);
    ui.viewport.scrollBy(0, -ui.viewport.clientHeight * 0.9);
    return undefined;
  }

  relayout() {
    if (state.closed || !this.ready) return;
    if (this.mode === "paginated") {
      const key = this.#pageKey(this.index);
      if (this.shownKey === key) return;
      this.shownKey = key;
      this.serial += 1;
      this.#dropAhead();
      this.#showPage(this.index, this.serial).catch(showError);
    } else {
      const anchor = this.index;
      for (const slot of this.slots) {
        this.#sizeSlot(slot);
        if (slot.content && slot.key !== this.#pageKey(slot.index)) this.#releaseSlot(slot);
      }
      this.slots[anchor]?.element.scrollIntoView({ block: "start" });
      this.#updateScroll();
    }
  }

  async setMode() {
    await this.#build();
  }

  setDirection(direction) {
    this.direction = direction === "rtl" ? "rtl" : "ltr";
    ui.viewport.classList.toggle("rtl", this.direction === "rtl");
    ui.viewport.classList.toggle("ltr", this.direction === "ltr");
  }

  async search(query) {
    if (!this.searchable || !query) return TEXTS.noMatches;
    if (query !== this.searchState.query) {
      this.searchState = { query, pages: await this.source.search(query), at: -1 };
      checkOpen();
    }
    const { pages } = this.searchState;
    if (pages.length === 0) return TEXTS.noMatches;
    this.searchState.at = (this.searchState.at + 1) % pages.length;
    await this.goTo(pages[this.searchState.at]);
    return `${this.searchState.at + 1} of ${pages.length} matching pages`;
  }

  close() {
    this.serial += 1;
    this.resize.disconnect();
    cancelAnimationFrame(this.frame);
    ui.viewport.removeEventListener("scroll", this.onScroll);
    this.#dropAhead();
    for (const slot of this.slots) this.#releaseSlot(slot);
    const single = ui.viewport.querySelector(".page-single");
    if (single) this.#discardHolder(single);
    this.source.close?.();
  }
}

function imageElement(url) {
  const img = document.createElement("img");
  img.decoding = "async";
  img.draggable = false;
  img.alt = "";
  img.src = url;
  return img;
}

// A page source over image blobs fetched on demand; `fetchPage(index)` gives a Blob.
function imageSource(count, fetchPage) {
  const urls = new Map();
  const sizes = new Map();
  const load = async (index) => {
    if (!urls.has(index)) {
      const promise = (async () => {
        const blob = await fetchPage(index);
        checkOpen();
        const url = track(URL.createObjectURL(blob));
        const img = imageElement(url);
        await img.decode();
        sizes.set(index, { width: img.naturalWidth || 1, height: img.naturalHeight || 1 });
        return url;
      })();
      urls.set(index, promise);
      promise.catch(() => urls.delete(index));
    }
    return urls.get(index);
  };
  const shown = new Map();
  return {
    count,
    async size(index) {
      await load(index);
      return sizes.get(index);
    },
    async render(index) {
      const url = await load(index);
      const img = imageElement(url);
      shown.set(img, index);
      return img;
    },
    discard(element) {
      const index = shown.get(element);
      shown.delete(element);
      if (index === undefined) return;
      // The page's blob is dropped once no shown element uses it; it is fetched again when needed.
      if ([...shown.values()].includes(index)) return;
      const promise = urls.get(index);
      urls.delete(index);
      promise?.then(release).catch(() => {});
    },
    close() {
      for (const promise of urls.values()) promise.then(release).catch(() => {});
      urls.clear();
    },
  };
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

function comicPages(entries, nameOf) {
  const pages = entries
    .filter((entry) => {
      const name = nameOf(entry);
      const last = name.split("/").pop();
      const macMetadata = name.startsWith("__MACOSX/") || name.includes("/__MACOSX/");
      return !macMetadata && !last.startsWith(".") && isImagePath(name);
    })
    .sort((a, b) => collator.compare(nameOf(a), nameOf(b)));
  if (pages.length === 0) throw new Error(TEXTS.noImages);
  if (pages.length > MAX_COMIC_PAGES) throw new Error(TEXTS.tooManyPages);
  return pages;
}

async function openZipComic(file) {
  const source = await archiveSource(file);
  showStatus(TEXTS.opening);
  const archive = await openZip(source);
  const pages = comicPages(
    archive.entries.filter((entry) => !entry.directory),
    (entry) => entry.filename,
  );
  return imageSource(pages.length, async (index) => {
    const entry = pages[index];
    if (entry.uncompressedSize > MAX_PAGE_BYTES) throw new Error(TEXTS.pageTooLarge);
    if (entry.encrypted) throw new Error(TEXTS.comicPassword);
    const type = IMAGE_TYPES[fileExtension(entry.filename)] ?? "application/octet-stream";
    return entry.getData(new archive.zip.BlobWriter(type));
  });
}

async function openLibarchiveComic(file) {
  const blob = await downloadFile(file);
  showStatus(TEXTS.opening);
  const { Archive } = await library("libarchive");
  const archive = await Archive.open(blob);
  state.cleanups.push(() => archive.close?.());
  if (await archive.hasEncryptedData()) throw new Error(TEXTS.comicPassword);
  const files = await archive.getFilesArray();
  checkOpen();
  const entries = files.map(({ file: entry, path }) => ({ entry, name: `${path ?? ""}${entry.name}` }));
  const pages = comicPages(entries, (item) => item.name);
  return imageSource(pages.length, async (index) => {
    const { entry, name } = pages[index];
    if (entry.size > MAX_PAGE_BYTES) throw new Error(TEXTS.pageTooLarge);
    const extracted = await entry.extract();
    const type = IMAGE_TYPES[fileExtension(name)] ?? "application/octet-stream";
    return new Blob([extracted], { type });
  });
}

function openImages(images) {
  return imageSource(images.length, async (index) => {
    const image = images[index];
    const blob = await downloadFile(image, { progress: false });
    const type = IMAGE_TYPES[fileExtension(image.path)] ?? blob.type;
    return blob.type === type ? blob : new Blob([blob], { type });
  });
}

// PDF.js reads the file through a range-backed file: chunks of 64 KiB, adjacent ones merged into one request, at
// most 4 requests at once and no more than the server's reading allowance, passing faults asked again. A read that
// fails for good fails every pending and later step of this document, which PDF.js itself would wait for without end.
async function openPdf(file) {
  const pdfjs = await library("pdfjs");
  checkOpen();
  const size = Number(file.size);
  if (!Number.isSafeInteger(size) || size < 1) throw new Error(TEXTS.emptyFile);
  const rangeFile = rangeFileOf(file, pdfRangeOptions());
  let fail;
  const failed = new Promise((_, reject) => {
    fail = (error) => {
      reject(error);
      rangeFile.close();
    };
  });
  failed.catch(() => {});
  const guard = (promise) => Promise.race([promise, failed]);
  const task = pdfjs.getDocument({
    range: pdfRangeTransport(pdfjs, rangeFile, fail),
    length: size,
    disableStream: true,
    disableAutoFetch: true,
    rangeChunkSize: PDF_CHUNK_BYTES, // one chunk per block: the range file keeps no block for a second chunk
    cMapUrl: vendor("pdfjs/cmaps/"),
    cMapPacked: true,
    standardFontDataUrl: vendor("pdfjs/standard_fonts/"),
    wasmUrl: vendor("pdfjs/wasm/"),
    isEvalSupported: false,
  });
  state.cleanups.push(() => task.destroy());
  showStatus(TEXTS.loadingPdf, 0);
  // Progress of the opening only: later page reads also report, as a share of the whole file that reading never
  // reaches.
  task.onProgress = ({ loaded, total }) => {
    if (total > 0) showStatus(TEXTS.loadingPdf, loaded / total);
  };
  const pdf = await guard(task.promise);
  task.onProgress = null;
  checkOpen();
  const getPage = (index) => guard(pdf.getPage(index + 1));
  const texts = new Map();
  const pageText = async (index) => {
    if (!texts.has(index)) {
      const page = await getPage(index);
      const content = await guard(page.getTextContent());
      texts.set(index, fold(content.items.map((item) => item.str ?? "").join(" ")));
    }
    return texts.get(index);
  };
  const tasks = new Map();
  return {
    count: pdf.numPages,
    async size(index) {
      const page = await getPage(index);
      const { width, height } = page.getViewport({ scale: 1 });
      return { width, height };
    },
    async render(index, scale) {
      const page = await getPage(index);
      let renderScale = scale * Math.min(window.devicePixelRatio || 1, PDF_MAX_DPR);
      const base = page.getViewport({ scale: 1 });
      const longer = Math.max(base.width, base.height) * renderScale;
      if (longer > PDF_MAX_CANVAS_SIDE) renderScale *= PDF_MAX_CANVAS_SIDE / longer;
      const viewport = page.getViewport({ scale: renderScale });
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.floor(viewport.width));
      canvas.height = Math.max(1, Math.floor(viewport.height));
      const renderTask = page.render({ canvas, viewport });
      tasks.set(canvas, renderTask);
      try {
        await guard(renderTask.promise);
      } finally {
        tasks.delete(canvas);
      }
      return canvas;
    },
    discard(canvas) {
      tasks.get(canvas)?.cancel();
      canvas.width = 0;
      canvas.height = 0;
    },
    async search(query) {
      const needle = fold(query);
      const pages = [];
      for (let index = 0; index < pdf.numPages; index += 1) {
        if ((await pageText(index)).includes(needle)) pages.push(index);
        checkOpen();
      }
      return pages;
    },
    close() {
      for (const renderTask of tasks.values()) renderTask.cancel();
      pdf.destroy();
    },
  };
}

async function openDjvu(file) {
  const blob = await downloadFile(file);
  showStatus(TEXTS.opening);
  const { DjVuBridge } = await library("djvu");
  checkOpen();
  const bridge = new DjVuBridge();
  state.bridge = bridge;
  const count = await bridge.open(await blob.arrayBuffer());
  checkOpen();
  const images = new Map();
  const decode = (index) => {
    if (!images.has(index)) {
      const promise = bridge.page(index);
      images.set(index, promise);
      promise.catch(() => images.delete(index));
      // Decoded pages are large; keep only the latest few.
      while (images.size > 6) images.delete(images.keys().next().value);
    }
    return images.get(index);
  };
  return {
    count,
    async size(index) {
      const image = await decode(index);
      return { width: image.width, height: image.height };
    },
    async render(index) {
      const image = await decode(index);
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      canvas.getContext("2d").putImageData(image, 0, 0);
      return canvas;
    },
    discard(canvas) {
      canvas.width = 0;
      canvas.height = 0;
    },
    close() {
      bridge.close();
    },
  };
}

// ---------------------------------------------------------------------------------------------------------------
// Foliate.js books.

const XML_NAME = /\.(xhtml|xht|xml|opf|ncx|svg)$/i;

// An EPUB's files as the library reads them: every text it parses (chapters, the documents they embed, the package
// and contents documents, and the chapters search reads) is measured first, with the type the book gives it.
function boundedLoader(loader, typeOf) {
  return {
    ...loader,
    loadText: async (name) => {
      if (loader.getSize(name) > CHAPTER_BOUNDS.bytes) {
        throw new MarkupBoundError({ bound: "bytes", limit: CHAPTER_BOUNDS.bytes });
      }
      const text = await loader.loadText(name);
      if (typeof text === "string") checkMarkup(text, typeOf(name));
      return text;
    },
  };
}

// A FictionBook file is one document holding the whole book, read as the library reads it (UTF-8 first).
async function checkFictionBook(blob) {
  if (blob.size > BOOK_BOUNDS.bytes) throw new MarkupBoundError({ bound: "bytes", limit: BOOK_BOUNDS.bytes });
  const text = new TextDecoder("utf-8").decode(await blob.arrayBuffer());
  checkMarkup(text, "application/xml", BOOK_BOUNDS, { fallback: false });
  return blob;
}

async function openFoliateBook(file, extension) {
  if (EPUB_EXTENSIONS.includes(extension)) {
    const source = await archiveSource(file);
    showStatus(TEXTS.opening);
    // The archive directory is read once, before the book opens.
    const archive = await openZip(source);
    await library("foliate");
    const { EPUB } = await import(vendor("foliate/epub.js"));
    let book = null;
    const typeOf = (name) =>
      book?.resources?.getItemByHref?.(name)?.mediaType ?? (XML_NAME.test(name) ? "application/xml" : "text/html");
    book = new EPUB(boundedLoader(zipLoader(archive), typeOf));
    return book.init();
  }
  if (extension === "fbz" || extension === "fb2.zip") {
    const source = await archiveSource(file);
    showStatus(TEXTS.opening);
    const archive = await openZip(source);
    const loader = zipLoader(archive);
    const entry = archive.entries.find((item) => item.filename.toLowerCase().endsWith(".fb2")) ?? archive.entries[0];
    if (!entry) throw new Error("The archive holds no FictionBook file.");
    if (entry.uncompressedSize > BOOK_BOUNDS.bytes) {
      throw new MarkupBoundError({ bound: "bytes", limit: BOOK_BOUNDS.bytes });
    }
    const { makeFB2 } = await import(vendor("foliate/fb2.js"));
    return makeFB2(await checkFictionBook(await loader.loadBlob(entry.filename)));
  }
  if (extension === "fb2" && Number(file.size) > BOOK_BOUNDS.bytes) {
    throw new MarkupBoundError({ bound: "bytes", limit: BOOK_BOUNDS.bytes });
  }
  const blob = await downloadFile(file);
  showStatus(TEXTS.opening);
  if (extension === "fb2") {
    const { makeFB2 } = await import(vendor("foliate/fb2.js"));
    return makeFB2(await checkFictionBook(blob));
  }
  const { isMOBI, MOBI } = await import(vendor("foliate/mobi.js"));
  if (!(await isMOBI(blob))) throw new Error("This is not a Mobipocket or Kindle book.");
  const fflate = await import(vendor("foliate/vendor/fflate.js"));
  const book = await new MOBI({ unzlib: fflate.unzlibSync }).open(blob);
  // Each section's text is measured before the library parses it: as XHTML (which falls back to HTML) in a KF8
  // book, as HTML in an older one.
  const loadText = book.loadText?.bind(book);
  if (loadText) {
    const type = typeof book.loadFlow === "function" ? "application/xhtml+xml" : "text/html";
    book.loadText = async (section) => {
      const text = await loadText(section);
      checkMarkup(text, type);
      return text;
    };
  }
  return book;
}

// ---------------------------------------------------------------------------------------------------------------
// Controls.

function fillSelect(select, options, value) {
  select.replaceChildren(
    ...options.map(([optionValue, label]) => {
      const option = document.createElement("option");
      option.value = optionValue;
      option.textContent = label;
      return option;
    }),
  );
  select.value = value;
}

function updateFontLabel() {
  ui.fontSize.textContent = `${state.prefs.font} px`;
  ui.fontSmaller.disabled = state.prefs.font <= FONT_MIN;
  ui.fontLarger.disabled = state.prefs.font >= FONT_MAX;
  ui.fontImport.hidden = !fontByKey(state.prefs.fontFamily).importable;
}

async function applyFont() {
  const serial = ++state.fontSerial;
  const previous = state.font;
  const font = await loadReadingFont(state.prefs.fontFamily, {
    headers: state.headers,
    signal: state.controller.signal,
  });
  if (serial !== state.fontSerial || state.closed) {
    for (const url of font.urls) URL.revokeObjectURL(url);
    return;
  }
  state.font = font;
  state.viewer?.restyle?.();
  // The old faces stay until the new styles are in place.
  if (previous) setTimeout(() => previous.urls.forEach((url) => URL.revokeObjectURL(url)), 1000);
}

function setupControls(viewer, { book, paged }) {
  ui.toolbar.hidden = false;
  const fixed = book && viewer.fixed;
  ui.layout.hidden = fixed;
  fillSelect(ui.layout, [["scrolled", "Scroll"], ["paginated", "Pages"]], state.prefs.mode);
  ui.zoom.hidden = !(paged || fixed);
  fillSelect(
    ui.zoom,
    [
      ["page", "Fit page"],
      ["height", "Fit height"],
      ["width", "Fit width"],
      ["1", "100%"],
      ["1.5", "150%"],
      ["2", "200%"],
    ],
    state.prefs.zoom,
  );
  ui.direction.hidden = !paged;
  ui.fontControls.hidden = !(book && !fixed);
  fillSelect(ui.fontFamily, READING_FONTS.map((font) => [font.key, font.name]), state.prefs.fontFamily);
  updateFontLabel();
  if (book && viewer.toc.length > 0) {
    ui.toc.hidden = false;
    // A book's contents may be longer than one call takes arguments.
    const entries = viewer.toc.map((entry, position) => {
      const option = document.createElement("option");
      option.value = String(position);
      option.textContent = `${"\u2003".repeat(Math.min(entry.depth, 4))}${entry.label}`;
      return option;
    });
    ui.toc.replaceChildren(fragmentOf(document, entries));
  } else {
    ui.toc.hidden = true;
  }
  ui.gotoBookmark.hidden = readJson(BOOKMARK_PREFIX + state.key) === null;
}

function bindControls() {
  const act = (action) => () => {
    try {
      Promise.resolve(action()).catch(showError);
    } catch (error) {
      showError(error);
    }
  };
  ui.prev.addEventListener("click", act(() => (isRtl() ? state.viewer?.next() : state.viewer?.prev())));
  ui.next.addEventListener("click", act(() => (isRtl() ? state.viewer?.prev() : state.viewer?.next())));
  ui.layout.addEventListener(
    "change",
    act(() => {
      state.prefs.mode = MODES.includes(ui.layout.value) ? ui.layout.value : "scrolled";
      savePreferences();
      return state.viewer?.setMode();
    }),
  );
  ui.zoom.addEventListener(
    "change",
    act(() => {
      state.prefs.zoom = ZOOMS.includes(ui.zoom.value) ? ui.zoom.value : "page";
      savePreferences();
      state.viewer?.restyle?.();
      state.viewer?.relayout?.();
    }),
  );
  ui.direction.addEventListener("change", act(() => state.viewer?.setDirection?.(ui.direction.value)));
  const setFont = (delta) =>
    act(() => {
      state.prefs.font = Math.min(FONT_MAX, Math.max(FONT_MIN, state.prefs.font + delta));
      savePreferences();
      updateFontLabel();
      state.viewer?.restyle?.();
    });
  ui.fontSmaller.addEventListener("click", setFont(-1));
  ui.fontLarger.addEventListener("click", setFont(1));
  ui.fontFamily.addEventListener(
    "change",
    act(() => {
      state.prefs.fontFamily = fontByKey(ui.fontFamily.value).key;
      savePreferences();
      updateFontLabel();
      return applyFont();
    }),
  );
  ui.fontImport.addEventListener("click", () => ui.fontFile.click());
  // A failed import leaves the book open and says why next to the font controls.
  ui.fontFile.addEventListener("change", async () => {
    const files = [...(ui.fontFile.files ?? [])];
    ui.fontFile.value = "";
    try {
      const count = await importFontFiles(state.prefs.fontFamily, files);
      await applyFont();
      ui.notice.textContent = count === 1 ? "Imported 1 font file" : `Imported ${count} font files`;
    } catch (error) {
      if (!state.closed) ui.notice.textContent = errorText(error);
    }
  });
  ui.toc.addEventListener(
    "change",
    act(() => {
      const entry = state.viewer?.toc?.[Number(ui.toc.value)];
      if (entry) return state.viewer.goToHref(entry.href);
      return undefined;
    }),
  );
  ui.bookmark.addEventListener(
    "click",
    act(() => {
      if (!state.key || !state.viewer) return;
      const position = state.viewer instanceof BookViewer ? state.viewer.location() : state.viewer.index;
      writeJson(BOOKMARK_PREFIX + state.key, position);
      ui.gotoBookmark.hidden = false;
    }),
  );
  ui.gotoBookmark.addEventListener(
    "click",
    act(() => {
      const saved = readJson(BOOKMARK_PREFIX + state.key);
      if (state.viewer instanceof BookViewer) {
        const position = BookViewer.parseLocation(saved);
        if (position) return state.viewer.goTo(position);
      } else if (Number.isInteger(saved)) {
        return state.viewer?.goTo(saved);
      }
      return undefined;
    }),
  );
}

function isRtl() {
  return state.viewer instanceof PagedViewer && state.viewer.direction === "rtl";
}

function handleKey(event) {
  if (event.defaultPrevented) return;
  if (event.key === "Escape") {
    post("quillbarrow-reader-collapse");
    return;
  }
  const target = event.target;
  if (target?.closest?.("input, select, textarea, [contenteditable]")) return;
  const viewer = state.viewer;
  if (!viewer || event.altKey || event.ctrlKey || event.metaKey) return;
  const rtl = isRtl();
  const forward = rtl ? "ArrowLeft" : "ArrowRight";
  const backward = rtl ? "ArrowRight" : "ArrowLeft";
  const paginated = viewer.mode === "paginated";
  const pageKey = (key, shift) => event.key === key || (event.key === " " && event.shiftKey === shift);
  let action = null;
  if (event.key === forward || (paginated && pageKey("PageDown", false))) action = () => viewer.next();
  else if (event.key === backward || (paginated && pageKey("PageUp", true))) action = () => viewer.prev();
  if (!action || hasSelection(target?.ownerDocument ?? document)) return;
  event.preventDefault();
  Promise.resolve(action()).catch(showError);
}

// ---------------------------------------------------------------------------------------------------------------
// Opening a file.

async function openReader(message) {
  const file = message.file;
  if (!file || typeof file !== "object" || typeof file.url !== "string") throw new Error("No file was given.");
  applyTheme(message.theme);
  document.title = baseName(file.path);
  state.file = file;
  state.key = typeof message.key === "string" ? message.key : "";
  state.headers = cleanHeaders(message.headers);
  state.prefs = readPreferences();
  const extension = fileExtension(file.path);
  const images = Array.isArray(message.images)
    ? message.images.filter((image) => image && typeof image.url === "string")
    : [];
  const isImages = images.length > 0 || isImagePath(file.path);

  // Start the library at once, so it arrives while the file downloads; a failure here stays silent.
  const name = libraryFor(extension);
  if (name) library(name).catch(() => {});
  if (TEXT_EXTENSIONS.includes(extension)) applyFont().catch(() => {});
  showStatus(TEXTS.opening);

  let viewer;
  if (extension === "pdf") {
    viewer = new PagedViewer(await openPdf(file));
  } else if (extension === "djvu" || extension === "djv") {
    viewer = new PagedViewer(await openDjvu(file));
  } else if (isImages) {
    viewer = new PagedViewer(openImages(images.length > 0 ? images : [file]));
  } else if (ZIP_COMIC_EXTENSIONS.includes(extension)) {
    viewer = new PagedViewer(await openZipComic(file));
  } else if (COMIC_ARCHIVE_EXTENSIONS.includes(extension)) {
    viewer = new PagedViewer(await openLibarchiveComic(file));
  } else if (TEXT_EXTENSIONS.includes(extension)) {
    const html = await convertText(file, extension);
    checkOpen();
    viewer = new BookViewer(textBook(html, extension));
  } else {
    const book = await openFoliateBook(file, extension);
    checkOpen();
    viewer = new BookViewer(sanitizeSections(book));
  }
  checkOpen();
  state.viewer = viewer;
  const book = viewer instanceof BookViewer;
  if (book && !viewer.fixed && !TEXT_EXTENSIONS.includes(extension)) await applyFont().catch(() => {});
  setupControls(viewer, { book, paged: !book });
  hideStatus();
  ui.viewport.hidden = false;
  const saved = readJson(READING_PREFIX + state.key);
  if (book) {
    await viewer.open(BookViewer.parseLocation(saved) ?? undefined);
  } else {
    const initial = Number(message.initialPage);
    const start =
      isImages && Number.isInteger(initial) && initial >= 0 && initial < viewer.count
        ? initial
        : Number.isInteger(saved) && saved >= 0 && saved < viewer.count
          ? saved
          : 0;
    await viewer.open(start);
  }
  checkOpen();
  post("quillbarrow-reader-opened", { format: extension, search: viewer.searchable === true });
}

// ---------------------------------------------------------------------------------------------------------------
// Closing: the page's close event, or the frame going away.

function closeReader() {
  if (state.closed) return;
  state.closed = true;
  clearTimeout(state.saveTimer);
  state.controller.abort();
  try {
    state.viewer?.close();
  } catch {
    // Closing goes on for the rest.
  }
  state.bridge?.close();
  for (const cleanup of state.cleanups.splice(0)) {
    try {
      cleanup();
    } catch {
      // Closing goes on for the rest.
    }
  }
  for (const url of state.urls) URL.revokeObjectURL(url);
  state.urls.clear();
  for (const url of state.font?.urls ?? []) URL.revokeObjectURL(url);
}

window.addEventListener("quillbarrow-reader-close", closeReader);
window.addEventListener("pagehide", closeReader);
document.addEventListener("keydown", handleKey);
bindControls();
applyTheme(root.dataset.theme);
post("quillbarrow-reader-ready");
