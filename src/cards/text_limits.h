#pragma once
// Texts bound for a chat are cut from their start, so the newest part of a
// long reply (its end) stays.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::cards {

inline constexpr size_t kLarkTextMaxRunes = 12000;
inline constexpr std::string_view kLarkTruncatedMark = "[truncated]\n";

// The text unchanged when it has at most n lines; else prefix and its last n
// lines.
std::string TruncateLinesFromTail(std::string_view text, int64_t n, std::string_view prefix);
// The last maxLines lines (no mark), then at most 12000 runes: a longer text
// becomes the mark and its last 11988 runes.
std::string TruncateForLarkWith(std::string_view text, int64_t maxLines);
// The same with the line limit in force.
std::string TruncateForLark(std::string_view text);

}  // namespace kivo::cards
