#pragma once
// The "/t" command that splits a question off into a topic, and the title
// the topic's session and thread get from it.

#include <string>
#include <vector>

namespace kivo::lark {

inline constexpr const char* kUntitledTopicTitle = "新话题";

struct LarkTopicCommand {
  std::string Question;
  bool IsTopic = false;
};

// The first word exactly "/t" or "/topic"; the question is the rest, trimmed.
LarkTopicCommand ParseLarkTopicCommand(const std::string& text);
// The words joined by single spaces, cut to 10 characters and "..."; "新话题" when empty.
std::string LarkTopicTitle(const std::string& text);

}  // namespace kivo::lark
