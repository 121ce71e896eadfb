#pragma once
// Percent-encoding of URL query components and paths.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kivo {

// Query-component escaping: space as "+", unreserved characters kept, others %XX.
std::string QueryEscape(std::string_view s);
// One path segment: unreserved characters kept, others %XX ("/", "?", "#",
// "%" and blanks included); a segment of dots alone ("." or "..") has its dots
// escaped too, so a value never names another path.
std::string PathSegmentEscape(std::string_view s);
// A request's path and query from a pattern whose "{}" each stand for the next
// value: before the "?" a value is one path segment (PathSegmentEscape), after
// it one query value (QueryEscape). Every request to the Feishu/Lark platform
// names its path through this, so an id from an event never changes which path
// or which query is asked.
std::string RequestPath(std::string_view pattern, std::initializer_list<std::string_view> values = {});
// The reverse; "+" is a space. Returns false on a bad escape.
bool QueryUnescape(std::string_view s, std::string& out);
// Percent-decoding of a path ("+" stays "+"). Returns false on a bad escape.
bool PathUnescape(std::string_view s, std::string& out);

}  // namespace kivo
