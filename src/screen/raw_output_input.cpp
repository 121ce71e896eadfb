#include "screen/raw_output_input.h"

#include "common/strings.h"

namespace kivo::screen {

bool IsRawLarkNotifyInput(std::string_view input) {
  std::string_view t = TrimUnicodeSpaceView(input);
  return t == "/c" || t.starts_with("/c ");
}

}  // namespace kivo::screen
