#pragma once
// Codex and TRAE CLI report some internal turns (a summary with its next
// action, a title, a recap) through the same completion hook as real replies.

#include <string_view>

namespace kivo::session {

// The trimmed text is a JSON object with exactly "summary" (a text) and
// "next_action" (a text or null), or with exactly one key "title" or "recap"
// holding a text. Anything else, invalid JSON included, is a real reply.
bool IsCodexInternalMetadataMessage(std::string_view text);

}  // namespace kivo::session
