#pragma once
// The bot operations of the main front. Only the connection states that the
// service-control route reports are used so far; the bot routes add the rest.

#include <string>

namespace kivo::httpapi {

// One configured bot and the state of its event connection as its reply bridge
// reports it ("unconfigured", "connecting", "stopped", ...).
// JSON: {"id", "name", "status"}.
struct BotConnectionStatus {
  std::string ID;
  std::string Name;
  std::string Status;
};

class BotService {
 public:
  virtual ~BotService() = default;
};

}  // namespace kivo::httpapi
