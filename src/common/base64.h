#pragma once
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::base64 {

enum class Alphabet { Standard, URL };

std::string Encode(std::string_view data, Alphabet a = Alphabet::Standard, bool pad = true);
// Strict: the alphabet given; padding required when pad, refused when not.
Result<std::string> Decode(std::string_view text, Alphabet a = Alphabet::Standard, bool pad = true);

}  // namespace kivo::base64
