// Images and files of a chat message: downloaded into the session's upload
// folder and typed into its terminal as paths, in front of the text.

#include "lark/message_router.h"

namespace kivo::lark {

LarkRouteResult LarkMessageRouter::RouteAttachments(const LarkCallContext&, const std::string&,
                                                    const std::vector<std::string>&,
                                                    const std::vector<LarkAttachmentRef>&, LarkRouteContext,
                                                    const std::string&) {
  return {};
}

LarkRouteResult LarkMessageRouter::routePendingFilesInput(const LarkCallContext&, const std::string& session_id,
                                                          const std::vector<std::string>&, const std::string&,
                                                          const LarkRouteContext&) {
  return {session_id, Error::New("pending files are not available")};
}

}  // namespace kivo::lark
