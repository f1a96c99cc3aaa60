// Quillbarrow web client: one page over the JSON API. The view lives in the address bar; everything else is held in
// memory. Text that comes from the index is only ever inserted as text nodes, never parsed as markup.
"use strict";

(() => {
  const PAGE_SIZE = 25;
  const MAX_PAGE = 401;
  const MAX_SEARCH_CACHE = 4;
  const MAX_DETAIL_CACHE = 50;
  const CACHE_TTL_MS = 60000;
  const REQUEST_TIMEOUT_MS = 35000;
  const STATE_DELAY_MS = 250;
  const TOAST_MS = 2400;
  const STATS_POLL_MS = 5000;
  const MAX_QUERY_BYTES = 256;
  const THEME_KEY = "quillbarrow-theme";

  const CATEGORY_LABELS = new Map([
    ["video", "Video"],
    ["xxx", "XXX"],
    ["music", "Music"],
    ["audiobook", "Audiobooks"],
    ["ebook", "Ebooks"],
    ["comic", "Comics"],
    ["software", "Software"],
    ["game", "Games"],
    ["archive", "Archives"],
    ["other", "Other"],
    ["unknown", "Unclassified"],
  ]);
  const SORTS = ["time", "seeders", "leechers", "size", "name"];
  const HEX40 = /^[0-9a-fA-F]{40}$/;

  const $ = (id) => document.getElementById(id);
  const root = document.documentElement;
  const searchForm = $("search-form");
  const searchInput = $("search-input");
  const categorySelect = $("category-select");
  const sortSelect = $("sort-select");
  const tabRecent = $("tab-recent");
  const tabTop = $("tab-top");
  const resultsSection = $("results");
  const heading = $("results-heading");
  const statusText = $("results-status");
  const stateBox = $("state-box");
  const stateDot = $("state-dot");
  const stateTitle = $("state-title");
  const stateText = $("state-text");
  const stateAction = $("state-action");
  const resultsWrap = $("results-wrap");
  const resultsBody = $("results-body");
  const pagination = $("pagination");
  const pageLabel = $("page-label");
  const prevButton = $("prev-page");
  const nextButton = $("next-page");
  const detailDialog = $("detail-dialog");
  const detailTitle = $("detail-title");
  const detailBody = $("detail-body");
  const diagnosticsDialog = $("diagnostics-dialog");
  const diagnosticsStatus = $("diagnostics-status");
  const autoRefresh = $("auto-refresh");
  const storeNote = $("store-note");
  const copyDialog = $("copy-dialog");
  const copyTextBox = $("copy-text");
  const toast = $("toast");
  const themeAuto = $("theme-auto");
  const themeToggle = $("theme-toggle");

  // ---- Small helpers ----

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [name, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (name === "className") node.className = value;
        else if (name === "text") node.textContent = value;
        else node.setAttribute(name, value === true ? "" : String(value));
      }
    }
    for (const child of children) {
      if (child === undefined || child === null) continue;
      node.append(typeof child === "string" ? document.createTextNode(child) : child);
    }
    return node;
  }

  const ICONS = {
    magnet: "M6 3v8a6 6 0 0 0 12 0V3M6 7h4M14 7h4M10 3v8a2 2 0 0 0 4 0V3",
    copy: "M9 9h10v10H9zM5 15V5h10",
    details: "M4 6h16M4 12h16M4 18h10",
  };

  function icon(name) {
    const ns = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("focusable", "false");
    const path = document.createElementNS(ns, "path");
    path.setAttribute("d", ICONS[name]);
    svg.append(path);
    return svg;
  }

  const countFormat = new Intl.NumberFormat();
  const sizeFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });
  const SIZE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];

  function formatCount(value) {
    return typeof value === "number" && Number.isFinite(value) ? countFormat.format(value) : "—";
  }

  function formatSize(value) {
    if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "—";
    if (value === 0) return "0 B";
    let unit = 0;
    while (unit < SIZE_UNITS.length - 1 && value >= 1024 ** (unit + 1)) unit += 1;
    if (unit === 0) return `${countFormat.format(value)} B`;
    return `${sizeFormat.format(value / 1024 ** unit)} ${SIZE_UNITS[unit]}`;
  }

  function parseDate(value) {
    if (typeof value !== "string" || value === "") return null;
    const date = new Date(value);
    return Number.isNaN(date.getTime()) ? null : date;
  }

  function formatDate(value) {
    const date = parseDate(value);
    return date ? date.toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" }) : "—";
  }

  function formatDateTime(value) {
    const date = parseDate(value);
    return date ? date.toLocaleString(undefined, { dateStyle: "long", timeStyle: "medium" }) : "—";
  }

  function categoryLabel(category) {
    return CATEGORY_LABELS.get(category) ?? "Unclassified";
  }

  function utf8Length(text) {
    return new TextEncoder().encode(text).length;
  }

  function saveData() {
    return navigator.connection?.saveData === true;
  }

  function isValidHash(hash) {
    return typeof hash === "string" && HEX40.test(hash);
  }

  function displayName(name) {
    return typeof name === "string" && name !== "" ? name : "Untitled";
  }

  function magnetLink(hash, name) {
    return `magnet:?xt=urn:btih:${hash}&dn=${encodeURIComponent(displayName(name))}`;
  }

  function previewLink(hash) {
    return `${location.origin}/preview/#source=${encodeURIComponent(hash)}`;
  }

  function nfoLink(hash, path) {
    return `${location.origin}/preview/#${new URLSearchParams([
      ["source", hash],
      ["nfo", path],
    ])}`;
  }

  // The name as a link to the preview when the hash allows one, else as plain text.
  function previewName(hash, name, className) {
    const text = displayName(name);
    if (!isValidHash(hash)) return el("span", { className, text });
    return el("a", { className, href: previewLink(hash), target: "_blank", rel: "noopener noreferrer", text });
  }

  // ---- Caches ----

  class TtlCache {
    constructor(limit) {
      this.limit = limit;
      this.entries = new Map();
    }

    get(key) {
      const entry = this.entries.get(key);
      if (!entry) return undefined;
      if (Date.now() - entry.time > CACHE_TTL_MS) {
        this.entries.delete(key);
        return undefined;
      }
      return entry.value;
    }

    set(key, value) {
      if (this.entries.has(key)) this.entries.delete(key);
      else if (this.entries.size >= this.limit) this.entries.delete(this.entries.keys().next().value);
      this.entries.set(key, { time: Date.now(), value });
    }
  }

  const searchCache = new TtlCache(MAX_SEARCH_CACHE);
  const detailCache = new TtlCache(MAX_DETAIL_CACHE);
  const searchInflight = new Map();
  const detailInflight = new Map();

  // ---- API calls ----

  class HttpError extends Error {
    constructor(status) {
      super(`HTTP ${status}`);
      this.status = status;
    }
  }
  class TimeoutError extends Error {}
  class MessageError extends Error {}

  const UNEXPECTED = "The index returned an unexpected response. Please try again.";

  async function apiGet(path, signal) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, REQUEST_TIMEOUT_MS);
    const forwardAbort = () => controller.abort();
    if (signal) {
      if (signal.aborted) controller.abort();
      else signal.addEventListener("abort", forwardAbort, { once: true });
    }
    try {
      const response = await fetch(path, { headers: { Accept: "application/json" }, signal: controller.signal });
      if (!response.ok) throw new HttpError(response.status);
      try {
        return await response.json();
      } catch (err) {
        if (err instanceof SyntaxError) throw new MessageError(UNEXPECTED);
        throw err;
      }
    } catch (err) {
      if (timedOut) throw new TimeoutError("timeout");
      throw err;
    } finally {
      clearTimeout(timer);
      if (signal) signal.removeEventListener("abort", forwardAbort);
    }
  }

  function isAbort(err) {
    return err instanceof DOMException && err.name === "AbortError";
  }

  function errorText(err) {
    if (err instanceof HttpError) {
      if (err.status === 429) return "Too many requests. Wait a moment, then try again.";
      if (err.status === 404) return "This torrent is no longer in the index.";
      return `The index couldn’t complete the request (${err.status}). Please try again.`;
    }
    if (err instanceof TimeoutError) return "The request timed out. Please try again.";
    if (err instanceof MessageError) return err.message;
    return "Couldn’t connect to the index. Check your connection and try again.";
  }

  // ---- The view and the address ----

  function readUrl() {
    const params = new URLSearchParams(location.search);
    const path = location.pathname;
    const q = params.get("q") ?? "";
    let category = params.get("category");
    if (category === null && path.startsWith("/browse/")) category = path.split("/")[2] ?? "";
    if (!CATEGORY_LABELS.has(category)) category = "";
    let sort = params.get("sort");
    if (!SORTS.includes(sort)) sort = path === "/recent" ? "time" : "seeders";
    let page = 1;
    const pageText = params.get("page");
    if (pageText !== null && /^[0-9]+$/.test(pageText)) {
      const number = Number(pageText);
      if (Number.isSafeInteger(number) && number >= 1) page = Math.min(number, MAX_PAGE);
    }
    const hash = path.startsWith("/torrent/") ? path.slice("/torrent/".length) : "";
    return { q, category, sort, page, hash };
  }

  function viewQuery(v) {
    const params = new URLSearchParams();
    if (v.q) params.set("q", v.q);
    if (v.category) params.set("category", v.category);
    params.set("sort", v.sort);
    if (v.page > 1) params.set("page", String(v.page));
    return params.toString();
  }

  function stateUrl(v, path) {
    const target = path ?? (v.q ? "/search" : v.sort === "seeders" ? "/top" : "/recent");
    return `${target}?${viewQuery(v)}`;
  }

  function searchKey(v) {
    return JSON.stringify([v.q, v.category, v.sort, v.page]);
  }

  function searchApiUrl(v) {
    const params = new URLSearchParams();
    params.set("q", v.q);
    params.set("sort", v.sort);
    params.set("limit", String(PAGE_SIZE + 1));
    params.set("offset", String((v.page - 1) * PAGE_SIZE));
    if (v.category) params.set("category", v.category);
    return `/api/v1/search?${params}`;
  }

  function detailHref(hash) {
    return `/torrent/${encodeURIComponent(hash)}?${viewQuery(view)}`;
  }

  let view = readUrl();

  // ---- Page chrome ----

  function renderChrome() {
    searchInput.value = view.q;
    categorySelect.value = view.category;
    sortSelect.value = view.sort;

    const recentView = { q: "", category: view.category, sort: "time", page: 1 };
    const topView = { q: "", category: view.category, sort: "seeders", page: 1 };
    tabRecent.href = stateUrl(recentView, "/recent");
    tabTop.href = stateUrl(topView, "/top");
    const browsing = view.q === "";
    tabRecent.toggleAttribute("aria-current", false);
    tabTop.toggleAttribute("aria-current", false);
    if (browsing && view.sort === "time") tabRecent.setAttribute("aria-current", "page");
    if (browsing && view.sort === "seeders") tabTop.setAttribute("aria-current", "page");

    let title;
    if (view.q) title = `Results for “${view.q}”`;
    else if (view.sort === "seeders") title = "Most seeded torrents";
    else if (view.sort === "time") title = "Recent torrents";
    else title = "Browse torrents";
    if (view.category) title += ` · ${categoryLabel(view.category)}`;
    heading.textContent = title;
  }

  // ---- Search ----

  let searchController = null;
  let searchSeq = 0;
  let searchRunning = false;
  let shownKey = null; // the search key of the last search started for the visible list
  let rowsShown = 0;
  let hasNextPage = false;
  let stateTimer = 0;

  function showState({ title, text, loading = false, action = null, onAction = null }) {
    stateTitle.textContent = title;
    stateText.textContent = text;
    stateDot.hidden = !loading;
    stateAction.hidden = !action;
    if (action) stateAction.textContent = action;
    stateAction.onclick = onAction;
    stateBox.hidden = false;
    resultsWrap.hidden = true;
  }

  function showLoadingState() {
    showState({ title: "Searching the index…", text: "Fetching matching torrents.", loading: true });
  }

  function renderPagination() {
    const loading = searchRunning;
    pagination.hidden = view.page === 1 && !hasNextPage && !loading;
    let label = `Page ${view.page}`;
    if (!loading && rowsShown > 0) {
      const first = (view.page - 1) * PAGE_SIZE + 1;
      label += ` · ${first}–${first + rowsShown - 1}`;
    }
    if (!loading && view.page >= MAX_PAGE) label += " · Search or filter to narrow results";
    pageLabel.textContent = label;
    prevButton.disabled = loading || view.page <= 1;
    nextButton.disabled = loading || !hasNextPage || view.page >= MAX_PAGE;
  }

  async function loadSearch() {
    const v = { ...view };
    const key = searchKey(v);
    if (searchController) searchController.abort();
    const controller = new AbortController();
    searchController = controller;
    const seq = ++searchSeq;
    searchRunning = true;
    shownKey = key;
    resultsSection.setAttribute("aria-busy", "true");
    statusText.textContent = "Searching…";
    renderPagination();
    clearTimeout(stateTimer);
    if (rowsShown === 0 || resultsWrap.hidden) {
      showLoadingState();
    } else {
      stateTimer = setTimeout(() => {
        if (seq === searchSeq && searchRunning) showLoadingState();
      }, STATE_DELAY_MS);
    }

    try {
      if (utf8Length(v.q) > MAX_QUERY_BYTES) throw new MessageError("Use a shorter search (up to 256 bytes).");
      let records = searchCache.get(key);
      if (records === undefined && searchInflight.has(key)) {
        try {
          records = await searchInflight.get(key);
        } catch {
          records = undefined;
        }
      }
      if (records === undefined) {
        const url = searchApiUrl(v);
        try {
          records = await apiGet(url, controller.signal);
        } catch (err) {
          if (!(err instanceof HttpError && err.status === 408) || controller.signal.aborted) throw err;
          records = await apiGet(url, controller.signal);
        }
      }
      if (seq !== searchSeq) return;
      if (!Array.isArray(records)) throw new MessageError(UNEXPECTED);

      const rows = records.slice(0, PAGE_SIZE);
      hasNextPage = records.length > PAGE_SIZE;
      renderRows(rows);
      statusText.textContent = `${formatCount(rows.length)} ${rows.length === 1 ? "result" : "results"} on this page`;
      if (rows.length === 0 && v.page === 1) {
        showState({
          title: "No matching torrents",
          text: "Try fewer keywords or choose a different category.",
          action: "Clear search & filters",
          onAction: () => navigate({ ...view, q: "", category: "", page: 1 }),
        });
      } else if (rows.length === 0) {
        showState({
          title: "No results on this page",
          text: "The index may have changed. Return to the first page to continue browsing.",
          action: "First page",
          onAction: () => navigate({ ...view, page: 1 }),
        });
      } else {
        stateBox.hidden = true;
        resultsWrap.hidden = false;
      }
      if (hasNextPage) prefetchSearch({ ...v, page: v.page + 1 });
    } catch (err) {
      if (seq !== searchSeq || isAbort(err)) return;
      rowsShown = 0;
      hasNextPage = false;
      resultsBody.replaceChildren();
      statusText.textContent = "Search unavailable";
      showState({ title: "Couldn’t load results", text: errorText(err), action: "Try again", onAction: loadSearch });
    } finally {
      if (seq === searchSeq) {
        clearTimeout(stateTimer);
        searchRunning = false;
        resultsSection.removeAttribute("aria-busy");
        renderPagination();
        if (!countsReceived) refreshStats();
      }
    }
  }

  function prefetchSearch(v) {
    if (v.page > MAX_PAGE || saveData()) return;
    const key = searchKey(v);
    if (searchCache.get(key) !== undefined || searchInflight.has(key)) return;
    const pending = apiGet(searchApiUrl(v)).then((records) => {
      if (Array.isArray(records)) searchCache.set(key, records);
      return records;
    });
    searchInflight.set(key, pending);
    pending.then(
      () => searchInflight.delete(key),
      () => searchInflight.delete(key),
    );
  }

  function renderRows(records) {
    const rows = records.map(renderRow);
    resultsBody.replaceChildren(...rows);
    rowsShown = rows.length;
  }

  function renderRow(torrent) {
    const hash = typeof torrent.info_hash === "string" ? torrent.info_hash : "";
    const name = displayName(torrent.name);
    const label = categoryLabel(torrent.category);

    const files =
      typeof torrent.file_count === "number" && torrent.file_count > 0
        ? `${formatCount(torrent.file_count)} files`
        : "File list pending";
    const meta = el(
      "div",
      { className: "row-meta" },
      el("span", { className: "row-hash", text: hash.slice(0, 8) }),
      " · ",
      files,
      el("span", { className: "row-category-inline", text: ` · ${label}` }),
    );
    const nameCell = el("td", { className: "col-name" }, previewName(hash, torrent.name, "row-name"), meta);

    const badge = el("span", { className: "badge", "data-category": torrent.category, text: label });
    const updated = parseDate(torrent.updated_at);
    const updatedNode = updated
      ? el(
          "time",
          { datetime: updated.toISOString(), title: formatDateTime(torrent.updated_at) },
          formatDate(torrent.updated_at),
        )
      : "—";

    const copyButton = el(
      "button",
      { className: "icon-button", type: "button", "aria-label": `Copy magnet for ${name}`, title: "Copy magnet" },
      icon("copy"),
    );
    copyButton.addEventListener("click", () => copyText(magnetLink(hash, torrent.name), "Magnet link copied"));

    const details = el(
      "a",
      { className: "icon-button", href: detailHref(hash), "aria-label": `Details for ${name}`, title: "Details" },
      icon("details"),
    );
    const prefetch = () => prefetchDetail(hash);
    details.addEventListener("pointerenter", prefetch, { once: true });
    details.addEventListener("focus", prefetch, { once: true });
    details.addEventListener("click", (event) => {
      if (!isPlainClick(event)) return;
      event.preventDefault();
      detailOpener = details;
      detailReturnUrl = location.pathname + location.search;
      history.pushState({ detailMarker: true }, "", details.getAttribute("href"));
      view = readUrl();
      openTorrent(view.hash);
    });

    const actions = el(
      "div",
      { className: "actions" },
      el(
        "a",
        {
          className: "icon-button",
          href: magnetLink(hash, torrent.name),
          "aria-label": `Open magnet for ${name}`,
          title: "Open magnet",
        },
        icon("magnet"),
      ),
      copyButton,
      details,
    );

    return el(
      "tr",
      null,
      nameCell,
      el("td", { className: "col-category" }, badge),
      el("td", { className: "col-size", text: formatSize(torrent.total_size) }),
      el(
        "td",
        { className: "col-seeders", title: "Recorded seeder count; availability may have changed" },
        formatCount(torrent.seeders),
        el("span", { className: "seeders-suffix", text: " seeders" }),
      ),
      el("td", { className: "col-updated" }, updatedNode),
      el("td", { className: "col-actions" }, actions),
    );
  }

  function isPlainClick(event) {
    return event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey;
  }

  // Pushes the view's address and loads its results.
  function navigate(next) {
    view = { ...next, hash: "" };
    history.pushState(null, "", stateUrl(view));
    renderChrome();
    loadSearch();
  }

  function applyLocation() {
    view = readUrl();
    renderChrome();
    if (searchKey(view) !== shownKey || searchRunning) loadSearch();
    if (view.hash) openTorrent(view.hash);
    else closeDetail(false);
  }

  // ---- Details ----

  let detailController = null;
  let detailSeq = 0;
  let detailOpener = null;
  let detailReturnUrl = null;

  function prefetchDetail(hash) {
    if (!isValidHash(hash) || saveData()) return;
    if (detailCache.get(hash) !== undefined || detailInflight.has(hash)) return;
    const pending = apiGet(`/api/v1/torrents/${encodeURIComponent(hash)}`).then((torrent) => {
      if (torrent && typeof torrent === "object" && !Array.isArray(torrent)) detailCache.set(hash, torrent);
      return torrent;
    });
    detailInflight.set(hash, pending);
    pending.then(
      () => detailInflight.delete(hash),
      () => detailInflight.delete(hash),
    );
  }

  function openDialog(dialog) {
    if (!dialog.open) dialog.showModal();
  }

  async function openTorrent(hash) {
    if (detailController) detailController.abort();
    const controller = new AbortController();
    detailController = controller;
    const seq = ++detailSeq;
    if (diagnosticsDialog.open) diagnosticsDialog.close();

    const cached = detailCache.get(hash);
    if (cached !== undefined) {
      openDialog(detailDialog);
      renderTorrent(cached);
      detailDialog.scrollTop = 0;
      return;
    }

    detailTitle.textContent = "Loading torrent…";
    detailBody.replaceChildren(el("p", { className: "note", text: "Fetching metadata and files." }));
    openDialog(detailDialog);
    detailDialog.scrollTop = 0;
    try {
      if (!isValidHash(hash)) throw new MessageError("This torrent link doesn’t contain a valid info hash.");
      let torrent;
      if (detailInflight.has(hash)) {
        try {
          torrent = await detailInflight.get(hash);
        } catch {
          torrent = undefined;
        }
      }
      if (torrent === undefined) {
        torrent = await apiGet(`/api/v1/torrents/${encodeURIComponent(hash)}`, controller.signal);
      }
      if (seq !== detailSeq || controller.signal.aborted || !detailDialog.open) return;
      if (!torrent || typeof torrent !== "object" || Array.isArray(torrent)) throw new MessageError(UNEXPECTED);
      detailCache.set(hash, torrent);
      renderTorrent(torrent);
    } catch (err) {
      if (seq !== detailSeq || isAbort(err) || !detailDialog.open) return;
      detailTitle.textContent = "Couldn’t load torrent";
      const retry = el("button", { className: "button", type: "button", text: "Try again" });
      retry.addEventListener("click", () => openTorrent(hash));
      detailBody.replaceChildren(el("p", { className: "error-text", text: errorText(err) }), retry);
    }
  }

  function renderTorrent(torrent) {
    const hash = typeof torrent.info_hash === "string" ? torrent.info_hash : "";
    const valid = isValidHash(hash);
    detailTitle.replaceChildren(previewName(hash, torrent.name));

    const preview = valid
      ? el("a", {
          className: "button primary",
          href: previewLink(hash),
          target: "_blank",
          rel: "noopener noreferrer",
          text: "Open in Preview ↗",
        })
      : el("span", { className: "button primary inert", "aria-disabled": "true", text: "Open in Preview ↗" });
    const copyMagnet = el("button", { className: "button", type: "button", text: "Copy magnet" });
    copyMagnet.addEventListener("click", () => copyText(magnetLink(hash, torrent.name), "Magnet link copied"));
    const copyHash = el("button", { className: "button", type: "button", text: "Copy hash" });
    copyHash.addEventListener("click", () => copyText(hash, "Info hash copied"));
    const actions = el(
      "div",
      { className: "detail-actions" },
      preview,
      el("a", { className: "button", href: magnetLink(hash, torrent.name), text: "Open magnet ↗" }),
      copyMagnet,
      copyHash,
    );

    const item = (term, value) => [el("dt", { text: term }), el("dd", null, value)];
    const source = typeof torrent.source === "string" && torrent.source !== "" ? torrent.source : "—";
    const list = el(
      "dl",
      { className: "detail-list" },
      ...item("Category", categoryLabel(torrent.category)),
      ...item("Total size", formatSize(torrent.total_size)),
      ...item("Seeders / Leechers", `${formatCount(torrent.seeders)} / ${formatCount(torrent.leechers)} (recorded)`),
      ...item("First seen", formatDateTime(torrent.first_seen_at)),
      ...item("Updated", formatDateTime(torrent.updated_at)),
      ...item("Source", source),
      ...item("Info hash", el("code", { text: hash })),
    );

    const files = Array.isArray(torrent.files) ? torrent.files : [];
    const filesHead = el(
      "h3",
      { className: "files-head" },
      "Files",
      el("span", { className: "badge", text: formatCount(files.length) }),
    );
    let filesBody;
    if (files.length === 0) {
      filesBody = el("p", {
        className: "empty-files",
        text: "The file list hasn’t been resolved yet. This record contains summary metadata.",
      });
    } else {
      filesBody = el(
        "ul",
        { className: "file-list" },
        ...files.map((file) => {
          const path = typeof file?.path === "string" ? file.path : "";
          const nfo =
            valid && path.toLowerCase().endsWith(".nfo")
              ? el("a", {
                  href: nfoLink(hash, path),
                  target: "_blank",
                  rel: "noopener noreferrer",
                  text: "View NFO ↗",
                })
              : null;
          return el(
            "li",
            null,
            el("span", { className: "file-path", text: path }),
            nfo,
            el("span", { className: "file-size", text: formatSize(file?.size) }),
          );
        }),
      );
    }
    detailBody.replaceChildren(actions, list, el("section", { className: "files" }, filesHead, filesBody));
  }

  // Closes the detail dialog. A close by the user also restores the address and the focus; a close caused by a
  // back or forward step leaves both alone.
  function closeDetail(byUser) {
    if (detailController) detailController.abort();
    detailController = null;
    detailSeq += 1;
    if (copyDialog.open) copyDialog.close();
    if (!detailDialog.open) return;
    detailDialog.close();
    if (!byUser) return;
    if (location.pathname.startsWith("/torrent/")) {
      if (history.state && history.state.detailMarker) {
        history.back();
      } else {
        history.replaceState(null, "", detailReturnUrl ?? stateUrl({ ...view, hash: "" }));
        view = readUrl();
      }
    }
    const target = detailOpener && detailOpener.isConnected ? detailOpener : searchInput;
    detailOpener = null;
    detailReturnUrl = null;
    target.focus();
  }

  // ---- Copying ----

  let toastTimer = 0;

  function showToast(message) {
    toast.textContent = message;
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toast.hidden = true;
    }, TOAST_MS);
  }

  async function copyText(text, message) {
    try {
      if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
      showToast(message);
    } catch {
      copyTextBox.value = text;
      openDialog(copyDialog);
      copyTextBox.focus();
      copyTextBox.select();
    }
  }

  // ---- Diagnostics ----

  let statsRunning = false;
  let countsReceived = false;

  function setFigure(id, text) {
    $(id).textContent = text;
  }

  async function refreshStats() {
    if (statsRunning) return;
    statsRunning = true;
    try {
      const [crawler, counts, store] = await Promise.allSettled([
        apiGet("/api/v1/crawler/stats"),
        apiGet("/api/v1/stats"),
        apiGet("/api/v1/search/stats"),
      ]);
      const crawlerStats = objectOf(crawler);
      const countStats = objectOf(counts);
      const storeStats = objectOf(store);

      if (countStats) {
        countsReceived = true;
        setFigure("stat-torrents", formatCount(countStats.torrents));
      }
      if (crawlerStats) {
        setFigure("stat-indexed", formatCount(crawlerStats.torrents_indexed));
        setFigure("stat-nodes", formatCount(crawlerStats.nodes_known));
        setFigure("stat-hashes", formatCount(crawlerStats.hashes_unique));
        setFigure("stat-metadata", formatCount(crawlerStats.metadata_successes));
        setFigure("stat-drops", formatCount(crawlerStats.queue_drops));
        $("stat-drops").classList.toggle("danger", crawlerStats.queue_drops > 0);
      }

      const state = storeStats ? storeStats.state : null;
      const ready = state === "ready";
      let backend = "—";
      if (storeStats) backend = ready ? "Native store" : state === "warming" ? "SQLite (warming)" : "SQLite";
      setFigure("stat-backend", backend);
      setFigure("stat-documents", ready ? formatCount(storeStats.documents) : "—");
      setFigure("stat-terms", ready ? formatCount(storeStats.terms) : "—");
      setFigure("stat-memory", ready ? formatSize(storeStats.estimated_memory_bytes) : "—");
      if (ready) {
        storeNote.textContent =
          `Native store ready · cache ${formatSize(storeStats.index_bytes)}` +
          ` · revision ${String(storeStats.revision)}` +
          ` · ${formatCount(storeStats.overlay_documents)} pending changes.`;
      } else if (state === "warming") {
        storeNote.textContent = "Native store is loading in the background; searches use SQLite until it is ready.";
      } else if (state === "disabled") {
        storeNote.textContent = "Native store is disabled; searches use SQLite.";
      } else {
        storeNote.textContent = "Search store status is unavailable.";
      }

      const countsWarming =
        counts.status === "rejected" && counts.reason instanceof HttpError && counts.reason.status === 503;
      if (countsWarming && crawlerStats) {
        diagnosticsStatus.textContent = "Counting the index. Crawler metrics are available below.";
      } else if (!countStats || !crawlerStats) {
        diagnosticsStatus.textContent = "Some metrics are unavailable. They’ll update on the next refresh.";
      } else if (crawlerStats.dht_queries > 0 || crawlerStats.nodes_known > 0) {
        diagnosticsStatus.textContent = `Crawler observations · Updated ${new Date().toLocaleTimeString()}`;
      } else {
        diagnosticsStatus.textContent =
          "No crawler activity recorded this session. Discovery may be disabled or starting.";
      }
    } finally {
      statsRunning = false;
    }
  }

  // The answer of one settled call when it is a JSON object, else null.
  function objectOf(settled) {
    const value = settled.status === "fulfilled" ? settled.value : null;
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  }

  function statsDue() {
    if (document.visibilityState !== "visible" || searchRunning) return false;
    return !countsReceived || (diagnosticsDialog.open && autoRefresh.checked);
  }

  // ---- Theme ----

  let themeFallback = null; // the choice made this session when the storage cannot keep it

  function themeMode() {
    let stored = null;
    try {
      stored = localStorage.getItem(THEME_KEY);
    } catch {
      stored = themeFallback;
    }
    return stored === "light" || stored === "dark" ? stored : "auto";
  }

  function storeTheme(mode) {
    try {
      localStorage.setItem(THEME_KEY, mode);
    } catch {
      themeFallback = mode;
    }
    applyTheme();
  }

  function applyTheme() {
    const mode = themeMode();
    const hour = new Date().getHours();
    const theme = mode === "auto" ? (hour >= 7 && hour < 19 ? "light" : "dark") : mode;
    root.setAttribute("data-theme-mode", mode);
    root.setAttribute("data-theme", theme);
    const label = theme === "dark" ? "Switch to light theme" : "Switch to dark theme";
    themeToggle.setAttribute("aria-label", label);
    themeToggle.title = label;
    themeToggle.setAttribute("aria-pressed", String(theme === "dark"));
    themeAuto.setAttribute("aria-pressed", String(mode === "auto"));
    let zone = "";
    try {
      zone = Intl.DateTimeFormat().resolvedOptions().timeZone ?? "";
    } catch {
      zone = "";
    }
    themeAuto.title = `Automatic: light 7 am–7 pm, dark overnight (${zone})`;
  }

  function scheduleThemeTick() {
    const wait = 60000 - (Date.now() % 60000) + 20;
    setTimeout(() => {
      applyTheme();
      scheduleThemeTick();
    }, wait);
  }

  // ---- Start ----

  // A bookmark with credentials: drop them from the address bar so relative requests and new tabs carry none.
  // Location itself has no user name or password: the parsed address does. Browsers that hide them from the
  // page, or refuse to change them in place, keep their own behaviour.
  const startAddress = new URL(location.href);
  if (startAddress.username || startAddress.password) {
    startAddress.username = "";
    startAddress.password = "";
    try {
      history.replaceState(history.state, "", startAddress.href);
    } catch {
      // the address stays as it is
    }
  }

  applyTheme();
  scheduleThemeTick();
  window.addEventListener("focus", applyTheme);
  window.addEventListener("storage", (event) => {
    if (event.key === THEME_KEY || event.key === null) applyTheme();
  });
  themeToggle.addEventListener("click", () => {
    storeTheme(root.getAttribute("data-theme") === "dark" ? "light" : "dark");
  });
  themeAuto.addEventListener("click", () => storeTheme("auto"));

  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") return;
    applyTheme();
    if (statsDue()) refreshStats();
  });
  setInterval(() => {
    if (statsDue()) refreshStats();
  }, STATS_POLL_MS);

  searchForm.addEventListener("submit", (event) => {
    event.preventDefault();
    navigate({ ...view, q: searchInput.value.trim(), page: 1 });
  });
  categorySelect.addEventListener("change", () => {
    navigate({ ...view, q: searchInput.value.trim(), category: categorySelect.value, page: 1 });
  });
  sortSelect.addEventListener("change", () => {
    navigate({ ...view, q: searchInput.value.trim(), sort: sortSelect.value, page: 1 });
  });
  prevButton.addEventListener("click", () => {
    if (view.page > 1) navigate({ ...view, page: view.page - 1 });
  });
  nextButton.addEventListener("click", () => {
    if (view.page < MAX_PAGE) navigate({ ...view, page: view.page + 1 });
  });

  for (const link of document.querySelectorAll("a[data-nav]")) {
    link.addEventListener("click", (event) => {
      if (!isPlainClick(event)) return;
      event.preventDefault();
      history.pushState(null, "", link.getAttribute("href"));
      applyLocation();
    });
  }
  document.querySelector(".skip-link").addEventListener("click", (event) => {
    event.preventDefault();
    searchInput.focus();
  });
  window.addEventListener("popstate", applyLocation);

  $("diagnostics-button").addEventListener("click", () => {
    openDialog(diagnosticsDialog);
    refreshStats();
  });
  autoRefresh.addEventListener("change", () => {
    if (autoRefresh.checked) refreshStats();
  });

  // Dialogs close on their × button, on Escape and on a click outside their box.
  for (const dialog of [detailDialog, diagnosticsDialog, copyDialog]) {
    const close = () => (dialog === detailDialog ? closeDetail(true) : dialog.close());
    dialog.querySelector("[data-close]").addEventListener("click", close);
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      close();
    });
    dialog.addEventListener("click", (event) => {
      if (event.target !== dialog) return;
      const box = dialog.getBoundingClientRect();
      const inside =
        event.clientX >= box.left &&
        event.clientX <= box.right &&
        event.clientY >= box.top &&
        event.clientY <= box.bottom;
      if (!inside) close();
    });
  }

  applyLocation();
})();
