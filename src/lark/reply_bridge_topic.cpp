// The platform reply that opens a topic's thread.

#include "lark/reply_bridge.h"

namespace kivo::lark {

Result<LarkThreadReply> LarkReplyBridge::ReplyLarkTopicThread(const LarkCallContext&, const std::string&,
                                                              const std::string&, const std::string&) {
  return Error::New("Feishu topic API unavailable");
}

}  // namespace kivo::lark
