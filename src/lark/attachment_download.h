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
#include "lark/message_content.h"
#include "lark/pending_files.h"

namespace kivo::lark {

// A download stops here with an error rather than fill the disk.
inline constexpr uint64_t kLarkAttachmentByteLimit = uint64_t{100} << 20;
inline constexpr std::chrono::milliseconds kLarkDownloadTimeout{5 * 60 * 1000};

// The name part after the stamp: the content's name, else the platform's, else
// the kind; its last path element in A-Z a-z 0-9 . _ - only (every other run
// becomes one "_"), without leading or trailing ". _ -", "file" when nothing
// is left; an image without an extension gets ".png".
std::string SafeLarkAttachmentFilename(const std::string& kind, const std::string& key, const std::string& name,
                                       const std::string& source_message_id, bool optional,
                                       const std::string& platform_name);

// Local time as 14 digits, ".", and 9 digits of nanoseconds.
std::string LarkAttachmentStamp(TimePoint t);

// The file name a Content-Disposition value carries (filename*= first); "" when none.
std::string LarkContentDispositionFilename(const std::string& value);

// <uploads dir>/<session id>/lark; an id that is not one plain path element is refused.
Result<std::string> LarkAttachmentDir(const std::string& uploads_dir, const std::string& session_id);

struct LarkResourceDownload {
  std::string BaseURL;      // the open platform
  std::string AccessToken;  // a tenant access token
  std::string MessageID;    // the message that holds the resource
  LarkAttachmentRef Ref;
  std::string UploadsDir;
  std::string SessionID;
  uint64_t ByteLimit = kLarkAttachmentByteLimit;
};

// GET /open-apis/im/v1/messages/:message_id/resources/:file_key?type=image|file,
// streamed into a new file (mode 0600, created exclusively, in folders of mode
// 0700). Nothing is left on disk when it fails. The time limit is five
// minutes, or less when ctx ends sooner; ctx's cancellation stops it.
Result<PendingLarkAttachment> DownloadLarkResource(const Context& ctx, const LarkResourceDownload& d);

}  // namespace kivo::lark
