// The web UI: the page redirects of the sign-in flow and the embedded files.

#include <string>

#include "common/strings.h"
#include "httpapi/mime.h"
#include "httpapi/next_path.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"
#include "httpapi/static_files.h"

namespace kivo::httpapi {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first, as the subtraction would wrap around for a shorter s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void ServeFile(ResponseWriter& w, std::string_view name) {
  const StaticFile* file = FindStaticFile(name);
  if (file == nullptr) return NotFound(w);
  // Never cached, so that an upgraded executable's pages load at the next visit.
  w.header().Set("Cache-Control", "no-store, max-age=0, must-revalidate");
  w.header().Set("Pragma", "no-cache");
  w.header().Set("Expires", "0");
  std::string_view type = MimeTypeByExtension(name);
  w.header().Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  w.WriteHeader(200);
  w.Write(file->data);
}

}  // namespace

void Server::HandleStatic(const Request& r, ResponseWriter& w) {
  const std::string& path = r.path;
  // API paths that reach this handler get a 404 instead of being looked up as file names.
  if (path.substr(0, 5) == "/api/") return NotFound(w);

  std::string_view page = path;
  // Strips ".html" so that "/login" and "/login.html" follow the same redirect rules.
  if (EndsWith(page, ".html")) page.remove_suffix(5);

  if (page == "/" || page == "/login" || page == "/setup-password") {
    const SettingsSecurity sec = GetSettingsSecurity();
    const bool exists = !TrimUnicodeSpace(sec.PasswordHash).empty();
    const std::string next = SafeSettingsNextPath(r.QueryValue("next"));
    // Called only in the branches that need the answer, so a front page request without settings=1
    // does not check the session.
    auto authenticated = [&] { return SettingsAuthenticated(r, sec); };
    if (page == "/") {
      if (!exists) {
        // The front page hands on its own target, while the two sign-in pages pass on the next
        // value worked out above.
        return Redirect(w, r, SettingsAuthPageURL("/setup-password", r.target), 303);
      }
      if (r.QueryValue("settings") == "1" && !authenticated()) {
        return Redirect(w, r, SettingsAuthPageURL("/login", r.target), 303);
      }
    } else if (page == "/login") {
      if (!exists) return Redirect(w, r, SettingsAuthPageURL("/setup-password", next), 303);
      if (authenticated()) return Redirect(w, r, next, 303);
    } else {
      // Once a password exists this page is closed: a signed-in visitor goes to next, any other to
      // the login page.
      if (exists) {
        if (authenticated()) return Redirect(w, r, next, 303);
        return Redirect(w, r, SettingsAuthPageURL("/login", next), 303);
      }
      // The first password may only be chosen at this machine (see the setup route).
      if (!MayChooseFirstPassword(r)) return WriteError(w, 403, "请在运行 Kivo 的本机上完成安全设置");
    }
  }

  std::string name = path.substr(1);
  if (name.empty()) {
    name = "index.html";
  } else if (page == "/login" || page == "/setup-password") {
    // The page name is rebuilt with its suffix, so "/login" serves "login.html"; other paths only
    // lose the leading slash, as "/app.js" becomes "app.js".
    name = std::string(page.substr(1)) + ".html";
  }
  ServeFile(w, name);
}

}  // namespace kivo::httpapi
