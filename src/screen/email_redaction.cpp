#include "screen/email_redaction.h"

#include <re2/re2.h>

namespace kivo::screen {

std::string SanitizeForLarkAudit(std::string_view text) {
  static const RE2& kEmail = *new RE2(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  std::string out(text);
  RE2::GlobalReplace(&out, kEmail, "[email]");
  return out;
}

}  // namespace kivo::screen
