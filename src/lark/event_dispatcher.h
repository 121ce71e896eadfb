#pragma once
// Decodes an event or callback JSON of the open platform (the schema 2.0
// envelope with `header.event_type`, or the legacy one with `event.type`) and
// calls the handler registered for its type.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace kivo::lark {

// The handler's response (none for most events) becomes the reply's data.
using EventHandler = std::function<Result<std::optional<Json>>(const Context& ctx, const Json& envelope)>;

class EventDispatcher {
 public:
  // Registers the handler of one event or callback type; a later call replaces it.
  void On(std::string event_type, EventHandler handler);
  bool Handles(const std::string& event_type) const { return handlers_.count(event_type) > 0; }

  // Fails on JSON that does not parse, an encrypted payload (no key is set
  // up), an envelope without a type and a type without a handler.
  Result<std::optional<Json>> Dispatch(const Context& ctx, std::string_view payload) const;

  // The envelope's event type; empty when it names none.
  static std::string EventType(const Json& envelope);

 private:
  std::map<std::string, EventHandler> handlers_;
};

}  // namespace kivo::lark
