// Test aid, inert unless the address carries ?cloudsim-selfcheck=...: it works the page the
// way a person would (list view, scrolling, a row's Download, the Download panel) and writes
// what it saw into <pre id="cloudsim-selfcheck"> so that a headless browser's DOM dump
// carries the result.
"use strict";
(function () {
  const mode = new URLSearchParams(location.search).get("cloudsim-selfcheck");
  if (!mode) return;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const visible = (node) => !!node && node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden";

  async function until(test, limit) {
    for (let waited = 0; waited < limit; waited += 100) {
      const value = test();
      if (value) return value;
      await sleep(100);
    }
    return null;
  }

  function report(result) {
    const text = JSON.stringify(result).replace(/[<>&\u007f-\uffff]/g,
      (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
    const pre = document.createElement("pre");
    pre.id = "cloudsim-selfcheck";
    pre.textContent = text;
    document.body.appendChild(pre);
  }

  function rowRecord(row) {
    const modified = row.querySelector("#CDOListItem_modifiedDate");
    const time = modified && modified.querySelector("time[datetime]");
    const cell = row.closest("[role=gridcell]");
    return {
      id: row.getAttribute("data-element-id"),
      name: (row.querySelector(".cdo-name") || { innerText: "" }).innerText.trim(),
      type: (row.querySelector(".cdo-itemType") || { innerText: "" }).innerText.trim(),
      modified: modified ? modified.innerText : "",
      datetime: time ? time.getAttribute("datetime") : "",
      title: modified ? modified.getAttribute("title") || "" : "",
      folder: row.classList.contains("cdo-folder"),
      downloadable: !!row.querySelector("[data-testid=cdo-action-menu-item-download]"),
      offset: cell ? parseFloat(cell.style.top) || 0 : 0,
    };
  }

  function emptyText() {
    const heading = [...document.querySelectorAll("h2")].find((h) => visible(h) && /^No (?:compatible )?files to show$/.test(h.innerText));
    return heading ? heading.innerText : "";
  }

  async function harvest() {
    const result = { host: location.hostname, path: location.pathname, view_before: "", search_before: "",
                     filter_before: "", clicked_list: false, max_rendered: 0, rows: [], empty: "", error: "", steps: 0 };
    const ready = await until(() => document.querySelector(".cdo-ListItem, .cdo-GridItem, .cdo-EmptyState, .cdo-ErrorState"), 20000);
    const search = document.getElementById("search");
    result.search_before = search && search.shadowRoot ? search.shadowRoot.querySelector("input").value : "";
    const filter = document.getElementById("type-filter");
    result.filter_before = filter && filter.shadowRoot ? filter.shadowRoot.querySelector(".trigger").innerText.trim() : "";
    if (!ready) { result.error = "nothing shown"; return result; }
    result.view_before = document.querySelector(".cdo-CardGrid") ? "grid" : "list";
    const error = document.querySelector(".cdo-ErrorState");
    if (error) { result.error = error.innerText.trim(); return result; }
    if (result.view_before === "grid") {
      document.getElementById("ViewToggles_viewListButton").click();
      result.clicked_list = true;
    }
    await until(() => document.querySelector(".cdo-ListItem, .cdo-EmptyState"), 20000);
    result.empty = emptyText();
    if (result.empty) return result;
    const grid = document.querySelector("[role=grid]");
    const seen = new Map();
    let quiet = 0, previous = -1;
    for (let step = 0; step < 4000 && quiet < 12; step++) {
      await sleep(250);
      const rows = document.querySelectorAll(".cdo-ListItem[data-element-id]");
      result.max_rendered = Math.max(result.max_rendered, rows.length);
      for (const row of rows) {
        const record = rowRecord(row);
        if (record.id && record.name) seen.set(record.id, record);
      }
      const bottom = grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 2;
      quiet = bottom && seen.size === previous ? quiet + 1 : 0;
      previous = seen.size;
      grid.scrollTop += Math.max(75, grid.clientHeight * 0.7);
      // A DOM dump runs in virtual time without frames, so the browser never fires the
      // scroll event that would follow; deliver it as the browser would.
      grid.dispatchEvent(new Event("scroll"));
      result.steps = step + 1;
    }
    result.rows = [...seen.values()];
    result.grid = { client_height: grid.clientHeight, scroll_height: grid.scrollHeight, scroll_top: grid.scrollTop };
    return result;
  }

  async function editor() {
    const result = { host: location.hostname, title: "", options: [], dialog_open: false };
    const button = await until(() => { const b = document.getElementById("download-btn"); return visible(b) && b; }, 30000);
    if (!button) { result.error = "editor did not load"; return result; }
    result.title = document.getElementById("document-title").innerText.trim();
    button.click();
    const commit = document.getElementById("dialog-download-btn");
    result.dialog_open = visible(commit) && commit.getAttribute("role") === "button";
    const picker = document.getElementById("format-picker").shadowRoot;
    const trigger = picker.querySelector("[role=button], button");
    result.format_control = trigger.getAttribute("aria-labelledby").split(" ").map((id) => picker.getElementById(id).textContent.trim()).join(" ");
    trigger.click();
    await sleep(100);
    for (const option of picker.querySelectorAll("[role=option]")) {
      if (!visible(option)) continue;
      result.options.push({ label: option.innerText.trim(), disabled: option.getAttribute("aria-disabled") === "true" });
    }
    return result;
  }

  // Chooses Download in the menu of the row named by ?cloudsim-file=. A page that goes
  // elsewhere leaves that document to the dump; a page that stays reports so.
  async function download() {
    const name = new URLSearchParams(location.search).get("cloudsim-file");
    const result = { host: location.hostname, stayed: false };
    await until(() => document.querySelector(".cdo-ListItem, .cdo-GridItem, .cdo-EmptyState, .cdo-ErrorState"), 20000);
    if (document.querySelector(".cdo-CardGrid")) document.getElementById("ViewToggles_viewListButton").click();
    const row = await until(() => [...document.querySelectorAll(".cdo-ListItem[data-element-id]")]
      .find((item) => item.querySelector(".cdo-name").innerText.trim() === name), 20000);
    if (!row) { result.error = "no row " + name; return result; }
    row.querySelector("#CDOItem_ActionMenu").click();
    row.querySelector("[data-testid=cdo-action-menu-item-download]").click();
    await sleep(10000);
    result.stayed = true;
    return result;
  }

  const run = { editor, download }[mode] || harvest;
  run().then(report, (error) => report({ error: String(error) }));
})();
