// The reader side of the DjVu bridge: the decoder runs in a hidden frame of its own page and is reached only by
// window messages from and to this origin.

const READY_TIMEOUT_MS = 15000;
const CALL_TIMEOUT_MS = 60000;

export const DJVU_TEXTS = Object.freeze({
  notStarted: "The DjVu decoder could not start. Reload to retry.",
  noAnswer: "The DjVu decoder did not respond.",
  closed: "Reader closed.",
});

export class DjVuBridge {
  #frame = null;
  #pending = new Map();
  #ready = null;
  #closed = false;
  #onMessage = (event) => this.#receive(event);

  constructor() {
    this.#frame = document.createElement("iframe");
    this.#frame.hidden = true;
    this.#frame.setAttribute("aria-hidden", "true");
    this.#frame.tabIndex = -1;
    this.#ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.#fail("ready", DJVU_TEXTS.notStarted), READY_TIMEOUT_MS);
      this.#pending.set("ready", { resolve, reject, timer });
    });
    window.addEventListener("message", this.#onMessage);
    this.#frame.src = new URL("decoder.html", import.meta.url).href;
    document.body.append(this.#frame);
  }

  // Hands the whole file (transferred) to the decoder; gives the number of pages.
  async open(buffer) {
    return this.#call({ command: "open", buffer }, [buffer]);
  }

  // The page's ImageData (0-based index).
  async page(index) {
    return this.#call({ command: "page", index });
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    try {
      const request = { type: "djvu-request", id: crypto.randomUUID(), command: "close" };
      this.#frame.contentWindow?.postMessage(request, location.origin);
    } catch {
      // The frame may already be gone.
    }
    for (const id of [...this.#pending.keys()]) this.#fail(id, DJVU_TEXTS.closed);
    window.removeEventListener("message", this.#onMessage);
    this.#frame.remove();
  }

  async #call(request, transfer = []) {
    if (this.#closed) throw new Error(DJVU_TEXTS.closed);
    await this.#ready;
    if (this.#closed) throw new Error(DJVU_TEXTS.closed);
    const id = crypto.randomUUID();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.#fail(id, DJVU_TEXTS.noAnswer), CALL_TIMEOUT_MS);
      this.#pending.set(id, { resolve, reject, timer });
      this.#frame.contentWindow.postMessage({ type: "djvu-request", id, ...request }, location.origin, transfer);
    });
  }

  #fail(id, message) {
    const pending = this.#pending.get(id);
    if (!pending) return;
    this.#pending.delete(id);
    clearTimeout(pending.timer);
    pending.reject(new Error(message));
  }

  #receive(event) {
    if (event.source !== this.#frame.contentWindow || event.origin !== location.origin) return;
    const data = event.data;
    if (!data || typeof data !== "object") return;
    if (data.type === "djvu-ready") {
      const pending = this.#pending.get("ready");
      if (!pending) return;
      this.#pending.delete("ready");
      clearTimeout(pending.timer);
      pending.resolve();
      return;
    }
    if (data.type !== "djvu-response" || typeof data.id !== "string") return;
    const pending = this.#pending.get(data.id);
    if (!pending) return;
    this.#pending.delete(data.id);
    clearTimeout(pending.timer);
    if (typeof data.error === "string") pending.reject(new Error(data.error));
    else pending.resolve(data.value);
  }
}
