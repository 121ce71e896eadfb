#pragma once
// Query strings as browsers send them: "&"-separated pairs, "+" for a space.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::httpapi {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs in their order. Empty pieces, pieces holding ";" and pieces with a bad
// escape are skipped, as browsers' servers commonly do.
QueryPairs ParseQuery(std::string_view raw);
// The first value of key, or "".
std::string FirstQueryValue(const QueryPairs& pairs, std::string_view key);
// Keys in sorted order (values of one key keep theirs), each part query-escaped.
std::string EncodeQuerySorted(const QueryPairs& pairs);

}  // namespace kivo::httpapi
