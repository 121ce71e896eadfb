#pragma once
#include <string_view>

namespace kivo::httpapi {

// The media type of a file name by its extension ("text/html; charset=utf-8"
// for .html), or "" when the extension is not one the web UI uses.
std::string_view MimeTypeByExtension(std::string_view name);

}  // namespace kivo::httpapi
