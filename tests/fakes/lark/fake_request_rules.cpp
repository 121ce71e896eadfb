/*
 * Checks a recorded HTTP request against the rules of its route and yields the platform's refusal
 * (code and message), or nothing when the request passes. RefuseRequest walks a constant table of
 * route patterns and rules, wraps the request in a Request at the first match and returns what
 * that rule decides; a request that matches no pattern passes. A rule chains the Request's checks
 * and stops at the first refusal, so the order of the checks decides which error a request with
 * several faults gets. Checks on body fields read what jsonBody() parsed, so rules call it before
 * them.
 */
#include "fakes/lark/fake_request_rules.h"

#include <functional>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/lark/fake_card_rules.h"

namespace kivo::fakes {

namespace {

using nlohmann::json;
using Names = std::set<std::string>;

const Names kUserIDTypes = {"open_id", "union_id", "user_id"};
const Names kReceiveIDTypes = {"open_id", "union_id", "user_id", "email", "chat_id"};
const Names kMemberIDTypes = {"open_id", "union_id", "user_id", "app_id"};
// Accepted values of msg_type. content() asks for a particular key or a card for most of them;
// "post" and "system" only need a JSON object.
const Names kMessageTypes = {"text",  "post",    "image",      "file",       "audio", "media",
                             "sticker", "interactive", "share_chat", "share_user", "system"};
const Names kVisibility = {"only_owner", "all_members", "not_anyone"};
// The platform's longest idempotency key.
constexpr size_t kUUIDLimit = 50;

bool matches(const std::string& pattern, const RecordedRequest& r) { return RouteMatches(pattern, r.Method, r.Path); }

// Returns -1 for a character that is no hex digit, which decode() uses to tell a real escape from
// a stray percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes URL encoding: "a%20b+c" becomes "a b c". A percent sign without two hex digits after it
// is kept as it stands, so "%4" and "%zz" come out unchanged.
std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 2 must still be an index into s, since both digits are read here; "%41" at the very end
    // passes and gives 4 * 16 + 1 = 65, 'A'.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The request's query, decoded; a key given twice keeps its first value.
std::map<std::string, std::string> queryOf(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped separator stays inside its value: "q=a%26b"
    // gives q = "a&b". Without '=', eq is npos, substr takes the whole pair as the key and the
    // value is empty. emplace does not overwrite, which keeps the first of two equal keys:
    // "a=1&a=2" gives a = "1".
    if (!pair.empty()) out.emplace(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    start = amp + 1;
  }
  return out;
}

PlatformRefusal field(const std::string& what) {
  return {kFieldValidationFailed, "field validation failed: " + what};
}

// One request under check, with its decoded query and parsed body. It holds the recorded request
// by reference, so it must not outlive it. The checks return an empty optional when all is well,
// which lets a rule write "if (auto e = ...) return e".
struct Request {
  const RecordedRequest& r;
  // Initialised from r, so r has to stay declared above it.
  std::map<std::string, std::string> query = queryOf(r.Query);
  json body;

  std::optional<PlatformRefusal> jsonBody() {
    // The last argument turns exceptions off: bad or empty input gives a discarded value, which
    // fails is_object() like an array or a number does.
    body = json::parse(r.Body, nullptr, false);
    if (!body.is_object()) return PlatformRefusal{kBodyNotJSON, "Bad Request: the body is not a JSON object"};
    return std::nullopt;
  }

  // An empty set of values accepts any value; a key that is present is checked against the set
  // even when it is not required.
  std::optional<PlatformRefusal> queryKey(const std::string& key, const Names& values, bool required) {
    auto it = query.find(key);
    if (it == query.end()) {
      if (required) return field(key + " is required");
      return std::nullopt;
    }
    if (!values.empty() && !values.count(it->second)) return field(key + " \"" + it->second + "\" is not accepted");
    return std::nullopt;
  }

  std::optional<PlatformRefusal> uuidIn(const std::string& value) {
    // 50 passes and 51 is refused.
    if (value.size() > kUUIDLimit) return field("uuid is longer than 50 characters");
    return std::nullopt;
  }

  // Checks a string field of the body. A present field must be a string even when optional, so
  // null is refused. An optional empty string passes unless a set of values is given, as the set
  // then has to contain it.
  std::optional<PlatformRefusal> text(const std::string& key, bool required, const Names& values = {}) {
    if (!body.contains(key)) {
      if (required) return field(key + " is required");
      return std::nullopt;
    }
    // The contains() test above has to come first: operator[] on a non-const json object would
    // insert a missing key as null.
    if (!body[key].is_string()) return field(key + " must be a string");
    if (required && body[key].get<std::string>().empty()) return field(key + " is required");
    if (!values.empty() && !values.count(body[key].get<std::string>())) {
      return field(key + " \"" + body[key].get<std::string>() + "\" is not accepted");
    }
    return std::nullopt;
  }

  std::optional<PlatformRefusal> flag(const std::string& key) {
    if (body.contains(key) && !body[key].is_boolean()) return field(key + " must be a boolean");
    return std::nullopt;
  }

  // "Required" means present here: an empty array passes.
  std::optional<PlatformRefusal> texts(const std::string& key, bool required) {
    if (!body.contains(key)) {
      if (required) return field(key + " is required");
      return std::nullopt;
    }
    if (!body[key].is_array()) return field(key + " must be an array");
    for (const auto& v : body[key]) {
      if (!v.is_string()) return field(key + " must hold strings");
    }
    return std::nullopt;
  }

  std::optional<PlatformRefusal> bodyUUID() {
    if (auto e = text("uuid", false)) return e;
    // text() has already refused a uuid that is no string, so get() cannot throw.
    return body.contains("uuid") ? uuidIn(body["uuid"].get<std::string>()) : std::nullopt;
  }

  // `content`: a JSON text of the shape its message type asks for.
  std::optional<PlatformRefusal> content(const std::string& msgType) {
    // The field is a string that itself holds JSON, for example "{\"text\":\"hi\"}", so it is
    // parsed a second time, apart from the body.
    if (auto e = text("content", true)) return e;
    json c = json::parse(body["content"].get<std::string>(), nullptr, false);
    if (!c.is_object()) return PlatformRefusal{kInvalidMessageContent, "invalid message content: not a JSON object text"};
    // Looks at presence and type only; unlike text(), it lets an empty string pass.
    auto needsText = [&](const char* key) -> std::optional<PlatformRefusal> {
      if (!c.contains(key) || !c[key].is_string()) {
        return PlatformRefusal{kInvalidMessageContent, std::string("invalid message content: ") + key + " is required"};
      }
      return std::nullopt;
    };
    if (msgType == "text") return needsText("text");
    if (msgType == "image") return needsText("image_key");
    if (msgType == "file" || msgType == "audio" || msgType == "media") return needsText("file_key");
    if (msgType == "sticker") return needsText("file_key");
    if (msgType == "share_chat") return needsText("chat_id");
    if (msgType == "share_user") return needsText("user_id");
    if (msgType == "interactive") {
      // CardProblem gets the parsed card; an empty result means there is nothing to refuse.
      std::string problem = CardProblem(c);
      if (!problem.empty()) return PlatformRefusal{kCardContentRefused, "Failed to create card content: " + problem};
    }
    return std::nullopt;
  }

  std::optional<PlatformRefusal> message() {
    // msg_type must be known to be a string before content() is handed its value.
    if (auto e = text("msg_type", true, kMessageTypes)) return e;
    return content(body["msg_type"].get<std::string>());
  }
};

using Rule = std::function<std::optional<PlatformRefusal>(Request&)>;

// The table is built once, on the first call. The first matching entry wins, so a literal route
// that a ":name" route of the same method would also match has to stand before it.
const std::vector<std::pair<std::string, Rule>>& rules() {
  static const std::vector<std::pair<std::string, Rule>> table = {
      {"POST /callback/ws/endpoint",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.jsonBody()) return e;
         if (auto e = q.text("AppID", true)) return e;
         return q.text("AppSecret", true);
       }},
      {"POST /open-apis/auth/v3/tenant_access_token/internal",
       [](Request& q) -> std::optional<PlatformRefusal> {
         // Parses the body itself instead of calling jsonBody(), so that a malformed body also
         // gets this route's own error code: the body "[]" is answered with "invalid param: app_id
         // is required".
         json b = json::parse(q.r.Body, nullptr, false);
         for (const char* key : {"app_id", "app_secret"}) {
           if (!b.is_object() || !b.contains(key) || !b[key].is_string() || b[key].get<std::string>().empty()) {
             return PlatformRefusal{kTokenInvalidParam, std::string("invalid param: ") + key + " is required"};
           }
         }
         return std::nullopt;
       }},
      {"POST /open-apis/im/v1/messages",
       [](Request& q) -> std::optional<PlatformRefusal> {
         // The query is checked before the body, so a request wrong in both is refused for its
         // receive_id_type.
         if (auto e = q.queryKey("receive_id_type", kReceiveIDTypes, true)) return e;
         if (auto e = q.jsonBody()) return e;
         if (auto e = q.text("receive_id", true)) return e;
         if (auto e = q.bodyUUID()) return e;
         return q.message();
       }},
      {"POST /open-apis/im/v1/messages/:message_id/reply",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.jsonBody()) return e;
         if (auto e = q.flag("reply_in_thread")) return e;
         if (auto e = q.bodyUUID()) return e;
         return q.message();
       }},
      {"PATCH /open-apis/im/v1/messages/:message_id",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.jsonBody()) return e;
         // Only cards are patched.
         return q.content("interactive");
       }},
      {"POST /open-apis/im/v1/messages/:message_id/reactions",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.jsonBody()) return e;
         // One branch is an lvalue and the other a temporary, so the expression makes a new json
         // value, which the const reference keeps alive to the end of the rule. A missing key
         // becomes null and fails the object test below.
         const json& rt = q.body.contains("reaction_type") ? q.body["reaction_type"] : json();
         if (!rt.is_object()) return field("reaction_type is required");
         if (!rt.contains("emoji_type") || !rt["emoji_type"].is_string() || rt["emoji_type"].get<std::string>().empty()) {
           return field("reaction_type.emoji_type is required");
         }
         return std::nullopt;
       }},
      {"GET /open-apis/im/v1/messages",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.queryKey("container_id_type", {"chat", "thread"}, true)) return e;
         if (auto e = q.queryKey("container_id", {}, true)) return e;
         if (auto e = q.queryKey("sort_type", {"ByCreateTimeAsc", "ByCreateTimeDesc"}, false)) return e;
         if (auto it = q.query.find("page_size"); it != q.query.end()) {
           const std::string& v = it->second;
           // At most three digits, so stoi can neither throw nor overflow; it runs only when this
           // holds. "50" and "050" pass, while "0", "51" and an empty value are refused.
           bool digits = !v.empty() && v.size() < 4 && v.find_first_not_of("0123456789") == std::string::npos;
           if (!digits || std::stoi(v) < 1 || std::stoi(v) > 50) return field("page_size must be 1 to 50");
         }
         return std::nullopt;
       }},
      {"GET /open-apis/im/v1/messages/:message_id",
       [](Request& q) { return q.queryKey("user_id_type", kUserIDTypes, false); }},
      {"GET /open-apis/im/v1/messages/:message_id/resources/:file_key",
       [](Request& q) { return q.queryKey("type", {"image", "file"}, true); }},
      {"POST /open-apis/im/v1/chats",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.queryKey("user_id_type", kUserIDTypes, false)) return e;
         // This route takes its uuid from the query, not from the body as the message routes do.
         if (auto it = q.query.find("uuid"); it != q.query.end()) {
           if (auto e = q.uuidIn(it->second)) return e;
         }
         // The body has to be an object, but the fields below are optional, so "{}" passes.
         if (auto e = q.jsonBody()) return e;
         if (auto e = q.text("name", false)) return e;
         if (auto e = q.texts("user_id_list", false)) return e;
         if (auto e = q.texts("bot_id_list", false)) return e;
         if (auto e = q.text("chat_mode", false, {"group"})) return e;
         if (auto e = q.text("chat_type", false, {"private", "public"})) return e;
         if (auto e = q.text("join_message_visibility", false, kVisibility)) return e;
         if (auto e = q.text("leave_message_visibility", false, kVisibility)) return e;
         return q.text("membership_approval", false, {"no_approval_required", "approval_required"});
       }},
      {"GET /open-apis/im/v1/chats/:chat_id",
       [](Request& q) { return q.queryKey("user_id_type", kUserIDTypes, false); }},
      {"DELETE /open-apis/im/v1/chats/:chat_id/members",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.queryKey("member_id_type", kMemberIDTypes, false)) return e;
         if (auto e = q.jsonBody()) return e;
         // Makes sure the loop below sees an array of strings, so its get() calls cannot throw.
         if (auto e = q.texts("id_list", true)) return e;
         // Without a member id type the ids are open ids; an app is named by its app id.
         auto it = q.query.find("member_id_type");
         const std::string type = it == q.query.end() ? "open_id" : it->second;
         // queryKey has limited the type to four values, so the empty prefix is left for user_id,
         // and it matches any id.
         const std::string prefix = type == "open_id" ? "ou_" : type == "union_id" ? "on_" : type == "app_id" ? "cli_" : "";
         for (const auto& id : q.body["id_list"]) {
           // rfind with position 0 tests only the start of the id. Without a member_id_type,
           // "ou_1" passes and "on_1" is refused as no open_id.
           if (id.get<std::string>().rfind(prefix, 0) != 0) {
             return field("id_list holds \"" + id.get<std::string>() + "\", which is no " + type);
           }
         }
         return std::nullopt;
       }},
      {"GET /open-apis/contact/v3/users/:user_id",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.queryKey("user_id_type", kUserIDTypes, false)) return e;
         return q.queryKey("department_id_type", {"department_id", "open_department_id"}, false);
       }},
      {"POST /open-apis/contact/v3/users/batch_get_id",
       [](Request& q) -> std::optional<PlatformRefusal> {
         if (auto e = q.queryKey("user_id_type", kUserIDTypes, false)) return e;
         if (auto e = q.jsonBody()) return e;
         if (auto e = q.texts("emails", false)) return e;
         if (auto e = q.texts("mobiles", false)) return e;
         if (auto e = q.flag("include_resigned")) return e;
         // Either key will do, and an empty array counts as given.
         if (!q.body.contains("emails") && !q.body.contains("mobiles")) return field("emails or mobiles is required");
         return std::nullopt;
       }},
  };
  return table;
}

}  // namespace

// The Request is built only once a pattern matches, so other requests cost no query parsing.
std::optional<PlatformRefusal> RefuseRequest(const RecordedRequest& r) {
  for (const auto& [pattern, rule] : rules()) {
    if (!matches(pattern, r)) continue;
    Request q{r};
    return rule(q);
  }
  return std::nullopt;
}

// Splits a path at its slashes, skipping the first character, which is taken to be the leading
// slash: "/a/b" gives "a" and "b", and an empty path gives no segments.
std::vector<std::string> PathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  // With <= instead of <, a trailing slash yields a last empty segment: "/a/" gives "a" and "", so
  // it does not match the route "/a".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Compares method and path with a "METHOD /path" pattern, case and all. A pattern without a space
// matches nothing.
bool RouteMatches(const std::string& route, const std::string& method, const std::string& path) {
  auto sp = route.find(' ');
  if (sp == std::string::npos || route.substr(0, sp) != method) return false;
  auto want = PathSegments(route.substr(sp + 1));
  auto got = PathSegments(path);
  // Equal counts are needed before the loop, which indexes both lists with i; a ":name" segment
  // therefore never spans a slash.
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i][0] == ':') {
      // A ":name" segment needs some text: "/open-apis/im/v1/chats/" has as many segments as the
      // ":chat_id" route, but its last one is empty, so it does not match.
      if (got[i].empty()) return false;
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace kivo::fakes
