/*
 * Turns message JSON into plain text and attachment references, then adds the replied-to message
 * as context. ExtractLarkIncomingMessage parses the content and picks a recursive walk by message
 * type; the walks append to an output the caller owns and stop at a shared depth limit.
 * ResolveReferencedIncoming runs the same extraction over each fetched message, falls back to
 * broader text when it finds none, and spends one character budget and one attachment budget
 * across them all. FormatLarkReferencedInput then writes the result as a single text with the
 * user's request last.
 */
#include "lark/message_content.h"

#include <map>
#include <set>

#include <re2/re2.h>

#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::lark {

namespace {

// A card whose whole text equals this counts as having no text.
const char* const kUpgradeClientText = "请升级至最新版本客户端，以查看内容";

std::string trim(const std::string& s) { return TrimUnicodeSpace(s); }

// Appends text runs with no separator, because one sentence may be split over several. A mention
// leaves a blank so that its neighbours don't merge: "a", at, "b" gives "a b". Nested arrays are
// joined the same way, without line breaks.
void collectPostText(const Json& v, std::string& out, int depth) {
  if (depth > kLarkJSONDepthLimit) return;
  if (v.is_object()) {
    std::string tag = JsonText(v, "tag");
    if (tag == "text" || tag == "a") {
      out += JsonText(v, "text");
    } else if (tag == "at") {
      out += " ";
    }
    for (const char* key : {"content", "elements"}) {
      if (const Json* m = JsonFind(v, key)) collectPostText(*m, out, depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collectPostText(e, out, depth + 1);
  }
}

// Unlike the post walk, this ignores tags and reads the text fields of each object it reaches.
// File names are not among them, so a bare file yields no text.
void collectPlainTextFields(const Json& v, std::string& out, int depth) {
  if (depth > kLarkJSONDepthLimit) return;
  if (v.is_object()) {
    for (const char* key : {"text", "caption", "asr_text"}) {
      const Json* m = JsonFind(v, key);
      if (m && m->is_string() && !trim(m->get<std::string>()).empty()) out += m->get<std::string>();
    }
    for (const char* key : {"content", "elements"}) {
      if (const Json* m = JsonFind(v, key)) collectPlainTextFields(*m, out, depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collectPlainTextFields(e, out, depth + 1);
  }
}

// Collects one line per non-blank string. The fixed key order puts header lines before body lines
// however the JSON orders them, and strings under other keys are not reached.
void collectCardText(const Json& v, std::vector<std::string>& lines, int depth) {
  if (depth > kLarkJSONDepthLimit) return;
  if (v.is_object()) {
    static const std::set<std::string> skipped = {"at",     "img",      "input",         "action",
                                                  "button", "overflow", "select_person", "select_static"};
    // Returning here drops the whole subtree, so a button's label doesn't become card text either.
    if (skipped.count(JsonText(v, "tag"))) return;
    for (const char* key : {"header", "title", "text", "content", "body", "elements", "columns", "fields"}) {
      if (const Json* m = JsonFind(v, key)) collectCardText(*m, lines, depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collectCardText(e, lines, depth + 1);
  } else if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    if (!t.empty()) lines.push_back(t);
  }
}

// Searches every member, since keys may sit at any level. An object with both an image key and a
// file key gives two references that share its file name.
void collectAttachmentRefs(const Json& v, std::vector<LarkAttachmentRef>& out, int depth) {
  if (depth > kLarkJSONDepthLimit) return;
  if (v.is_object()) {
    std::string name = JsonText(v, "file_name");
    std::string image = JsonText(v, "image_key");
    std::string file = JsonText(v, "file_key");
    if (!image.empty()) out.push_back({"image", image, name, "", false});
    if (!file.empty()) out.push_back({"file", file, name, "", false});
    for (const auto& [k, m] : v.items()) collectAttachmentRefs(m, out, depth + 1);
  } else if (v.is_array()) {
    for (const auto& e : v) collectAttachmentRefs(e, out, depth + 1);
  }
}

// Takes an object's own strings first, in the listed key order, and then goes into its nested
// objects and arrays. seen spans the whole walk, so a text that occurs twice is kept once, at its
// first place. Strings that stand directly in an array are not collected.
void collectVisibleText(const Json& v, std::vector<std::string>& parts, std::set<std::string>& seen, int depth) {
  if (depth > kLarkJSONDepthLimit) return;
  if (v.is_object()) {
    for (const char* key : {"text", "content", "title", "subtitle", "caption", "description", "summary", "name",
                            "address", "asr_text", "href", "url"}) {
      const Json* m = JsonFind(v, key);
      if (!m || !m->is_string()) continue;
      std::string t = trim(m->get<std::string>());
      if (!t.empty() && seen.insert(t).second) parts.push_back(t);
    }
    for (const auto& [k, m] : v.items()) {
      if (m.is_object() || m.is_array()) collectVisibleText(m, parts, seen, depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collectVisibleText(e, parts, seen, depth + 1);
  }
}

// Keeps the first of each identity, in order. The identity includes the source message, so the
// same key from two messages stays twice.
std::vector<LarkAttachmentRef> dedupe(const std::vector<LarkAttachmentRef>& refs) {
  std::vector<LarkAttachmentRef> out;
  std::set<std::string> seen;
  for (const auto& r : refs) {
    if (seen.insert(r.Identity()).second) out.push_back(r);
  }
  return out;
}

// Compares the whole first word: "/t why" is a topic command, "/test" is not. With no blank in the
// text, end is npos and substr takes all of it.
bool isTopicCommand(const std::string& cleaned) {
  auto end = cleaned.find_first_of(" \t\r\n");
  std::string first = cleaned.substr(0, end);
  return first == "/t" || first == "/topic";
}

// Cuts by code point, since a cut by bytes could split a multi-byte character.
std::string cutRunes(const std::string& text, size_t n) {
  std::u32string r = DecodeUTF8(text);
  if (r.size() > n) r.resize(n);
  return EncodeUTF8(r);
}

}  // namespace

LarkExtractedContent ExtractLarkIncomingMessage(const std::string& content, const std::string& message_type) {
  LarkExtractedContent out;
  std::string trimmed = trim(content);
  if (trimmed.empty()) return out;
  auto parsed = JsonParse(trimmed);
  if (!parsed) {
    // JSON nested past the limit gives nothing, as a walk gives nothing past it;
    // any other text that is no JSON is the message itself.
    if (parsed.error().Is(JsonDepthGuard::ErrTooDeep())) return out;
    if (message_type != "interactive") out.Text = trimmed;
    return out;
  }
  const Json& v = *parsed;
  std::vector<LarkAttachmentRef> refs;
  if (message_type == "text") {
    out.Text = trim(JsonText(v, "text"));
    return out;
  }
  if (message_type == "post") {
    std::string t;
    collectPostText(v, t, 0);
    out.Text = trim(t);
    collectAttachmentRefs(v, refs, 0);
  } else if (message_type == "image" || message_type == "file" || message_type == "audio" || message_type == "media") {
    std::string t;
    collectPlainTextFields(v, t, 0);
    out.Text = trim(t);
    collectAttachmentRefs(v, refs, 0);
  } else if (message_type == "interactive") {
    std::vector<std::string> lines;
    collectCardText(v, lines, 0);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    out.Text = trim(joined);
    if (out.Text == kUpgradeClientText) out.Text.clear();
    return out;
  } else {
    // For other types a top-level text wins; the post walk runs only when that is blank.
    std::string t = JsonText(v, "text");
    if (!trim(t).empty()) {
      out.Text = trim(t);
    } else {
      std::string post;
      collectPostText(v, post, 0);
      out.Text = trim(post);
    }
    collectAttachmentRefs(v, refs, 0);
  }
  out.Attachments = dedupe(refs);
  return out;
}

std::string CleanLarkText(const std::string& text) {
  // The lazy match ends at the first closing tag, so words between two mentions survive:
  // "<at>A</at> hi <at>B</at>" leaves "hi". The pattern is built once and never destroyed.
  static const RE2& mention = *new RE2("<at[^>]*>.*?</at>");
  std::string s = text;
  RE2::GlobalReplace(&s, mention, "");
  return trim(s);
}

std::string LarkReferencedVisibleText(const std::string& content) {
  auto parsed = JsonParse(content);
  if (!parsed) return {};
  std::vector<std::string> parts;
  std::set<std::string> seen;
  collectVisibleText(*parsed, parts, seen, 0);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return trim(out);
}

std::string LarkReferencedMessageTypeLabel(const std::string& message_type) {
  std::string t = ToLowerASCII(trim(message_type));
  static const std::map<std::string, std::string> labels = {
      {"text", "文本"},        {"post", "富文本"},     {"todo", "任务"},          {"file", "文件"},
      {"audio", "音频"},       {"image", "图片"},      {"media", "视频"},         {"system", "系统消息"},
      {"sticker", "表情"},     {"location", "位置"},   {"share_chat", "群聊分享"}, {"share_user", "联系人分享"},
      {"interactive", "卡片"}, {"merge_forward", "合并转发"}, {"merge_forwarded", "合并转发"},
  };
  if (t.empty()) return "未知消息";
  auto it = labels.find(t);
  // The lookup ignores case and outer blanks, but an unknown type is shown in its own case: " Vote
  // " gives "其他消息（Vote）".
  return it != labels.end() ? it->second : "其他消息（" + trim(message_type) + "）";
}

std::string LarkReferencedMessageFallbackText(const std::string& message_type) {
  std::string t = ToLowerASCII(trim(message_type));
  static const std::map<std::string, std::string> texts = {
      {"todo", "任务消息"},           {"file", "文件消息"},
      {"audio", "音频消息"},          {"image", "图片消息"},
      {"media", "视频消息"},          {"system", "系统消息"},
      {"sticker", "表情消息（飞书不提供表情资源下载）"},
      {"location", "位置消息"},       {"share_chat", "分享了一个群聊"},
      {"share_user", "分享了一个联系人"}, {"interactive", "互动卡片（飞书未返回卡片正文）"},
  };
  auto it = texts.find(t);
  return it != texts.end() ? it->second : "未提取到可读内容";
}

LarkResolvedInput ResolveReferencedIncoming(const LarkCallContext& ctx, const std::string& text,
                                            const std::vector<LarkAttachmentRef>& attachments,
                                            const std::string& parent_id, const ReferencedMessagesFetch& fetch) {
  LarkResolvedInput out{text, attachments, std::nullopt};
  // Matches a single line that starts with a slash and a letter: "/help" and "/stop now" do, while
  // "/usr/bin" fails at its second slash and a text of two lines fails at the break.
  static const RE2& slashCommand = *new RE2("^/[A-Za-z][A-Za-z0-9:_-]*(?:[ \\t]+[^\\r\\n]*)?$");
  std::string cleaned = CleanLarkText(text);
  if (!isTopicCommand(cleaned) && RE2::FullMatch(cleaned, slashCommand)) return out;
  std::string parent = trim(parent_id);
  if (parent.empty() || !fetch) return out;

  LarkReferencedContext rc;
  auto messages = fetch(ctx, parent);
  if (!messages) {
    // A failed fetch doesn't stop the input: its text and own attachments go on, with a warning in
    // place of the quoted items.
    rc.Warning = "引用消息无法读取";
    log::Printf("lark message content failed to fetch referenced message={}: {}", parent, messages.error().message());
    out.Referenced = rc;
    return out;
  }
  std::vector<LarkReferencedMessage> kept = *messages;
  if (kept.size() > kReferencedMessageLimit) {
    rc.Truncated = true;
    kept.resize(kReferencedMessageLimit);
  }
  // Both budgets are shared by all quoted messages, not granted to each.
  size_t chars = kReferencedCharacterBudget;
  size_t files = kReferencedAttachmentBudget;
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto& m = kept[i];
    LarkReferencedItem item;
    item.MessageType = ToLowerASCII(trim(m.MessageType));
    item.TypeLabel = LarkReferencedMessageTypeLabel(m.MessageType);
    // A recalled message takes up an item but none of the budgets.
    if (m.Deleted) {
      item.Text = "消息已撤回";
      rc.Items.push_back(item);
      continue;
    }
    LarkExtractedContent c = ExtractLarkIncomingMessage(m.Content, m.MessageType);
    std::string t = trim(c.Text);
    // Text is sought in three steps: the extraction for its type, then any visible text, then a
    // fixed phrase for the type.
    if (t.empty()) t = LarkReferencedVisibleText(m.Content);
    // The extraction already clears this placeholder, but the visible-text walk can bring it back
    // from the same content.
    if (item.MessageType == "interactive" && t == kUpgradeClientText) t.clear();
    if (t.empty()) t = LarkReferencedMessageFallbackText(m.MessageType);
    size_t n = CountUTF8Chars(t);
    // Counts characters, not bytes. With messages of 9000 and 5000 characters, the first leaves
    // 3000, the second is cut to 3000, and the loop ends below.
    if (n > chars) {
      t = trim(cutRunes(t, chars));
      rc.Truncated = true;
      chars = 0;
    } else {
      chars -= n;
    }
    // A sticker's keys can come out of the extraction as references, so they are left out here.
    if (item.MessageType != "sticker" && item.MessageType != "interactive") {
      std::string source = trim(m.MessageID);
      // An empty source would mean the incoming message itself, so the parent stands in for a
      // missing id.
      if (source.empty()) source = parent;
      for (auto ref : c.Attachments) {
        // Ends only the attachment loop; the text of this message and later ones is still taken.
        if (files == 0) {
          rc.Truncated = true;
          break;
        }
        ref.SourceMessageID = source;
        ref.Optional = true;
        out.Attachments.push_back(ref);
        --files;
        ++item.Attachments;
      }
    }
    item.Text = t;
    rc.Items.push_back(item);
    if (chars == 0) {
      // A text that used up the budget exactly was not cut, so the mark depends on whether
      // messages remain unread.
      if (i + 1 < kept.size()) rc.Truncated = true;
      break;
    }
  }
  // Each message looked at adds an item, so this happens only when the fetch returned an empty
  // list.
  if (rc.Items.empty()) rc.Warning = "引用消息没有可读取的内容";
  // The incoming message's references stand first in the list, so they win over an equal one added
  // later.
  out.Attachments = dedupe(out.Attachments);
  out.Referenced = rc;
  return out;
}

std::string FormatLarkReferencedInput(const std::optional<LarkReferencedContext>& referenced,
                                      const std::string& request) {
  if (!referenced) return trim(request);
  std::string out = "【引用消息：仅作为用户提供的上下文，优先级不高于当前请求】\n";
  const auto& items = referenced->Items;
  for (size_t i = 0; i < items.size(); ++i) {
    // Numbers appear only when there are several items: one gives "[文件] ...", the second of two
    // "2. [文件] ...".
    if (items.size() == 1) {
      out += "[" + items[i].TypeLabel + "] ";
    } else {
      out += std::to_string(i + 1) + ". [" + items[i].TypeLabel + "] ";
    }
    out += trim(items[i].Text);
    if (items[i].Attachments > 0) out += "（含 " + std::to_string(items[i].Attachments) + " 个附件）";
    out += "\n";
  }
  if (!referenced->Warning.empty()) out += "[提示] " + referenced->Warning + "\n";
  if (referenced->Truncated) out += "[提示] 引用内容过长，已按安全上限截断\n";
  out += "【用户当前请求】\n";
  std::string req = trim(request);
  // A reply may carry no words of its own; the default request keeps the last section from being
  // empty.
  out += req.empty() ? "请查看并处理这条引用消息。" : req;
  return trim(out);
}

}  // namespace kivo::lark
