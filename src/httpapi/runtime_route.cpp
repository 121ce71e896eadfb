// The service-control route that the command-line tool uses on this machine.

#include "common/crypto.h"
#include "httpapi/replies.h"
#include "httpapi/server.h"

namespace kivo::httpapi {

void Server::HandleRuntime(const Request& r, ResponseWriter& w) {
  // Anything short of a local caller with the control token sees no route at all.
  if (!IsLoopback(r.peer) || runtime_.token.empty() ||
      !crypto::ConstantTimeEqual(r.headers.Get("X-Kivo-Control-Token"), runtime_.token)) {
    return NotFound(w);
  }
  if (r.method == "GET") {
    Json bots = nullptr;
    if (runtime_.bot_statuses) {
      bots = Json::array();
      for (const BotConnectionStatus& s : runtime_.bot_statuses()) {
        bots.push_back(Json{{"id", s.ID}, {"name", s.Name}, {"status", s.Status}});
      }
    }
    Json j = Json::object();
    j["instance_id"] = runtime_.instance_id;
    j["version"] = runtime_.version;
    j["pid"] = runtime_.pid;
    j["bots"] = std::move(bots);
    return WriteJSON(w, 200, j);
  }
  if (r.method == "DELETE") {
    if (!runtime_.stop) return NotFound(w);
    runtime_.stop();
    Json j = Json::object();
    j["stopping"] = true;
    return WriteJSON(w, 200, j);
  }
  ReplyStatus(w, 405);
}

}  // namespace kivo::httpapi
