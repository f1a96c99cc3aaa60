// What a chapter's markup would cost the browser, found in one pass over its text before any parser sees it: its
// size, how deep its elements nest, and how many elements and attributes it makes. The reader shares its thread with
// the preview page, and the browser's parsers slow down sharply on deep or huge documents (the HTML tree builder
// walks its whole stack of open elements for many tags), so markup past these bounds is refused, not parsed.
//
// For HTML the pass follows the parts of the HTML tree builder that decide how deep the stack of open elements grows
// and how many elements it makes: implied end tags, scopes, tables, raw text elements, SVG and MathML, and formatting
// elements that are made again after they were closed; where it is not sure, it counts more than the browser would.
// For XML it stops where an XML parser stops (a mismatched end tag), since a reader that falls back to HTML measures
// the text again as HTML.

const MiB = 1024 * 1024;

// Far beyond real books (several-MB novels of tens of thousands of paragraphs) and well below where the browser's
// time or memory runs away. Whole-book documents (FictionBook files, an ODT's content) hold every chapter at once.
export const CHAPTER_BOUNDS = Object.freeze({ bytes: 16 * MiB, depth: 256, elements: 250000, attributes: 500000 });
export const BOOK_BOUNDS = Object.freeze({ bytes: 64 * MiB, depth: 256, elements: 1000000, attributes: 2000000 });

const HTML = 0;
const SVG = 1;
const MATH = 2;

// Classes of open elements, one bit each; the pass keeps the stack positions of each class.
const DEFAULT_SCOPE = 0;
const LIST_SCOPE = 1;
const BUTTON_SCOPE = 2;
const TABLE_SCOPE = 3;
const SPECIAL = 4;
const LI_STOP = 5; // special elements other than address, div and p
const HEADING = 6;
const CELL = 7; // td, th, caption
const IN_HTML = 8;
const CLASS_COUNT = 9;

const words = (text) => new Set(text.split(" "));
const SCOPE_ELEMENTS = words("applet caption html table td th marquee object template select");
const SPECIAL_ELEMENTS = words(
  "address applet area article aside base basefont bgsound blockquote body br button caption center col colgroup dd " +
    "details dir div dl dt embed fieldset figcaption figure footer form frame frameset h1 h2 h3 h4 h5 h6 head header " +
    "hgroup hr html iframe img input keygen li link listing main marquee menu meta nav noembed noframes noscript " +
    "object ol p param plaintext pre script search section select source style summary table tbody td template " +
    "textarea tfoot th thead title tr track ul wbr xmp",
);
const HEADINGS = words("h1 h2 h3 h4 h5 h6");
const VOID_ELEMENTS = words(
  "area base basefont bgsound br col embed frame hr image img input keygen link meta param source track wbr",
);
// Start tags that close an open p element first.
const CLOSES_P = words(
  "address article aside blockquote center details dialog dir div dl fieldset figcaption figure footer form header " +
    "hgroup hr main menu nav ol p search section summary ul h1 h2 h3 h4 h5 h6 pre listing li dd dt plaintext xmp",
);
// End tags that close the element of their name when it is in scope.
const BLOCK_END_TAGS = words(
  "address article aside blockquote button center details dialog dir div dl fieldset figcaption figure footer " +
    "header hgroup listing main menu nav ol pre search section select summary ul",
);
const FORMATTING = words("a b big code em font i nobr s small strike strong tt u");
const MARKER_ELEMENTS = words("applet marquee object template td th caption");
const TABLE_PARTS = words("caption colgroup col tbody thead tfoot tr td th");
const TABLE_SECTIONS = words("tbody thead tfoot");
// Start tags before which closed formatting elements are not made again (every other start tag, text too, has them
// made again first).
const NO_RECONSTRUCT = new Set([
  ...[...CLOSES_P].filter((name) => name !== "xmp"),
  ...words(
    "h1 h2 h3 h4 h5 h6 table template textarea iframe noembed noframes script style title base basefont bgsound link " +
      "meta param source track hr rb rtc rp rt frameset frame body html head",
  ),
]);
// Whose text runs to their end tag without markup, when they are HTML elements.
const RAW_TEXT = words("script style xmp iframe noembed noframes textarea title");
// Start tags that leave SVG or MathML for HTML.
const BREAKOUT = words(
  "b big blockquote body br center code dd div dl dt em embed h1 h2 h3 h4 h5 h6 head hr i img li listing menu meta " +
    "nobr ol p pre ruby s small span strong strike sub sup table tt u ul var",
);
// Elements whose end tags the tree builder implies (a ruby annotation closes them).
const IMPLIED_END = words("dd dt li optgroup option p rb rp rt rtc");
const SVG_INTEGRATION = words("foreignobject desc title");
const MATH_TEXT_INTEGRATION = words("mi mo mn ms mtext");
// The browser makes at most this many copies of a formatting element for one misnested end tag (eight rounds of the
// adoption agency, each copying the element and up to three formatting elements inside it).
const ADOPTION_COPIES = 4;
const ADOPTION_ROUNDS = 8;

const classCache = new Map();

// The classes of an element as a bit set, and the list of its bits.
function classesOf(ns, name) {
  const key = `${ns}:${name}`;
  let classes = classCache.get(key);
  if (!classes) {
    const bits = classBits(ns, name);
    const list = [];
    for (let bit = 0; bit < CLASS_COUNT; bit += 1) if (bits & (1 << bit)) list.push(bit);
    classes = { bits, list };
    if (classCache.size < 4096) classCache.set(key, classes);
  }
  return classes;
}

function classBits(ns, name) {
  let bits = 0;
  const set = (bit) => {
    bits |= 1 << bit;
  };
  if (ns === HTML) {
    set(IN_HTML);
    if (SCOPE_ELEMENTS.has(name)) [DEFAULT_SCOPE, LIST_SCOPE, BUTTON_SCOPE].forEach(set);
    if (name === "ol" || name === "ul") set(LIST_SCOPE);
    if (name === "button") set(BUTTON_SCOPE);
    if (name === "html" || name === "table" || name === "template") set(TABLE_SCOPE);
    if (SPECIAL_ELEMENTS.has(name)) {
      set(SPECIAL);
      if (name !== "address" && name !== "div" && name !== "p") set(LI_STOP);
    }
    if (HEADINGS.has(name)) set(HEADING);
    if (name === "td" || name === "th" || name === "caption") set(CELL);
  } else if ((ns === SVG && SVG_INTEGRATION.has(name)) || (ns === MATH && integratesMath(name))) {
    [DEFAULT_SCOPE, LIST_SCOPE, BUTTON_SCOPE, SPECIAL, LI_STOP].forEach(set);
  }
  return bits;
}

const integratesMath = (name) => MATH_TEXT_INTEGRATION.has(name) || name === "annotation-xml";

const isSpace = (c) => c === 32 || c === 10 || c === 9 || c === 12 || c === 13;
const isBlank = (text, from, to) => {
  for (let p = from; p < to; p += 1) if (!isSpace(text.charCodeAt(p))) return false;
  return true;
};
const isAsciiAlpha = (c) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
// The first character of an XML name (non-ASCII letters included).
const isNameStart = (c) => isAsciiAlpha(c) || c === 58 || c === 95 || c >= 0xc0;

// The attributes of a tag from `at` (just after its name) as the HTML tokenizer reads them: their count, where the
// tag ends (just after its ">", or -1 when the text ends inside it) and whether it ends with "/>". `onAttribute(
// nameStart, nameEnd, valueStart, valueEnd)` is told where each one lies (the value's span is -1, -1 without one).
function scanAttributes(text, at, onAttribute = null) {
  const n = text.length;
  const unfinished = { end: -1, count: 0, selfClosing: false };
  let p = at;
  let count = 0;
  for (;;) {
    while (p < n && isSpace(text.charCodeAt(p))) p += 1;
    if (p >= n) return unfinished;
    let c = text.charCodeAt(p);
    if (c === 62) return { end: p + 1, count, selfClosing: false };
    if (c === 47) {
      p += 1;
      if (p < n && text.charCodeAt(p) === 62) return { end: p + 1, count, selfClosing: true };
      continue;
    }
    // A name: its first character whatever it is (even "="), then up to a space, "/", ">" or "=".
    count += 1;
    const nameStart = p;
    p += 1;
    while (p < n) {
      c = text.charCodeAt(p);
      if (isSpace(c) || c === 47 || c === 62 || c === 61) break;
      p += 1;
    }
    const nameEnd = p;
    while (p < n && isSpace(text.charCodeAt(p))) p += 1;
    if (p >= n) return unfinished;
    if (text.charCodeAt(p) !== 61) {
      onAttribute?.(nameStart, nameEnd, -1, -1);
      continue;
    }
    p += 1;
    while (p < n && isSpace(text.charCodeAt(p))) p += 1;
    if (p >= n) return unfinished;
    c = text.charCodeAt(p);
    if (c === 34 || c === 39) {
      const close = text.indexOf(c === 34 ? '"' : "'", p + 1);
      if (close < 0) return unfinished;
      onAttribute?.(nameStart, nameEnd, p + 1, close);
      p = close + 1;
    } else if (c === 62) {
      onAttribute?.(nameStart, nameEnd, -1, -1);
    } else {
      const valueStart = p;
      while (p < n) {
        c = text.charCodeAt(p);
        if (isSpace(c) || c === 62) break;
        p += 1;
      }
      onAttribute?.(nameStart, nameEnd, valueStart, p);
    }
  }
}

// A tag's attributes by lower-case name (rarely needed: a font element in SVG or MathML, an annotation-xml element).
function attributesOf(text, tag) {
  const found = new Map();
  scanAttributes(text, tag.attrStart, (nameStart, nameEnd, valueStart, valueEnd) => {
    const name = text.slice(nameStart, nameEnd).toLowerCase();
    if (!found.has(name)) found.set(name, valueStart < 0 ? "" : text.slice(valueStart, valueEnd));
  });
  return found;
}

class Excess extends Error {
  constructor(bound, limit) {
    super(bound);
    this.excess = { bound, limit };
  }
}

class Stop extends Error {}

// The measure of `text` as the browser's HTML parser (`xml` false) or XML parser (`xml` true) would build it:
// { excess: null or { bound: "bytes" | "depth" | "elements" | "attributes" | "declarations", limit }, malformed:
// where an XML parser stops before the end (XML only), depth, elements, attributes, chars }. The pass stops at the
// first bound passed; its work is linear in the text's length.
export function measureMarkup(text, { xml = false, bounds = CHAPTER_BOUNDS } = {}) {
  const scan = xml ? new XmlScan(text, bounds) : new HtmlScan(text, bounds);
  let excess = null;
  try {
    if (text.length > bounds.bytes) throw new Excess("bytes", bounds.bytes);
    scan.run();
  } catch (error) {
    if (error instanceof Excess) excess = error.excess;
    else if (!(error instanceof Stop)) throw error;
  }
  return {
    excess,
    malformed: scan.malformed,
    depth: scan.maxDepth,
    elements: scan.elements,
    attributes: scan.attributes,
    chars: scan.chars,
  };
}

// What both kinds of pass share: the walk over comments, declarations, tags and text, and the counts.
class Scan {
  constructor(text, bounds) {
    this.text = text;
    this.bounds = bounds;
    this.elements = 0;
    this.attributes = 0;
    this.maxDepth = 0;
    this.chars = text.length;
    this.malformed = false;
  }

  addElements(count, attributes = 0) {
    this.elements += count;
    this.attributes += attributes;
    if (this.elements > this.bounds.elements) throw new Excess("elements", this.bounds.elements);
    if (this.attributes > this.bounds.attributes) throw new Excess("attributes", this.bounds.attributes);
  }

  reachDepth(depth) {
    if (depth > this.maxDepth) this.maxDepth = depth;
    if (depth > this.bounds.depth) throw new Excess("depth", this.bounds.depth);
  }

  addChars(count) {
    this.chars += count;
    if (this.chars > this.bounds.bytes) throw new Excess("bytes", this.bounds.bytes);
  }

  // Where the text starting at `from` reaches `needle`, just after it; the end of the text when it never does.
  after(needle, from) {
    const at = this.text.indexOf(needle, from);
    return at < 0 ? this.text.length : at + needle.length;
  }

  startsWithAt(word, at, caseless) {
    const part = this.text.slice(at, at + word.length);
    return caseless ? part.toLowerCase() === word.toLowerCase() : part === word;
  }

  run() {
    const { text } = this;
    const n = text.length;
    let i = 0;
    while (i < n) {
      const lt = text.indexOf("<", i);
      if (lt !== i) {
        this.onText(i, lt < 0 ? n : lt);
        if (lt < 0) break;
        i = lt;
      }
      const c = text.charCodeAt(i + 1);
      if (c === 33) i = this.declaration(i);
      else if (c === 47) i = this.endTag(i);
      else if (c === 63) i = this.instruction(i);
      else if (this.startsName(c)) i = this.startTag(i);
      else {
        this.stray(i);
        i += 1;
      }
    }
    this.onEnd();
  }

  // "<!": a comment, a doctype, a CDATA section or (HTML) a bogus comment.
  declaration(i) {
    const { text } = this;
    if (text.startsWith("<!--", i)) return this.comment(i);
    if (this.startsWithAt("<!doctype", i, true)) return this.doctype(i);
    if (text.startsWith("<![CDATA[", i) && this.cdataAllowed()) return this.after("]]>", i + 9);
    return this.after(">", i + 2);
  }

  endTag(i) {
    const { text } = this;
    const c = text.charCodeAt(i + 2);
    if (c === 62) return i + 3; // "</>" is dropped
    if (!this.startsName(c)) {
      if (i + 2 >= text.length) {
        this.onText(i, text.length);
        return text.length;
      }
      return this.after(">", i + 2);
    }
    const nameEnd = this.nameEnd(i + 2);
    const { end } = scanAttributes(text, nameEnd);
    if (end < 0) return text.length; // the text ends inside the tag, which is dropped
    this.onEndTag(this.tagName(i + 2, nameEnd));
    return end;
  }

  startTag(i) {
    const { text } = this;
    const nameEnd = this.nameEnd(i + 1);
    const { end, count, selfClosing } = scanAttributes(text, nameEnd, this.attributeSpans());
    if (end < 0) return text.length;
    return this.onStartTag(this.tagName(i + 1, nameEnd), { count, selfClosing, attrStart: nameEnd, end });
  }

  nameEnd(from) {
    const { text } = this;
    let p = from;
    while (p < text.length) {
      const c = text.charCodeAt(p);
      if (isSpace(c) || c === 47 || c === 62) break;
      p += 1;
    }
    return p;
  }

  attributeSpans() {
    return null;
  }

  // A "<" that starts no markup is text.
  stray(i) {
    this.onText(i, i + 1);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// HTML: a model of the tree builder's stack of open elements and list of active formatting elements.

class HtmlScan extends Scan {
  constructor(text, bounds) {
    super(text, bounds);
    // Open elements: { name, ns, bits, index, formatting (an entry of the formatting list or null) }.
    this.stack = [];
    this.byName = new Map(); // key ("name" for HTML, "ns:name" otherwise) -> positions, ascending
    this.byClass = Array.from({ length: CLASS_COUNT }, () => []);
    // Formatting elements between markers: each segment { entries, byKey (key -> { list, head }), byName (name ->
    // entries) }; an entry is { name, key, attributes, open (its stack entry or null), dead }.
    this.segments = [newSegment()];
    this.removed = 0; // elements the adoption agency took out of the stack, left in place here
    this.addElements(3); // html, head and body
    this.reachDepth(2);
  }

  // html and body, and the open elements.
  depth() {
    return this.stack.length - this.removed + 2;
  }

  // An element that holds nothing: a level below the current node.
  leaf() {
    this.reachDepth(this.depth() + 1);
  }

  startsName(c) {
    return isAsciiAlpha(c);
  }

  tagName(from, to) {
    return this.text.slice(from, to).toLowerCase();
  }

  cdataAllowed() {
    const top = this.stack.at(-1);
    return top !== undefined && top.ns !== HTML;
  }

  // Comments end at "-->" or "--!>"; "<!-->" and "<!--->" are empty ones.
  comment(i) {
    const { text } = this;
    if (text.charCodeAt(i + 4) === 62) return i + 5;
    if (text.charCodeAt(i + 4) === 45 && text.charCodeAt(i + 5) === 62) return i + 6;
    for (let at = text.indexOf("--", i + 4); at >= 0; at = text.indexOf("--", at + 1)) {
      if (text.charCodeAt(at + 2) === 62) return at + 3;
      if (text.charCodeAt(at + 2) === 33 && text.charCodeAt(at + 3) === 62) return at + 4;
    }
    return text.length;
  }

  doctype(i) {
    return this.after(">", i + 9);
  }

  instruction(i) {
    return this.after(">", i + 2);
  }

  // ---- The stack ----

  key(ns, name) {
    return ns === HTML ? name : `${ns}:${name}`;
  }

  push(name, ns = HTML, formatting = null) {
    const index = this.stack.length;
    const { bits, list } = classesOf(ns, name);
    const entry = { name, ns, bits, list, index, formatting, removed: false, integration: false };
    entry.tableParts = undefined;
    this.stack.push(entry);
    const key = this.key(ns, name);
    let positions = this.byName.get(key);
    if (!positions) this.byName.set(key, (positions = []));
    positions.push(index);
    for (const bit of list) this.byClass[bit].push(index);
    if (formatting) formatting.open = entry;
    this.reachDepth(this.depth());
    return entry;
  }

  // Pops the current node, and any removed entries that it leaves on top.
  pop() {
    const entry = this.stack.pop();
    this.byName.get(this.key(entry.ns, entry.name)).pop();
    for (const bit of entry.list) this.byClass[bit].pop();
    if (entry.formatting) entry.formatting.open = null;
    while (this.stack.length > 0 && this.stack[this.stack.length - 1].removed) {
      this.stack.pop();
      this.removed -= 1;
    }
    return entry;
  }

  // Takes the entry at `position` out of the stack where it is (the adoption agency does so with a misnested
  // formatting element); it stays as a removed entry until what lies above it is popped.
  remove(position) {
    const entry = this.stack[position];
    const drop = (positions) => positions.splice(positions.lastIndexOf(position), 1);
    drop(this.byName.get(this.key(entry.ns, entry.name)));
    for (const bit of entry.list) drop(this.byClass[bit]);
    if (entry.formatting) entry.formatting.open = null;
    entry.formatting = null;
    entry.removed = true;
    this.removed += 1;
  }

  // Pops the element at `position` and everything above it.
  popThrough(position) {
    while (this.stack.length > position) this.pop();
  }

  last(name, ns = HTML) {
    const positions = this.byName.get(this.key(ns, name));
    return positions && positions.length > 0 ? positions[positions.length - 1] : -1;
  }

  lastOfClass(bit) {
    const positions = this.byClass[bit];
    return positions.length > 0 ? positions[positions.length - 1] : -1;
  }

  // Where the last HTML element of that name is, when no element of the scope's boundary lies above it; else -1.
  inScope(name, scope) {
    const at = this.last(name);
    return at >= 0 && at >= this.lastOfClass(scope) ? at : -1;
  }

  // ---- Formatting elements ----

  segment() {
    return this.segments[this.segments.length - 1];
  }

  pushMarker() {
    this.segments.push(newSegment());
  }

  // Up to the last marker (all of them when there is none).
  clearToMarker() {
    const gone = this.segments.length > 1 ? this.segments.pop() : this.segments.splice(0, 1, newSegment())[0];
    for (const entry of gone.entries) entry.dead = true;
  }

  // Takes a live entry of the current segment off the list.
  removeFormatting(entry) {
    entry.dead = true;
    if (entry.open) entry.open.formatting = null;
    entry.open = null;
    const { entries, byKey } = this.segment();
    byKey.get(entry.key).live -= 1;
    while (entries.length > 0 && entries[entries.length - 1].dead) entries.pop();
  }

  // The last live formatting element of that name since the last marker.
  lastFormatting(name) {
    const named = this.segment().byName.get(name);
    if (!named) return null;
    while (named.length > 0 && named[named.length - 1].dead) named.pop();
    return named.length > 0 ? named[named.length - 1] : null;
  }

  // A formatting element goes on the list; a fourth one of the same name and attributes since the last marker
  // pushes out the earliest.
  addFormatting(name, key, attributes) {
    const segment = this.segment();
    let same = segment.byKey.get(key);
    if (!same) segment.byKey.set(key, (same = { list: [], head: 0, live: 0 }));
    if (same.live >= 3) {
      while (same.list[same.head].dead) same.head += 1;
      this.removeFormatting(same.list[same.head]);
      same.head += 1;
    }
    const entry = { name, key, attributes, open: null, dead: false };
    same.list.push(entry);
    same.live += 1;
    segment.entries.push(entry);
    let named = segment.byName.get(name);
    if (!named) segment.byName.set(name, (named = []));
    named.push(entry);
    if (same.head > 64 && same.head * 2 > same.list.length) {
      same.list = same.list.slice(same.head);
      same.head = 0;
    }
    return entry;
  }

  // Formatting elements closed since the last marker are made again, in order, before text or an inline element.
  reconstruct() {
    const { entries } = this.segment();
    let from = entries.length;
    while (from > 0 && (entries[from - 1].dead || !entries[from - 1].open)) from -= 1;
    if (from === entries.length) return;
    const run = entries.splice(from);
    for (const entry of run) {
      if (entry.dead) continue;
      entries.push(entry);
      this.addElements(1, entry.attributes);
      this.push(entry.name, HTML, entry);
    }
  }

  // The adoption agency for the formatting element `name`, as far as it changes the counts.
  adopt(name) {
    const top = this.stack.at(-1);
    if (top && top.ns === HTML && top.name === name && !top.formatting) {
      this.pop();
      return;
    }
    const entry = this.lastFormatting(name);
    if (!entry) {
      this.anyOtherEndTag(name);
      return;
    }
    if (!entry.open) {
      this.removeFormatting(entry);
      return;
    }
    const at = entry.open.index;
    if (at < this.lastOfClass(DEFAULT_SCOPE)) return;
    const specials = countAbove(this.byClass[SPECIAL], at);
    if (specials === 0) {
      this.popThrough(at);
      this.removeFormatting(entry);
      return;
    }
    // Misnested: the browser takes the element out of the stack and moves the blocks inside it into copies of it,
    // which are counted here (as many as it could make). When it gets past the last block it pops everything above
    // that block, and formatting elements popped so are made again before the next text.
    // The copies are of the element and of formatting elements inside it, with their attributes.
    const copies = Math.min(specials, ADOPTION_ROUNDS) * ADOPTION_COPIES;
    let attributes = 0;
    for (const other of this.segment().entries) if (!other.dead) attributes = Math.max(attributes, other.attributes);
    this.addElements(copies, copies * attributes);
    // Its last round, the one that finds no block left, comes within its eight rounds only for fewer blocks.
    if (specials >= ADOPTION_ROUNDS) return;
    this.removeFormatting(entry);
    this.remove(at);
    this.popThrough(this.lastOfClass(SPECIAL) + 1);
  }

  // ---- Tokens ----

  // The adjusted current node decides whether a token follows the HTML rules or those of SVG and MathML.
  foreignFor(name) {
    const top = this.stack.at(-1);
    if (!top || top.ns === HTML) return false;
    if (top.integration) return false;
    if (top.ns === MATH && MATH_TEXT_INTEGRATION.has(top.name) && name !== "mglyph" && name !== "malignmark") {
      return false;
    }
    if (top.ns === MATH && top.name === "annotation-xml" && name === "svg") return false;
    return true;
  }

  onText(from, to) {
    if (this.stack.at(-1)?.name === "colgroup" && !isBlank(this.text, from, to)) this.closeColumnGroup();
    const top = this.stack.at(-1);
    if (!top || top.ns === HTML || top.integration) this.reconstruct();
    else if (top.ns === MATH && MATH_TEXT_INTEGRATION.has(top.name)) this.reconstruct();
  }

  onStartTag(name, tag) {
    // A template's first start tag decides whether it holds table parts.
    const top = this.stack.at(-1);
    if (top?.name === "template" && top.ns === HTML && top.tableParts === undefined) {
      top.tableParts = TABLE_PARTS.has(name) && !this.foreignFor(name);
    }
    if (this.foreignFor(name)) {
      const breakout =
        BREAKOUT.has(name) ||
        (name === "font" && ["color", "face", "size"].some((a) => this.tagAttributes(tag).has(a)));
      if (!breakout) return this.foreignElement(name, tag);
      while (this.foreignFor(name)) this.pop();
    }
    return this.htmlStartTag(name, tag);
  }

  tagAttributes(tag) {
    return attributesOf(this.text, tag);
  }

  foreignElement(name, tag, ns = this.stack.at(-1).ns) {
    this.addElements(1, tag.count);
    if (tag.selfClosing) {
      this.leaf();
      return tag.end;
    }
    const entry = this.push(name, ns);
    if (ns === SVG && SVG_INTEGRATION.has(name)) entry.integration = true;
    if (ns === MATH && name === "annotation-xml") {
      const encoding = (this.tagAttributes(tag).get("encoding") ?? "").toLowerCase();
      entry.integration = encoding === "text/html" || encoding === "application/xhtml+xml";
    }
    return tag.end;
  }

  // A column group holds columns (and templates) only: anything else closes it first.
  closeColumnGroup() {
    const top = this.stack.at(-1);
    if (top?.name === "colgroup" && top.ns === HTML) this.pop();
  }

  closeP() {
    const at = this.inScope("p", BUTTON_SCOPE);
    if (at >= 0) this.popThrough(at);
  }

  htmlStartTag(name, tag) {
    const { end } = tag;
    if (name === "html" || name === "body" || name === "head") {
      this.addElements(0, tag.count);
      return end;
    }
    if (name === "svg" || name === "math") {
      this.reconstruct();
      return this.foreignElement(name, tag, name === "svg" ? SVG : MATH);
    }
    if (TABLE_PARTS.has(name)) return this.tablePart(name, tag);
    if (name !== "template") this.closeColumnGroup();
    this.addElements(1, tag.count);
    // A frameset either takes the body's place, where framesets nest and every tag but theirs is dropped, raw text
    // ones included, or is dropped itself. Both are measured: the framesets apart, the rest as a body goes on, its
    // raw text elements from then on read as markup.
    if (name === "frameset") {
      this.framed = true;
      this.framesets = (this.framesets ?? 0) + 1;
      this.reachDepth(this.framesets + 1);
      return end;
    }
    // While a form is open (outside templates), another form start tag is dropped: the parser keeps one form at a
    // time, until the form's end tag, wherever the form itself went.
    if (name === "form") {
      if (this.formOpen && this.last("template") < 0) return end;
      if (this.last("template") < 0) this.formOpen = true;
    }
    // Inside a select, another select closes it (and is dropped); so does an input (which stays).
    const select = name === "select" || name === "input";
    if (select && this.inScope("select", DEFAULT_SCOPE) >= 0) {
      this.popThrough(this.last("select"));
      if (name === "select") return end;
    }
    if (CLOSES_P.has(name)) this.closeP();
    if (name === "li" || name === "dd" || name === "dt") this.closeListItem(name);
    else if (HEADINGS.has(name) && this.stack.at(-1)?.bits & (1 << HEADING)) this.pop();
    else if (name === "button" && this.inScope("button", DEFAULT_SCOPE) >= 0) {
      this.popThrough(this.last("button"));
    } else if (name === "option" || name === "optgroup" || name === "hr") this.closeInSelect(name);
    else if (name === "rb" || name === "rtc" || name === "rp" || name === "rt") this.closeRubyParts(name);
    else if (name === "table" && !this.closeTableInTable()) return end;
    if (!NO_RECONSTRUCT.has(name)) this.reconstruct();
    if (VOID_ELEMENTS.has(name)) {
      this.leaf();
      return end;
    }
    if (FORMATTING.has(name)) return this.formattingStart(name, tag);
    this.push(name);
    if (name === "plaintext" && !this.framed) {
      // The rest is text, before which closed formatting elements are made again.
      if (end < this.text.length) this.reconstruct();
      return this.text.length;
    }
    if (MARKER_ELEMENTS.has(name)) this.pushMarker();
    return RAW_TEXT.has(name) && !this.framed ? this.rawTextEnd(name, end) : end;
  }

  formattingStart(name, tag) {
    if (name === "a" && this.lastFormatting("a")) {
      const entry = this.lastFormatting("a");
      this.adopt("a");
      if (!entry.dead) this.removeFormatting(entry);
      this.reconstruct();
    } else if (name === "nobr" && this.inScope("nobr", DEFAULT_SCOPE) >= 0) {
      this.adopt("nobr");
      this.reconstruct();
    }
    const key = `${name}\u0000${this.text.slice(tag.attrStart, tag.end)}`;
    this.push(name, HTML, this.addFormatting(name, key, tag.count));
    return tag.end;
  }

  // Pops the current node while its end tag is implied (list items, paragraphs, options, ruby parts), but for
  // `except`.
  closeImplied(except = "") {
    for (;;) {
      const top = this.stack.at(-1);
      if (!top || top.ns !== HTML || !IMPLIED_END.has(top.name) || top.name === except) return;
      this.pop();
    }
  }

  // In a select, an option, an option group or a rule closes what was left open with an implied end tag; elsewhere
  // an option or option group closes the option before it.
  closeInSelect(name) {
    if (this.inScope("select", DEFAULT_SCOPE) >= 0) this.closeImplied(name === "option" ? "optgroup" : "");
    else if (name !== "hr" && this.stack.at(-1)?.name === "option") this.pop();
  }

  // A ruby annotation inside a ruby element closes the parts left open before it (an rtc stays for rp and rt).
  closeRubyParts(name) {
    if (this.inScope("ruby", DEFAULT_SCOPE) >= 0) this.closeImplied(name === "rp" || name === "rt" ? "rtc" : "");
  }

  // An li (or dd, dt) closes the open one of its kind unless a special element other than address, div and p lies
  // above it.
  closeListItem(name) {
    const kinds = name === "li" ? ["li"] : ["dd", "dt"];
    const at = Math.max(...kinds.map((kind) => this.last(kind)));
    if (at >= 0 && at >= this.lastOfClass(LI_STOP)) this.popThrough(at);
  }

  // A table start tag straight inside a table (not in one of its cells) ends that table first.
  // (Or straight inside a template of table parts, where there is no table to end: then it is dropped, and this
  // gives false.)
  closeTableInTable() {
    const anchor = this.tableAnchor();
    if (anchor < 0 || this.lastOfClass(CELL) > anchor) return true;
    if (this.stack[anchor].name === "template") return false;
    if (this.inScope("table", TABLE_SCOPE) >= 0) this.popThrough(anchor);
    return true;
  }

  // Pops down to `position`, keeping it; closing a cell clears the formatting elements opened in it.
  popTo(position) {
    let cell = false;
    while (this.stack.length > position + 1) cell = (this.pop().bits & (1 << CELL)) !== 0 || cell;
    if (cell) this.clearToMarker();
  }

  // The table whose parts a table tag works on, or a template that began with a table part and so holds them as a
  // table does (one that began otherwise drops them); -1 where they are dropped.
  tableAnchor() {
    const table = this.last("table");
    const template = this.last("template");
    if (template > table) return this.stack[template].tableParts ? template : -1;
    return table;
  }

  // Parts of a table outside any table are dropped (they still count as elements); inside one, they close what the
  // table modes close and bring their implied section and row.
  tablePart(name, tag) {
    this.addElements(1, tag.count);
    const table = this.tableAnchor();
    if (table < 0) {
      this.leaf();
      return tag.end;
    }
    if (this.stack[table].name === "template") return this.templatePart(name, tag);
    const section = () => {
      const above = this.stack[table + 1];
      if (above && TABLE_SECTIONS.has(above.name) && above.ns === HTML) this.popTo(table + 1);
      else {
        this.popTo(table);
        this.addElements(1);
        this.push("tbody");
      }
    };
    if (name === "tr") {
      section();
      this.push("tr");
    } else if (name === "td" || name === "th") {
      const row = this.last("tr");
      if (row > table) this.popTo(row);
      else {
        section();
        this.addElements(1);
        this.push("tr");
      }
      this.push(name);
      this.pushMarker();
    } else {
      this.popTo(table);
      if (name === "col") {
        this.addElements(1);
        this.push("colgroup");
        this.leaf();
      } else {
        this.push(name);
        if (name === "caption") this.pushMarker();
      }
    }
    return tag.end;
  }

  // A template of table parts runs the table modes without a table element, where a part may be dropped or clear
  // the stack back to the template, depending on what came before. Counted the most either way: the part stays
  // open inside what is open (closing nothing), with a row and a section it may bring, and it counts every closed
  // formatting element a clearing would make again.
  templatePart(name, tag) {
    let attributes = 0;
    let live = 0;
    for (const entry of this.segment().entries) {
      if (entry.dead) continue;
      live += 1;
      attributes += entry.attributes;
    }
    this.addElements(live + 2, attributes);
    this.reachDepth(this.depth() + 2);
    if (name === "col") this.leaf();
    else {
      this.push(name);
      if (name === "td" || name === "th" || name === "caption") this.pushMarker();
    }
    return tag.end;
  }

  // Raw text runs from `from` to the first end tag of the element's name, where scanning goes on.
  rawTextEnd(name, from) {
    const { text } = this;
    let at = from;
    for (;;) {
      const close = text.indexOf("</", at);
      if (close < 0) return text.length;
      const after = close + 2 + name.length;
      const next = text.charCodeAt(after);
      if (
        text.slice(close + 2, after).toLowerCase() === name &&
        (after >= text.length || isSpace(next) || next === 47 || next === 62)
      ) {
        return close;
      }
      at = close + 2;
    }
  }

  onEndTag(name) {
    const top = this.stack.at(-1);
    if (top && top.ns !== HTML) {
      if (name === "br" || name === "p") {
        while (this.stack.length > 0 && this.foreignFor("")) this.pop();
      } else {
        const at = this.last(name, top.ns === SVG ? SVG : MATH);
        const other = this.last(name, top.ns === SVG ? MATH : SVG);
        const foreign = Math.max(at, other);
        if (foreign >= 0 && foreign > this.lastOfClass(IN_HTML)) {
          this.popThrough(foreign);
          return;
        }
      }
    }
    this.htmlEndTag(name);
  }

  htmlEndTag(name) {
    if (name === "body" || name === "html" || name === "head") return;
    if (name === "frameset") {
      if (this.framesets > 0) this.framesets -= 1;
      return;
    }
    if (BLOCK_END_TAGS.has(name)) {
      const at = this.inScope(name, DEFAULT_SCOPE);
      if (at >= 0) this.popThrough(at);
    } else if (name === "form") {
      // The form leaves the stack wherever it is; only when it is the current node does that not leave the
      // elements above it open.
      if (this.last("template") < 0) this.formOpen = false;
      if (this.stack.at(-1)?.name === "form") this.pop();
    } else if (name === "p") {
      const at = this.inScope("p", BUTTON_SCOPE);
      if (at >= 0) this.popThrough(at);
      else {
        this.addElements(1);
        this.leaf();
      }
    } else if (name === "li") {
      const at = this.inScope("li", LIST_SCOPE);
      if (at >= 0) this.popThrough(at);
    } else if (name === "dd" || name === "dt") {
      const at = this.inScope(name, DEFAULT_SCOPE);
      if (at >= 0) this.popThrough(at);
    } else if (HEADINGS.has(name)) {
      const at = this.lastOfClass(HEADING);
      if (at >= 0 && at >= this.lastOfClass(DEFAULT_SCOPE)) this.popThrough(at);
    } else if (FORMATTING.has(name)) {
      this.adopt(name);
    } else if (MARKER_ELEMENTS.has(name) && name !== "td" && name !== "th" && name !== "caption") {
      // A template ends wherever it is on the stack, scope or not.
      const at = name === "template" ? this.last(name) : this.inScope(name, DEFAULT_SCOPE);
      if (at >= 0) {
        this.popThrough(at);
        this.clearToMarker();
      }
    } else if (name === "br") {
      this.reconstruct();
      this.addElements(1);
      this.leaf();
    } else if (name === "td" || name === "th" || name === "caption" || name === "table") {
      const at = this.inScope(name, TABLE_SCOPE);
      if (at >= 0) {
        const cell = this.stack.slice(at).some((entry) => entry.bits & (1 << CELL));
        this.popThrough(at);
        if (cell) this.clearToMarker();
      }
    } else if (name === "tr" || TABLE_SECTIONS.has(name) || name === "colgroup") {
      const at = this.last(name);
      const table = this.tableAnchor();
      if (at >= 0 && table >= 0 && at > table) this.popTo(at - 1);
    } else {
      this.anyOtherEndTag(name);
    }
  }

  // The nearest open element of that name, when no special element lies above it.
  anyOtherEndTag(name) {
    const at = this.last(name);
    if (at >= 0 && at >= this.lastOfClass(SPECIAL)) this.popThrough(at);
  }

  onEnd() {}
}

function newSegment() {
  return { entries: [], byKey: new Map(), byName: new Map() };
}

// How many of the ascending `positions` lie above `at`.
function countAbove(positions, at) {
  let low = 0;
  let high = positions.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (positions[middle] <= at) low = middle + 1;
    else high = middle;
  }
  return positions.length - low;
}

// ---------------------------------------------------------------------------------------------------------------
// XML: every start tag opens an element until its end tag; a document type's internal subset may only name text.

class XmlScan extends Scan {
  constructor(text, bounds) {
    super(text, bounds);
    this.stack = [];
    this.rootClosed = false;
    this.entities = new Map(); // name -> length of its text
  }

  startsName(c) {
    return isNameStart(c);
  }

  tagName(from, to) {
    return this.text.slice(from, to);
  }

  cdataAllowed() {
    return true;
  }

  comment(i) {
    return this.after("-->", i + 4);
  }

  instruction(i) {
    return this.after("?>", i + 2);
  }

  // An XML parser stops here; a reader that then reads the text as HTML measures it as HTML.
  stop() {
    this.malformed = true;
    throw new Stop();
  }

  attributeSpans() {
    if (this.entities.size === 0) return null;
    return (nameStart, nameEnd, valueStart, valueEnd) => {
      if (valueStart >= 0) this.expand(valueStart, valueEnd);
    };
  }

  stray() {
    this.stop();
  }

  onText(from, to) {
    if (this.entities.size > 0) this.expand(from, to);
  }

  // Entity references between `from` and `to` add their text.
  expand(from, to) {
    const { text } = this;
    let at = text.indexOf("&", from);
    while (at >= 0 && at < to) {
      let end = at + 1;
      while (end < to && text.charCodeAt(end) !== 59 && text.charCodeAt(end) !== 38) end += 1;
      if (end < to && text.charCodeAt(end) === 59) {
        const length = this.entities.get(text.slice(at + 1, end));
        if (length !== undefined) this.addChars(length);
      }
      at = text.indexOf("&", end);
    }
  }

  onStartTag(name, tag) {
    if (this.rootClosed) this.stop();
    this.addElements(1, tag.count);
    if (tag.selfClosing) {
      this.reachDepth(this.stack.length + 1);
      if (this.stack.length === 0) this.rootClosed = true;
    } else {
      this.stack.push(name);
      this.reachDepth(this.stack.length);
    }
    return tag.end;
  }

  onEndTag(name) {
    if (this.stack.at(-1) !== name) this.stop();
    this.stack.pop();
    if (this.stack.length === 0) this.rootClosed = true;
  }

  onEnd() {
    if (this.stack.length > 0) this.malformed = true;
  }

  // A document type; its internal subset may declare general entities of plain text (character references
  // included). Entities holding markup or references, parameter entities and attribute lists can multiply the
  // markup past any bound the text shows, so they are refused.
  doctype(i) {
    const { text } = this;
    const n = text.length;
    let p = i + 9;
    while (p < n) {
      const c = text.charCodeAt(p);
      if (c === 62) return p + 1;
      if (c === 34 || c === 39) p = this.after(c === 34 ? '"' : "'", p + 1);
      else if (c === 91) p = this.subset(p + 1);
      else p += 1;
    }
    return n;
  }

  subset(from) {
    const { text } = this;
    const n = text.length;
    const refuse = () => {
      throw new Excess("declarations", null);
    };
    let p = from;
    while (p < n) {
      const c = text.charCodeAt(p);
      if (isSpace(c)) p += 1;
      else if (c === 93) return p + 1;
      else if (c === 37) refuse();
      else if (text.startsWith("<!--", p)) p = this.after("-->", p + 4);
      else if (text.startsWith("<?", p)) p = this.after("?>", p + 2);
      else if (text.startsWith("<!ENTITY", p)) p = this.entity(p + 8, refuse);
      else if (text.startsWith("<!ATTLIST", p)) refuse();
      else if (text.startsWith("<!", p)) p = this.declarationEnd(p + 2);
      else this.stop();
    }
    return n;
  }

  // The end of a declaration, past its quoted strings.
  declarationEnd(from) {
    const { text } = this;
    let p = from;
    while (p < text.length) {
      const c = text.charCodeAt(p);
      if (c === 62) return p + 1;
      if (c === 34 || c === 39) p = this.after(c === 34 ? '"' : "'", p + 1);
      else p += 1;
    }
    return text.length;
  }

  entity(from, refuse) {
    const { text } = this;
    let p = from;
    while (p < text.length && isSpace(text.charCodeAt(p))) p += 1;
    if (text.charCodeAt(p) === 37) refuse();
    const nameStart = p;
    while (p < text.length && !isSpace(text.charCodeAt(p)) && text.charCodeAt(p) !== 62) p += 1;
    const name = text.slice(nameStart, p);
    while (p < text.length && isSpace(text.charCodeAt(p))) p += 1;
    const quote = text.charCodeAt(p);
    if (quote !== 34 && quote !== 39) return this.declarationEnd(p); // external: never loaded
    const close = text.indexOf(quote === 34 ? '"' : "'", p + 1);
    if (close < 0) return text.length;
    const value = text.slice(p + 1, close);
    if (/[<%]|&(?!#)/.test(value)) refuse();
    if (!this.entities.has(name)) this.entities.set(name, value.length);
    return this.declarationEnd(close + 1);
  }
}
