// Small helpers of the page: element lookup and creation, timers, status lines.


export function $(id) {
  return document.getElementById(id);
}

export function el(tag, props, children) {
  var node = document.createElement(tag);
  if (props) {
    Object.keys(props).forEach(function (key) {
      var value = props[key];
      if (value === undefined || value === null) return;
      if (key === "text") node.textContent = value;
      else if (key === "className") node.className = value;
      else if (key === "dataset") Object.assign(node.dataset, value);
      else if (key.slice(0, 2) === "on" && typeof value === "function") node.addEventListener(key.slice(2), value);
      else if (key in node && typeof value !== "string") node[key] = value;
      else node.setAttribute(key, value);
    });
  }
  (children || []).forEach(function (child) {
    if (child === null || child === undefined) return;
    node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
  });
  return node;
}

export function delay(ms) {
  return new Promise(function (resolve) {
    setTimeout(resolve, ms);
  });
}

export function setStatus(node, text, kind) {
  if (!node) return;
  node.textContent = text || "";
  node.classList.remove("status-ok", "status-error");
  if (kind === "ok") node.classList.add("status-ok");
  if (kind === "error") node.classList.add("status-error");
}

export function errorMessage(err) {
  if (err && typeof err.message === "string" && err.message) return err.message;
  return String(err || "");
}

export function intOr(value, fallback) {
  return typeof value === "number" && Number.isInteger(value) ? value : fallback;
}
