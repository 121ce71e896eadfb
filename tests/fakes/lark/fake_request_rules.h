#pragma once
// What the fake platform refuses before it carries a request out, route by
// route, as the platform does: required query keys and their accepted
// values, required body members and their types, a message's `content` as a
// JSON string of the shape its `msg_type` asks for, id types, idempotency
// keys of at most 50 characters, and every card checked by the card rules.
// Routes the fake does not know are left to it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/lark/fake_lark_platform.h"

namespace kivo::fakes {

// A refusal as the platform answers it: HTTP 400 and this code and message.
struct PlatformRefusal {
  int64_t Code = 0;
  std::string Msg;
};

// The platform's documented codes the rules answer with; the others are the
// fake's own, listed with these in the fake platform's notes.
inline constexpr int64_t kFieldValidationFailed = 99992402;  // a query key or body member is wrong
inline constexpr int64_t kInvalidMessageContent = 230001;    // `content` does not fit its `msg_type`
inline constexpr int64_t kCardContentRefused = 230099;       // the card breaks the card rules
inline constexpr int64_t kTokenInvalidParam = 10003;         // token request without app id or secret
inline constexpr int64_t kBodyNotJSON = 9499;                // the body is not a JSON object (the fake's own)

std::optional<PlatformRefusal> RefuseRequest(const RecordedRequest& r);

// The segments of a path after its leading slash.
std::vector<std::string> PathSegments(const std::string& path);
// "METHOD /a/:b" against a method and path: a ":name" segment stands for any
// segment that is not empty.
bool RouteMatches(const std::string& route, const std::string& method, const std::string& path);

}  // namespace kivo::fakes
