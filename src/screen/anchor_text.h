#pragma once
// Comparison forms of a typed input and of its echo on the screen. A terminal
// may show the same text with controls around it, in compatibility forms
// (full-width letters), with invisible format characters, with non-breaking
// spaces, or wrapped over several rows at any character; these forms make all
// of those compare equal to what was typed.

#include <string>
#include <string_view>
#include <vector>

namespace kivo::screen {

// The compact form: controls stripped, NFKC, then white space, Latin-1
// control characters and ignorable runes removed. Invalid UTF-8 reads as
// U+FFFD.
std::string CanonicalAnchorText(std::string_view text);

// The compact form and, for a text that starts with a file mention
// ("@src/a.go"), the compact form without its "@". None for an empty form.
std::vector<std::string> AnchorTextVariants(std::string_view text);

// The word form (words joined by single spaces) and the same mention variant.
std::vector<std::string> AnchorBoundaryVariants(std::string_view text);

// Some word form of a equals some word form of b.
bool AnchorTextsEqual(std::string_view a, std::string_view b);

// Some compact variant of text begins with some compact variant of prefix.
bool AnchorTextHasPrefix(std::string_view text, std::string_view prefix);

// One way of reading an echo that wrapped: target is a compact variant of the
// input, current what the rows read so far (always a prefix of target).
struct AnchorPrefixState {
  std::string target;
  std::string current;
};

// The states in which the echo's first row starts the input.
std::vector<AnchorPrefixState> AnchorPrefixStates(std::string_view input, std::string_view echo);
// The states that the next row continues; a row whose compact form is empty
// changes nothing.
std::vector<AnchorPrefixState> ExtendAnchorPrefixStates(std::vector<AnchorPrefixState> states,
                                                         std::string_view line);
// Some state has read its whole target.
bool AnchorPrefixComplete(const std::vector<AnchorPrefixState>& states);

}  // namespace kivo::screen
