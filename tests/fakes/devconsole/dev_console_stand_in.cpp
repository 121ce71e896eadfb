/*
 * Runs a local HTTP server that behaves like the console from login through app creation to
 * publishing, with its answers taken from members held in memory. The constructor registers the
 * routes. Their handlers and the test's setters share those members under mu_, so a setter's
 * change shows from the next request on. Modes, events and callbacks posted to the switch and
 * update routes come back from the matching read routes. createdID_ links the steps of a new app:
 * the template upsert hands it out, and the version list treats that id differently from the
 * others. JSON calls under /developers/v1/ are answered through data().
 */
#include "fakes/devconsole/dev_console_stand_in.h"

namespace kivo::fakes {
namespace {

using json = nlohmann::json;

// Gives "cli_a" for "/developers/v1/secret/cli_a". Without a slash rfind returns npos, npos + 1
// wraps to 0, and the whole string comes back.
std::string lastSegment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Parses without exceptions. A body that is not JSON turns into an empty object, so the value()
// lookups in the handlers fall back to their defaults.
json bodyOf(const RecordedRequest& r) {
  json j = json::parse(r.Body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

}  // namespace

// The handlers capture this, so the object has to stay at one address; the mutex member already
// rules out copying and moving it.
DevConsoleStandIn::DevConsoleStandIn() : scopes_(DefaultScopeCatalogue()), privileges_(DefaultPrivileges()) {
  auto& s = server_;
  s.SetHandler("GET /app", [this](const RecordedRequest&) { return page(); });
  // The login and device-confirmation pages follow the owner's progress:
  // each polls where to go next.
  auto waitingPage = [](const char* title) {
    // The script asks every 100 ms and moves only when next is non-empty and differs from the
    // current address. Without the second test a page that is already the right one would reload
    // itself over and over.
    return FakeReply(200,
                     std::string("<!doctype html><meta charset=utf-8><title>") + title + "</title><script>"
                     "setInterval(() => fetch('/login/state').then(r => r.json()).then(s => {"
                     " if (s.next && s.next !== location.href) location.href = s.next; }), 100);</script>",
                     {{"Content-Type", "text/html; charset=utf-8"}});
  };
  // waitingPage is captured by value because it is a local of the constructor, while the handlers
  // run after the constructor has returned.
  s.SetHandler("GET /login", [waitingPage](const RecordedRequest&) { return waitingPage("login"); });
  s.SetHandler("GET /security", [waitingPage](const RecordedRequest&) { return waitingPage("security"); });
  s.SetHandler("GET /login/state", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    std::string next;
    // While logged out next stays empty and the page keeps waiting. After login it is the device
    // page if a check is wanted and not yet confirmed, otherwise the app page.
    if (loggedIn_) next = deviceCheck_ && !deviceConfirmed_ ? SecurityURL() : BaseURL() + "/app";
    return FakeReply(200, json{{"next", next}}.dump(), {{"Content-Type", "application/json"}});
  });
  s.SetHandler("POST /developers/v1/app/list", [this](const RecordedRequest& r) {
    json body = bodyOf(r);
    // Cursor is a row offset, not a page number. With 250 apps, Cursor 200 and Count 100 yield
    // rows 200 to 249; a Cursor of 250 yields an empty list.
    size_t cursor = body.value("Cursor", 0), count = body.value("Count", 100);
    std::lock_guard lk(mu_);
    json rows = json::array();
    for (size_t i = cursor; i < apps_.size() && i < cursor + count; ++i) rows.push_back(apps_[i]);
    json value = {{"apps", rows}};
    // Counts the owner's whole list, not the rows on this page. When it is withheld, a client has
    // to find the end from the rows alone.
    if (!withholdTotal_) value["totalCount"] = apps_.size();
    return data(value);
  });
  s.SetHandler("POST /developers/v1/app_version/list/:app", [this](const RecordedRequest& r) {
    std::string app = lastSegment(r.Path);
    std::lock_guard lk(mu_);
    json versions = json::array();
    if (app == createdID_) {
      // An empty status list means that the new app shows no version yet. SetPublishStatuses
      // resets the read count together with the list, so a count above zero implies a non-empty
      // list and size() - 1 below cannot wrap.
      if (publishReads_ > 0 || !publishStatuses_.empty()) {
        // With statuses {1, 2} the first read reports 1, and the second and later reads report 2.
        // Each read advances the sequence, so an additional version-list call in the client shifts
        // what later calls see.
        size_t i = std::min(publishReads_, publishStatuses_.size() - 1);
        ++publishReads_;
        versions.push_back({{"versionId", "ver-1"}, {"versionStatus", publishStatuses_[i]}});
      }
    } else {
      bool released = std::find(released_.begin(), released_.end(), app) != released_.end();
      versions.push_back({{"versionId", "old-1"}, {"versionStatus", released ? 2 : 1}});
    }
    return data({{"versions", versions}});
  });
  // The secret is derived from the app id in the path, so a test can tell which app it was fetched
  // for. No shared member is read, hence no lock.
  s.SetHandler("POST /developers/v1/secret/:app",
               [this](const RecordedRequest& r) { return data({{"secret", "secret-" + lastSegment(r.Path)}}); });
  s.SetHandler("POST /developers/v1/app/upload/image",
               [this](const RecordedRequest&) { return data({{"url", "https://icons.example/kivo.png"}}); });
  s.SetHandler("POST /developers/v1/manifest/upsert_by_template", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return data({{"ClientID", createdID_}});
  });
  s.SetHandler("POST /developers/v1/scope/all/:app", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return data(scopes_);
  });
  s.SetHandler("POST /developers/v1/privilege/all/:app", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return data({{"privileges", privileges_}});
  });
  // These calls are acknowledged without changing the model. A test checks what was sent through
  // ConsoleCalls().
  for (const char* route : {"POST /developers/v1/scope/update/:app", "POST /developers/v1/privilege/update/:app",
                            "POST /developers/v1/robot/switch/:app", "POST /developers/v1/publish/commit/:app/:version"}) {
    s.SetHandler(route, [this](const RecordedRequest&) { return data(json::object()); });
  }
  s.SetHandler("POST /developers/v1/event/switch/:app", [this](const RecordedRequest& r) {
    std::lock_guard lk(mu_);
    // A request without eventMode sets the mode back to 0 instead of keeping the previous one.
    eventMode_ = bodyOf(r).value("eventMode", 0);
    return data(json::object());
  });
  s.SetHandler("POST /developers/v1/event/update/:app", [this](const RecordedRequest& r) {
    std::lock_guard lk(mu_);
    // Replaces the stored list, it does not merge. Posting ["a"] and then ["b"] leaves only "b".
    appEvents_ = bodyOf(r).value("appEvents", json::array());
    return data(json::object());
  });
  s.SetHandler("POST /developers/v1/callback/switch/:app", [this](const RecordedRequest& r) {
    std::lock_guard lk(mu_);
    callbackMode_ = bodyOf(r).value("callbackMode", 0);
    return data(json::object());
  });
  s.SetHandler("POST /developers/v1/callback/update/:app", [this](const RecordedRequest& r) {
    std::lock_guard lk(mu_);
    callbacks_ = bodyOf(r).value("callbacks", json::array());
    return data(json::object());
  });
  s.SetHandler("POST /developers/v1/event/:app", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    // The console reports events in groups of details.
    json items = json::array();
    // The ids were posted as a plain list but are read back as objects: ["a", "b"] becomes items
    // [{"id": "a"}, {"id": "b"}] in a single group.
    for (const auto& e : appEvents_) items.push_back({{"id", e}});
    return data({{"eventMode", eventMode_}, {"events", json::array()}, {"appEventDetails", {{{"items", items}}}}});
  });
  s.SetHandler("POST /developers/v1/callback/:app", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    json list = json::array();
    for (const auto& c : callbacks_) list.push_back({{"id", c}});
    return data({{"callbackMode", callbackMode_}, {"callbacks", list}});
  });
  s.SetHandler("POST /developers/v1/app_version/create/:app",
               [this](const RecordedRequest&) { return data({{"appVersion", {{"versionId", "ver-1"}}}}); });
}

std::string DevConsoleStandIn::SecurityURL() const {
  return "http://" + std::string(kSecurityHost) + ":" + std::to_string(server_.Port()) + "/security";
}

// A confirmation is remembered separately, so switching the check on after ConfirmDevice() does
// not ask for the device again.
void DevConsoleStandIn::SetDeviceCheck(bool needed) {
  std::lock_guard lk(mu_);
  deviceCheck_ = needed;
}

void DevConsoleStandIn::ConfirmDevice() {
  std::lock_guard lk(mu_);
  deviceConfirmed_ = true;
}

std::string DevConsoleStandIn::LoginURL() const {
  return "http://localhost:" + std::to_string(server_.Port()) + "/login";
}

// Takes mu_ itself, and std::mutex is not recursive, so a caller must not hold it. The flag is
// copied out so that the page is built without the lock.
FakeReply DevConsoleStandIn::page() const {
  bool in;
  {
    std::lock_guard lk(mu_);
    in = loggedIn_;
  }
  // dump() puts the address in quotes and escapes it, which makes it a valid JavaScript string
  // literal.
  std::string script = in ? "window.csrfToken = 'csrf-stand-in'; window.user = {id: 'ou_owner', email: 'owner@example.com'};"
                          : "location.replace(" + json(LoginURL()).dump() + ");";
  return FakeReply(200, "<!doctype html><meta charset=utf-8><title>开发者后台</title><script>" + script + "</script>",
                   {{"Content-Type", "text/html; charset=utf-8"}});
}

// Wraps a payload in the success envelope: {"secret": "x"} goes out as {"code": 0, "data":
// {"secret": "x"}}. It takes no lock, so handlers may call it while holding mu_.
FakeReply DevConsoleStandIn::data(nlohmann::json value) const {
  return FakeReply(200, json{{"code", 0}, {"data", std::move(value)}}.dump(),
                   {{"Content-Type", "application/json; charset=utf-8"}});
}

void DevConsoleStandIn::SetLoggedIn(bool loggedIn) {
  std::lock_guard lk(mu_);
  loggedIn_ = loggedIn;
}

// Sets both values at once: a later call that omits withholdTotal turns the total back on.
void DevConsoleStandIn::SetApps(std::vector<nlohmann::json> rows, bool withholdTotal) {
  std::lock_guard lk(mu_);
  apps_ = std::move(rows);
  withholdTotal_ = withholdTotal;
}

void DevConsoleStandIn::SetReleased(std::vector<std::string> appIDs) {
  std::lock_guard lk(mu_);
  released_ = std::move(appIDs);
}

// Restarts the sequence, so the next version-list read for the new app reports the first status.
void DevConsoleStandIn::SetPublishStatuses(std::vector<int> statuses) {
  std::lock_guard lk(mu_);
  publishStatuses_ = std::move(statuses);
  publishReads_ = 0;
}

// Sent as the entire data payload, so it must include the outer "groups" and "userScopes" keys.
// The privileges below are just the list, which the handler wraps.
void DevConsoleStandIn::SetScopeCatalogue(nlohmann::json catalogue) {
  std::lock_guard lk(mu_);
  scopes_ = std::move(catalogue);
}

void DevConsoleStandIn::SetPrivileges(nlohmann::json privileges) {
  std::lock_guard lk(mu_);
  privileges_ = std::move(privileges);
}

void DevConsoleStandIn::SetCreatedAppID(std::string id) {
  std::lock_guard lk(mu_);
  createdID_ = std::move(id);
}

// rfind with position 0 matches only at the start, which makes it a prefix test. Page loads,
// /login/state polls and /open-apis/ calls are left out.
std::vector<RecordedRequest> DevConsoleStandIn::ConsoleCalls() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.Requests()) {
    if (r.Path.rfind("/developers/v1/", 0) == 0) out.push_back(r);
  }
  return out;
}

std::vector<std::string> DevConsoleStandIn::ConsoleCallPaths() const {
  std::vector<std::string> out;
  for (auto& r : ConsoleCalls()) out.push_back(r.Path);
  return out;
}

// The two halves differ in spelling and id type on purpose of the model: "im:chat:create" at index
// 4 appears as scopeName with the number 1004, and as scope_name with the string "u4".
nlohmann::json DevConsoleStandIn::DefaultScopeCatalogue() {
  const std::vector<std::string> names = {
      "im:message", "im:message:send_as_bot", "im:message.group_msg", "im:resource", "im:chat:create",
      "im:chat:read", "im:chat:update", "im:chat.members:read", "im:chat.members:write_only",
      "im:chat.members:bot_access", "cardkit:card:read", "cardkit:card:write", "contact:user.base:readonly",
      "contact:user.id:readonly"};
  json app = json::array(), user = json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    app.push_back({{"scopeName", names[i]}, {"id", 1000 + i}});
    user.push_back({{"scope_name", names[i]}, {"scope_id", "u" + std::to_string(i)}});
  }
  return {{"groups", {{{"tenantScopes", app}}}}, {"userScopes", user}};
}

nlohmann::json DevConsoleStandIn::DefaultPrivileges() {
  // The first and third entries carry this schema as an object under schemaContent, while
  // "already" carries it as JSON text under schema. The content values are JSON text too, so a
  // client has to parse them a second time.
  json schema = {{"selectionExpressionSchemaContent",
                  {{"fields",
                    {{{"id", "f_user"}, {"data_source", {{"type", "select_staff"}}}, {"operators", {"in", "not_in"}}}}}}}};
  return json::array({
      {{"bizId", "contact_range"}, {"resource", "user"}, {"isRequired", true}, {"schemaType", 1},
       {"organizationType", 1}, {"schemaContent", schema}, {"content", json{{"mode", "all"}}.dump()}},
      {{"bizId", "already"}, {"isRequired", true}, {"schemaType", 1}, {"organizationType", 1},
       {"schema", json{{"schema_content", schema}}.dump()},
       {"content", json{{"mode", "part"}, {"filters", {{{"field", "f_user"}}}}}.dump()}},
      {{"bizId", "optional"}, {"isRequired", false}, {"schemaType", 1}, {"organizationType", 1},
       {"schemaContent", schema}},
  });
}

}  // namespace kivo::fakes
