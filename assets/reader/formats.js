// File kinds, shared by the preview page (file list, frame choice) and the reader page (which library opens a file).

export const BOOK_EXTENSIONS = Object.freeze([
  "epub", "kepub", "pdf", "mobi", "prc", "azw", "azw3", "fb2", "fbz", "fb2.zip", "txt", "text", "html", "htm",
  "xhtml", "md", "markdown", "rtf", "docx", "odt", "djvu", "djv",
]);
export const COMIC_ARCHIVE_EXTENSIONS = Object.freeze(["cbz", "cbr", "cb7", "cbt", "zip", "rar", "7z", "tar"]);
export const IMAGE_EXTENSIONS = Object.freeze(["jpg", "jpeg", "png", "gif", "webp", "avif", "bmp", "svg"]);
export const TEXT_EXTENSIONS = Object.freeze([
  "txt", "text", "html", "htm", "xhtml", "md", "markdown", "docx", "rtf", "odt",
]);
// Archives read with zip.js; the other comic archives go through libarchive.js.
export const ZIP_COMIC_EXTENSIONS = Object.freeze(["cbz", "zip"]);
// ZIP-based books and comics that are read through range requests instead of a whole download.
export const RANGE_EXTENSIONS = Object.freeze(["epub", "kepub", "fbz", "fb2.zip", "cbz", "zip"]);
export const EPUB_EXTENSIONS = Object.freeze(["epub", "kepub"]);

const BOOKS = new Set(BOOK_EXTENSIONS);
const COMICS = new Set([...COMIC_ARCHIVE_EXTENSIONS, ...IMAGE_EXTENSIONS]);
const IMAGES = new Set(IMAGE_EXTENSIONS);

// The text after the path's last ".", lower-cased; a path ending in ".fb2.zip" (any case) gives "fb2.zip".
export function fileExtension(path) {
  const text = String(path ?? "");
  if (text.toLowerCase().endsWith(".fb2.zip")) return "fb2.zip";
  const dot = text.lastIndexOf(".");
  return dot < 0 ? "" : text.slice(dot + 1).toLowerCase();
}

export function isImagePath(path) {
  return IMAGES.has(fileExtension(path));
}

// One of "nfo", "book", "comic", "video", "audio", "other" for a file object with `path` and `content_type`.
export function fileKind(file) {
  const extension = fileExtension(file?.path);
  if (extension === "nfo") return "nfo";
  if (BOOKS.has(extension)) return "book";
  if (COMICS.has(extension)) return "comic";
  const type = typeof file?.content_type === "string" ? file.content_type : "";
  if (type.startsWith("video/")) return "video";
  if (type.startsWith("audio/")) return "audio";
  return "other";
}
