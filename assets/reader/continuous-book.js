// The "Scroll" layout of reflowable books: every chapter in one scrolling view. Each chapter is a sandboxed frame
// of its sanitised section, loaded when near the viewport and released when far from the current chapter.

const LOAD_MARGIN_VIEWPORTS = 1.5;
const KEEP_CHAPTERS = 3;
const LOAD_TIMEOUT_MS = 15000;
const MIN_ESTIMATE_PX = 400;
const MAX_ESTIMATE_PX = 50000;
const STYLE_ID = "quillbarrow-reader-style";
const XHTML_NS = "http://www.w3.org/1999/xhtml";
const SVG_NS = "http://www.w3.org/2000/svg";
const XLINK_NS = "http://www.w3.org/1999/xlink";

export const CHAPTER_TIMEOUT_MESSAGE = "Chapter loading timed out.";

// The link a click in a chapter would follow, from the event's path (which reaches into open shadow trees): an HTML
// a or area element with an href, or an SVG a element, whose href may be plain or in the XLink namespace under any
// prefix. `href` is null where the click must do nothing: an SVG link without one, or anything drawn by a use
// element, whose copies of links the path does not show.
export function chapterLink(event) {
  for (const node of event.composedPath()) {
    if (node.nodeType !== 1) continue;
    const ns = node.namespaceURI;
    const name = node.localName;
    if (ns === XHTML_NS && (name === "a" || name === "area") && node.hasAttribute("href")) {
      return { href: node.getAttribute("href") };
    }
    if (ns === SVG_NS && name === "a") {
      return { href: node.getAttribute("href") ?? node.getAttributeNS(XLINK_NS, "href") };
    }
    if (ns === SVG_NS && name === "use") return { href: null };
  }
  return null;
}

// No click in a chapter navigates its frame: links are handed to `follow` (with their href as written), before any
// handler of the chapter's document or of the library that shows it. A middle click opens nothing either.
export function interceptLinks(doc, follow) {
  const onClick = (event) => {
    const link = chapterLink(event);
    if (!link) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.type === "click" && link.href) follow(link.href);
  };
  EventTarget.prototype.addEventListener.call(doc, "click", onClick, true);
  EventTarget.prototype.addEventListener.call(doc, "auxclick", onClick, true);
}

// Height of a chapter not yet measured: its size in bytes / 80 lines of 28 px, kept within bounds.
export function estimateHeight(size) {
  const estimate = (Math.max(0, Number(size) || 0) / 80) * 28;
  return Math.round(Math.min(MAX_ESTIMATE_PX, Math.max(MIN_ESTIMATE_PX, estimate)));
}

export class ContinuousBook extends EventTarget {
  #scroller;
  #list;
  #chapters;
  #styles = "";
  #closed = false;
  #frame = 0;
  #lastRelocate = "";
  #onScroll = () => this.#schedule();
  #resize;

  // `sections`: [{ index, size, load() -> Promise<url> }]; hooks: onLink(href, index), onKey(event),
  // onError(error), onLoad(doc, index); `policy`: the security policy every chapter frame is held to.
  constructor(scroller, sections, hooks = {}, { policy = "" } = {}) {
    super();
    this.hooks = hooks;
    this.policy = policy;
    this.#scroller = scroller;
    this.#list = document.createElement("div");
    this.#list.className = "continuous-book";
    this.#chapters = sections.map((section, position) => {
      const element = document.createElement("section");
      element.className = "chapter";
      element.dataset.index = String(section.index);
      const chapter = {
        section,
        position,
        element,
        frame: null,
        height: estimateHeight(section.size),
        measured: false,
        loading: null,
        observer: null,
        style: null,
        serial: 0,
      };
      element.style.height = `${chapter.height}px`;
      this.#list.append(element);
      return chapter;
    });
    scroller.append(this.#list);
    scroller.addEventListener("scroll", this.#onScroll, { passive: true });
    this.#resize = new ResizeObserver(() => this.#schedule());
    this.#resize.observe(scroller);
  }

  get chapters() {
    return this.#chapters.map((c) => c.section.index);
  }

  setStyles(css) {
    this.#styles = css;
    for (const chapter of this.#chapters) if (chapter.style) chapter.style.textContent = css;
  }

  // Goes to a section index with an anchor: a fraction of the chapter, or a function of its document giving a
  // Range or an Element.
  async goTo({ index, anchor = 0 }) {
    const chapter = this.#chapters.find((c) => c.section.index === index) ?? this.#chapters[0];
    if (!chapter) return;
    // Place the estimate first so the chapter's neighbours come into view while it loads.
    this.#scroller.scrollTop = this.#top(chapter);
    await this.#load(chapter);
    if (this.#closed) return;
    let offset = 0;
    if (typeof anchor === "number") {
      offset = Math.min(1, Math.max(0, anchor)) * chapter.height;
    } else if (typeof anchor === "function") {
      const doc = chapter.frame?.contentDocument;
      const target = doc ? anchor(doc) : null;
      const rect = target?.getBoundingClientRect?.();
      if (rect) offset = rect.top + (chapter.frame.contentWindow?.scrollY ?? 0);
    }
    // A link target sits a little below the top edge, but never in the chapter before.
    this.#scroller.scrollTop = this.#top(chapter) + (typeof anchor === "function" ? Math.max(0, offset - 24) : offset);
    this.#update();
  }

  // Scrolls by most of a viewport; returns false at either end.
  scrollByPage(direction) {
    const before = this.#scroller.scrollTop;
    this.#scroller.scrollTop += direction * this.#scroller.clientHeight * 0.9;
    return this.#scroller.scrollTop !== before;
  }

  // The current chapter and the fraction of it above the viewport's top.
  get position() {
    const chapter = this.#current();
    if (!chapter) return { index: 0, fraction: 0 };
    const fraction = (this.#scroller.scrollTop - this.#top(chapter)) / Math.max(1, chapter.height);
    return { index: chapter.section.index, fraction: Math.min(1, Math.max(0, fraction)) };
  }

  // Loaded chapter documents (for search highlighting and chapter names).
  documentOf(index) {
    return this.#chapters.find((c) => c.section.index === index)?.frame?.contentDocument ?? null;
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    cancelAnimationFrame(this.#frame);
    this.#scroller.removeEventListener("scroll", this.#onScroll);
    this.#resize.disconnect();
    for (const chapter of this.#chapters) this.#release(chapter);
    this.#list.remove();
  }

  #top(chapter) {
    return chapter.element.offsetTop - this.#list.offsetTop;
  }

  #current() {
    const probe = this.#scroller.scrollTop + 1;
    let found = this.#chapters[0];
    for (const chapter of this.#chapters) {
      if (this.#top(chapter) <= probe) found = chapter;
      else break;
    }
    return found;
  }

  #schedule() {
    if (this.#closed || this.#frame) return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = 0;
      this.#update();
    });
  }

  #update() {
    if (this.#closed) return;
    const top = this.#scroller.scrollTop;
    const height = this.#scroller.clientHeight;
    const margin = height * LOAD_MARGIN_VIEWPORTS;
    const current = this.#current();
    for (const chapter of this.#chapters) {
      const chapterTop = this.#top(chapter);
      const near = chapterTop < top + height + margin && chapterTop + chapter.height > top - margin;
      const far = current && Math.abs(chapter.position - current.position) > KEEP_CHAPTERS;
      if (near && !far) this.#load(chapter).catch(() => {});
      else if (far && (chapter.frame || chapter.loading)) this.#release(chapter);
    }
    const { index, fraction } = this.position;
    const key = `${index}:${fraction.toFixed(4)}`;
    if (key !== this.#lastRelocate) {
      this.#lastRelocate = key;
      this.dispatchEvent(new CustomEvent("relocate", { detail: { index, fraction } }));
    }
  }

  #setHeight(chapter, height) {
    const next = Math.max(1, Math.ceil(height));
    if (next === chapter.height) return;
    const delta = next - chapter.height;
    // Keep the text under the viewport still when a chapter above it changes height.
    const above = this.#top(chapter) + chapter.height <= this.#scroller.scrollTop + 1;
    chapter.height = next;
    chapter.element.style.height = `${next}px`;
    if (above) this.#scroller.scrollTop += delta;
  }

  // The reader's styles, last in the chapter's head (the sanitiser made that head).
  #addStyles(chapter, doc, root) {
    const style = doc.createElementNS(XHTML_NS, "style");
    style.id = STYLE_ID;
    style.textContent = this.#styles;
    (root.firstElementChild ?? root).append(style);
    chapter.style = style;
  }

  #load(chapter) {
    if (chapter.frame && !chapter.loading) return Promise.resolve();
    if (chapter.loading) return chapter.loading;
    const serial = ++chapter.serial;
    chapter.loading = (async () => {
      const url = await chapter.section.load();
      if (this.#closed || serial !== chapter.serial) return;
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-same-origin allow-scripts");
      // Held by the frame itself, whatever the chapter's own markup does: it allows no network source.
      if (this.policy) frame.setAttribute("csp", this.policy);
      frame.setAttribute("scrolling", "no");
      // No click reaches the chapter before its links are intercepted.
      frame.style.pointerEvents = "none";
      frame.title = `Chapter ${chapter.position + 1}`;
      frame.className = "chapter-frame";
      chapter.frame = frame;
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(CHAPTER_TIMEOUT_MESSAGE)), LOAD_TIMEOUT_MS);
        frame.addEventListener(
          "load",
          () => {
            clearTimeout(timer);
            resolve();
          },
          { once: true },
        );
        frame.src = url;
        chapter.element.replaceChildren(frame);
      });
      if (this.#closed || serial !== chapter.serial) return;
      // The frame's own window and document, and the root read through the prototype: a chapter's named elements
      // can hide properties of its document.
      const doc = frame.contentDocument;
      const view = frame.contentWindow;
      const root = doc ? Reflect.get(Document.prototype, "documentElement", doc) : null;
      if (!root || !view) throw new Error("The chapter could not be shown.");
      this.#addStyles(chapter, doc, root);
      this.#wire(chapter, doc);
      frame.style.pointerEvents = "";
      const measure = () => {
        if (serial !== chapter.serial) return;
        chapter.measured = true;
        // The root's own box: its scroll height never falls below the frame's current height.
        this.#setHeight(chapter, root.getBoundingClientRect().height);
      };
      measure();
      chapter.observer = new view.ResizeObserver(measure);
      chapter.observer.observe(root);
      this.hooks.onLoad?.(doc, chapter.section.index);
    })();
    chapter.loading.then(
      () => {
        if (serial === chapter.serial) chapter.loading = null;
        this.#schedule();
      },
      (error) => {
        if (serial !== chapter.serial) return;
        chapter.loading = null;
        this.#release(chapter);
        if (!this.#closed) this.hooks.onError?.(error);
      },
    );
    return chapter.loading;
  }

  #wire(chapter, doc) {
    interceptLinks(doc, (href) => this.hooks.onLink?.(href, chapter.section.index));
    EventTarget.prototype.addEventListener.call(doc, "keydown", (event) => this.hooks.onKey?.(event));
  }

  // Drops the frame but keeps the measured height, so the scroll position stays where it is.
  #release(chapter) {
    chapter.serial += 1;
    chapter.loading = null;
    chapter.observer?.disconnect();
    chapter.observer = null;
    chapter.style = null;
    if (chapter.frame) {
      chapter.frame.remove();
      chapter.frame = null;
    }
    chapter.element.replaceChildren();
  }
}
