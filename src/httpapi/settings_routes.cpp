// The settings password routes: status, setup, login, logout, password.

#include <string>

#include "common/strings.h"
#include "common/utf8.h"
#include "httpapi/config_service.h"
#include "httpapi/cookies.h"
#include "httpapi/limited_json.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"
#include "httpapi/settings_password.h"
#include "httpapi/settings_session.h"

namespace kivo::httpapi {
namespace {

constexpr std::string_view kSecurityPrefix = "/api/settings/security/";
constexpr size_t kMinPasswordChars = 8;
constexpr size_t kMaxPasswordBytes = 256;

// The length rules shared by set-up and password change; "" when the password passes.
std::string_view PasswordRuleViolation(std::string_view password) {
  // Characters are counted strictly: each byte of an overlong or otherwise
  // invalid sequence counts as one, as it shows as one replacement character.
  if (CountUTF8Chars(password) < kMinPasswordChars) return "密码至少需要 8 个字符";
  // The lower limit counts characters and the upper one bytes: eight three-byte characters make 24
  // bytes and pass, while 100 of them make 300 bytes and are refused.
  if (password.size() > kMaxPasswordBytes) return "密码过长";
  return {};
}

Json Status(bool configured, bool authenticated) {
  Json j = Json::object();
  j["configured"] = configured;
  j["skipped"] = false;
  j["authenticated"] = authenticated;
  return j;
}

Json Authenticated() {
  Json j = Json::object();
  j["authenticated"] = true;
  return j;
}

}  // namespace

void Server::HandleSettingsSecurity(const Request& r, ResponseWriter& w) {
  // Set before the dispatch so that it applies whichever handler answers.
  w.header().Set("Cache-Control", "no-store");
  std::string_view name = r.path;
  if (name.substr(0, kSecurityPrefix.size()) == kSecurityPrefix) {
    name.remove_prefix(kSecurityPrefix.size());
  } else {
    name = {};  // the bare /api/settings/security
  }
  // Names are matched whole, so "login/" or "login/x" falls through to the 404.
  if (name.empty() || name == "status") return HandleSettingsStatus(r, w);
  if (name == "setup") return HandleSettingsSetup(r, w);
  if (name == "login") return HandleSettingsLogin(r, w);
  if (name == "logout") return HandleSettingsLogout(r, w);
  if (name == "password") return HandleSettingsPassword(r, w);
  NotFound(w);
}

void Server::HandleSettingsStatus(const Request& r, ResponseWriter& w) {
  if (r.method != "GET") return ReplyStatus(w, 405);
  SettingsSecurity sec = GetSettingsSecurity();
  Json j = Status(!TrimUnicodeSpace(sec.PasswordHash).empty(), SettingsAuthenticated(r, sec));
  j["risk_warning"] = false;
  // With no config service there is nothing to ask, so onboarding is reported as not required.
  j["onboarding_required"] = config_ ? !config_->OnboardingCompleted() : false;
  WriteJSON(w, 200, j);
}

// The checks that need no body come first: a configured password gives 409 and a caller who may
// not choose the first one gets 403, both before any JSON is read.
void Server::HandleSettingsSetup(const Request& r, ResponseWriter& w) {
  if (r.method != "POST" || !security_config_) return ReplyStatus(w, 405);
  SettingsSecurity sec = GetSettingsSecurity();
  if (!sec.PasswordHash.empty()) return WriteError(w, 409, "安全设置已初始化");
  // Whoever sets the first password owns the console, so it must be someone
  // at this machine rather than anyone who reaches the port first.
  if (!MayChooseFirstPassword(r)) return WriteError(w, 403, "请在运行 Kivo 的本机上完成安全设置");

  Json body;
  std::string password, confirm;
  bool skip = false;
  // Each read runs only while err is still empty, so the first failure is the one reported and
  // later fields stay untouched.
  Error err = DecodeLimitedJSON(r, body);
  if (!err) err = ReadJsonString(body, "password", password);
  if (!err) err = ReadJsonString(body, "confirm_password", confirm);
  if (!err) err = ReadJsonBool(body, "skip", skip);
  if (err) return WriteError(w, 400, err);
  if (skip) return WriteError(w, 400, "Kivo 必须设置访问密码");
  if (auto bad = PasswordRuleViolation(password); !bad.empty()) return WriteError(w, 400, bad);
  if (password != confirm) return WriteError(w, 400, "两次输入的密码不一致");

  auto hash = HashSettingsPassword(password);
  if (!hash) return WriteError(w, 500, hash.error());
  // The version rises by one with each new password, here and in HandleSettingsPassword, and it is
  // part of the signed cookie value: after a step from 3 to 4, a cookie signed for 3 fails
  // ValidSettingsSession.
  SettingsSecurity next{*hash, false, sec.AuthVersion + 1};
  auto stored = security_config_->InitializeSettingsSecurity(next);
  if (!stored) return WriteError(w, 500, stored.error());
  // A false result gets the same 409 as the early test, which worked on a record read before the
  // body was parsed and the password hashed.
  if (!*stored) return WriteError(w, 409, "安全设置已初始化");
  // The session is issued from next, the record just stored, since sec still holds the old version
  // and hash.
  if (Error issue = IssueSettingsSession(w, r, next)) return WriteError(w, 500, issue);
  WriteJSON(w, 200, Status(true, true));
}

void Server::HandleSettingsLogin(const Request& r, ResponseWriter& w) {
  if (r.method != "POST") return ReplyStatus(w, 405);
  SettingsSecurity sec = GetSettingsSecurity();
  if (sec.PasswordHash.empty()) return WriteError(w, 428, "请先完成安全初始化");
  Json body;
  std::string password;
  Error err = DecodeLimitedJSON(r, body);
  if (!err) err = ReadJsonString(body, "password", password);
  if (err) return WriteError(w, 400, err);
  if (!VerifySettingsPassword(password, sec.PasswordHash)) return WriteError(w, 401, "密码错误");
  // Login changes nothing in the stored record, so the session is issued from sec as it was read.
  if (Error issue = IssueSettingsSession(w, r, sec)) return WriteError(w, 500, issue);
  WriteJSON(w, 200, Authenticated());
}

void Server::HandleSettingsLogout(const Request& r, ResponseWriter& w) {
  if (r.method != "POST") return ReplyStatus(w, 405);
  // Browsers identify a cookie by name, domain and path, so the name and path must match those of
  // the sign-in cookie for this one to replace it.
  Cookie c;
  c.name = std::string(kSettingsSessionCookie);
  c.path = "/";
  c.expires = 1;
  c.max_age = -1;
  c.http_only = true;
  c.secure = r.tls;
  c.same_site = "Strict";
  w.header().Add("Set-Cookie", FormatSetCookie(c));
  ReplyStatus(w, 204);
}

void Server::HandleSettingsPassword(const Request& r, ResponseWriter& w) {
  if (r.method != "POST" || !security_config_) return ReplyStatus(w, 405);
  SettingsSecurity sec = GetSettingsSecurity();
  // A valid session alone is not enough: the current password is also verified below, before the
  // new one is judged.
  if (!SettingsAuthenticated(r, sec)) return WriteError(w, 401, "请先验证设置密码");
  Json body;
  std::string current, password, confirm;
  Error err = DecodeLimitedJSON(r, body);
  if (!err) err = ReadJsonString(body, "current_password", current);
  if (!err) err = ReadJsonString(body, "new_password", password);
  if (!err) err = ReadJsonString(body, "confirm_password", confirm);
  if (err) return WriteError(w, 400, err);
  if (!VerifySettingsPassword(current, sec.PasswordHash)) {
    return WriteError(w, 401, "当前密码错误");
  }
  if (auto bad = PasswordRuleViolation(password); !bad.empty()) return WriteError(w, 400, bad);
  if (password != confirm) return WriteError(w, 400, "两次输入的新密码不一致");

  auto hash = HashSettingsPassword(password);
  if (!hash) return WriteError(w, 500, hash.error());
  SettingsSecurity next{*hash, false, sec.AuthVersion + 1};
  if (Error store = security_config_->UpdateSettingsSecurity(next)) {
    return WriteError(w, 500, store);
  }
  // The changed hash and version invalidate the caller's own cookie too, so a new one is issued to
  // keep this browser signed in.
  if (Error issue = IssueSettingsSession(w, r, next)) return WriteError(w, 500, issue);
  WriteJSON(w, 200, Authenticated());
}

}  // namespace kivo::httpapi
