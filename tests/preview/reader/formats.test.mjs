import assert from "node:assert/strict";
import { test } from "node:test";

import { fileExtension, fileKind, isImagePath } from "../../../assets/reader/formats.js";

const BOOKS = "epub kepub pdf mobi prc azw azw3 fb2 fbz txt text html htm xhtml md markdown rtf docx odt djvu djv";
const COMICS = "cbz cbr cb7 cbt zip rar 7z tar jpg jpeg png gif webp avif bmp svg";

test("every book and comic extension has its kind, in any case", () => {
  for (const ext of BOOKS.split(" ")) {
    assert.equal(fileKind({ path: `dir/Name.${ext}`, content_type: "video/mp4" }), "book", ext);
    assert.equal(fileKind({ path: `NAME.${ext.toUpperCase()}` }), "book", ext);
  }
  for (const ext of COMICS.split(" ")) {
    assert.equal(fileKind({ path: `a/b.${ext}`, content_type: "audio/mpeg" }), "comic", ext);
    assert.equal(fileKind({ path: `B.${ext.toUpperCase()}` }), "comic", ext);
  }
});

test("nfo wins over the content type; video and audio come from the content type", () => {
  const cases = [
    [{ path: "x/Release.NFO", content_type: "video/x-nfo" }, "nfo"],
    [{ path: "movie.mkv", content_type: "video/x-matroska" }, "video"],
    [{ path: "song.flac", content_type: "audio/flac" }, "audio"],
    [{ path: "song.flac", content_type: "Audio/flac" }, "other"],
    [{ path: "setup.exe", content_type: "application/octet-stream" }, "other"],
    [{ path: "README" }, "other"],
    [{ path: "archive.zip.part" }, "other"],
    [{}, "other"],
  ];
  for (const [file, kind] of cases) assert.equal(fileKind(file), kind, JSON.stringify(file));
});

test("extension is the text after the last dot, fb2.zip in any case", () => {
  const cases = [
    ["Book.fb2.zip", "fb2.zip"],
    ["dir/Book.FB2.ZIP", "fb2.zip"],
    ["dir/Book.Fb2.Zip", "fb2.zip"],
    ["book.fb2zip", "fb2zip"],
    ["a.b.c.EPUB", "epub"],
    ["noext", ""],
    ["trailing.", ""],
  ];
  for (const [path, ext] of cases) assert.equal(fileExtension(path), ext, path);
  assert.equal(fileKind({ path: "x/Book.FB2.zip" }), "book");
  assert.equal(isImagePath("a/B.JPEG"), true);
  assert.equal(isImagePath("a/b.cbz"), false);
});
