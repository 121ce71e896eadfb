#include "lark/waiting_notification_json.h"

#include "cards/card_text.h"
#include "common/strings.h"

namespace kivo::lark {

namespace {

using session::WaitingNotification;

// Reads the members of one object, remembering the first mismatch.
class Reader {
 public:
  Reader(const Json& j, std::string where) : j_(j), where_(std::move(where)) {
    if (!j_.is_object()) fail("");
  }
  void text(const char* key, std::string& out) {
    if (!JsonReadOptionalText(j_, key, out)) fail(key);
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = member(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key);
    }
  }
  void number(const char* key, int64_t& out) {
    if (const Json* v = member(key)) {
      if (v->is_number_integer()) out = v->get<int64_t>();
      else fail(key);
    }
  }
  // The member is there and not null.
  bool has(const char* key) { return member(key) != nullptr; }
  // Null or absent: nothing; otherwise an array.
  const Json* list(const char* key) { return nested(key, true); }
  const Json* object(const char* key) { return nested(key, false); }
  Error result() const { return err_; }
  void merge(const Error& e) {
    if (!err_ && e) err_ = e;
  }

 private:
  const Json* member(const char* key) {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const Json* nested(const char* key, bool array) {
    const Json* v = member(key);
    if (v == nullptr) return nullptr;
    if (array ? !v->is_array() : !v->is_object()) {
      fail(key);
      return nullptr;
    }
    return v;
  }
  void fail(const char* key) {
    if (err_) return;
    std::string what = where_;
    if (*key != '\0') what += (what.empty() ? "" : ".") + std::string(key);
    err_ = Error::New("unexpected JSON type for " + (what.empty() ? std::string("record") : what));
  }
  const Json& j_;
  std::string where_;
  Error err_;
};

Json interactionToJson(const screen::TerminalInteraction& t) {
  Json options = nullptr;
  if (!t.Options.empty()) {
    options = Json::array();
    for (const auto& o : t.Options) {
      options.push_back({{"ID", o.ID},
                         {"Label", o.Label},
                         {"Description", o.Description},
                         {"Input", o.Input},
                         {"SubmitWithEnter", o.SubmitWithEnter},
                         {"Current", o.Current},
                         {"Default", o.Default}});
    }
  }
  return {{"ID", t.ID},
          {"Kind", t.Kind},
          {"Title", t.Title},
          {"Fingerprint", t.Fingerprint},
          {"NotifyVersion", t.NotifyVersion},
          {"SnapshotVersion", t.SnapshotVersion},
          {"MessageID", t.MessageID},
          {"Options", std::move(options)}};
}

}  // namespace

Json WaitingNotificationToJson(const WaitingNotification& n) {
  Json workspaces = nullptr;
  if (!n.WorkspaceOptions.empty()) {
    workspaces = Json::array();
    for (const auto& w : n.WorkspaceOptions) {
      Json o = {{"label", w.Label}, {"value", w.Value}};
      if (w.Default) o["default"] = true;
      workspaces.push_back(std::move(o));
    }
  }
  Json agents = nullptr;
  if (!n.AgentOptions.empty()) {
    agents = Json::array();
    for (const auto& a : n.AgentOptions) {
      agents.push_back({{"id", a.ID}, {"label", a.Label}, {"kind", a.Kind}, {"command", a.Command}});
    }
  }
  Json j = Json::object();
  j["SessionID"] = n.SessionID;
  j["Name"] = n.Name;
  j["Content"] = n.Content;
  j["MessageID"] = n.MessageID;
  j["InputMessageID"] = n.InputMessageID;
  j["ChatID"] = n.ChatID;
  j["TopicRootID"] = n.TopicRootID;
  j["BotInput"] = n.BotInput;
  j["MentionOpenID"] = n.MentionOpenID;
  j["UpdateNo"] = n.UpdateNo;
  j["Running"] = n.Running;
  j["Completed"] = n.Completed;
  j["CompletionTipSent"] = n.CompletionTipSent;
  j["Disabled"] = n.Disabled;
  j["AutoRefreshEnabled"] = n.AutoRefreshEnabled;
  j["AutoSummaryEnabled"] = n.AutoSummaryEnabled;
  j["MentionModeEnabled"] = n.MentionModeEnabled;
  j["AssistantModeEnabled"] = n.AssistantModeEnabled;
  j["AssistantName"] = n.AssistantName;
  j["DeveloperModeEnabled"] = n.DeveloperModeEnabled;
  j["WorkspaceOptions"] = std::move(workspaces);
  j["AgentOptions"] = std::move(agents);
  j["AgentID"] = n.AgentID;
  j["AgentKind"] = n.AgentKind;
  j["TerminalURL"] = n.TerminalURL;
  j["SuppressUpdateTip"] = n.SuppressUpdateTip;
  j["NotificationVersion"] = n.NotificationVersion;
  j["SnapshotSource"] = n.SnapshotSource;
  j["Interaction"] = n.Interaction ? interactionToJson(*n.Interaction) : Json(nullptr);
  j["AgentContext"] = n.AgentContext ? Json{{"Directory", n.AgentContext->Directory},
                                            {"Model", n.AgentContext->Model},
                                            {"Reasoning", n.AgentContext->Reasoning}}
                                     : Json(nullptr);
  j["Startup"] = n.Startup;
  j["StartupInputEnabled"] = n.StartupInputEnabled;
  j["StartupComplete"] = n.StartupComplete;
  j["StartupFailed"] = n.StartupFailed;
  j["Placeholder"] = n.Placeholder;
  return j;
}

Result<WaitingNotification> WaitingNotificationFromJson(const Json& j) {
  WaitingNotification n;
  Reader r(j, "");
  r.text("SessionID", n.SessionID);
  r.text("Name", n.Name);
  r.text("Content", n.Content);
  r.text("MessageID", n.MessageID);
  r.text("InputMessageID", n.InputMessageID);
  r.text("ChatID", n.ChatID);
  r.text("TopicRootID", n.TopicRootID);
  r.flag("BotInput", n.BotInput);
  r.text("MentionOpenID", n.MentionOpenID);
  r.number("UpdateNo", n.UpdateNo);
  r.flag("Running", n.Running);
  r.flag("Completed", n.Completed);
  r.flag("CompletionTipSent", n.CompletionTipSent);
  r.flag("Disabled", n.Disabled);
  r.flag("AutoRefreshEnabled", n.AutoRefreshEnabled);
  r.flag("AutoSummaryEnabled", n.AutoSummaryEnabled);
  r.flag("MentionModeEnabled", n.MentionModeEnabled);
  r.flag("AssistantModeEnabled", n.AssistantModeEnabled);
  r.text("AssistantName", n.AssistantName);
  r.flag("DeveloperModeEnabled", n.DeveloperModeEnabled);
  if (const Json* list = r.list("WorkspaceOptions")) {
    for (const auto& item : *list) {
      session::WorkspaceOption w;
      Reader o(item, "WorkspaceOptions");
      o.text("label", w.Label);
      o.text("value", w.Value);
      o.flag("default", w.Default);
      r.merge(o.result());
      n.WorkspaceOptions.push_back(std::move(w));
    }
  }
  if (const Json* list = r.list("AgentOptions")) {
    for (const auto& item : *list) {
      session::AgentOption a;
      Reader o(item, "AgentOptions");
      o.text("id", a.ID);
      o.text("label", a.Label);
      o.text("kind", a.Kind);
      o.text("command", a.Command);
      r.merge(o.result());
      n.AgentOptions.push_back(std::move(a));
    }
  }
  r.text("AgentID", n.AgentID);
  r.text("AgentKind", n.AgentKind);
  r.text("TerminalURL", n.TerminalURL);
  r.flag("SuppressUpdateTip", n.SuppressUpdateTip);
  r.number("NotificationVersion", n.NotificationVersion);
  r.text("SnapshotSource", n.SnapshotSource);
  if (const Json* obj = r.object("Interaction")) {
    screen::TerminalInteraction t;
    Reader o(*obj, "Interaction");
    o.text("ID", t.ID);
    o.text("Kind", t.Kind);
    o.text("Title", t.Title);
    o.text("Fingerprint", t.Fingerprint);
    o.number("NotifyVersion", t.NotifyVersion);
    o.number("SnapshotVersion", t.SnapshotVersion);
    o.text("MessageID", t.MessageID);
    if (const Json* options = o.list("Options")) {
      for (const auto& item : *options) {
        screen::TerminalInteractionOption opt;
        Reader p(item, "Interaction.Options");
        p.text("ID", opt.ID);
        p.text("Label", opt.Label);
        p.text("Description", opt.Description);
        p.text("Input", opt.Input);
        p.flag("SubmitWithEnter", opt.SubmitWithEnter);
        p.flag("Current", opt.Current);
        p.flag("Default", opt.Default);
        o.merge(p.result());
        t.Options.push_back(std::move(opt));
      }
    }
    r.merge(o.result());
    n.Interaction = std::move(t);
  }
  if (const Json* obj = r.object("AgentContext")) {
    screen::TerminalAgentContext c;
    Reader o(*obj, "AgentContext");
    o.text("Directory", c.Directory);
    o.text("Model", c.Model);
    o.text("Reasoning", c.Reasoning);
    r.merge(o.result());
    n.AgentContext = std::move(c);
  }
  r.flag("Startup", n.Startup);
  r.flag("StartupInputEnabled", n.StartupInputEnabled);
  r.flag("StartupComplete", n.StartupComplete);
  r.flag("StartupFailed", n.StartupFailed);
  if (r.has("Placeholder")) {
    r.flag("Placeholder", n.Placeholder);
  } else {
    // Written before records said so: then a card was its running placeholder
    // exactly when its text was the placeholder's.
    n.Placeholder = TrimUnicodeSpace(n.Content) == cards::kCardRunningText;
  }
  if (Error e = r.result()) return e;
  return n;
}

}  // namespace kivo::lark
