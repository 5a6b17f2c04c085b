// Carries the address the user came from through the form post.
(function () {
  const params = new URLSearchParams(location.search);
  document.getElementById("signin-redirect").value = params.get("redirect_uri") || "";
  const form = document.getElementById("signin-form");
  const after = Number(form.dataset.continueAfterMs);
  if (after > 0) setTimeout(() => form.requestSubmit(), after);
})();
