#pragma once
// Chat attachments stored for a session's agent: each image or file of a
// message streamed from the platform into the session's upload folder, under
// a stamped name of our own that cannot leave that folder.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "lark/attachment_names.h"
#include "lark/message_content.h"
#include "lark/pending_files.h"

namespace kivo::lark {

// A download stops here with an error rather than fill the disk.
inline constexpr uint64_t kLarkAttachmentByteLimit = uint64_t{100} << 20;
inline constexpr std::chrono::milliseconds kLarkDownloadTimeout{5 * 60 * 1000};

struct LarkResourceDownload {
  std::string BaseURL;      // the open platform
  std::string AccessToken;  // a tenant access token
  std::string MessageID;    // the message that holds the resource
  LarkAttachmentRef Ref;
  std::string UploadsDir;
  std::string SessionID;
  uint64_t ByteLimit = kLarkAttachmentByteLimit;
};

// The cause carried by a failure to store a download on this machine (its
// folders or its file); such an error's message names the local path.
const Error& ErrLarkAttachmentStore();
// A download's failure as a chat may be told it: what failed and why, never a
// local path. Any other failure is its message as it is.
std::string LarkAttachmentFailureText(const Error& err);

// GET /open-apis/im/v1/messages/:message_id/resources/:file_key?type=image|file,
// streamed into a new file (mode 0600, created exclusively, in folders of mode
// 0700). Nothing is left on disk when it fails. The time limit is five
// minutes, or less when ctx ends sooner; ctx's cancellation stops it.
Result<PendingLarkAttachment> DownloadLarkResource(const Context& ctx, const LarkResourceDownload& d);

}  // namespace kivo::lark
