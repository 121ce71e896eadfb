#pragma once
// Path and query helpers with the observable behaviour browsers and peers rely on.

#include <string>
#include <string_view>

namespace kivo {

// Lexical clean of a slash-separated path: repeated slashes folded, "." removed,
// ".." resolved, a rooted path stays rooted, "" becomes ".".
std::string PathClean(std::string_view p);
std::string PathBase(std::string_view p);
// Query-component escaping: space as "+", unreserved characters kept, others %XX.
std::string QueryEscape(std::string_view s);
// The reverse; "+" is a space. Returns false on a bad escape.
bool QueryUnescape(std::string_view s, std::string& out);
// Percent-decoding of a path ("+" stays "+"). Returns false on a bad escape.
bool PathUnescape(std::string_view s, std::string& out);

std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace kivo
