// Which platform answers mean that a card message is gone.

#include "lark/card_gone.h"

#include "lark/chat_gone.h"

namespace kivo::lark {

bool IsLarkCardGoneCode(int64_t code) { return code == kLarkMessageGoneCode || IsLarkChatGoneCode(code); }

const Error& ErrLarkCardGone() {
  static const Error e = Error::New("lark card message is gone");
  return e;
}

bool IsLarkCardGone(const Error& err) { return err.Is(ErrLarkCardGone()); }

}  // namespace kivo::lark
