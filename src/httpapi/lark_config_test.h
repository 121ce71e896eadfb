#pragma once
// The test a Feishu/Lark configuration runs before it is saved: the three
// credentials are filled in, a test card reaches the receiver, and the app may
// read every message of a group chat (which the reply bridge needs). The test
// stops at the first step that fails.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpapi/config_service.h"
#include "session/waiting_notifier.h"

namespace kivo::httpapi {

// One step: its Chinese title, whether it passed and the text shown under it.
// JSON: {"name", "ok", "message"}.
struct LarkConfigTestStep {
  std::string Name;
  bool OK = false;
  std::string Message;
};

// JSON: {"ok", "steps"}; steps run in order, the failed one last, never empty.
struct LarkConfigTestResult {
  bool OK = false;
  std::vector<LarkConfigTestStep> Steps;
};

// A card notifier for app id, app secret, receive id and the mention switch.
using LarkTestNotifierFactory = std::function<std::shared_ptr<session::WaitingNotifier>(
    const std::string& app_id, const std::string& app_secret, const std::string& receive_id, bool mention)>;

// The chat of the newest live session bound to a chat, or "" (the Manager).
class LarkGroupPermissionProbe {
 public:
  virtual ~LarkGroupPermissionProbe() = default;
  virtual std::string LatestLarkChatID() const = 0;
};

class LarkConfigTester {
 public:
  virtual ~LarkConfigTester() = default;
  virtual LarkConfigTestResult Test(const RuntimeConfig& cfg) = 0;
};

// The real test against the open platform at base_url. Without probe every
// run creates a probe chat; without notifiers the card step fails.
std::shared_ptr<LarkConfigTester> NewLarkConfigTester(std::string base_url, LarkTestNotifierFactory notifiers,
                                                      std::shared_ptr<LarkGroupPermissionProbe> probe = nullptr);

// The permission check alone: a token, a probe chat when chat_id is empty, and
// one message listing of that chat. Each request has a 10 s limit.
Error CheckLarkGroupAllMessagesPermission(const std::string& base_url, const std::string& app_id,
                                          const std::string& app_secret, const std::string& receive_id,
                                          const std::string& chat_id);

Json LarkConfigTestResultToJson(const LarkConfigTestResult& result);

}  // namespace kivo::httpapi
