// The JSON form of RuntimeConfig, as the console's settings form reads and sends it.

#include <limits>
#include <string>
#include <utility>

#include "httpapi/config_service.h"
#include "session/config_key_forms.h"

namespace kivo::httpapi {
namespace {

// ---- writing ------------------------------------------------------------------

template <typename T, typename F>
Json List(const std::vector<T>& items, F&& to_json) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

template <typename T, typename F>
Json ListOrNull(const std::vector<T>& items, F&& to_json) {
  // Null and an absent key mean the same to ReadList, so an empty list written here as null reads
  // back as empty.
  if (items.empty()) return nullptr;
  return List(items, std::forward<F>(to_json));
}

Json PresetsOrNull(const std::map<std::string, SessionStartPreset>& presets) {
  if (presets.empty()) return nullptr;
  Json out = Json::object();
  for (const auto& [code, preset] : presets) out[code] = session::StartPresetJson(preset);
  return out;
}

// ---- reading ------------------------------------------------------------------

std::string TypeName(const Json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// For example, a number given as an agent's id yields "json: cannot unmarshal number into field
// agents[0].id of type string".
Error FieldTypeError(const Json& v, const std::string& key, std::string_view want) {
  return Error::New("json: cannot unmarshal " + TypeName(v) + " into field " + key + " of type " +
                    std::string(want));
}

// Reads one key of an object: absent and null leave out unchanged.
class FieldReader {
 public:
  // Keeps a reference to obj, which must outlive the reader. The prefix, such as "agents[0].", is
  // used only to build names for error texts.
  FieldReader(const Json& obj, std::string prefix) : obj_(obj), prefix_(std::move(prefix)) {}

  // Gives null both for an absent key and for a JSON null, which is how every reader built on it
  // treats the two alike. The pointer leads into obj_ and is valid only as long as that object is.
  const Json* Find(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string Name(std::string_view key) const { return prefix_ + std::string(key); }

  Error Text(std::string_view key, std::string& out) const {
    const Json* v = Find(key);
    if (!v) return Error();
    if (!v->is_string()) return FieldTypeError(*v, Name(key), "string");
    out = v->get<std::string>();
    return Error();
  }
  Error Bool(std::string_view key, bool& out) const {
    const Json* v = Find(key);
    if (!v) return Error();
    if (!v->is_boolean()) return FieldTypeError(*v, Name(key), "bool");
    out = v->get<bool>();
    return Error();
  }
  Error Int(std::string_view key, int64_t& out) const {
    const Json* v = Find(key);
    if (!v) return Error();
    return ReadInt(*v, Name(key), out);
  }
  // One of the above by the field's type.
  Error Field(std::string_view key, std::string& out) const { return Text(key, out); }
  // These overloads let the one generic callback in RuntimeConfigFromJson read whatever field it
  // is handed. A shared field of another type, a plain int for instance, does not compile until it
  // gets an overload here.
  Error Field(std::string_view key, bool& out) const { return Bool(key, out); }
  Error Field(std::string_view key, int64_t& out) const { return Int(key, out); }

  // Static, so that ReadDropRule can use it on list elements, which have no key to look up.
  static Error ReadInt(const Json& v, const std::string& name, int64_t& out) {
    // Unsigned values must be tested first, because is_number_integer is true for them as well.
    // 9223372036854775807 is accepted; one more would turn negative in the cast, so it is reported
    // as a type error.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return FieldTypeError(v, name, "int64");
      }
      out = static_cast<int64_t>(v.get<uint64_t>());
      return Error();
    }
    // Numbers parsed as floating point are refused even when whole: 5 is accepted, 5.0 is not.
    if (!v.is_number_integer()) return FieldTypeError(v, name, "int64");
    out = v.get<int64_t>();
    return Error();
  }

 private:
  const Json& obj_;
  std::string prefix_;
};

// Each element of a list through read; a list element that is null stays empty.
template <typename T, typename F>
Error ReadList(const FieldReader& r, std::string_view key, std::vector<T>& out, F&& read) {
  const Json* v = r.Find(key);
  if (!v) return Error();
  if (!v->is_array()) return FieldTypeError(*v, r.Name(key), "array");
  // A list that is present replaces what out held, while an absent or null one leaves it alone. If
  // an element fails, out keeps the elements read before it, so the caller has to discard the
  // record.
  out.clear();
  for (size_t i = 0; i < v->size(); ++i) {
    // Value-initialised, so a null element still takes its place in the list: groups [1, null, 3]
    // become 1, 0, 3.
    T item{};
    const std::string name = r.Name(key) + "[" + std::to_string(i) + "]";
    if (!(*v)[i].is_null()) {
      if (Error err = read((*v)[i], name, item)) return err;
    }
    out.push_back(std::move(item));
  }
  return Error();
}

Error RequireObject(const Json& v, const std::string& name) {
  if (!v.is_object()) return FieldTypeError(v, name, "object");
  return Error();
}

Error ReadAgent(const Json& v, const std::string& name, session::AgentConfig& a) {
  if (Error err = RequireObject(v, name)) return err;
  FieldReader r(v, name + ".");
  // The first pair sets the element type and the bare braces after it convert to that type, so it
  // has to stay spelled out.
  for (auto [key, field] : {std::pair{"id", &a.ID}, {"name", &a.Name}, {"kind", &a.Kind},
                            {"command", &a.Command}}) {
    if (Error err = r.Text(key, *field)) return err;
  }
  return Error();
}

Error ReadAgentOption(const Json& v, const std::string& name, session::AgentOption& o) {
  if (Error err = RequireObject(v, name)) return err;
  FieldReader r(v, name + ".");
  for (auto [key, field] : {std::pair{"id", &o.ID}, {"label", &o.Label}, {"kind", &o.Kind},
                            {"command", &o.Command}}) {
    if (Error err = r.Text(key, *field)) return err;
  }
  return Error();
}

Error ReadWorkspace(const Json& v, const std::string& name, session::WorkspaceOption& w) {
  if (Error err = RequireObject(v, name)) return err;
  FieldReader r(v, name + ".");
  if (Error err = r.Text("label", w.Label)) return err;
  if (Error err = r.Text("value", w.Value)) return err;
  // An absent "default" leaves the false that ReadList's empty item started with.
  return r.Bool("default", w.Default);
}

Error ReadShortcut(const Json& v, const std::string& name, LarkCustomShortcut& s) {
  if (Error err = RequireObject(v, name)) return err;
  FieldReader r(v, name + ".");
  if (Error err = r.Text("label", s.Label)) return err;
  return r.Text("command", s.Command);
}

// A rule object, or a plain pattern text that becomes a rule with that pattern alone.
Error ReadDropRule(const Json& v, const std::string& name, LarkNotifyDropLineRule& rule) {
  if (v.is_string()) {
    rule.Pattern = v.get<std::string>();
    return Error();
  }
  if (Error err = RequireObject(v, name)) return err;
  FieldReader r(v, name + ".");
  for (auto [key, field] : {std::pair{"title", &rule.Title}, {"pattern", &rule.Pattern},
                            {"kind", &rule.Kind}, {"action", &rule.Action}}) {
    if (Error err = r.Text(key, *field)) return err;
  }
  // Names nest through the prefix, so a bad second group in the first rule is reported as
  // lark_notify_drop_line_patterns[0].groups[1].
  return ReadList(r, "groups", rule.Groups, [](const Json& g, const std::string& n, int64_t& out) {
    return FieldReader::ReadInt(g, n, out);
  });
}

// Reads an object that maps each code to a preset. Like ReadList it replaces the map only when the
// key is present and not null, and returns at the first bad entry with the map partly filled.
Error ReadPresets(const FieldReader& r, std::string_view key, std::map<std::string, SessionStartPreset>& out) {
  const Json* v = r.Find(key);
  if (!v) return Error();
  if (!v->is_object()) return FieldTypeError(*v, r.Name(key), "object");
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    SessionStartPreset preset;
    const std::string name = r.Name(key) + "." + it.key();
    // A null preset is not skipped: {"a": null} stores "a" with an empty command list.
    if (!it->is_null()) {
      if (Error err = RequireObject(*it, name)) return err;
      FieldReader pr(*it, name + ".");
      Error err = ReadList(pr, "commands", preset.Commands,
                           [](const Json& c, const std::string& n, std::string& s) {
                             if (!c.is_string()) return FieldTypeError(c, n, "string");
                             s = c.get<std::string>();
                             return Error();
                           });
      if (err) return err;
    }
    out[it.key()] = std::move(preset);
  }
  return Error();
}

}  // namespace

// The order of the statements is the key order the header promises, so the visitor calls have to
// stay in their places between the single assignments.
Json RuntimeConfigToJson(const RuntimeConfig& c) {
  Json j = Json::object();
  j["dashboard_url"] = c.DashboardURL;
  if (!c.DetectedDashboardURL.empty()) j["detected_dashboard_url"] = c.DetectedDashboardURL;
  // Generic, so that the session visitors can pass text, bool and integer fields through the same
  // callback.
  auto put = [&j](const char* key, const auto& field) { j[key] = field; };
  session::VisitAutoStartAndAppIDKeys(c, put);
  // The stored secret is replaced by an empty text. By the rule in RuntimeConfig, a form that
  // sends this back unchanged keeps the stored one, and the flag below tells the console whether
  // there is one.
  j["lark_app_secret"] = "";
  j["lark_app_secret_set"] = !c.LarkAppSecret.empty();
  session::VisitLarkNotifyKeys(c, put);
  // The rule list has one JSON form everywhere: an empty one is [], never null.
  j["lark_notify_drop_line_patterns"] =
      List(c.LarkNotifyDropLineRules, session::DropLineRuleJson<LarkNotifyDropLineRule>);
  session::VisitPreStartCommandKey(c, put);
  j["session_start_presets"] = PresetsOrNull(c.SessionStartPresets);
  j["session_name_presets"] = PresetsOrNull(c.SessionNamePresets);
  j["lark_custom_shortcuts"] =
      ListOrNull(c.LarkCustomShortcuts, session::ShortcutJson<LarkCustomShortcut>);
  session::VisitOnboardingKey(c, put);
  j["agents"] = ListOrNull(c.Agents, session::AgentConfigToJson);
  j["default_agent_id"] = c.DefaultAgentID;
  // The console tells "none found" ([]) apart from "not reported".
  Json available = Json::array();
  for (const auto& o : c.AvailableAgents) available.push_back(session::AgentOptionToJson(o));
  j["available_agents"] = std::move(available);
  session::VisitAgentLaunchKeys(c, put);
  j["workspace_options"] = ListOrNull(c.WorkspaceOptions, session::WorkspaceOptionToJson);
  return j;
}

// The record starts empty and HandleConfig passes it on whole, so a key missing from the request
// reaches UpdateRuntimeConfig as "", 0, false or an empty list, not as the current setting. A body
// of null is accepted and gives the empty record.
Result<RuntimeConfig> RuntimeConfigFromJson(const Json& j) {
  RuntimeConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) {
    return Error::New("json: cannot unmarshal " + TypeName(j) + " into an object");
  }
  FieldReader r(j, "");
  if (Error err = r.Text("detected_dashboard_url", c.DetectedDashboardURL)) return err;
  Error first;  // the first shared key of the wrong type
  session::VisitSharedConfigKeys(c, [&](const char* key, auto& field) {
    // The callback has no way to end the visit early, so after the first error it lets the
    // remaining keys pass unread. That keeps the first error from being overwritten by a later
    // one.
    if (!first) first = r.Field(key, field);
  });
  if (first) return first;
  // The lists are read one after another and the first failure returns, so a request with several
  // mistakes reports only one of them.
  if (Error err = ReadList(r, "lark_notify_drop_line_patterns", c.LarkNotifyDropLineRules, ReadDropRule)) {
    return err;
  }
  if (Error err = ReadPresets(r, "session_start_presets", c.SessionStartPresets)) return err;
  if (Error err = ReadPresets(r, "session_name_presets", c.SessionNamePresets)) return err;
  if (Error err = ReadList(r, "lark_custom_shortcuts", c.LarkCustomShortcuts, ReadShortcut)) return err;
  if (Error err = ReadList(r, "agents", c.Agents, ReadAgent)) return err;
  if (Error err = ReadList(r, "available_agents", c.AvailableAgents, ReadAgentOption)) return err;
  if (Error err = ReadList(r, "workspace_options", c.WorkspaceOptions, ReadWorkspace)) return err;
  return c;
}

}  // namespace kivo::httpapi
