// Reading fonts for the text formats. Served faces are fetched with the reader's header map and handed to the
// chapters as object URLs, so the sandboxed chapter frames never need network access.

export const DEFAULT_FONT_KEY = "source-serif";
const FONT_DB = "quillbarrow-reading-fonts";
const FONT_STORE = "fonts";
const MAX_IMPORT_FILES = 4;
const MAX_IMPORT_BYTES = 8 * 1024 * 1024;

const face = (style, weight, italic) => ({ style, weight, italic });

// The served families and their faces; each face's weight is what its file holds (one weight, or a range).
export const SERVED_FONTS = {
  "source-serif": {
    name: "Source Serif 4",
    faces: [face("regular", "200 900", false), face("italic", "200 900", true)],
  },
  spectral: {
    name: "Spectral",
    faces: [
      face("regular", "400", false),
      face("italic", "400", true),
      face("bold", "700", false),
      face("bold-italic", "700", true),
    ],
  },
  atkinson: {
    name: "Atkinson Hyperlegible Next",
    faces: [face("regular", "200 800", false), face("italic", "200 800", true)],
  },
  literata: { name: "Literata", faces: [face("regular", "400", false), face("italic", "400", true)] },
};

// The families a reader can choose, in the order of the selector.
export const READING_FONTS = Object.freeze([
  { key: "source-serif", name: "Source Serif 4", importable: false },
  { key: "spectral", name: "Spectral", importable: false },
  { key: "atkinson", name: "Atkinson Hyperlegible Next", importable: false },
  { key: "bookerly", name: "Bookerly", importable: true, local: ["Bookerly"], fallback: "literata" },
  {
    key: "palatino",
    name: "Palatino",
    importable: true,
    local: ["Palatino Linotype", "Palatino", "Book Antiqua"],
    fallback: "source-serif",
  },
]);

export function fontByKey(key) {
  return READING_FONTS.find((font) => font.key === key) ?? READING_FONTS[0];
}

const FALLBACK_STACK = 'Georgia, "Times New Roman", serif';
const cssString = (text) => `"${String(text).replace(/["\\\n]/g, " ")}"`;

function faceRule(family, src, weight, italic) {
  return `@font-face{font-family:${cssString(family)};src:${src};font-weight:${weight};font-style:${
    italic ? "italic" : "normal"
  };font-display:swap;}`;
}

// Whether the browser can use an installed font of this name.
async function installed(name) {
  if (typeof FontFace !== "function") return false;
  try {
    await new FontFace("quillbarrow-probe", `local(${cssString(name)})`).load();
    return true;
  } catch {
    return false;
  }
}

async function loadServed(key, { headers, signal, track }) {
  const served = SERVED_FONTS[key];
  const family = `Quillbarrow ${served.name}`;
  const rules = await Promise.all(
    served.faces.map(async ({ style, weight, italic }) => {
      const url = new URL(`vendor/fonts/${key}-${style}.woff2`, import.meta.url);
      const response = await fetch(url, { headers, signal, credentials: "same-origin" });
      if (!response.ok) throw new Error(`Font download failed (${response.status}).`);
      const objectUrl = track(URL.createObjectURL(await response.blob()));
      return faceRule(family, `url(${cssString(objectUrl)}) format("woff2")`, weight, italic);
    }),
  );
  return { family, css: rules.join("\n") };
}

function openDatabase() {
  return new Promise((resolve, reject) => {
    if (typeof indexedDB === "undefined") {
      reject(new Error("IndexedDB is unavailable."));
      return;
    }
    const request = indexedDB.open(FONT_DB, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(FONT_STORE);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function withStore(mode, action) {
  const db = await openDatabase();
  try {
    return await new Promise((resolve, reject) => {
      const transaction = db.transaction(FONT_STORE, mode);
      const request = action(transaction.objectStore(FONT_STORE));
      transaction.oncomplete = () => resolve(request?.result);
      transaction.onerror = () => reject(transaction.error);
      transaction.onabort = () => reject(transaction.error);
    });
  } finally {
    db.close();
  }
}

// Imported files that could not be stored last until the reader closes.
const sessionImports = new Map();

async function importedFiles(key) {
  if (sessionImports.has(key)) return sessionImports.get(key);
  try {
    return (await withStore("readonly", (store) => store.get(key))) ?? [];
  } catch {
    return [];
  }
}

// The Palatino Linotype files: pala (regular), palab (bold), palai (italic), palabi (bold italic).
const PALATINO_FILE = /^pala(b?)(i?)\.[a-z0-9]+$/i;

// The face an imported file provides, from its file name.
export function describeImport(name, key) {
  const palatino = key === "palatino" ? PALATINO_FILE.exec(name) : null;
  const italic = /italic|oblique/i.test(name) || Boolean(palatino?.[2]);
  const weight = /bold/i.test(name) || Boolean(palatino?.[1]) ? "700" : "400";
  return { italic, weight };
}

// Imports up to 4 font files (each under 8 MiB) for Bookerly or Palatino; each is validated by the browser first.
export async function importFontFiles(key, files) {
  const font = fontByKey(key);
  if (!font.importable || font.key !== key) throw new Error("Only Bookerly and Palatino can use imported files.");
  const list = [...files];
  if (list.length === 0) return 0;
  if (list.length > MAX_IMPORT_FILES) throw new Error("Choose at most 4 font files.");
  const entries = [];
  for (const file of list) {
    if (file.size >= MAX_IMPORT_BYTES) throw new Error(`${file.name} is larger than 8 MiB.`);
    const data = await file.arrayBuffer();
    try {
      await new FontFace("quillbarrow-import-check", data).load();
    } catch {
      throw new Error(`${file.name} is not a font the browser can use.`);
    }
    entries.push({ name: file.name, ...describeImport(file.name, key), data });
  }
  try {
    await withStore("readwrite", (store) => store.put(entries, key));
    sessionImports.delete(key);
  } catch {
    sessionImports.set(key, entries);
  }
  return entries.length;
}

// Loads a family: { family, css, stack, urls } where css holds @font-face rules over object URLs and stack is the
// font-family value to use. The caller revokes `urls` when it closes.
export async function loadReadingFont(key, { headers = {}, signal } = {}) {
  const urls = [];
  const track = (url) => (urls.push(url), url);
  const font = fontByKey(key);
  if (!font.importable) {
    const { family, css } = await loadServed(font.key, { headers, signal, track });
    return { family, css, stack: `${cssString(family)}, ${FALLBACK_STACK}`, urls };
  }
  for (const name of font.local) {
    if (await installed(name)) {
      const family = `Quillbarrow ${font.name}`;
      const src = `local(${cssString(name)})`;
      const css = [false, true]
        .flatMap((italic) => ["400", "700"].map((weight) => faceRule(family, src, weight, italic)))
        .join("\n");
      return { family, css, stack: `${cssString(family)}, ${FALLBACK_STACK}`, urls };
    }
  }
  const imported = await importedFiles(font.key);
  if (imported.length > 0) {
    const family = `Quillbarrow ${font.name}`;
    const css = imported
      .map((entry) => {
        const url = track(URL.createObjectURL(new Blob([entry.data])));
        return faceRule(family, `url(${cssString(url)})`, entry.weight, entry.italic);
      })
      .join("\n");
    return { family, css, stack: `${cssString(family)}, ${FALLBACK_STACK}`, urls };
  }
  const { family, css } = await loadServed(font.fallback, { headers, signal, track });
  return { family, css, stack: `${cssString(family)}, ${FALLBACK_STACK}`, urls };
}
