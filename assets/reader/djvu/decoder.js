// The isolated DjVu decoder: answers the reader's bridge by window messages and decodes in DjVu.js's worker.

const TEXTS = {
  indirect: "This DjVu file refers to separate page files. Open a bundled DjVu edition.",
  unknown: "Unknown DjVu request.",
  notOpen: "No DjVu document is open.",
};

let worker = null;

function terminate() {
  worker?.terminate();
  worker = null;
}

function post(message, transfer = []) {
  window.parent.postMessage(message, location.origin, transfer);
}

const fourCC = (bytes, at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);

// A multi-page document whose directory lacks the bundled flag keeps its pages in separate files.
function isIndirect(buffer) {
  const bytes = new Uint8Array(buffer, 0, Math.min(buffer.byteLength, 32));
  if (bytes.length < 21 || fourCC(bytes, 0) !== "AT&T" || fourCC(bytes, 4) !== "FORM") return false;
  if (fourCC(bytes, 12) !== "DJVM" || fourCC(bytes, 16) !== "DIRM") return false;
  return (bytes[24] & 0x80) === 0;
}

async function handle({ command, buffer, index }) {
  if (command === "open") {
    terminate();
    if (!(buffer instanceof ArrayBuffer)) throw new Error(TEXTS.unknown);
    if (isIndirect(buffer)) throw new Error(TEXTS.indirect);
    worker = new globalThis.DjVu.Worker();
    await worker.createDocument(buffer);
    return { value: await worker.doc.getPagesQuantity().run() };
  }
  if (command === "page") {
    if (!worker) throw new Error(TEXTS.notOpen);
    if (!Number.isInteger(index) || index < 0) throw new Error(TEXTS.unknown);
    const image = await worker.doc.getPage(index + 1).getImageData().run();
    return { value: image, transfer: [image.data.buffer] };
  }
  if (command === "close") {
    terminate();
    return { value: true };
  }
  throw new Error(TEXTS.unknown);
}

window.addEventListener("message", async (event) => {
  if (event.source !== window.parent || event.origin !== location.origin) return;
  const data = event.data;
  if (!data || typeof data !== "object" || data.type !== "djvu-request") return;
  const id = data.id;
  try {
    const { value, transfer } = await handle(data);
    post({ type: "djvu-response", id, value }, transfer);
  } catch (error) {
    const message = typeof error?.message === "string" && error.message ? error.message : String(error);
    post({ type: "djvu-response", id, error: message });
  }
});
window.addEventListener("pagehide", terminate);

post({ type: "djvu-ready" });
