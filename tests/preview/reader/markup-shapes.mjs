// Markup shapes with what Chromium's parsers build from them: elements and attributes in all (html, head and body
// included, template contents too) and the deepest element's level; a fourth field gives what the measure counts
// where it counts more. The node tests hold the measure to these counts; the reader browser tests check them against
// the browser itself.

const NS = '<html xmlns="http://www.w3.org/1999/xhtml"><body>';
const END = "</body></html>";
const repeat = (text, n) => text.repeat(n);
const bolds = (n) => Array.from({ length: n }, (_, i) => `<b id=${i}>`).join("");

// [label, text, { elements, attributes, depth }, measured counts where they differ]: HTML.
export const HTML_SHAPES = [
  ["unclosed paragraphs", repeat("<p>x", 2000), { elements: 2003, attributes: 0, depth: 3 }],
  ["nested lists with unclosed items", `<ul>${repeat("<li>a<ul><li>b</ul>", 50)}</ul>`,
    { elements: 154, attributes: 0, depth: 6 }],
  ["unclosed dt and dd", `<dl>${repeat("<dt>a<dd>b", 500)}</dl>`, { elements: 1004, attributes: 0, depth: 4 }],
  ["tables with unclosed rows and cells", repeat("<table><tr><td>a<td>b<tr><td>c</table>", 200),
    { elements: 1403, attributes: 0, depth: 6 }],
  ["a table straight inside a table ends it", repeat("<table><table><table>", 30),
    { elements: 93, attributes: 0, depth: 3 }],
  ["tables nested in cells", `${repeat("<table><tr><td>", 40)}x${repeat("</table>", 40)}`,
    { elements: 163, attributes: 0, depth: 162 }],
  ["a self-closing div opens it", repeat("<div/>", 200), { elements: 203, attributes: 0, depth: 202 }],
  ["a self-closing SVG element closes it", `<svg>${repeat("<g/>", 200)}</svg>`,
    { elements: 204, attributes: 0, depth: 4 }],
  ["void elements", repeat("<br/><img src=x><hr><input>", 50), { elements: 203, attributes: 50, depth: 3 }],
  ["quoted attribute values holding >", repeat(`<p title="a>b" data-x='c>d'>x</p>`, 100),
    { elements: 103, attributes: 200, depth: 3 }],
  ["a tag the text ends inside is dropped", `<p>x<div title="never closed`, { elements: 4, attributes: 0, depth: 3 }],
  ["comments, empty and with --!>", `<!--<div>--><!--><!---><!-- a --!>${repeat("<div>", 50)}<!-- <p>`,
    { elements: 53, attributes: 0, depth: 52 }],
  ["CDATA outside SVG is a bogus comment to the first >", repeat("<![CDATA[ <div><div> ]]>", 50),
    { elements: 53, attributes: 0, depth: 52 }],
  ["CDATA inside SVG hides markup", repeat("<svg><![CDATA[<div><div>]]></svg>", 50),
    { elements: 53, attributes: 0, depth: 3 }],
  ["processing instructions end at the first >", repeat("<?x <div> ?>", 50), { elements: 3, attributes: 0, depth: 2 }],
  ["a doctype ends at the first >", `<!DOCTYPE html [<!ENTITY a "<p>">]>${repeat("<div>", 20)}`,
    { elements: 23, attributes: 0, depth: 22 }],
  ["raw text of style, textarea and title", `<style>${repeat("<div>", 100)}</style><textarea>${repeat("<div>", 100)}` +
    `</textarea><title>${repeat("<div>", 100)}</title><p>x`, { elements: 7, attributes: 0, depth: 3 }],
  ["a style element in SVG is no raw text", `<svg><style>${repeat("<div>", 100)}</style></svg>`,
    { elements: 105, attributes: 0, depth: 102 }],
  ["an SVG integration point holds HTML raw text", `<svg><desc><style>${repeat("<div>", 100)}</style></desc></svg>`,
    { elements: 6, attributes: 0, depth: 5 }],
  ["a MathML text integration point holds HTML raw text", `<math><mi><style>${repeat("<div>", 100)}</style></mi></math>`,
    { elements: 6, attributes: 0, depth: 5 }],
  ["annotation-xml integrates HTML only with an HTML encoding",
    `<math><annotation-xml encoding="text/html"><style>${repeat("<div>", 10)}</style></annotation-xml></math>` +
    `<math><annotation-xml><style>${repeat("<div>", 100)}</style></annotation-xml></math>`,
    { elements: 109, attributes: 1, depth: 102 }],
  ["HTML tags break out of SVG", repeat("<svg><g><g><div><div>x</div></div></g></g></svg>", 50),
    { elements: 253, attributes: 0, depth: 5 }],
  ["closed formatting elements are made again", `<div>${bolds(3)}</div>${repeat("<div>x</div>", 200)}`,
    { elements: 807, attributes: 603, depth: 6 }],
  ["at most three alike formatting elements are made again", repeat("<p><font size=2>x", 500),
    { elements: 2497, attributes: 1994, depth: 7 }],
  ["distinct formatting elements are all made again", `<div>${bolds(100)}</div>${repeat("<div>x</div>", 100)}`,
    { elements: 10204, attributes: 10100, depth: 103 }],
  ["a link inside a link ends it", repeat("<a href=x>a<a href=y>b", 300), { elements: 603, attributes: 600, depth: 3 }],
  // The measure counts the most copies a misnested end tag can make, and a dropped select start tag.
  ["misnested formatting leaves the stack", repeat("<b><p>x</b>y</p>", 300),
    { elements: 903, attributes: 0, depth: 4 }, { elements: 1803 }],
  // Past the last block it moved, the adoption agency pops the formatting elements above it, to be made again. The
  // measure counts the most copies it could make, each with the most attributes a formatting element has.
  ["a misnested end tag closes formatting elements", `<small><h1>${bolds(20)}</small>${repeat("<p>x", 100)}`,
    { elements: 2126, attributes: 2020, depth: 24 }, { elements: 2129, attributes: 2024 }],
  ["plaintext text makes closed formatting elements again", "<div><b id=1><i id=2></div><plaintext>x",
    { elements: 9, attributes: 4, depth: 5 }],
  // The measure counts the dropped buttons too.
  ["framesets nest, dropping other tags", repeat("<frameset><button>", 50), { elements: 52, attributes: 0, depth: 51 },
    { elements: 103 }],
  ["a select inside a select closes it", repeat("<div><select><b id=1><i id=2><select>x</div>", 30),
    { elements: 351, attributes: 288, depth: 12 }, { elements: 381 }],
  ["headings and buttons end the open one", repeat("<h1>a<h2>b<button>c<button>d", 100),
    { elements: 403, attributes: 0, depth: 5 }],
  ["an object bounds the scope of p and div", `${repeat("<p><object>", 50)}${repeat("<div><object></div>", 50)}`,
    { elements: 203, attributes: 0, depth: 202 }],
  ["template contents", `<template>${repeat("<div>", 100)}</template>`, { elements: 104, attributes: 0, depth: 103 }],
  // A template of table parts clears the stack back to itself as a table does, making closed formatting elements
  // again each time; the measure counts them at every part.
  ["a template of table parts", `<template><tbody>${bolds(100)}${repeat("<colgroup>x</colgroup>", 200)}</template>`,
    { elements: 20305, attributes: 20100, depth: 103 }, { elements: 20707, depth: 106 }],
  ["end tags of br and p without an open one make elements", `${repeat("</br>", 100)}${repeat("</p>", 100)}`,
    { elements: 203, attributes: 0, depth: 3 }],
];

// [label, text, { elements, attributes, depth }]: XML (XHTML), well formed.
export const XML_SHAPES = [
  ["nested and closed", `${NS}${repeat("<div><p>x</p></div>", 200)}${END}`, { elements: 402, attributes: 1, depth: 4 }],
  ["self-closing elements", `${NS}${repeat("<div/>", 300)}${END}`, { elements: 302, attributes: 1, depth: 3 }],
  ["CDATA, comments and instructions hide markup",
    `<?xml-stylesheet href="a>b"?>${NS}<![CDATA[<div><div>]]><?x <p> ?><!-- <p> --><p>x</p>${END}`,
    { elements: 3, attributes: 1, depth: 3 }],
  ["text entities in the internal subset",
    `<?xml version="1.0"?><!DOCTYPE html [<!ENTITY nbsp "&#160;"><!-- ] > -->]>${NS}${repeat("a&nbsp;b", 10)}${END}`,
    { elements: 2, attributes: 1, depth: 2 }],
];
