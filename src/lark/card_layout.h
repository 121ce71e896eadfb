#pragma once
// The card JSON (format 2.0) of one notification: a header naming the session
// and its state, then the content or the menu the agent shows, the startup
// form, the agent's context, the agent and directory selects and the button
// rows. The card actions read back exactly the callback values written here.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "session/custom_shortcut.h"
#include "session/waiting_notifier.h"

namespace kivo::lark {

using session::LarkCustomShortcut;

inline constexpr size_t kInteractionTextLimit = 100;

// The card's JSON text. It never fails on content (invalid UTF-8 included);
// only the JSON writer's own failure is an error.
Result<std::string> LarkNotificationCardContent(const std::vector<LarkCustomShortcut>& shortcuts,
                                                const session::WaitingNotification& n);
// The card as a JSON value (the same the text encodes).
Json LarkNotificationCard(const std::vector<LarkCustomShortcut>& shortcuts, const session::WaitingNotification& n);

// Shortcuts with a non-blank label and command, both trimmed, in order.
std::vector<LarkCustomShortcut> NormalizeLarkCustomShortcuts(const std::vector<LarkCustomShortcut>& shortcuts);

// Trimmed; longer than limit characters: the first limit-1 and "…".
std::string TruncateLarkInteractionText(std::string_view text, int limit);

// The longest `element_id` a card accepts (letters, digits and underscores,
// starting with a letter).
inline constexpr size_t kLarkElementIDLimit = 20;

std::optional<Json> LarkTerminalInteractionElement(const std::string& session_id,
                                                   const std::optional<screen::TerminalInteraction>& interaction);
Json LarkStartupInputFormElement(const std::string& session_id);
std::optional<Json> LarkTerminalAgentContextElement(const std::optional<screen::TerminalAgentContext>& context,
                                                    const std::string& agent_label);
std::optional<Json> LarkAgentWorkspaceSelectorRow(const session::WaitingNotification& n);
std::vector<Json> LarkShortcutActionElements(const std::string& session_id, int64_t update_no, bool mention_mode,
                                             bool assistant_mode, bool developer_mode, const std::string& terminal_url);
std::optional<Json> LarkCustomShortcutActionElement(const std::string& session_id,
                                                    const std::vector<LarkCustomShortcut>& shortcuts);

std::string LarkNotificationTitle(const session::WaitingNotification& n);
std::string LarkNotificationAgentLabel(const session::WaitingNotification& n);
std::string LarkTerminalInteractionPlaceholder(const screen::TerminalInteraction& interaction);
std::string LarkTerminalInteractionOptionLabel(const screen::TerminalInteractionOption& option);

}  // namespace kivo::lark
