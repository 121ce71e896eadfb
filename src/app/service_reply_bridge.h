#pragma once
// What the service asks of a bot's Feishu/Lark reply bridge. The bridge itself
// belongs to the Feishu/Lark side; the application wires it in through an
// adapter implementing this interface, so the settings service can configure
// it without depending on that side.

#include <map>
#include <string>
#include <vector>

#include "app/config.h"
#include "common/context.h"
#include "common/error.h"

namespace kivo::app {

class ReplyBridge {
 public:
  virtual ~ReplyBridge() = default;

  // App id and secret are set, so the event connection can be opened.
  virtual bool Available() = 0;
  // Holds the event connection until the bridge is stopped or ctx ends.
  virtual Error Start(const Context& ctx) = 0;
  // Cancels and closes the connection; makes no request to the platform.
  virtual void Stop() = 0;
  // Stops for good: the connection never opens again (the bot was deleted).
  virtual void Retire() { Stop(); }
  // "unconfigured", "stopped", "connecting", "connected", "reconnecting", ...
  virtual std::string ConnectionStatus() { return Available() ? "stopped" : "unconfigured"; }
  virtual void SetAppCredentials(const std::string& app_id, const std::string& app_secret) = 0;

  virtual void SetDefaultStartSessionName(const std::string& name) = 0;
  virtual void SetSessionChatPrefix(const std::string& prefix) = 0;
  virtual void SetIgnoreMessagePrefix(const std::string& prefix) = 0;
  virtual void SetAutoSummaryPrompt(const std::string& prompt) = 0;
  virtual void SetStartPresets(const std::map<std::string, SessionStartPreset>& presets) = 0;
  virtual void SetNamePresets(const std::map<std::string, SessionStartPreset>& presets) = 0;
  virtual void SetDeveloperOpenID(const std::string& open_id) = 0;
};

}  // namespace kivo::app
