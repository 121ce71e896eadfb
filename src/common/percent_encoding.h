#pragma once
// Percent-encoding of URL query components and paths.

#include <string>
#include <string_view>

namespace kivo {

// Query-component escaping: space as "+", unreserved characters kept, others %XX.
std::string QueryEscape(std::string_view s);
// The reverse; "+" is a space. Returns false on a bad escape.
bool QueryUnescape(std::string_view s, std::string& out);
// Percent-decoding of a path ("+" stays "+"). Returns false on a bad escape.
bool PathUnescape(std::string_view s, std::string& out);

}  // namespace kivo
