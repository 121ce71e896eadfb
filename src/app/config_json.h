#pragma once
// The JSON form of the configuration file's records.

#include <string>

#include "app/config.h"
#include "common/error.h"
#include "common/json.h"

namespace kivo::app {

// Keys in file order with the file's omit rules; the drop-line rules normalised.
Json ConfigToJson(const Config& cfg);

// Decodes a file's JSON over cfg: keys present replace its values, absent keys keep
// them, null keeps a scalar and unsets a list or map, unknown keys are ignored. A
// value of the wrong type fails with an error that names its key ("bots[0].id").
Error DecodeConfigJson(const Json& j, Config& cfg);

Json BotConfigToJson(const BotConfig& bot);
Json AgentConfigToJson(const AgentConfig& agent);
Json LarkNotifyDropLineRuleToJson(const LarkNotifyDropLineRule& rule);

}  // namespace kivo::app
