#pragma once
// Chat message content as the agent gets it: the text of every message type,
// the images and files to download, and the replied-to message as framed
// context under fixed limits.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "lark/platform_types.h"

namespace kivo::lark {

struct LarkAttachmentRef {
  std::string Kind;  // "image" or "file"
  std::string Key;
  std::string Name;
  std::string SourceMessageID;  // empty: the incoming message itself
  bool Optional = false;        // taken from a referenced message
  std::string Identity() const { return SourceMessageID + ":" + Kind + ":" + Key; }
  bool operator==(const LarkAttachmentRef&) const = default;
};

struct LarkExtractedContent {
  std::string Text;
  std::vector<LarkAttachmentRef> Attachments;
};

struct LarkReferencedItem {
  std::string MessageType, TypeLabel, Text;
  int Attachments = 0;
};

struct LarkReferencedContext {
  std::vector<LarkReferencedItem> Items;
  std::string Warning;
  bool Truncated = false;
};

inline constexpr size_t kReferencedMessageLimit = 20;
inline constexpr size_t kReferencedCharacterBudget = 12000;
inline constexpr size_t kReferencedAttachmentBudget = 10;
// Walks over JSON from outside go no deeper than this.
inline constexpr int kLarkJSONDepthLimit = 64;

// Never fails: content that does not parse is the text itself (nothing for a card).
LarkExtractedContent ExtractLarkIncomingMessage(const std::string& content, const std::string& message_type);

// "<at ...>...</at>" removed, then trimmed.
std::string CleanLarkText(const std::string& text);

using ReferencedMessagesFetch =
    std::function<Result<std::vector<LarkReferencedMessage>>(const LarkCallContext&, const std::string& message_id)>;

struct LarkResolvedInput {
  std::string Text;
  std::vector<LarkAttachmentRef> Attachments;
  std::optional<LarkReferencedContext> Referenced;
};

// Reads the message replied to (parent_id) through fetch, unless the text is
// a slash command other than a topic command, there is no parent or no fetch.
LarkResolvedInput ResolveReferencedIncoming(const LarkCallContext& ctx, const std::string& text,
                                            const std::vector<LarkAttachmentRef>& attachments,
                                            const std::string& parent_id, const ReferencedMessagesFetch& fetch);

std::string FormatLarkReferencedInput(const std::optional<LarkReferencedContext>& referenced,
                                      const std::string& request);

std::string LarkReferencedMessageTypeLabel(const std::string& message_type);
std::string LarkReferencedMessageFallbackText(const std::string& message_type);
// Every visible text of any content, joined with blanks.
std::string LarkReferencedVisibleText(const std::string& content);

}  // namespace kivo::lark
