#pragma once
// A text as a QR code image: error-correction level M, drawn as a PNG of
// 256 by 256 pixels with the quiet zone the standard asks for.

#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::httpapi {

inline constexpr int kQRImageSize = 256;

// The PNG bytes; an error when the text does not fit in a QR code.
Result<std::string> EncodeQRPng(std::string_view text);

}  // namespace kivo::httpapi
