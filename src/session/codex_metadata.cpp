/*
 * Recognises internal reports by their exact key count and value types, so {"title":"Fix"}
 * matches, while {"title":5} or the same object with a second key does not.
 */
#include "session/codex_metadata.h"

#include "common/json.h"
#include "common/strings.h"

namespace kivo::session {

bool IsCodexInternalMetadataMessage(std::string_view text) {
  auto parsed = JsonParse(TrimUnicodeSpace(text));
  if (!parsed || !parsed->is_object()) return false;
  const Json& j = *parsed;
  if (j.size() == 2 && j.contains("summary") && j.contains("next_action")) {
    const Json& next = j["next_action"];
    return j["summary"].is_string() && (next.is_string() || next.is_null());
  }
  if (j.size() == 1) {
    for (const char* key : {"title", "recap"}) {
      if (j.contains(key)) return j[key].is_string();
    }
  }
  return false;
}

}  // namespace kivo::session
