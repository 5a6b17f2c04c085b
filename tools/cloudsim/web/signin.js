// Carries the address the user came from through the form post.
(function () {
  const params = new URLSearchParams(location.search);
  document.getElementById("signin-redirect").value = params.get("redirect_uri") || "";
})();
