// Sign-in and password set-up pages. The page's mode is in <body data-auth-mode>.
(function () {
  "use strict";

  var DEFAULT_NEXT = "/?settings=1";
  var OFFLINE_TEXT = "暂时无法连接 Kivo，请稍后重试";

  // Only a path on this origin: "/" first, no "//" or "/\" start, no controls or spaces.
  function safeNextPath(value) {
    if (typeof value !== "string") return DEFAULT_NEXT;
    var next = value.trim();
    if (next.charAt(0) !== "/") return DEFAULT_NEXT;
    var second = next.charAt(1);
    if (second === "/" || second === "\\") return DEFAULT_NEXT;
    if (/[\u0000-\u0020\u007f-\u009f]/.test(next)) return DEFAULT_NEXT;
    return next;
  }

  function authPageURL(page, next) {
    return page + "?next=" + encodeURIComponent(next);
  }

  function errorText(err) {
    if (err && err.message && !(err instanceof TypeError)) return err.message;
    return OFFLINE_TEXT;
  }

  function request(method, url, body) {
    var options = {
      method: method,
      headers: { "Content-Type": "application/json" },
      credentials: "same-origin",
      cache: "no-store",
    };
    if (body !== undefined) options.body = JSON.stringify(body);
    return fetch(url, options).then(function (res) {
      if (!res.ok) {
        return res
          .json()
          .catch(function () { return null; })
          .then(function (data) {
            var message = data && typeof data.error === "string" && data.error ? data.error : res.statusText;
            throw new Error(message || String(res.status));
          });
      }
      if (res.status === 204) return null;
      return res.json();
    });
  }

  var mode = document.body.getAttribute("data-auth-mode") === "setup" ? "setup" : "login";
  var next = safeNextPath(new URLSearchParams(window.location.search).get("next"));
  var form = document.getElementById("auth-form");
  var password = document.getElementById("auth-password");
  var confirm = document.getElementById("auth-confirm-password");
  var errorBox = document.getElementById("auth-error");
  var submit = document.getElementById("auth-submit");
  var submitLabel = submit.textContent;

  function showError(text) {
    errorBox.textContent = text || "";
    errorBox.classList.toggle("is-visible", Boolean(text));
  }

  request("GET", "/api/settings/security/status")
    .then(function (status) {
      if (mode === "setup" && status.configured) {
        window.location.replace(status.authenticated ? next : authPageURL("/login", next));
      } else if (mode === "login" && !status.configured) {
        window.location.replace(authPageURL("/setup-password", next));
      } else if (mode === "login" && status.authenticated) {
        window.location.replace(next);
      }
    })
    .catch(function (err) {
      showError(errorText(err));
    });

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    showError("");
    var body;
    var url;
    if (mode === "setup") {
      if (Array.from(password.value).length < 8) {
        showError("密码至少需要 8 个字符");
        password.focus();
        return;
      }
      if (password.value !== confirm.value) {
        showError("两次输入的密码不一致");
        confirm.focus();
        return;
      }
      body = { password: password.value, confirm_password: confirm.value };
      url = "/api/settings/security/setup";
    } else {
      body = { password: password.value };
      url = "/api/settings/security/login";
    }
    submit.disabled = true;
    submit.textContent = mode === "setup" ? "正在保护 Kivo…" : "正在验证…";
    request("POST", url, body)
      .then(function () {
        window.location.replace(next);
      })
      .catch(function (err) {
        showError(errorText(err));
        password.focus();
        password.select();
        submit.disabled = false;
        submit.textContent = submitLabel;
      });
  });
})();
