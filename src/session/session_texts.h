#pragma once
// Answers of the session runtime that more than one of its operations gives.

namespace kivo::session {

inline constexpr char kSessionOfflineAnswer[] = "会话不在线";
inline constexpr char kWorkspaceBusyAnswer[] = "当前任务正在进行中，无法切换目录";
inline constexpr char kStaleChoiceAnswer[] = "该选择已失效，请刷新后重试";
inline constexpr char kNoNotifierAnswer[] = "lark notifier is not configured";

}  // namespace kivo::session
