#pragma once
// How downloaded chat attachments reach the agent: their paths typed into the
// terminal in front of the message's text, and the chat's answer to files
// that came without text.

#include <string>
#include <vector>

#include "lark/pending_files.h"

namespace kivo::lark {

// "图片" for an image, "文件" for anything else: the start of a failure reply.
std::string LarkAttachmentKindLabel(const std::string& kind);

// A path as a shell-like terminal line reads it back as one word: as it is
// when it holds no blank, quote or backslash, else as a JSON string.
std::string QuoteLarkInputPath(const std::string& path);

// The quoted paths joined by blanks, with one blank in front; "" without paths.
std::string FormatLarkAttachmentInput(const std::vector<PendingLarkAttachment>& files);

// The reply to a message that carried files but no text.
std::string LarkAttachmentUploadSuccessMessage(const std::vector<PendingLarkAttachment>& files);

}  // namespace kivo::lark
