// Which platform answers mean that a chat is gone for the bot.

#include "lark/chat_gone.h"

namespace kivo::lark {

bool IsLarkChatGoneCode(int64_t code) {
  switch (code) {
    case kLarkBotNotInChatCode:
    case kLarkChatIDInvalidCode:
    case kLarkChatDissolvedCode:
    case kLarkOperatorNotInChatCode:
      return true;
    default:
      return false;
  }
}

const Error& ErrLarkChatGone() {
  static const Error e = Error::New("lark chat is gone");
  return e;
}

bool IsLarkChatGone(const Error& err) { return err.Is(ErrLarkChatGone()); }

}  // namespace kivo::lark
