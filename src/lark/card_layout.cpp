/*
 * Builds the JSON of an interactive card from one waiting notification.
 * LarkNotificationCardContent wraps LarkNotificationCard, which chooses between the startup and
 * the ordinary layout and appends elements to one body array in the order they are displayed.
 * Builders that return an optional give nullopt when they have nothing to show, and the body then
 * simply lacks that element. The helpers in the unnamed namespace fix the shape of buttons,
 * selects and callback values, so a change there alters many controls at once. Nothing is kept
 * between calls: the card depends on its arguments and on the functions called here.
 */
#include "lark/card_layout.h"

#include <nlohmann/json.hpp>

#include "cards/launch_guard.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "lark/card_markdown.h"
#include "session/agent_config.h"
#include "session/shell_words.h"

namespace kivo::lark {

namespace {

using session::WaitingNotification;

std::string trimmed(std::string_view s) { return TrimUnicodeSpace(s); }
bool blank(std::string_view s) { return TrimUnicodeSpaceView(s).empty(); }

Json textObject(const std::string& text) { return {{"tag", "plain_text"}, {"content", text}}; }
Json labelLine(const std::string& text) { return {{"tag", "div"}, {"text", textObject(text)}}; }
Json ruleElement() { return {{"tag", "hr"}}; }

// The base of the callback values in this file. Callers add their own fields beside these two,
// such as key, command, interaction_id or update_no.
Json actionValue(const char* action, const std::string& session_id) {
  return {{"kivo_action", action}, {"session_id", session_id}};
}
Json callback(Json value) { return Json::array({{{"type", "callback"}, {"value", std::move(value)}}}); }

Json button(const std::string& label, const char* type, Json behaviors) {
  return {{"tag", "button"}, {"type", type},           {"size", "tiny"},
          {"width", "default"}, {"text", textObject(label)}, {"behaviors", std::move(behaviors)}};
}
// Each button gets a column of its own, so that the flow mode of buttonRow can wrap buttons one by
// one on a narrow screen.
Json buttonColumn(Json b) {
  return {{"tag", "column"}, {"width", "auto"}, {"vertical_spacing", "8px"}, {"elements", Json::array({std::move(b)})}};
}
Json buttonRow(Json columns) {
  return {{"tag", "column_set"},
          {"flex_mode", "flow"},
          {"horizontal_align", "left"},
          {"horizontal_spacing", "4px"},
          {"columns", std::move(columns)}};
}
Json selectorColumn(const std::string& label, Json select) {
  return {{"tag", "column"},
          {"width", "auto"},
          {"vertical_align", "center"},
          {"vertical_spacing", "4px"},
          {"elements", Json::array({labelLine(label), std::move(select)})}};
}
// Without an initial value the key is left out altogether, and the select then shows its
// placeholder. A given value should equal the value of one of the options.
Json selectElement(const char* name, const std::string& placeholder, Json options, Json behaviors,
                   const std::optional<std::string>& initial) {
  Json s = {{"tag", "select_static"},
            {"name", name},
            {"placeholder", textObject(placeholder)},
            {"options", std::move(options)},
            {"behaviors", std::move(behaviors)}};
  if (initial) s["initial_option"] = *initial;
  return s;
}
Json optionObject(const std::string& label, const std::string& value) {
  return {{"text", textObject(label)}, {"value", value}};
}

// Takes the value by copy or move and returns it, so calls can be nested. Refresh and the mode
// toggles carry this number; the other buttons and the selects do not.
Json withUpdateNo(Json value, int64_t update_no) {
  value["update_no"] = update_no;
  return value;
}

Json toggleButton(const std::string& label, const char* action, const std::string& sid, int64_t update_no) {
  return buttonColumn(button(label, "default", callback(withUpdateNo(actionValue(action, sid), update_no))));
}

Json shortcutButton(const char* label, const char* key, const std::string& sid) {
  Json v = actionValue("shortcut", sid);
  v["key"] = key;
  return buttonColumn(button(label, "default", callback(std::move(v))));
}

// One entry is enough for a session list or a terminal menu, while the other kinds need two before
// there is a choice to make. The conditional binds last, so both comparisons lead to 1.
size_t minimumInteractionOptions(std::string_view kind) {
  return kind == screen::kInteractionCodexResume || kind == screen::kInteractionTerminalMenu ? 1 : 2;
}

// Content that holds the internal launch environment is replaced as a whole, not cut, so no part
// of it reaches the chat. The Startup flag picks which fixed text stands in.
std::string contentText(const WaitingNotification& n) {
  if (!cards::ContainsInternalLaunchEnvironment(n.Content)) return n.Content;
  return std::string(n.Startup ? cards::kCardStartingText : cards::kCardRunningText);
}

// The snapshot source goes along because LarkTerminalTextElements decides by it whether wrapped
// lines may be merged.
void appendTextElements(Json& body, const WaitingNotification& n) {
  for (auto& e : LarkTerminalTextElements(contentText(n), {n.SnapshotSource})) body.push_back(std::move(e));
}

// The rule belongs to the context line and is drawn only with it. With selectors false the context
// stays but the two selects are dropped, as on a disabled card.
void appendContextAndSelectors(Json& body, const WaitingNotification& n, const std::string& label, bool selectors) {
  if (auto line = LarkTerminalAgentContextElement(n.AgentContext, label)) {
    body.push_back(ruleElement());
    body.push_back(std::move(*line));
  }
  if (!selectors) return;
  if (auto row = LarkAgentWorkspaceSelectorRow(n)) body.push_back(std::move(*row));
}

void appendButtons(Json& body, const WaitingNotification& n, const std::vector<LarkCustomShortcut>& shortcuts) {
  for (auto& row : LarkShortcutActionElements(n.SessionID, n.UpdateNo, n.MentionModeEnabled, n.AssistantModeEnabled,
                                              n.DeveloperModeEnabled, n.TerminalURL)) {
    body.push_back(std::move(row));
  }
  if (!n.DeveloperModeEnabled) return;
  if (auto custom = LarkCustomShortcutActionElement(n.SessionID, shortcuts)) {
    body.push_back(ruleElement());
    body.push_back(std::move(*custom));
  }
}

// Returns nullopt unless at least two options remain after normalizing. Only the current id is
// lowered here and then compared exactly, so an option is preselected only if its normalized id is
// in lower case. With no match the placeholder shows.
std::optional<Json> agentSelectColumn(const std::string& sid, const std::vector<session::AgentOption>& options,
                                      const std::string& current) {
  std::vector<session::AgentOption> normalized = session::NormalizeAgentOptions(options);
  if (normalized.size() < 2) return std::nullopt;
  std::string wanted = ToLowerASCII(trimmed(current));
  Json objects = Json::array();
  std::optional<std::string> initial;
  for (const auto& o : normalized) {
    objects.push_back(optionObject(o.Label, o.ID));
    if (!initial && o.ID == wanted) initial = o.ID;
  }
  return selectorColumn("Agent", selectElement("kivo_agent", "切换 Agent", std::move(objects),
                                               callback(actionValue("agent_select", sid)), initial));
}

// Unlike the agent select, one option is enough. The context's directory and each option's value
// go through the same ResolveShellCWD before they are compared, so the test is on resolved paths
// and not on spelling. The last option that matches is preselected; if none does, or the directory
// is unknown, the first default is.
std::optional<Json> workspaceSelectColumn(const std::string& sid, const std::vector<session::WorkspaceOption>& options,
                                          const std::optional<screen::TerminalAgentContext>& context) {
  if (options.empty()) return std::nullopt;
  std::optional<std::string> directory;
  if (context && !blank(context->Directory)) directory = session::ResolveShellCWD("", "", trimmed(context->Directory));
  Json objects = Json::array();
  std::optional<std::string> matched, fallback;
  for (const auto& o : options) {
    objects.push_back(optionObject(o.Label, o.Value));
    if (directory) {
      auto resolved = session::ResolveShellCWD("", "", o.Value);
      if (resolved && *resolved == *directory) matched = o.Value;
    }
    if (!fallback && o.Default) fallback = o.Value;
  }
  return selectorColumn("工作目录", selectElement("kivo_workspace", "切换工作目录", std::move(objects),
                                                  callback(actionValue("workspace_select", sid)),
                                                  matched ? matched : fallback));
}

}  // namespace

// The limit counts code points, not bytes, so a Chinese character is never split. With limit 5,
// "abcdefg" has 7 characters and becomes "abcd…", while "abcde" stays whole. A limit of zero or
// less turns the cut off and only trims.
std::string TruncateLarkInteractionText(std::string_view text, int limit) {
  std::string t = trimmed(text);
  if (limit <= 0) return t;
  std::u32string chars = DecodeUTF8(t);
  if (chars.size() <= static_cast<size_t>(limit)) return t;
  if (limit == 1) return "…";
  return EncodeUTF8(std::u32string_view(chars).substr(0, static_cast<size_t>(limit - 1))) + "…";
}

// Duplicates are kept; an entry is dropped if either half is blank.
std::vector<LarkCustomShortcut> NormalizeLarkCustomShortcuts(const std::vector<LarkCustomShortcut>& shortcuts) {
  std::vector<LarkCustomShortcut> out;
  for (const auto& s : shortcuts) {
    LarkCustomShortcut t{trimmed(s.Label), trimmed(s.Command)};
    if (!t.Label.empty() && !t.Command.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The order of the tests decides. An open choice comes before the startup states, and a failed
// startup is named as failed even if it is also marked complete. Disabling a card removes the
// waiting and Running marks but leaves the startup state in the title.
std::string LarkNotificationTitle(const WaitingNotification& n) {
  if (n.Interaction && !n.Disabled && !n.Running) return n.Name + "（等待选择）";
  if (n.Startup) {
    if (n.StartupFailed) return n.Name + "（启动失败）";
    if (n.StartupComplete) return n.Name + "（启动完成）";
    return n.Name + "（启动中）";
  }
  if (n.Running && !n.Disabled) return n.Name + "（Running）";
  return n.Name;
}

// The notification's own options come first, matched by id without regard to case; the built-in
// agent of that kind is the fallback. An empty result makes the context line leave out its agent
// part.
std::string LarkNotificationAgentLabel(const WaitingNotification& n) {
  const std::string id = trimmed(n.AgentID);
  for (const auto& o : n.AgentOptions) {
    if (EqualIgnoringASCIICase(trimmed(o.ID), id)) return trimmed(o.Label);
  }
  session::AgentConfig builtin;
  if (session::BuiltInAgent(ToLowerASCII(trimmed(n.AgentKind)), builtin)) return builtin.Name;
  return "";
}

// An input made only of digits becomes a number in front: input "2" with label "Yes" gives "2.
// Yes", while input "y" adds nothing. Current wins over default when both are set. The cut comes
// last, so number and mark count toward the limit. An empty result tells the caller to skip the
// option.
std::string LarkTerminalInteractionOptionLabel(const screen::TerminalInteractionOption& option) {
  std::string label = trimmed(option.Label);
  if (label.empty()) return "";
  std::string input = trimmed(option.Input);
  if (!input.empty() && input.find_first_not_of("0123456789") == std::string::npos) label = input + ". " + label;
  if (option.Current) {
    label += "（当前）";
  } else if (option.Default) {
    label += "（默认）";
  }
  return TruncateLarkInteractionText(label, kInteractionTextLimit);
}

// Two separate passes, so that a current option late in the list still wins over a default that
// stands before it. Only a terminal menu brings its own title; the other kinds use fixed ones.
std::string LarkTerminalInteractionPlaceholder(const screen::TerminalInteraction& interaction) {
  std::string title;
  if (interaction.Kind == screen::kInteractionCodexModel) {
    title = "请选择模型";
  } else if (interaction.Kind == screen::kInteractionCodexResume) {
    title = "请选择历史会话";
  } else if (interaction.Kind == screen::kInteractionCodexReasoning) {
    title = "请选择推理等级";
  } else if (interaction.Kind == screen::kInteractionTerminalMenu) {
    title = interaction.Title;
  } else {
    title = "请选择选项";
  }
  for (const auto& o : interaction.Options) {
    if (o.Current) return TruncateLarkInteractionText(title + "（当前：" + o.Label + "）", kInteractionTextLimit);
  }
  for (const auto& o : interaction.Options) {
    if (o.Default) return TruncateLarkInteractionText(title + "（默认：" + o.Label + "）", kInteractionTextLimit);
  }
  return title;
}

// Gives nullopt for a missing interaction, a blank ID or too few options. The last current option
// is preselected, otherwise the first default.
std::optional<Json> LarkTerminalInteractionElement(const std::string& session_id,
                                                   const std::optional<screen::TerminalInteraction>& interaction) {
  if (!interaction || blank(interaction->ID)) return std::nullopt;
  const size_t minimum = minimumInteractionOptions(interaction->Kind);
  if (interaction->Options.size() < minimum) return std::nullopt;
  Json objects = Json::array();
  std::optional<std::string> current, fallback;
  for (const auto& o : interaction->Options) {
    std::string id = trimmed(o.ID);
    std::string label = LarkTerminalInteractionOptionLabel(o);
    if (id.empty() || label.empty()) continue;
    objects.push_back(optionObject(label, id));
    if (o.Current) current = id;
    if (o.Default && !fallback) fallback = id;
  }
  // Counted again because options without an id or label were skipped. If a kind needs two and one
  // of its two options has a blank label, the first check passes but this one does not.
  if (objects.size() < minimum) return std::nullopt;
  Json value = actionValue("terminal_select", session_id);
  value["interaction_id"] = interaction->ID;
  Json s = selectElement("kivo_select", LarkTerminalInteractionPlaceholder(*interaction), std::move(objects),
                         callback(std::move(value)), current ? current : fallback);
  // The card refuses an element id longer than 20 characters; the callback's
  // value keeps the whole ID, so the answered interaction is the same.
  s["element_id"] = interaction->ID.substr(0, kLarkElementIDLimit);
  s["width"] = "fill";
  return s;
}

// Both parts must sit in the same form: pressing the submit button sends the field's text along
// with the callback, under the field's name. Renaming the field therefore changes what the
// receiver has to read.
Json LarkStartupInputFormElement(const std::string& session_id) {
  Json input = {{"tag", "input"},
                {"name", "kivo_startup_input"},
                {"width", "fill"},
                {"placeholder", textObject("输入启动选项或确认内容")}};
  Json submit = {{"tag", "button"},
                 {"name", "kivo_startup_submit"},
                 {"type", "primary"},
                 {"width", "fill"},
                 {"form_action_type", "submit"},
                 {"text", textObject("提交")},
                 {"behaviors", callback(actionValue("startup_submit", session_id))}};
  return {{"tag", "form"}, {"name", "kivo_startup_form"}, {"elements", Json::array({std::move(input), std::move(submit)})}};
}

// Model and reasoning appear only together with a directory; without one, at most the agent part
// is left. Each part is cut by itself, so a long path cannot push out the model. A result looks
// like "Agent：Codex · 目录：/srv/app".
std::optional<Json> LarkTerminalAgentContextElement(const std::optional<screen::TerminalAgentContext>& context,
                                                    const std::string& agent_label) {
  std::vector<std::string> parts;
  if (!blank(agent_label)) parts.push_back("Agent：" + TruncateLarkInteractionText(agent_label, 80));
  if (context && !blank(context->Directory)) {
    parts.push_back("目录：" + TruncateLarkInteractionText(context->Directory, 140));
    if (!blank(context->Model)) parts.push_back("模型：" + TruncateLarkInteractionText(context->Model, 80));
    if (!blank(context->Reasoning)) parts.push_back("Reasoning：" + TruncateLarkInteractionText(context->Reasoning, 40));
  }
  if (parts.empty()) return std::nullopt;
  std::string text = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) text += " · " + parts[i];
  return labelLine(text);
}

// The agent's kind stands in when the notification has no agent id. Either select may be missing;
// the row is left out only if both are.
std::optional<Json> LarkAgentWorkspaceSelectorRow(const WaitingNotification& n) {
  std::string current = trimmed(n.AgentID);
  if (current.empty()) current = trimmed(n.AgentKind);
  Json columns = Json::array();
  if (auto agent = agentSelectColumn(n.SessionID, n.AgentOptions, current)) columns.push_back(std::move(*agent));
  if (auto dir = workspaceSelectColumn(n.SessionID, n.WorkspaceOptions, n.AgentContext)) columns.push_back(std::move(*dir));
  if (columns.empty()) return std::nullopt;
  return Json{{"tag", "column_set"},
              {"flex_mode", "flow"},
              {"horizontal_align", "left"},
              {"horizontal_spacing", "8px"},
              {"columns", std::move(columns)}};
}

// Returns one row outside developer mode and two within it. A toggle's label shows the state at
// the time the card was built, but its callback carries only the action and update_no, not the
// state wanted.
std::vector<Json> LarkShortcutActionElements(const std::string& sid, int64_t update_no, bool mention_mode,
                                             bool assistant_mode, bool developer_mode, const std::string& terminal_url) {
  Json first = Json::array();
  first.push_back(buttonColumn(button("刷新", "primary", callback(withUpdateNo(actionValue("refresh", sid), update_no)))));
  first.push_back(toggleButton(developer_mode ? "开发者模式：开" : "开发者模式：关", "toggle_developer_mode", sid, update_no));
  if (!developer_mode) return {buttonRow(std::move(first))};
  first.push_back(toggleButton(mention_mode ? "艾特模式：开" : "艾特模式：关", "toggle_mention_mode", sid, update_no));
  first.push_back(toggleButton(assistant_mode ? "助理模式：开" : "助理模式：关", "toggle_assistant_mode", sid, update_no));
  first.push_back(buttonColumn(button("重启 Agent", "default", callback(actionValue("restart_agent", sid)))));
  // The confirm block makes the client ask first, and the callback is sent only after the user
  // agrees.
  Json del = button("删除会话", "danger", callback(actionValue("delete_session", sid)));
  del["confirm"] = {{"title", textObject("确认删除会话？")},
                    {"text", textObject("删除后会关闭终端会话，并把机器人从当前群聊移除。")}};
  first.push_back(buttonColumn(std::move(del)));

  Json second = Json::array();
  second.push_back(shortcutButton("Ctrl-C", "ctrl_c", sid));
  second.push_back(shortcutButton("Esc", "esc", sid));
  second.push_back(shortcutButton("Enter", "enter", sid));
  second.push_back(shortcutButton("切换模型", "model", sid));
  // This button opens the address in the client and sends no callback, so it is the one button
  // here without a session id. A blank address leaves it out.
  if (!blank(terminal_url)) {
    Json open = Json::array({{{"type", "open_url"}, {"default_url", terminal_url}, {"pc_url", terminal_url}}});
    second.push_back(buttonColumn(button("打开终端", "default", std::move(open))));
  }
  return {buttonRow(std::move(first)), buttonRow(std::move(second))};
}

// Normalizes the list itself, so callers may pass it raw. The command travels in the callback
// value, so a card already sent keeps the command it was built with even if the settings change.
std::optional<Json> LarkCustomShortcutActionElement(const std::string& sid,
                                                    const std::vector<LarkCustomShortcut>& shortcuts) {
  std::vector<LarkCustomShortcut> normalized = NormalizeLarkCustomShortcuts(shortcuts);
  if (normalized.empty()) return std::nullopt;
  Json columns = Json::array();
  for (const auto& s : normalized) {
    Json v = actionValue("custom_shortcut", sid);
    v["command"] = s.Command;
    columns.push_back(buttonColumn(button(s.Label, "default", callback(std::move(v)))));
  }
  return buttonRow(std::move(columns));
}

// Disabled removes the controls and keeps the rest. An assistant name adds an introduction to an
// ordinary card and takes away its context, selects and buttons; a startup card ignores the name.
Json LarkNotificationCard(const std::vector<LarkCustomShortcut>& shortcuts, const WaitingNotification& n) {
  Json body = Json::array();
  const bool noAssistant = blank(n.AssistantName);
  if (!n.Startup && !n.Running && !noAssistant) {
    body.push_back(labelLine("我是" + trimmed(n.AssistantName) + "的助理。"));
  }
  if (n.Startup) {
    // A menu replaces the terminal text during startup. If the card is disabled while a menu is
    // open, neither is added.
    if (!n.Interaction) {
      appendTextElements(body, n);
    } else if (!n.Disabled) {
      if (auto select = LarkTerminalInteractionElement(n.SessionID, n.Interaction)) body.push_back(std::move(*select));
    }
    // Free input is offered only while startup is unfinished and no menu is open, so the user
    // never has two ways to answer at once.
    if (n.StartupInputEnabled && !n.StartupComplete && !n.Disabled && !n.Interaction) {
      body.push_back(LarkStartupInputFormElement(n.SessionID));
    }
    if (n.StartupComplete && !n.StartupFailed) {
      appendContextAndSelectors(body, n, LarkNotificationAgentLabel(n), !n.Disabled);
    }
    if (!n.Disabled) appendButtons(body, n, shortcuts);
  } else {
    bool shown = false;
    if (!n.Disabled && !n.Running) {
      if (auto select = LarkTerminalInteractionElement(n.SessionID, n.Interaction)) {
        // Reading the interaction is valid here because a select is returned only when the
        // interaction is set.
        if (n.Interaction->Kind == screen::kInteractionCodexResume) body.push_back(labelLine("选择要恢复的会话"));
        body.push_back(std::move(*select));
        shown = true;
      }
    }
    if (!shown && !n.Interaction) appendTextElements(body, n);
    // The empty label drops the agent part, so the context line appears here only when a directory
    // is known.
    if (n.DeveloperModeEnabled && noAssistant && !n.Disabled) appendContextAndSelectors(body, n, "", true);
    if (!n.Disabled && noAssistant) appendButtons(body, n, shortcuts);
  }
  // The update_multi flag marks a shared card, so a later update shows the same content to its
  // viewers.
  Json card = {{"schema", "2.0"},
               {"config", {{"wide_screen_mode", true}, {"update_multi", true}}},
               {"header", {{"template", "blue"}, {"title", textObject(LarkNotificationTitle(n))}}},
               {"body", {{"elements", std::move(body)}}}};
  // Keys in lexical order at every level, so equal cards are equal texts.
  return Json(nlohmann::json(card));
}

// Building and dumping both run inside the try, so a standard exception from either comes back as
// an Error and does not reach the caller.
Result<std::string> LarkNotificationCardContent(const std::vector<LarkCustomShortcut>& shortcuts,
                                                const WaitingNotification& n) {
  try {
    return JsonDump(LarkNotificationCard(shortcuts, n));
  } catch (const std::exception& e) {
    return Error::New(std::string("encode lark card: ") + e.what());
  }
}

}  // namespace kivo::lark
