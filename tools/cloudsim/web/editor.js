// The Express editor: loads one project and exports it through the Download panel.
"use strict";

class ExPicker extends HTMLElement {
  constructor() {
    super();
    const root = this.attachShadow({ mode: "open" });
    root.innerHTML = `
      <style>
        :host { display: block; position: relative; }
        .label { display: block; font-size: 12px; color: #555; margin-bottom: 4px; }
        .trigger { width: 100%; display: flex; justify-content: space-between; align-items: center; height: 32px; padding: 0 10px;
                   border: 1px solid #b3b3b3; border-radius: 4px; background: #fff; font: inherit; cursor: pointer; }
        [role=listbox] { position: absolute; left: 0; right: 0; top: 58px; background: #fff; border: 1px solid #d0d0d0; border-radius: 4px;
                         box-shadow: 0 2px 8px rgba(0,0,0,.15); padding: 4px 0; z-index: 40; }
        [role=listbox][hidden] { display: none; }
        [role=option] { padding: 6px 12px; cursor: pointer; }
        [role=option]:hover { background: #f0f0f0; }
        [role=option][aria-disabled=true] { color: #aaa; cursor: default; background: none; }
        [role=option][aria-selected=true] { font-weight: 600; }
      </style>
      <span id="label" class="label">File format</span>
      <button class="trigger" type="button" aria-haspopup="listbox" aria-expanded="false" aria-labelledby="label value">
        <span id="value"></span>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M1 3l4 4 4-4" fill="none" stroke="#444" stroke-width="1.5"/></svg>
      </button>
      <div role="listbox" aria-labelledby="label" hidden></div>`;
    this.trigger = root.querySelector(".trigger");
    this.valueText = root.querySelector("#value");
    this.list = root.querySelector("[role=listbox]");
    this.choice = "";
    onOpen(this.trigger, (event) => { event.stopPropagation(); this.setOpen(this.list.hidden); });
  }
  setOptions(formats) {
    this.list.textContent = "";
    for (const format of formats) {
      const option = document.createElement("div");
      option.setAttribute("role", "option");
      option.textContent = format.label;
      // Menu items take the focus from a script and answer Enter and Space, as the design
      // system's do for people who work by keyboard.
      option.tabIndex = -1;
      if (format.disabled) option.setAttribute("aria-disabled", "true");
      const choose = (event) => {
        event.stopPropagation();
        if (format.disabled) return;
        this.show(format.label);
        if (!closesByItself()) return;
        this.setOpen(false);
        this.trigger.focus();
      };
      onClick(option, choose);
      option.addEventListener("keydown", (event) => {
        if (!keysWork() || (event.key !== "Enter" && event.key !== " ")) return;
        event.preventDefault();
        choose(event);
      });
      this.list.appendChild(option);
    }
    const first = formats.find((format) => !format.disabled);
    this.show(first ? first.label : "");
  }
  show(label) {
    this.choice = label;
    this.valueText.textContent = label;
    for (const option of this.list.children) option.setAttribute("aria-selected", String(option.textContent === label));
  }
  get open() { return !this.list.hidden; }
  setOpen(open) {
    this.list.hidden = !open;
    this.trigger.setAttribute("aria-expanded", String(open));
  }
  get value() { return this.choice; }
}
customElements.define("ex-picker", ExPicker);

let project = null;
let exporting = false;

function projectId() {
  return decodeURIComponent(location.pathname.replace(/^\/id\//, ""));
}

// The dialog's Download button, also where a wrapper carries the same id.
function commitButton() {
  return document.querySelector('#download-dialog [role=button][id="dialog-download-btn"]');
}

function setDialog(open) {
  $("download-dialog").hidden = !open;
  $("download-btn").setAttribute("aria-expanded", String(open));
  if (!open) $("format-picker").setOpen(false);
}

async function startExport() {
  if (exporting) return;
  const label = $("format-picker").value;
  if (!label) return;
  exporting = true;
  $("export-progress").hidden = false;
  commitButton().setAttribute("aria-disabled", "true");
  try {
    const response = await fetch("/api/documents/export", {
      method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ id: project.id, format: label }) });
    if (response.status === 401) { signIn(); return; }
    if (!response.ok) throw new Error("HTTP " + response.status);
    const link = await response.json();
    const anchor = document.createElement("a");
    anchor.href = link.href;
    anchor.download = "";
    document.body.appendChild(anchor);
    anchor.click();
    anchor.remove();
    setDialog(false);
    toast("Your download has started.");
  } catch (error) {
    toast("Something went wrong while preparing your download.");
  } finally {
    exporting = false;
    $("export-progress").hidden = true;
    commitButton().removeAttribute("aria-disabled");
  }
}

function show(doc) {
  project = doc;
  controls.variant = doc.controls || "standard";
  if (controlsAre("wrapper-id")) {
    const button = commitButton();
    const wrapper = document.createElement("div");
    wrapper.id = "dialog-download-btn";
    wrapper.className = "commit-wrapper";
    button.replaceWith(wrapper);
    wrapper.appendChild(button);
  }
  document.title = doc.name + " - Adobe Express";
  $("document-title").textContent = doc.name;
  const canvas = $("canvas");
  for (let page = 1; page <= doc.pages; page++) {
    const box = document.createElement("div");
    box.className = "page";
    box.textContent = doc.pages > 1 ? doc.name + " — page " + page : doc.name;
    canvas.appendChild(box);
  }
  $("format-picker").setOptions(doc.formats);
  $("pages-hint").textContent = doc.pages > 1 ? doc.pages + " pages" : "";
  $("editor-loading").remove();
  $("editor").hidden = false;

  onOpen($("download-btn"), (event) => {
    event.stopPropagation();
    setDialog($("download-dialog").hidden);
  });
  onClick(commitButton(), startExport);
  commitButton().addEventListener("keydown", (event) => {
    if (!keysWork()) return;
    if (event.key === "Enter" || event.key === " ") { event.preventDefault(); startExport(); }
  });
  $("download-dialog").addEventListener("click", (event) => {
    event.stopPropagation();
    $("format-picker").setOpen(false);
  });
  document.addEventListener("click", () => setDialog(false));
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    if ($("format-picker").open && closesByItself()) $("format-picker").setOpen(false);
    else setDialog(false);
  });
}

async function start() {
  let response;
  try {
    response = await fetch("/api/documents?id=" + encodeURIComponent(projectId()), { credentials: "same-origin" });
  } catch (error) {
    return;  // the spinner stays, as when the service never answers
  }
  if (response.status === 401) { signIn(); return; }
  if (!response.ok) {
    $("editor-loading").remove();
    const box = $("editor-error");
    box.textContent = response.status === 404 ? "We couldn't find this project. It may have been deleted." : "Something went wrong. Try again later.";
    box.hidden = false;
    return;
  }
  show(await response.json());
}

start();
