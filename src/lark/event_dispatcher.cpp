#include "lark/event_dispatcher.h"

namespace kivo::lark {

void EventDispatcher::On(std::string event_type, EventHandler handler) {
  handlers_[std::move(event_type)] = std::move(handler);
}

std::string EventDispatcher::EventType(const Json& envelope) {
  if (!envelope.is_object()) return {};
  if (auto h = envelope.find("header"); h != envelope.end()) {
    std::string t = JsonText(*h, "event_type");
    if (!t.empty()) return t;
  }
  if (auto e = envelope.find("event"); e != envelope.end()) {
    std::string t = JsonText(*e, "type");
    if (!t.empty()) return t;
  }
  return JsonText(envelope, "type");
}

Result<std::optional<Json>> EventDispatcher::Dispatch(const Context& ctx, std::string_view payload) const {
  auto parsed = JsonParse(payload);
  if (!parsed) return Error::Wrap("event", parsed.error());
  const Json& envelope = *parsed;
  if (!envelope.is_object()) return Error::New("event: payload is not a JSON object");
  if (envelope.contains("encrypt")) return Error::New("event: encrypted payload but no encrypt key is set");
  std::string type = EventType(envelope);
  if (type.empty()) return Error::New("event: payload names no event type");
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return Error::New("event type: " + type + ", not found handler");
  return it->second(ctx, envelope);
}

}  // namespace kivo::lark
