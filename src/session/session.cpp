/*
 * Turns session records into JSON and back, and writes quick commands and contact bindings as
 * JSON. Reading passes each session field through a small helper that leaves the record's default
 * in place when the key is missing or null, and returns an error when the value does not fit. The
 * errors are gathered and joined, so a record is either returned whole or refused. The writer
 * leaves out some fields that hold their default, which works because the reader fills the same
 * default in again.
 */
#include "session/session.h"

namespace kivo::session {

Session NewSessionRecord() {
  Session s;
  s.Status = SessionStatus::kRunning;
  // A plain Session starts with Live false, and so does a stored record without the key. Only a
  // record made here starts out live.
  s.Live = true;
  s.LastMode = SessionMode::kShell;
  return s;
}

namespace {

void PutBool(Json& j, const char* key, bool v) {
  // A false flag is left out. The flags written this way default to false in Session, so reading
  // the record back gives the same value.
  if (v) j[key] = true;
}

// Reads an optional field of the expected type; a wrong type is an error.
template <typename T>
Error Take(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing key and an explicit null are treated alike: no error, and the target keeps the value
  // it had.
  if (it == j.end() || it->is_null()) return Error();
  try {
    // The conversion throws before the assignment, so a value of the wrong type leaves the target
    // untouched. The error names the key and not the value.
    out = it->get<T>();
  } catch (const std::exception&) {
    return Error::New(std::string("invalid session field ") + key);
  }
  return Error();
}

Error TakeTime(const Json& j, const char* key, TimePoint& out) {
  std::string text;
  if (auto err = Take(j, key, text)) return err;
  // An empty time counts as not given and keeps the default, while text that is not RFC 3339 is an
  // error.
  if (text.empty()) return Error();
  auto t = ParseRFC3339(text);
  if (!t) return Error::Wrap(std::string("invalid session field ") + key, t.error());
  out = *t;
  return Error();
}

// A value kept as the text that names it (the status, the mode): a blank or
// missing text keeps the record's default, a text that names none is an error.
template <typename T, typename Parse>
Error TakeNamed(const Json& j, const char* key, Parse parse, T& out) {
  std::string text;
  if (auto err = Take(j, key, text)) return err;
  if (text.empty()) return Error();
  std::optional<T> value = parse(text);
  if (!value) return Error::New(std::string("invalid session field ") + key);
  out = *value;
  return Error();
}

}  // namespace

Json SessionToJson(const Session& s, bool include_recovery_key) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["status"] = SessionStatusText(s.Status);
  j["created_at"] = FormatRFC3339(s.CreatedAt);
  j["updated_at"] = FormatRFC3339(s.UpdatedAt);
  // An unknown exit code is written as null and not left out, so it stays distinct from an exit
  // code of 0.
  if (s.ExitCode) {
    j["exit_code"] = *s.ExitCode;
  } else {
    j["exit_code"] = nullptr;
  }
  j["live"] = s.Live;
  j["notify_on_waiting"] = s.NotifyOnWaiting;
  JsonPutText(j, "peer_session_id", s.PeerSessionID);
  PutBool(j, "bridge_enabled", s.BridgeEnabled);
  JsonPutText(j, "lark_chat_id", s.LarkChatID);
  JsonPutText(j, "lark_topic_root_id", s.LarkTopicRootID);
  JsonPutText(j, "lark_thread_id", s.LarkThreadID);
  PutBool(j, "lark_mention_mode_enabled", s.LarkMentionModeEnabled);
  PutBool(j, "assistant_mode_enabled", s.AssistantModeEnabled);
  PutBool(j, "developer_mode_enabled", s.DeveloperModeEnabled);
  // Zero is the default of HistorySize, so leaving it out loses nothing when the record is read
  // back.
  if (s.HistorySize != 0) j["history_size"] = s.HistorySize;
  if (include_recovery_key) JsonPutText(j, "recovery_key", s.RecoveryKey);
  j["last_mode"] = SessionModeText(s.LastMode);
  JsonPutText(j, "last_cwd", s.LastCWD);
  JsonPutText(j, "last_prev_cwd", s.LastPrevCWD);
  JsonPutText(j, "last_agent_id", s.LastAgentID);
  JsonPutText(j, "agent_name", s.AgentName);
  JsonPutText(j, "last_agent_kind", s.LastAgentKind);
  JsonPutText(j, "last_agent_start_command", s.LastAgentStartCommand);
  JsonPutText(j, "last_agent_resume_command", s.LastAgentResumeCommand);
  JsonPutText(j, "last_agent_home", s.LastAgentHome);
  j["notifications_available"] = s.NotificationsAvailable;
  return j;
}

// Goes through the fields without stopping at the first bad one, so the error can cover them all.
// With a number as name and a text as live, both are reported in one go.
Result<Session> SessionFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("session must be a JSON object");
  Session s;
  std::vector<Error> errs;
  errs.push_back(Take(j, "id", s.ID));
  errs.push_back(Take(j, "name", s.Name));
  errs.push_back(TakeNamed(j, "status", ParseSessionStatus, s.Status));
  errs.push_back(TakeTime(j, "created_at", s.CreatedAt));
  errs.push_back(TakeTime(j, "updated_at", s.UpdatedAt));
  int code = 0;
  // ExitCode is set only when a value is there: 0 gives an exit code of 0, while null or a missing
  // key leaves it empty. Take alone could not show the difference, because it would leave code at
  // 0 in both cases.
  if (auto it = j.find("exit_code"); it != j.end() && !it->is_null()) {
    errs.push_back(Take(j, "exit_code", code));
    // Also runs when the value was of the wrong type, storing 0. That record never gets out,
    // because the collected error refuses it below.
    s.ExitCode = code;
  }
  errs.push_back(Take(j, "live", s.Live));
  errs.push_back(Take(j, "notify_on_waiting", s.NotifyOnWaiting));
  errs.push_back(Take(j, "peer_session_id", s.PeerSessionID));
  errs.push_back(Take(j, "bridge_enabled", s.BridgeEnabled));
  errs.push_back(Take(j, "lark_chat_id", s.LarkChatID));
  errs.push_back(Take(j, "lark_topic_root_id", s.LarkTopicRootID));
  errs.push_back(Take(j, "lark_thread_id", s.LarkThreadID));
  errs.push_back(Take(j, "lark_mention_mode_enabled", s.LarkMentionModeEnabled));
  errs.push_back(Take(j, "assistant_mode_enabled", s.AssistantModeEnabled));
  errs.push_back(Take(j, "developer_mode_enabled", s.DeveloperModeEnabled));
  errs.push_back(Take(j, "history_size", s.HistorySize));
  errs.push_back(Take(j, "recovery_key", s.RecoveryKey));
  errs.push_back(TakeNamed(j, "last_mode", ParseSessionMode, s.LastMode));
  errs.push_back(Take(j, "last_cwd", s.LastCWD));
  errs.push_back(Take(j, "last_prev_cwd", s.LastPrevCWD));
  errs.push_back(Take(j, "last_agent_id", s.LastAgentID));
  errs.push_back(Take(j, "agent_name", s.AgentName));
  errs.push_back(Take(j, "last_agent_kind", s.LastAgentKind));
  errs.push_back(Take(j, "last_agent_start_command", s.LastAgentStartCommand));
  errs.push_back(Take(j, "last_agent_resume_command", s.LastAgentResumeCommand));
  errs.push_back(Take(j, "last_agent_home", s.LastAgentHome));
  errs.push_back(Take(j, "notifications_available", s.NotificationsAvailable));
  // One error is enough to drop the whole record, including the fields that were read well.
  if (auto err = Error::Join(std::move(errs))) return err;
  return s;
}

// Every field is written, even an empty one, so the four keys are present in each object.
Json QuickCommandToJson(const QuickCommand& q) {
  Json j = Json::object();
  j["id"] = q.ID;
  j["name"] = q.Name;
  j["text"] = q.Text;
  j["created_at"] = FormatRFC3339(q.CreatedAt);
  return j;
}

Json LarkContactBindingToJson(const LarkContactBinding& b) {
  Json j = Json::object();
  j["sender_open_id"] = b.SenderOpenID;
  j["display_name"] = b.DisplayName;
  j["chat_id"] = b.ChatID;
  j["session_id"] = b.SessionID;
  // Written even when false, unlike the session flags that go through PutBool, so a reader finds
  // the key in each binding.
  j["active"] = b.Active;
  j["created_at"] = FormatRFC3339(b.CreatedAt);
  j["updated_at"] = FormatRFC3339(b.UpdatedAt);
  return j;
}

}  // namespace kivo::session
