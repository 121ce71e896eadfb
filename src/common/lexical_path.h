#pragma once
// Slash-separated paths handled as text only (no file system), with the exact
// results browsers and peers rely on for redirects and names.

#include <string>
#include <string_view>

namespace kivo {

// Lexical clean of a slash-separated path: repeated slashes folded, "." removed,
// ".." resolved, a rooted path stays rooted, "" becomes ".".
std::string PathClean(std::string_view p);
// The last element: trailing slashes dropped, "/" for slashes only, "." for "".
std::string PathBase(std::string_view p);
// The folder part of p as written: "." without a slash, "/" for a name at the root.
std::string PathDir(std::string_view p);

}  // namespace kivo
