// Web components of the files page. Like the design-system components of the real app they
// keep their controls in open shadow roots.
"use strict";

class CdoSearch extends HTMLElement {
  constructor() {
    super();
    const root = this.attachShadow({ mode: "open" });
    root.innerHTML = `
      <style>
        :host { display: inline-flex; }
        .wrap { display: flex; align-items: center; border: 1px solid #b3b3b3; border-radius: 16px;
                padding: 0 10px; height: 32px; background: #fff; min-width: 240px; }
        input { border: none; outline: none; font: inherit; flex: 1; background: transparent; }
        button { border: none; background: none; cursor: pointer; font-size: 16px; }
      </style>
      <div class="wrap">
        <svg width="14" height="14" viewBox="0 0 18 18" aria-hidden="true"><circle cx="7" cy="7" r="5" fill="none" stroke="#6e6e6e" stroke-width="2"/><line x1="11" y1="11" x2="16" y2="16" stroke="#6e6e6e" stroke-width="2"/></svg>
        <input type="search" role="searchbox" aria-label="Search" placeholder="Search" autocomplete="off">
        <button class="clear" type="button" aria-label="Clear search" hidden>&times;</button>
      </div>`;
    this.input = root.querySelector("input");
    this.clear = root.querySelector(".clear");
    this.timer = 0;
    const changed = () => {
      this.clear.hidden = this.input.value === "";
      clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        this.dispatchEvent(new CustomEvent("search-change", { detail: this.input.value, bubbles: true, composed: true }));
      }, 300);
    };
    this.input.addEventListener("input", changed);
    this.input.addEventListener("change", changed);
    this.clear.addEventListener("click", () => { this.input.value = ""; changed(); });
  }
  get value() { return this.input.value; }
  set value(text) { this.input.value = text; this.clear.hidden = text === ""; }
}

class CdoTypeFilter extends HTMLElement {
  constructor() {
    super();
    const root = this.attachShadow({ mode: "open" });
    root.innerHTML = `
      <style>
        :host { display: inline-block; position: relative; }
        .trigger { display: inline-flex; align-items: center; gap: 8px; height: 32px; padding: 0 12px;
                   border: 1px solid #b3b3b3; border-radius: 4px; background: #fff; font: inherit; cursor: pointer; }
        .hidden-label { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
        [role=listbox] { position: absolute; top: 36px; left: 0; z-index: 20; min-width: 180px; background: #fff;
                         border: 1px solid #d0d0d0; border-radius: 4px; box-shadow: 0 2px 8px rgba(0,0,0,.15); padding: 4px 0; }
        [role=option] { padding: 6px 12px; cursor: pointer; }
        [role=option]:hover { background: #f0f0f0; }
        [role=option][aria-selected=true] { font-weight: 600; }
      </style>
      <button class="trigger" type="button" aria-haspopup="listbox" aria-expanded="false" aria-labelledby="value label">
        <span id="value"></span><span id="label" class="hidden-label">Filter assets by type</span>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M1 3l4 4 4-4" fill="none" stroke="#444" stroke-width="1.5"/></svg>
      </button>
      <div role="listbox" aria-label="Filter assets by type" hidden></div>`;
    this.trigger = root.querySelector(".trigger");
    this.valueText = root.querySelector("#value");
    this.list = root.querySelector("[role=listbox]");
    this.choice = "All types";
    onOpen(this.trigger, () => this.setOpen(this.list.hidden));
    root.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && closesByItself() && !this.list.hidden) { event.stopPropagation(); this.setOpen(false); this.trigger.focus(); }
    });
    document.addEventListener("click", (event) => {
      if (!event.composedPath().includes(this)) this.setOpen(false);
    });
  }
  setOptions(names, chosen) {
    this.list.textContent = "";
    for (const name of names) {
      const option = document.createElement("div");
      option.setAttribute("role", "option");
      option.textContent = name;
      onClick(option, () => this.choose(name));
      this.list.appendChild(option);
    }
    this.show(chosen);
  }
  show(name) {
    this.choice = name;
    this.valueText.textContent = name;
    for (const option of this.list.children) option.setAttribute("aria-selected", String(option.textContent === name));
  }
  choose(name) {
    if (closesByItself()) this.setOpen(false);
    if (name === this.choice) return;
    this.show(name);
    this.dispatchEvent(new CustomEvent("filter-change", { detail: name, bubbles: true, composed: true }));
  }
  setOpen(open) {
    this.list.hidden = !open;
    this.trigger.setAttribute("aria-expanded", String(open));
  }
  get value() { return this.choice; }
}

customElements.define("cdo-search", CdoSearch);
customElements.define("cdo-type-filter", CdoTypeFilter);
