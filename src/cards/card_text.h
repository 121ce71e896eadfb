#pragma once
// Texts about cards: the fixed texts a card shows (each written only here),
// the content hash that tells a card text already sent, and the short forms
// of a card text in log lines.

#include <string>
#include <string_view>

namespace kivo::cards {

// The fixed card texts.
inline constexpr const char* kCardStartingText = "Agent 正在启动，请稍等。";
inline constexpr const char* kCardStartupDoneText = "Agent 启动完成。";
inline constexpr const char* kCardStartupFailedText = "Agent 启动失败。";
inline constexpr const char* kCardRunningText = "正在执行中，请稍等。";
inline constexpr const char* kCardEmptyRoundText = "当前轮暂无内容";
inline constexpr const char* kCardMenuClosedText = "选择已结束";
// Replied once under a completed card.
inline constexpr const char* kCardCompletionTipText = "任务已完成";
// A round the service's restart cut short: its agent ended with the service,
// so its answer never comes.
inline constexpr const char* kCardRestartedText = "Kivo 服务已重启，这条消息的回复没有送达，请重新发送。";

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string NotifyContentHash(std::string_view text);
// The text's words joined by single spaces, cut to n characters and "...".
std::string PreviewLogText(std::string_view text, size_t n);
// The first 12 digits of a content hash, as log lines show it.
std::string ShortHash(std::string_view hash);

}  // namespace kivo::cards
