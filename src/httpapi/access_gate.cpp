// The access gate in front of the router, and the settings cookie it checks.

#include <array>
#include <chrono>
#include <vector>

#include "common/crypto.h"
#include "common/lexical_path.h"
#include "httpapi/cookies.h"
#include "httpapi/next_path.h"
#include "httpapi/query.h"
#include "httpapi/random_token.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"
#include "httpapi/settings_session.h"

namespace kivo::httpapi {
namespace {

constexpr std::array<std::string_view, 13> kPublicPaths = {
    "/login",
    "/login.html",
    "/setup-password",
    "/setup-password.html",
    "/auth.js",
    "/auth.css",
    "/favicon.svg",
    "/api/runtime",
    "/api/settings/security",
    "/api/settings/security/status",
    "/api/settings/security/setup",
    "/api/settings/security/login",
    "/api/settings/security/logout",
};

std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The routes agents call with their session token, also under a bot prefix:
// /api/sessions/<id>/hook/turn-ended, /api/sessions/<id>/lark/context and
// /api/sessions/<id>/lark/messages.
bool IsAgentRoute(std::string_view cleaned) {
  if (!cleaned.empty() && cleaned.front() == '/') cleaned.remove_prefix(1);
  std::vector<std::string_view> seg = SplitSegments(cleaned);
  size_t from = 0;
  if (seg.size() >= 2 && seg[0] == "bots") from = 2;
  if (seg.size() - from != 5) return false;
  if (seg[from] != "api" || seg[from + 1] != "sessions") return false;
  std::string_view a = seg[from + 3], b = seg[from + 4];
  return (a == "hook" && b == "turn-ended") || (a == "lark" && (b == "context" || b == "messages"));
}

bool IsPublicPath(std::string_view cleaned) {
  for (std::string_view p : kPublicPaths) {
    if (p == cleaned) return true;
  }
  return IsAgentRoute(cleaned);
}

bool IsAPIPath(std::string_view cleaned) {
  if (cleaned.substr(0, 5) == "/api/") return true;
  return cleaned.substr(0, 6) == "/bots/" && cleaned.find("/api/") != std::string_view::npos;
}

}  // namespace

SettingsSecurity Server::GetSettingsSecurity() {
  SettingsSecurity sec;
  if (security_config_) sec = security_config_->GetSettingsSecurity();
  if (sec.AuthVersion <= 0) sec.AuthVersion = 1;
  return sec;
}

bool Server::SettingsAuthenticated(const Request& r, const SettingsSecurity& sec) {
  // Without a password store nothing can prove a sign-in: the gate fails closed.
  if (!security_config_ || sec.PasswordHash.empty()) return false;
  auto value = ReadCookie(r, kSettingsSessionCookie);
  if (!value) return false;
  return ValidSettingsSession(*value, sec.PasswordHash, sec.Skipped, sec.AuthVersion,
                              std::chrono::system_clock::now());
}

bool Server::RequireSettingsAuth(const Request& r, ResponseWriter& w) {
  if (SettingsAuthenticated(r, GetSettingsSecurity())) return true;
  WriteError(w, 401, "需要设置密码验证");
  return false;
}

Error Server::IssueSettingsSession(ResponseWriter& w, const Request& r,
                                   const SettingsSecurity& sec) {
  auto nonce = RandomToken(24);
  if (!nonce) return nonce.error();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t expiry = now + kSettingsSessionMaxAge;
  Cookie c;
  c.name = std::string(kSettingsSessionCookie);
  c.value = SignSettingsSession(sec.PasswordHash, sec.Skipped, sec.AuthVersion, expiry, *nonce);
  c.path = "/";
  c.expires = expiry;
  c.max_age = kSettingsSessionMaxAge;
  c.http_only = true;
  c.secure = r.tls;
  c.same_site = "Strict";
  w.header().Add("Set-Cookie", FormatSetCookie(c));
  return Error();
}

void Server::ServeAuthenticated(const Request& r, ResponseWriter& w) {
  if (RefuseForeignRequest(r, w)) return;
  const std::string cleaned = PathClean(r.path);
  const SettingsSecurity sec = GetSettingsSecurity();
  const bool password_exists = !sec.PasswordHash.empty();

  // A headless renderer on this machine signs in with a token of its launch
  // (or the front's own, which never leaves the process); the token leaves
  // the address before the page loads, so it is never kept in the browser's
  // history. A wrong token is not reported. A launch token is used up only by
  // a request that may sign in.
  std::string token = r.QueryValue("headless_token");
  if (!token.empty() && IsLoopback(r.peer) && password_exists &&
      ((!headless_token_.empty() && crypto::ConstantTimeEqual(headless_token_, token)) ||
       launch_tokens_->Accept(token))) {
    if (Error err = IssueSettingsSession(w, r, sec)) {
      WriteError(w, 500, err);
      return;
    }
    QueryPairs query = ParseQuery(r.raw_query);
    std::erase_if(query, [](const auto& kv) { return kv.first == "headless_token"; });
    std::string uri = r.raw_path;
    std::string encoded = EncodeQuerySorted(query);
    if (!encoded.empty()) uri += "?" + encoded;
    w.header().Set("Cache-Control", "no-store");
    Redirect(w, r, SafeSettingsNextPath(uri), 303);
    return;
  }

  if (IsPublicPath(cleaned) || SettingsAuthenticated(r, sec)) {
    mux_.Serve(r, w);
    return;
  }

  w.header().Set("Cache-Control", "no-store");
  if (!security_config_ || IsAPIPath(cleaned)) {
    WriteError(w, 401, "请先输入访问密码");
    return;
  }
  Redirect(w, r,
           SettingsAuthPageURL(password_exists ? "/login" : "/setup-password", r.target), 303);
}

}  // namespace kivo::httpapi
