#pragma once
// The Feishu/Lark reply bridge behind the application's ReplyBridge interface.

#include <functional>
#include <memory>
#include <string>

#include "app/config.h"
#include "app/service_reply_bridge.h"
#include "session/manager.h"

namespace kivo::app {

// The open-platform base address: KIVO_LARK_OPEN_BASE_URL when set (tests
// point it at a fake platform), else the Feishu open platform.
std::string LarkOpenBaseURL(const std::function<const char*(const char*)>& getenv_fn = nullptr);

// A bot's bridge for its effective configuration, with its settings applied.
std::shared_ptr<ReplyBridge> NewLarkReplyBridge(const Config& cfg, std::shared_ptr<session::Manager> manager,
                                                const std::string& uploads_dir);

}  // namespace kivo::app
