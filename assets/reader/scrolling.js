// Pointer gestures of the reader: dragging a zoomed page pans its scroller, while text selection keeps working
// (a drag that starts on text, with a modifier key or with a selection in progress is left to the browser).

const DRAG_THRESHOLD_PX = 4;

// Whether the document holds a non-empty selection (a click then ends the selection instead of turning a page).
export function hasSelection(doc = document) {
  const selection = doc.getSelection?.();
  return Boolean(selection && !selection.isCollapsed && String(selection).trim() !== "");
}

function startsOnText(event) {
  const target = event.target;
  if (!(target instanceof Element)) return false;
  if (target.closest("input, select, textarea, button, a[href], [contenteditable]")) return true;
  // Selectable text layers (PDF text, converted documents) opt in with this attribute.
  return Boolean(target.closest("[data-selectable]"));
}

// Drag-to-pan for a scroll container. Returns a function that removes the gesture.
export function enableDragPan(scroller, { canPan = () => true } = {}) {
  let drag = null;
  const onDown = (event) => {
    if (event.pointerType !== "mouse" || event.button !== 0) return;
    if (event.altKey || event.shiftKey || event.ctrlKey || event.metaKey) return;
    if (startsOnText(event) || hasSelection(scroller.ownerDocument) || !canPan()) return;
    const pannable = scroller.scrollWidth > scroller.clientWidth || scroller.scrollHeight > scroller.clientHeight;
    if (!pannable) return;
    drag = {
      id: event.pointerId,
      x: event.clientX,
      y: event.clientY,
      left: scroller.scrollLeft,
      top: scroller.scrollTop,
      moved: false,
    };
  };
  const onMove = (event) => {
    if (!drag || event.pointerId !== drag.id) return;
    const dx = event.clientX - drag.x;
    const dy = event.clientY - drag.y;
    if (!drag.moved && Math.hypot(dx, dy) < DRAG_THRESHOLD_PX) return;
    if (!drag.moved) {
      drag.moved = true;
      scroller.setPointerCapture?.(event.pointerId);
      scroller.classList.add("panning");
    }
    scroller.scrollLeft = drag.left - dx;
    scroller.scrollTop = drag.top - dy;
    event.preventDefault();
  };
  const onUp = (event) => {
    if (!drag || event.pointerId !== drag.id) return;
    if (drag.moved) {
      scroller.releasePointerCapture?.(event.pointerId);
      scroller.classList.remove("panning");
      // The click that ends a pan must not also turn the page.
      const swallow = (click) => {
        click.stopPropagation();
        click.preventDefault();
      };
      scroller.addEventListener("click", swallow, { capture: true, once: true });
      setTimeout(() => scroller.removeEventListener("click", swallow, { capture: true }), 0);
    }
    drag = null;
  };
  scroller.addEventListener("pointerdown", onDown);
  scroller.addEventListener("pointermove", onMove);
  scroller.addEventListener("pointerup", onUp);
  scroller.addEventListener("pointercancel", onUp);
  return () => {
    scroller.removeEventListener("pointerdown", onDown);
    scroller.removeEventListener("pointermove", onMove);
    scroller.removeEventListener("pointerup", onUp);
    scroller.removeEventListener("pointercancel", onUp);
  };
}
