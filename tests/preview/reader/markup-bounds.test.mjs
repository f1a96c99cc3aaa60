import assert from "node:assert/strict";
import { test } from "node:test";

import { BOOK_BOUNDS, CHAPTER_BOUNDS, measureMarkup } from "../../../assets/reader/markup-bounds.js";
import { HTML_SHAPES, XML_SHAPES } from "./markup-shapes.mjs";

const UNBOUNDED = { bytes: Infinity, depth: Infinity, elements: Infinity, attributes: Infinity };
const counts = ({ elements, attributes, depth }) => ({ elements, attributes, depth });

test("HTML is measured as the browser's tree builder builds it", () => {
  for (const [label, text, built, measured] of HTML_SHAPES) {
    const result = measureMarkup(text, { bounds: UNBOUNDED });
    assert.equal(result.excess, null, label);
    assert.deepEqual(counts(result), { ...built, ...measured }, label);
  }
});

test("well-formed XML is measured as the XML parser builds it", () => {
  for (const [label, text, built] of XML_SHAPES) {
    const result = measureMarkup(text, { xml: true, bounds: UNBOUNDED });
    assert.equal(result.malformed, false, label);
    assert.deepEqual(counts(result), built, label);
  }
});

// The XML parser stops at its first error, and a reader that then reads the text as HTML measures it as HTML: a
// chapter typed XHTML but written as HTML (unclosed br elements) must not count as deep.
test("XML is measured up to where an XML parser stops", () => {
  const sloppy = `<html><body>${"<p>line<br>line</p>".repeat(1000)}</body></html>`;
  const result = measureMarkup(sloppy, { xml: true });
  assert.equal(result.excess, null);
  assert.equal(result.malformed, true);
  assert.equal(result.depth, 4);
  for (const text of ["<a><b></a>", "<a>x</a><b/>", "<a>x < y</a>", "<a><b>"]) {
    assert.equal(measureMarkup(text, { xml: true }).malformed, true, text);
  }
});

test("an internal subset may declare text entities only; their text counts toward the size", () => {
  const doc = (subset, body = "x") => `<!DOCTYPE html [${subset}]><html><body>${body}</body></html>`;
  const refused = [
    ["an entity holding markup", `<!ENTITY a "<p>x</p>">`],
    ["an entity naming another", `<!ENTITY a "x"><!ENTITY b "&a;&a;">`],
    ["a parameter entity", `<!ENTITY % p "<!ENTITY a 'x'>"> %p;`],
    ["a parameter entity reference", `%p;`],
    ["an attribute list", `<!ATTLIST p a CDATA "x">`],
  ];
  for (const [label, subset] of refused) {
    assert.deepEqual(measureMarkup(doc(subset), { xml: true }).excess, { bound: "declarations", limit: null }, label);
  }
  const allowed = doc(`<!ENTITY nbsp "&#160;"><!ENTITY ext SYSTEM "x.ent"><!-- <!ENTITY % no "x"> -->`);
  assert.equal(measureMarkup(allowed, { xml: true }).excess, null);
  // 1,000 references to 20 KiB of text are 20 MiB of text from 24 KiB of markup.
  const amplified = doc(`<!ENTITY big "${"x".repeat(20 * 1024)}">`, "&big;".repeat(1000));
  assert.deepEqual(measureMarkup(amplified, { xml: true }).excess, { bound: "bytes", limit: CHAPTER_BOUNDS.bytes });
  const attributes = doc(`<!ENTITY big "${"x".repeat(20 * 1024)}">`, `<p title="${"&big;".repeat(1000)}"/>`);
  assert.deepEqual(measureMarkup(attributes, { xml: true }).excess, { bound: "bytes", limit: CHAPTER_BOUNDS.bytes });
});

// The hostile books outside testers sent: each is small on disk, and each took the browser's main thread for tens of
// seconds or crashed its tab. The first bound passed is named.
test("hostile chapters pass a bound, in HTML and in XML", () => {
  const nested = `${"<div>".repeat(100000)}x${"</div>".repeat(100000)}`;
  const wide = `<p${Array.from({ length: 255 }, (_, i) => ` a${i}`).join("")}>x</p>`.repeat(10000);
  const cases = [
    ["100,000 nested div elements", nested, "depth"],
    ["10,000 elements of 255 attributes", wide, "attributes"],
    ["1,000,000 paragraphs", "<p>x</p>".repeat(1000000), "elements"],
    ["a formatting element made again 10,000 times", `<div>${"<b>".repeat(3)}</div>${"<div>x</div>".repeat(100000)}`,
      "elements"],
    ["a chapter over the size bound", "x".repeat(CHAPTER_BOUNDS.bytes + 1), "bytes"],
  ];
  for (const [label, text, bound] of cases) {
    for (const xml of [false, true]) {
      if (xml && label.startsWith("a formatting")) continue;
      const { excess } = measureMarkup(`<html><body>${text}</body></html>`, { xml });
      assert.deepEqual(excess, { bound, limit: CHAPTER_BOUNDS[bound] }, `${label} (${xml ? "XML" : "HTML"})`);
    }
  }
  // A whole-book document has room for every chapter, not for these.
  assert.equal(measureMarkup(nested, { xml: true, bounds: BOOK_BOUNDS }).excess.bound, "depth");
});

test("long real chapters stay within the chapter bounds", () => {
  const paragraph = (n) =>
    `<p class="calibre2" id="p${n}">${"A line of an ordinary novel, long enough to wrap twice. ".repeat(2)}` +
    `<span class="italic">emphasis</span> and <a href="#note${n}">a note</a>.</p>\n`;
  const novel = `<html><head><title>Novel</title></head><body><section>${Array.from({ length: 30000 }, (_, n) =>
    paragraph(n),
  ).join("")}</section></body></html>`;
  assert.ok(novel.length > 4 * 1024 * 1024);
  for (const xml of [false, true]) {
    const result = measureMarkup(novel, { xml });
    assert.equal(result.excess, null);
    assert.equal(result.elements, 90005);
  }
});

// Texts built to make a careless pass go back over what it read; the deadline only stops a run that has gone wrong.
test("the measure reads a text once, however it is built", { timeout: 60000 }, () => {
  const MiB = 1024 * 1024;
  const texts = [
    ["an unended comment of dashes", `<!--${"-".repeat(8 * MiB)}`],
    ["dashes in many comments", "<!-- -- -- -->".repeat(MiB)],
    ["script of end-tag openings", `<script>${"</s".repeat(4 * MiB)}`],
    ["unclosed quotes", `<p a='${"<p b='".repeat(2 * MiB)}`],
    ["stray less-than signs", "< <".repeat(4 * MiB)],
    ["bogus comments", "<?<!x".repeat(2 * MiB)],
  ];
  for (const [label, text] of texts) {
    const { excess } = measureMarkup(text, { bounds: { ...CHAPTER_BOUNDS, bytes: Infinity } });
    assert.equal(excess, null, label);
  }
  const ampersands = `<!DOCTYPE a [<!ENTITY e "x">]><a>${"&e&".repeat(4 * MiB)}</a>`;
  assert.equal(measureMarkup(ampersands, { xml: true, bounds: { ...CHAPTER_BOUNDS, bytes: Infinity } }).excess, null);
});
