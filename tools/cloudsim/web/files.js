// "Your files": a single-page app over the listing service. The list view is virtual: only
// the rows near the visible part of the grid exist in the document.
"use strict";

const ROW_HEIGHT = 48;
const OVERSCAN = 6;
const PAGE_SIZE = 100;

const state = {
  folderId: "root", folder: null, path: [],
  view: "grid", filter: "All types", query: "",
  items: [], total: 0, next: null, loading: false, error: null, generation: 0,
  rows: new Map(), openMenu: null, namesPending: false,
};

async function api(path, options) {
  const response = await fetch(path, Object.assign({ credentials: "same-origin" }, options || {}));
  if (response.status === 401) { signIn(); throw new Error("signed out"); }
  if (!response.ok) throw new Error("HTTP " + response.status);
  return response.json();
}

function el(tag, attrs, children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === "text") node.textContent = value;
    else if (key === "className") node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children || []) node.appendChild(child);
  return node;
}

function folderFromLocation() {
  const prefix = "/files/cloud-documents/folder/";
  if (location.pathname.startsWith(prefix)) return decodeURIComponent(location.pathname.slice(prefix.length));
  return "root";
}

function folderAddress(id) {
  return id === "root" ? "/files/cloud-documents" : "/files/cloud-documents/folder/" + encodeURIComponent(id);
}

// ---------- loading ----------

async function loadFolder() {
  const generation = ++state.generation;
  closeMenu();
  Object.assign(state, { folderId: folderFromLocation(), items: [], total: 0, next: null, error: null, loading: true });
  state.rows.clear();
  render();
  try {
    await fetchPage(generation, 0);
  } catch (error) {
    if (generation !== state.generation) return;
    state.error = error;
    state.loading = false;
    render();
  }
}

async function fetchPage(generation, start) {
  const params = new URLSearchParams({ id: state.folderId, start: String(start), limit: String(PAGE_SIZE),
                                       type: state.filter, q: state.query });
  const page = await api("/api/folders/children?" + params.toString());
  if (generation !== state.generation) return;
  state.folder = page.folder;
  state.total = page.total;
  state.next = page.next;
  state.items.push(...page.items);
  state.loading = false;
  state.namesPending = page.names_pending;
  if (start === 0) render(); else renderRange();
  if (page.names_pending) fetchNames(generation, page.items.map((item) => item.id));
}

async function loadMore() {
  if (state.loading || state.next === null || state.error) return;
  state.loading = true;
  const generation = state.generation;
  try {
    await fetchPage(generation, state.next);
  } catch (error) {
    if (generation !== state.generation) return;
    state.loading = false;
    toast("Could not load more files. Scroll to try again.");
  }
}

async function fetchNames(generation, ids) {
  try {
    const answer = await api("/api/folders/names", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ ids }) });
    if (generation !== state.generation) return;
    for (const item of state.items) {
      if (Object.prototype.hasOwnProperty.call(answer.names, item.id)) item.name = answer.names[item.id];
    }
    for (const [id, row] of state.rows) {
      const item = state.items[row.index];
      if (item && item.name !== undefined) fillName(row.node, item);
    }
    renderGridCards();
  } catch (error) { /* names stay as placeholders; a reload fetches them again */ }
}

// ---------- chrome ----------

function renderBreadcrumbs() {
  const crumbs = $("breadcrumbs");
  crumbs.textContent = "";
  const trail = [{ id: "root", name: "Your files" }].concat((state.folder && state.folder.path) || []);
  trail.forEach((step, index) => {
    if (index > 0) crumbs.appendChild(el("span", { className: "crumb-sep", "aria-hidden": "true", text: "›" }));
    if (index === trail.length - 1) crumbs.appendChild(el("span", { className: "crumb current", "aria-current": "page", text: step.name }));
    else {
      const link = el("a", { className: "crumb", href: folderAddress(step.id), text: step.name });
      link.addEventListener("click", (event) => { event.preventDefault(); openFolder(step.id); });
      crumbs.appendChild(link);
    }
  });
  $("page-title").textContent = trail[trail.length - 1].name;
  document.title = trail[trail.length - 1].name + " | Adobe";
}

function renderToggles() {
  $("ViewToggles_viewGridButton").setAttribute("aria-pressed", String(state.view === "grid"));
  $("ViewToggles_viewListButton").setAttribute("aria-pressed", String(state.view === "list"));
}

function openFolder(id) {
  history.pushState({}, "", folderAddress(id));
  loadFolder();
}

// ---------- listing ----------

function render() {
  renderToggles();
  renderBreadcrumbs();
  const listing = $("listing");
  listing.textContent = "";
  state.rows.clear();
  state.grid = null;
  if (state.error) {
    const retry = el("button", { className: "primary", type: "button", text: "Try again" });
    retry.addEventListener("click", loadFolder);
    listing.appendChild(el("div", { className: "cdo-ErrorState", role: "alert" }, [
      el("h2", { text: "Something went wrong" }),
      el("p", { text: "We couldn't load this folder. Try again later." }), retry]));
    return;
  }
  if (state.loading && state.items.length === 0) {
    listing.appendChild(el("div", { className: "listing-spinner", role: "progressbar", "aria-label": "Loading files" },
                           [el("div", { className: "spinner" })]));
    return;
  }
  if (state.items.length === 0) {
    let heading = "No files to show";
    if (state.query) heading = "No results found";
    else if (state.filter !== "All types") heading = "No compatible files to show";
    listing.appendChild(el("div", { className: "cdo-EmptyState" }, [
      el("div", { className: "empty-art", "aria-hidden": "true" }),
      el("h2", { className: "empty-heading", text: heading }),
      el("p", { text: state.query ? "Try another search." : "Files you save to the cloud appear here." })]));
    return;
  }
  if (state.view === "list") renderList(listing); else renderGridView(listing);
}

function renderList(listing) {
  const grid = el("div", { role: "grid", className: "cdo-Grid", "aria-label": "Files", "aria-rowcount": String(state.total + 1), tabindex: "0" });
  const header = el("div", { role: "row", className: "cdo-HeaderRow", "aria-rowindex": "1" }, [
    el("div", { role: "columnheader", className: "col-name", text: "Name" }),
    el("div", { role: "columnheader", className: "col-type", text: "Type" }),
    el("div", { role: "columnheader", className: "col-size", text: "Size" }),
    el("div", { role: "columnheader", className: "col-modified", text: "Modified" }),
    el("div", { role: "columnheader", className: "col-actions" }, [el("span", { className: "hidden-label", text: "Actions" })])]);
  const body = el("div", { role: "rowgroup", className: "cdo-Body" });
  grid.append(header, body);
  listing.appendChild(grid);
  state.grid = grid;
  state.body = body;
  grid.addEventListener("scroll", () => { closeMenu(); renderRange(); });
  renderRange();
}

function renderRange() {
  if (!state.grid || state.view !== "list") { renderGridCards(); return; }
  const grid = state.grid;
  const loadingRow = state.next !== null ? 1 : 0;
  state.body.style.height = (state.items.length + loadingRow) * ROW_HEIGHT + "px";
  const headerHeight = grid.firstChild.offsetHeight;
  const top = Math.max(0, grid.scrollTop - headerHeight);
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(state.items.length - 1, Math.ceil((top + grid.clientHeight) / ROW_HEIGHT) + OVERSCAN);
  for (const [id, row] of state.rows) {
    if (row.index < first || row.index > last) { row.node.remove(); state.rows.delete(id); }
  }
  for (let index = first; index <= last; index++) {
    const item = state.items[index];
    if (state.rows.has(item.id)) continue;
    const node = buildRow(item, index);
    state.rows.set(item.id, { index, node });
    state.body.appendChild(node);
  }
  let spinner = state.body.querySelector(".cdo-LoadingMore");
  if (loadingRow && !spinner) {
    spinner = el("div", { className: "cdo-LoadingMore", role: "progressbar", "aria-label": "Loading more files" }, [el("div", { className: "spinner small" })]);
    state.body.appendChild(spinner);
  }
  if (spinner) {
    if (!loadingRow) spinner.remove(); else spinner.style.top = state.items.length * ROW_HEIGHT + "px";
  }
  if (state.next !== null && last >= state.items.length - 1 - OVERSCAN) loadMore();
}

const ICONS = { folder: "#e8a33d", project: "#7c4dff", file: "#5b8def" };

function modifiedCell(item) {
  const cell = el("span", { id: "CDOListItem_modifiedDate", className: "cdo-modified" });
  if (item.datetime) cell.appendChild(el("time", { datetime: item.datetime, text: item.modified }));
  else cell.textContent = item.modified;
  if (!item.datetime && item.title) cell.setAttribute("title", item.title);
  return cell;
}

function formatSize(item) {
  if (item.kind !== "file") return "—";
  const size = item.size;
  if (size < 1024) return size + " B";
  if (size < 1024 * 1024) return (size / 1024).toFixed(1) + " KB";
  return (size / 1024 / 1024).toFixed(1) + " MB";
}

function fillName(row, item) {
  const name = row.querySelector(".cdo-name");
  if (item.name === undefined) { name.textContent = ""; name.classList.add("skeleton"); return; }
  name.classList.remove("skeleton");
  name.textContent = item.name;
  name.setAttribute("title", item.name);
}

function menuFor(item) {
  const entries = [];
  if (item.kind === "folder") entries.push(["open", "Open"]);
  if (item.kind === "project") entries.push(["open-express", "Open in Adobe Express"]);
  if (item.kind === "file" && item.downloadable) entries.push(["download", "Download"]);
  entries.push(["share", "Share"], ["rename", "Rename"], ["move", "Move"]);
  if (item.kind === "file") entries.push(["copy", "Make a copy"]);
  entries.push(["delete", "Delete"]);
  const menu = el("div", { role: "menu", className: "cdo-Menu", hidden: "" });
  for (const [key, label] of entries) {
    const entry = el("div", { role: "menuitem", tabindex: "-1", "data-testid": "cdo-action-menu-item-" + key, text: label });
    onClick(entry, (event) => { event.stopPropagation(); menuAction(key, item); });
    menu.appendChild(entry);
  }
  return menu;
}

function buildRow(item, index) {
  const classes = "cdo-ListItem" + (item.kind === "folder" ? " cdo-folder" : "");
  const name = el("span", { className: "cdo-name" });
  const attributes = { id: "CDOItem_ActionMenu", className: "cdo-ActionButton", "aria-label": "More actions",
                       "aria-haspopup": "menu", "aria-expanded": "false" };
  if (controlsAre("pointer-only")) Object.assign(attributes, { role: "button", tabindex: "0" });
  else attributes.type = "button";
  const button = el(controlsAre("pointer-only") ? "div" : "button", attributes,
                    [el("span", { "aria-hidden": "true", text: "⋯" })]);
  const menu = menuFor(item);
  onOpen(button, (event) => { event.stopPropagation(); toggleMenu(button, menu); });
  const listItem = el("div", { className: classes, "data-element-id": item.id }, [
    el("span", { className: "cdo-thumb", "aria-hidden": "true", style: "background:" + ICONS[item.kind] }),
    el("span", { className: "col-name" }, [name]),
    el("span", { className: "col-type cdo-itemType", text: item.type }),
    el("span", { className: "col-size", text: formatSize(item) }),
    el("span", { className: "col-modified" }, [modifiedCell(item)]),
    el("span", { className: "col-actions" }, [button, menu])]);
  fillName(listItem, item);
  name.addEventListener("click", () => activate(item));
  listItem.addEventListener("dblclick", () => activate(item));
  const cell = el("div", { role: "gridcell", className: "cdo-Cell", style: "top: " + index * ROW_HEIGHT + "px" }, [listItem]);
  return el("div", { role: "row", className: "cdo-Row", "aria-rowindex": String(index + 2) }, [cell]);
}

function activate(item) {
  if (item.kind === "folder") openFolder(item.id);
  else if (item.kind === "project") window.open("https://new.express.adobe.com/id/" + encodeURIComponent(item.id), "_blank");
}

// ---------- grid view ----------

function renderGridView(listing) {
  const grid = el("div", { role: "grid", className: "cdo-CardGrid", "aria-label": "Files" });
  listing.appendChild(grid);
  state.cards = grid;
  grid.addEventListener("scroll", () => {
    if (grid.scrollTop + grid.clientHeight > grid.scrollHeight - 400) loadMore();
  });
  renderGridCards();
}

function renderGridCards() {
  if (state.view !== "grid" || !state.cards) return;
  const grid = state.cards;
  grid.textContent = "";
  for (const item of state.items) {
    const card = el("div", { role: "gridcell", className: "cdo-GridItem" + (item.kind === "folder" ? " is-folder" : ""), tabindex: "-1" }, [
      el("div", { className: "card-thumb", "aria-hidden": "true", style: "background:" + ICONS[item.kind] }),
      el("div", { className: "card-name", text: item.name === undefined ? "" : item.name }),
      el("div", { className: "card-meta", text: item.type + (item.modified ? " · " + item.modified : "") })]);
    card.addEventListener("dblclick", () => activate(item));
    card.addEventListener("click", () => { if (item.kind === "folder") activate(item); });
    grid.appendChild(card);
  }
  if (state.next !== null && grid.scrollHeight <= grid.clientHeight + 400) loadMore();
}

// ---------- menus and actions ----------

function toggleMenu(button, menu) {
  const wasOpen = state.openMenu && state.openMenu.menu === menu;
  closeMenu();
  if (wasOpen) return;
  menu.hidden = false;
  button.setAttribute("aria-expanded", "true");
  const cell = button.closest(".cdo-Cell");
  cell.classList.add("menu-open");
  // Open upwards near the bottom of the list so the menu is not cut off by the grid.
  const gridBox = state.grid.getBoundingClientRect();
  const box = button.getBoundingClientRect();
  menu.classList.toggle("upwards", box.bottom + 240 > gridBox.bottom);
  state.openMenu = { button, menu, cell };
  const first = menu.querySelector("[role=menuitem]");
  if (first) first.focus();
}

function closeMenu() {
  if (!state.openMenu) return;
  const { button, menu, cell } = state.openMenu;
  menu.hidden = true;
  button.setAttribute("aria-expanded", "false");
  cell.classList.remove("menu-open");
  state.openMenu = null;
}

async function menuAction(key, item) {
  if (closesByItself()) closeMenu();
  if (key === "open" || key === "open-express") return activate(item);
  if (key !== "download") { toast("This action isn't available right now."); return; }
  toast("Preparing download…");
  try {
    const link = await api("/api/assets/download", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ id: item.id }) });
    // Some files are refused only at the link itself: the tab goes there and shows the site's
    // error page instead of starting a download.
    if (link.navigate) { location.assign(link.href); return; }
    const anchor = el("a", { href: link.href, download: "" });
    document.body.appendChild(anchor);
    anchor.click();
    anchor.remove();
    toast("Download started");
  } catch (error) {
    if (error.message !== "signed out") toast("Download failed. Try again.");
  }
}

// ---------- start ----------

function wireChrome(session) {
  $("account-name").textContent = session.user.name;
  $("avatar").textContent = session.user.name.split(" ").map((word) => word[0]).join("");
  $("avatar").addEventListener("click", (event) => {
    event.stopPropagation();
    const menu = $("account-menu");
    menu.hidden = !menu.hidden;
    $("avatar").setAttribute("aria-expanded", String(!menu.hidden));
  });
  $("sign-out").setAttribute("href", "https://auth.services.adobe.com/signout");
  onClick($("ViewToggles_viewGridButton"), () => setView("grid"));
  onClick($("ViewToggles_viewListButton"), () => setView("list"));
  const search = $("search");
  search.value = state.query;
  search.addEventListener("search-change", (event) => {
    state.query = event.detail;
    remember(sessionStorage, "cdo.search", state.query);
    loadFolder();
  });
  const filter = $("type-filter");
  filter.setOptions(session.type_filters, state.filter);
  filter.addEventListener("filter-change", (event) => {
    state.filter = event.detail;
    remember(localStorage, "cdo.typeFilter", state.filter);
    loadFolder();
  });
  document.addEventListener("click", () => { closeMenu(); $("account-menu").hidden = true; });
  document.addEventListener("keydown", (event) => { if (event.key === "Escape" && closesByItself()) closeMenu(); });
  window.addEventListener("popstate", loadFolder);
  window.addEventListener("resize", () => renderRange());
}

// The view and the type filter are preferences that outlive the tab; the search text lasts
// as long as the tab.
function remember(storage, key, value) {
  try { storage.setItem(key, value); } catch (error) { /* storage disabled */ }
}

function recall(storage, key) {
  try { return storage.getItem(key); } catch (error) { return null; }
}

function setView(view) {
  if (state.view === view) return;
  state.view = view;
  remember(localStorage, "cdo.view", view);
  render();
}

async function start() {
  let session;
  try {
    session = await api("/api/session");
  } catch (error) {
    if (error.message === "signed out") return;
    $("app-loading").replaceChildren(el("p", { className: "fatal", text: "Adobe is not available right now. Try again later." }));
    return;
  }
  const view = recall(localStorage, "cdo.view");
  state.view = view === "list" || view === "grid" ? view : session.view;
  const query = recall(sessionStorage, "cdo.search");
  state.query = query !== null ? query : session.search || "";
  const filter = recall(localStorage, "cdo.typeFilter");
  state.filter = filter !== null && session.type_filters.includes(filter) ? filter : session.type_filter || "All types";
  controls.variant = session.controls || "standard";
  $("app-loading").remove();
  $("app").hidden = false;
  wireChrome(session);
  loadFolder();
}

start();
