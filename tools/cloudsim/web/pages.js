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
