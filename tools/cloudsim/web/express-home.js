"use strict";
(async function () {
  const response = await fetch("/api/projects", { credentials: "same-origin" });
  if (response.status === 401) {
    location.assign("https://auth.services.adobe.com/signin?client_id=cloudsim&redirect_uri=" + encodeURIComponent(location.href));
    return;
  }
  const list = document.getElementById("projects");
  for (const project of (await response.json()).projects) {
    const link = document.createElement("a");
    link.href = "/id/" + encodeURIComponent(project.id);
    link.textContent = project.name;
    const item = document.createElement("li");
    item.appendChild(link);
    list.appendChild(item);
  }
})();
