#pragma once
// Where a chat attachment is stored and under which name: a stamped name of
// our own in the session's folder, which no name from outside can leave.

#include <string>

#include "common/error.h"
#include "common/timefmt.h"

namespace kivo::lark {

// The name part after the stamp: the content's name, else the platform's, else
// the kind; its last path element in A-Z a-z 0-9 . _ - only (every other run
// becomes one "_"), without leading or trailing ". _ -", "file" when nothing
// is left; an image without an extension gets ".png". A name too long to
// follow the stamp in one file name is cut to fit, its extension kept.
std::string SafeLarkAttachmentFilename(const std::string& kind, const std::string& key, const std::string& name,
                                       const std::string& source_message_id, bool optional,
                                       const std::string& platform_name);

// Local time as 14 digits, ".", and 9 digits of nanoseconds.
std::string LarkAttachmentStamp(TimePoint t);

// The file name a Content-Disposition value carries (filename*= first); "" when none.
std::string LarkContentDispositionFilename(const std::string& value);

// <uploads dir>/<session id>/lark; an id that is not one plain path element is refused.
Result<std::string> LarkAttachmentDir(const std::string& uploads_dir, const std::string& session_id);

}  // namespace kivo::lark
