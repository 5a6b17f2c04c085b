// What the simulated files page and editor both use: sign-in, element lookup and the toast.
"use strict";

const SIGN_IN = "https://auth.services.adobe.com/signin?client_id=cloudsim&redirect_uri=";

function signIn() { location.assign(SIGN_IN + encodeURIComponent(location.href)); }

function $(id) { return document.getElementById(id); }

function toast(text) {
  const box = $("toast");
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { box.hidden = true; }, 4000);
}

// How the account's controls answer people, chosen by the tree's session "controls" and told
// by the page's own service once it loads:
//   standard       buttons answer a click and their keys, as design-system controls do
//   pointer-only   controls answer only a real pointer's click: no keys, nothing sent by a
//                  script, and the row menu's button is a div with the role of a button
//   pointer-down   menus and lists open as the pointer goes down on their button, and neither
//                  a click nor a key opens them
//   outside-click  an open menu or list closes only on a click outside it: not on Escape,
//                  not on the choice of an entry
//   wrapper-id     the Express dialog's Download button sits inside a wrapper of the same id
const controls = { variant: "standard" };

function controlsAre(variant) { return controls.variant === variant; }

// A click a real pointer made: trusted, and counted, which a key's click is not.
function pointerClick(event) { return event.isTrusted && event.detail > 0; }

// Runs handler on a click of element, as the variant lets such a click through. The variant is
// read at each event: components are made before the page learns it.
function onClick(element, handler) {
  element.addEventListener("click", (event) => {
    if (controlsAre("pointer-only") && !pointerClick(event)) return;
    handler(event);
  });
}

// Runs open on what opens a menu or list: the pointer going down under pointer-down, a click
// otherwise. The click that follows such a press still goes no further than the button.
function onOpen(element, open) {
  element.addEventListener("pointerdown", (event) => { if (controlsAre("pointer-down")) open(event); });
  element.addEventListener("click", (event) => {
    if (controlsAre("pointer-down")) { event.stopPropagation(); return; }
    if (controlsAre("pointer-only") && !pointerClick(event)) return;
    open(event);
  });
}

// Whether keys work a control beyond what the browser itself does for a button.
function keysWork() { return !controlsAre("pointer-only"); }

// Whether a choice or Escape closes an open menu or list.
function closesByItself() { return !controlsAre("outside-click"); }
