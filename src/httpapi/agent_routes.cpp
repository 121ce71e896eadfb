// The route the agent in a session calls with its session token at the end of
// its turn. The gate lets it through; the session runtime compares the token
// with the session's key.

#include <optional>

#include "common/context.h"
#include "common/strings.h"
#include "httpapi/agent_context_routes.h"
#include "httpapi/limited_json.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"
#include "httpapi/limited_json.h"
#include "session/manager.h"

namespace kivo::httpapi {

// Takes the first source that still has text after trimming, so a blank header counts as absent
// and does not hide the next one.
std::string AgentSessionBearerToken(const Request& r) {
  for (const char* name : {"X-Kivo-Agent-Token", "X-Wendle-Hook-Token"}) {
    std::string v = TrimUnicodeSpace(r.headers.Get(name));
    if (!v.empty()) return v;
  }
  std::string auth = TrimUnicodeSpace(r.headers.Get("Authorization"));
  constexpr std::string_view kBearer = "Bearer ";
  // auth is already trimmed, so a bare "Bearer " has lost its space, fails the prefix test and
  // yields "".
  if (auth.rfind(kBearer, 0) == 0) return TrimUnicodeSpace(std::string_view(auth).substr(kBearer.size()));
  return std::string();
}

namespace {

constexpr size_t kHookBodyBytes = 1u << 20;

// The body's text fields as sent. The two spellings of the last message are kept apart so that the
// handler can prefer one and fall back to the other.
struct TurnEnded {
  std::string session_id, thread_id, turn_id, type, last_assistant_message,
      last_assistant_message_dashed;
  std::optional<bool> background;  // absent when the key is missing or null
};

Result<TurnEnded> DecodeTurnEnded(const Request& r) {
  TurnEnded t;
  auto json = DecodeJSONBody(r, kHookBodyBytes);
  if (!json) {
    // An empty body is a valid report: every text stays empty and background stays absent.
    if (json.error().Is(ErrEmptyBody())) return t;
    return json.error();
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"session_id", &t.session_id},
      {"thread-id", &t.thread_id},
      {"turn-id", &t.turn_id},
      {"type", &t.type},
      {"last_assistant_message", &t.last_assistant_message},
      {"last-assistant-message", &t.last_assistant_message_dashed},
  };
  // The first field that cannot be read ends the decode, and the handler answers 400 with that
  // error.
  for (const auto& [key, out] : texts) {
    if (Error err = ReadJsonString(*json, key, *out)) return err;
  }
  if (json->is_object()) {
    auto it = json->find("background_tasks");
    if (it != json->end() && !it->is_null()) {
      if (!it->is_array()) {
        return Error::New(std::string("json: cannot unmarshal ") + it->type_name() +
                          " into field background_tasks of type array");
      }
      // Only whether the list has entries matters: [] gives false, a list with one task gives
      // true, and a missing or null key leaves no value. The manager receives all three states.
      t.background = !it->empty();
    }
  }
  return t;
}

}  // namespace

void Server::HandleAgentHook(const Request& r, ResponseWriter& w, const std::string& id,
                             const std::vector<std::string>& rest) {
  if (rest.size() != 1 || rest[0] != "turn-ended" || r.method != "POST" || !manager_) {
    return NotFound(w);
  }
  const std::string token = AgentSessionBearerToken(r);
  auto hook = DecodeTurnEnded(r);
  if (!hook) return WriteError(w, 400, hook.error());
  // Only this type must name both thread and turn. The test looks at thread-id itself, before the
  // fallback below, so a session_id cannot stand in for it.
  if (hook->type == "agent-turn-complete" &&
      (TrimUnicodeSpace(hook->thread_id).empty() || TrimUnicodeSpace(hook->turn_id).empty())) {
    return WriteError(w, 400, "completion requires thread-id and turn-id");
  }
  // thread-id wins over session_id, and the underscored message over the dashed one; a value of
  // blanks counts as missing in both choices.
  std::string thread = TrimUnicodeSpace(hook->thread_id);
  if (thread.empty()) thread = TrimUnicodeSpace(hook->session_id);
  std::string message = TrimUnicodeSpace(hook->last_assistant_message);
  if (message.empty()) message = TrimUnicodeSpace(hook->last_assistant_message_dashed);
  session::AgentTurnReply reply = manager_->CompleteAgentTurnForTurn(
      r.ctx, id, token, thread, hook->turn_id, message, hook->background);
  // The error is tested before the session: any manager error becomes 401, and only an error-free
  // reply with an empty session ID becomes 404.
  if (reply.err) return WriteError(w, 401, reply.err);
  if (reply.session.ID.empty()) return NotFound(w);
  Json j = Json::object();
  j["accepted"] = reply.accepted;
  j["status"] = reply.session.Status;
  WriteJSON(w, 200, j);
}

}  // namespace kivo::httpapi
