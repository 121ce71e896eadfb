/*
 * Builds the callback that cleans up after an ended session: it stops the renderer, checks the id,
 * then deletes the upload folder.
 */
#include "app/service_session_ended.h"

#include <filesystem>

#include "app/service.h"
#include "common/log.h"
#include "common/quoted_text.h"

namespace kivo::app {

bool IsSessionIDForm(const std::string& id) {
  constexpr std::string_view kPrefix = "sess-";
  // At least one digit must follow the prefix: "sess-7" passes, while "sess-" and "sess-7/.."
  // fail, so an accepted id is a single path component.
  if (id.size() <= kPrefix.size() || id.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (size_t i = kPrefix.size(); i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  return true;
}

session::SessionHook SessionEndedHook(std::string uploads_dir, session::SessionHook stop_renderer) {
  return [uploads_dir = std::move(uploads_dir), stop_renderer = std::move(stop_renderer)](const std::string& id) {
    if (stop_renderer) stop_renderer(id);
    // The id comes from a record; only the runtime's own form may name a folder.
    if (!IsSessionIDForm(id)) {
      log::Printf("session uploads left in place: unexpected session id {}", QuoteText(id));
      return;
    }
    std::error_code ec;
    // A folder that does not exist sets no error, so nothing is logged for it.
    std::filesystem::remove_all(std::filesystem::path(uploads_dir) / id, ec);
    if (ec) log::Printf("failed to remove session uploads session={}: {}", id, ec.message());
  };
}

}  // namespace kivo::app
