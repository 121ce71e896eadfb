/*
 * Turns the configuration into JSON and back. ConfigToJson puts the keys one by one and settles
 * for each whether an empty value is left out, written as null or written as it is.
 * DecodeConfigJson builds a table from key to reader, and ReadObject walks the JSON and calls the
 * Read overload for the member's type, which recurses into lists, maps and records. The path
 * handed down grows with each step, so an error can name the exact spot. A key needs both a writer
 * and a reader, here or in the session visitors, to survive a save and a load.
 */
#include "app/config_json.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "app/config_drop_rules.h"
#include "session/config_key_forms.h"

namespace kivo::app {
namespace {

// ---- writing ----

void PutOmitEmpty(Json& j, const char* key, const std::string& v) {
  // An omitted key is absent on the next load, so DecodeConfigJson leaves that member at what the
  // config held before.
  if (!v.empty()) j[key] = v;
}

// Never-set presets become null and a set but empty map becomes {}; the optional reader tells the
// two apart again.
Json PresetsToJson(const std::optional<std::map<std::string, SessionStartPreset>>& m) {
  if (!m) return nullptr;
  Json o = Json::object();
  for (const auto& [k, v] : *m) o[k] = session::StartPresetJson(v);  // std::map: keys sorted
  return o;
}

template <typename T, typename F>
Json ListToJson(const std::vector<T>& v, F&& one) {
  // Starting from an array keeps an empty vector as []; a default-constructed Json is null, which
  // the optional reader would take for never set.
  Json a = Json::array();
  for (const auto& x : v) a.push_back(one(x));
  return a;
}

template <typename T, typename F>
Json OptionalListToJson(const std::optional<std::vector<T>>& v, F&& one) {
  if (!v) return nullptr;
  return ListToJson(*v, one);
}

// ---- reading ----

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // The three number kinds share one word, so 1.5 for an integer key reads "expected an integer,
    // got number".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error WrongType(const std::string& where, const char* want, const Json& v) {
  return Error::New(where + ": expected " + want + ", got " + TypeName(v));
}

// The top level passes an empty where, so "port" stands without a leading dot, while "bots[0]" and
// "id" give "bots[0].id".
std::string Field(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

std::string Index(const std::string& where, size_t i) { return where + "[" + std::to_string(i) + "]"; }

// Every reader is declared up front so that the list, map and optional readers
// find the record readers whatever their order below.
Error Read(const Json& v, const std::string& where, std::string& out);
Error Read(const Json& v, const std::string& where, bool& out);
Error Read(const Json& v, const std::string& where, int64_t& out);
Error Read(const Json& v, const std::string& where, AgentConfig& a);
Error Read(const Json& v, const std::string& where, LarkCustomShortcut& s);
Error Read(const Json& v, const std::string& where, WorkspaceOption& w);
Error Read(const Json& v, const std::string& where, BotConfig& b);
Error Read(const Json& v, const std::string& where, SessionStartPreset& p);
Error Read(const Json& v, const std::string& where, LarkNotifyDropLineRule& r);
template <typename T>
Error Read(const Json& v, const std::string& where, std::vector<T>& out);
template <typename T>
Error Read(const Json& v, const std::string& where, std::map<std::string, T>& out);
template <typename T>
Error Read(const Json& v, const std::string& where, std::optional<T>& out);

// Scalars: null leaves the value as it is.
Error Read(const Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return WrongType(where, "a string", v);
  out = v.get<std::string>();
  return Error();
}

Error Read(const Json& v, const std::string& where, bool& out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return WrongType(where, "a boolean", v);
  out = v.get<bool>();
  return Error();
}

Error Read(const Json& v, const std::string& where, int64_t& out) {
  if (v.is_null()) return Error();
  // Unsigned values come first because is_number_integer is true for them too, and get<int64_t>
  // would not notice one that is too large. 9223372036854775808 is one above the int64_t maximum
  // and fails here; negative numbers go on to the next branch.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::New(where + ": number out of range");
    }
    out = static_cast<int64_t>(u);
    return Error();
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Error();
  }
  // Floats end here even when whole, so 3.0 is refused.
  return WrongType(where, "an integer", v);
}

// A record's known keys; others are ignored.
using FieldReaders = std::map<std::string, std::function<Error(const Json&, const std::string&)>>;

// Runs the readers in the order the JSON yields its keys and stops at the first error. Members
// read before that point keep their new values, so after an error the record may be partly filled.
Error ReadObject(const Json& v, const std::string& where, const FieldReaders& fields) {
  // Null counts as a record without keys: as a list element it gives a default record, and as the
  // whole document it leaves the config unchanged.
  if (v.is_null()) return Error();
  if (!v.is_object()) return WrongType(where, "an object", v);
  for (const auto& [key, value] : v.items()) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    if (Error e = it->second(value, Field(where, key.c_str()))) return e;
  }
  return Error();
}

// Binds a reader to one member by reference; the member's type picks the Read overload. The reader
// must not outlive the record, which holds here because each table lives only within the call that
// fills it.
template <typename T>
auto Into(T& target) {
  return [&target](const Json& v, const std::string& where) { return Read(v, where, target); };
}

Error Read(const Json& v, const std::string& where, AgentConfig& a) {
  return ReadObject(v, where,
                    {{"id", Into(a.ID)}, {"name", Into(a.Name)}, {"kind", Into(a.Kind)},
                     {"command", Into(a.Command)}});
}

Error Read(const Json& v, const std::string& where, LarkCustomShortcut& s) {
  return ReadObject(v, where, {{"label", Into(s.Label)}, {"command", Into(s.Command)}});
}

Error Read(const Json& v, const std::string& where, WorkspaceOption& w) {
  return ReadObject(v, where,
                    {{"label", Into(w.Label)}, {"value", Into(w.Value)}, {"default", Into(w.Default)}});
}

Error Read(const Json& v, const std::string& where, BotConfig& b) {
  return ReadObject(v, where,
                    {{"id", Into(b.ID)},
                     {"name", Into(b.Name)},
                     {"app_name", Into(b.AppName)},
                     {"app_id", Into(b.AppID)},
                     {"app_secret", Into(b.AppSecret)},
                     {"receive_id", Into(b.ReceiveID)},
                     {"default_agent_id", Into(b.DefaultAgentID)},
                     {"default_workspace_dir", Into(b.DefaultWorkspaceDir)},
                     {"system_prompt", Into(b.SystemPrompt)}});
}

// Lists: null empties the list; elements start from their defaults.
template <typename T>
Error Read(const Json& v, const std::string& where, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return Error();
  }
  if (!v.is_array()) return WrongType(where, "an array", v);
  // The list is built aside and moved in at the end, so a bad element leaves out untouched. The
  // file's list replaces the earlier one and is not merged with it.
  std::vector<T> list;
  list.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A null element keeps T{}: [null, "a"] read as strings gives "" and "a".
    T item{};
    if (Error e = Read(v[i], Index(where, i), item)) return e;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return Error();
}

Error Read(const Json& v, const std::string& where, SessionStartPreset& p) {
  return ReadObject(v, where, {{"commands", Into(p.Commands)}});
}

Error Read(const Json& v, const std::string& where, LarkNotifyDropLineRule& r) {
  return ReadObject(v, where,
                    {{"title", Into(r.Title)},
                     {"pattern", Into(r.Pattern)},
                     {"kind", Into(r.Kind)},
                     {"action", Into(r.Action)},
                     {"groups", Into(r.Groups)}});
}

template <typename T>
Error Read(const Json& v, const std::string& where, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return Error();
  }
  if (!v.is_object()) return WrongType(where, "an object", v);
  std::map<std::string, T> m;
  for (const auto& [key, value] : v.items()) {
    T item{};
    // Map keys are free text and may hold dots, so the path quotes them: a bad value under a.b is
    // named session_start_presets["a.b"].
    if (Error e = Read(value, where + "[\"" + key + "\"]", item)) return e;
    m[key] = std::move(item);
  }
  out = std::move(m);
  return Error();
}

// Never-set lists and maps stay distinguishable from empty ones.
template <typename T>
Error Read(const Json& v, const std::string& where, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Error();
  }
  // Reading starts from T{} and not from what out holds, so [] or {} in the file gives a set but
  // empty value.
  T value{};
  if (Error e = Read(v, where, value)) return e;
  out = std::move(value);
  return Error();
}

// Older files list the drop-line patterns as plain texts.
Error ReadDropLineRules(const Json& v, const std::string& where,
                        std::vector<LarkNotifyDropLineRule>& out) {
  std::vector<LarkNotifyDropLineRule> rules;
  // all_of is true for an empty array, so the extra test sends [] to the ordinary reader. The
  // plain form needs strings throughout: in ["x", {}] the ordinary reader fails at index 0 with
  // "expected an object, got string".
  if (v.is_array() && !v.empty() &&
      std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); })) {
    for (const auto& x : v) rules.push_back({"", x.get<std::string>(), "", "", {}});
  } else if (Error e = Read(v, where, rules)) {
    return e;
  }
  out = NormalizeLarkNotifyDropLineRules(rules);
  return Error();
}

}  // namespace

Json AgentConfigToJson(const AgentConfig& a) { return session::AgentJson(a); }

Json BotConfigToJson(const BotConfig& b) {
  // Each inner pair starts with a string, so the braces build an object and not an array of
  // arrays.
  Json j{{"id", b.ID}, {"name", b.Name}, {"app_name", b.AppName}, {"app_id", b.AppID}};
  PutOmitEmpty(j, "app_secret", b.AppSecret);
  PutOmitEmpty(j, "receive_id", b.ReceiveID);
  j["default_agent_id"] = b.DefaultAgentID;
  j["default_workspace_dir"] = b.DefaultWorkspaceDir;
  j["system_prompt"] = b.SystemPrompt;
  return j;
}

Json LarkNotifyDropLineRuleToJson(const LarkNotifyDropLineRule& r) {
  return session::DropLineRuleJson(r);
}

// The sequence of statements is the sequence of the file's keys, so a new key belongs at its place
// among them. The session visitors call put for the runs of keys they own; it is generic because
// those members differ in type.
Json ConfigToJson(const Config& c) {
  Json j = Json::object();
  PutOmitEmpty(j, "dashboard_url", c.DashboardURL);
  j["bots"] = OptionalListToJson(c.Bots, BotConfigToJson);
  j["port"] = c.Port;
  auto put = [&j](const char* key, const auto& field) { j[key] = field; };
  session::VisitAutoStartAndAppIDKeys(c, put);
  j["lark_app_secret"] = c.LarkAppSecret;
  session::VisitLarkNotifyKeys(c, put);
  // Normalised here as well as on reading, so rules changed in memory pass the same step as rules
  // from a file.
  j["lark_notify_drop_line_patterns"] =
      ListToJson(NormalizeLarkNotifyDropLineRules(c.LarkNotifyDropLineRules), LarkNotifyDropLineRuleToJson);
  session::VisitPreStartCommandKey(c, put);
  j["session_start_presets"] = PresetsToJson(c.SessionStartPresets);
  j["session_name_presets"] = PresetsToJson(c.SessionNamePresets);
  j["lark_custom_shortcuts"] =
      OptionalListToJson(c.LarkCustomShortcuts, session::ShortcutJson<LarkCustomShortcut>);
  session::VisitOnboardingKey(c, put);
  // An empty agent list is left out, not written as [], so loading such a file keeps the agents
  // the config already holds.
  if (!c.Agents.empty()) j["agents"] = ListToJson(c.Agents, AgentConfigToJson);
  PutOmitEmpty(j, "default_agent_id", c.DefaultAgentID);
  session::VisitAgentLaunchKeys(c, put);
  j["workspace_options"] =
      OptionalListToJson(c.WorkspaceOptions, session::WorkspaceOptionJson<WorkspaceOption>);
  PutOmitEmpty(j, "settings_password_hash", c.SettingsPasswordHash);
  if (c.SettingsPasswordSkipped) j["settings_password_skipped"] = true;
  if (c.SettingsAuthVersion != 0) j["settings_auth_version"] = c.SettingsAuthVersion;
  return j;
}

// Collects readers bound to c and runs them last, once the visitor has added its keys; a key still
// without a reader would be skipped silently. After an error c may hold part of the file's values.
Error DecodeConfigJson(const Json& j, Config& c) {
  FieldReaders fields = {
      {"bots", Into(c.Bots)},
      {"port", Into(c.Port)},
      {"lark_notify_drop_line_patterns",
       [&c](const Json& v, const std::string& where) {
          return ReadDropLineRules(v, where, c.LarkNotifyDropLineRules);
        }},
      {"session_start_presets", Into(c.SessionStartPresets)},
      {"session_name_presets", Into(c.SessionNamePresets)},
      {"lark_custom_shortcuts", Into(c.LarkCustomShortcuts)},
      {"agents", Into(c.Agents)},
      {"workspace_options", Into(c.WorkspaceOptions)},
      {"settings_password_hash", Into(c.SettingsPasswordHash)},
      {"settings_password_skipped", Into(c.SettingsPasswordSkipped)},
      {"settings_auth_version", Into(c.SettingsAuthVersion)}};
  // emplace does not replace an entry, so a key listed above keeps its own reader even if the
  // visitor passes it too.
  session::VisitSharedConfigKeys(
      c, [&fields](const char* key, auto& field) { fields.emplace(key, Into(field)); });
  return ReadObject(j, "", fields);
}

}  // namespace kivo::app
