#pragma once
// Two lookups of a bot's identity on the open platform: the open id of the
// developer who owns an app (from the e-mail address the developer console
// reported), and the app's name from the bot information. Every request goes
// to the one open-platform base address the caller gives, for Lark apps too.

#include <map>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace kivo::lark {

// A reply object whose values are kept as they came.
using LarkJSONObject = std::map<std::string, Json>;

// One JSON request with a 15 s limit (less when ctx ends sooner). A POST
// carries payload as its body; token, when not empty, goes in Authorization.
// Fails with "飞书返回无效响应" for a reply that is not one JSON object (read up
// to 1 MiB), and "飞书接口验证失败（HTTP <status>, code <code>）" unless the status
// is below 300 and `code` is the integer 0.
Result<LarkJSONObject> LarkJSON(const Context& ctx, const std::string& base_url, const std::string& method,
                                const std::string& path, const std::string& token, const Json& payload);

// The tenant access token of the app; "未返回访问令牌" when the reply has none.
Result<std::string> LarkIdentityToken(const Context& ctx, const std::string& base_url, const std::string& app_id,
                                      const std::string& app_secret);

// The open id of the user with this e-mail address, checked on the way to be
// readable with the app's user-information permission.
Result<std::string> ResolveLarkOwner(const Context& ctx, const std::string& base_url, const std::string& app_id,
                                     const std::string& app_secret, const std::string& email);

// The app's name as its bot information reports it; may be empty.
Result<std::string> LarkAppName(const Context& ctx, const std::string& base_url, const std::string& app_id,
                                const std::string& app_secret);

}  // namespace kivo::lark
