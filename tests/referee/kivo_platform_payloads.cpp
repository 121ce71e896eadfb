// The payloads and frames the tests play the platform with, from their one
// builder (fakes/lark/platform_events.h), for the referee to hand to the
// platform's official client:
//   kivo_platform_payloads
// prints one JSON document: {"cases": [...]}, each case with
// - `name`;
// - `road`: "event" for a frame of type "event", "card" for the older road
//   of a button press, a frame of type "card";
// - `payload`: the payload the frames carry, whole;
// - `frames`: the frames' bytes, hexadecimal, in the order they are sent;
// - `reads`: what the builder was given, by where the official handler's
//   data holds it (the header's and the event's members side by side, as the
//   client hands them over); a step `@json` reads a text member as JSON.

#include <iostream>
#include <string>
#include <vector>

#include "fakes/lark/platform_events.h"

using namespace kivo::fakes;

namespace {

// Writes two digits for a byte, the high half first: "分" is the UTF-8 bytes E5 88 86 and comes out
// as "e58886".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The byte has to be unsigned. Where plain char is signed, E5 would be negative, and the shift
  // would index before the start of `digits`.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Keeps the order of the frames, which is the order of sending. A whole message gives an array of
// one string, the split one an array of three.
EventJson framesOf(const std::vector<EventFrame>& frames) {
  EventJson out = EventJson::array();
  for (const auto& f : frames) out.push_back(hex(f.Bytes));
  return out;
}

// Keys are dotted paths into the handler's data. The event id is expected to be "ev-" and the
// message id, so "om_text" gives "ev-om_text", and the builder has to name its events the same
// way. The thread, root and parent ids are listed for plain messages too, not just for replies.
EventJson messageReads(const ChatMessage& m) {
  EventJson reads = {{"event_type", "im.message.receive_v1"},
                     {"event_id", "ev-" + m.id},
                     {"app_id", kEventAppID},
                     {"sender.sender_id.open_id", m.sender},
                     {"sender.sender_type", "user"},
                     {"message.message_id", m.id},
                     {"message.chat_id", m.chat},
                     {"message.chat_type", m.chatType},
                     {"message.message_type", m.type},
                     {"message.thread_id", m.thread},
                     {"message.root_id", m.root},
                     {"message.parent_id", m.parent}};
  // A message with its own `content` isn't a plain text, so nothing is expected under `text`; the
  // caller adds what that content holds, as the image case does.
  if (m.content.empty()) reads["message.content.@json.text"] = m.text;
  return reads;
}

// The frame and the expected reads come from the same `m`, so the two can't drift apart, and the
// payload is taken back out of the finished frame.
EventJson messageCase(const std::string& name, const ChatMessage& m) {
  const EventFrame f = ChatMessageFrame(m);
  return {{"name", name}, {"road", "event"}, {"payload", FramePayload(f)}, {"frames", framesOf({f})},
          {"reads", messageReads(m)}};
}

}  // namespace

int main() {
  EventJson cases = EventJson::array();

  // Quotes, shell signs and Chinese characters together: the text has to come through both the
  // JSON escaping and the UTF-8 unchanged.
  const ChatMessage text{"om_text", "oc_group", "group", "ou_dev", "echo 分段-$((6*7)) >> \"typed.log\" && echo '<done>'"};
  cases.push_back(messageCase("a text message in a group", text));

  // Thread, root and parent get three different ids, so that a mix-up between them shows.
  ChatMessage topic{"om_topic", "oc_topic", "group", "ou_member", "in the thread"};
  topic.thread = "omt_thread";
  topic.root = "om_root";
  topic.parent = "om_parent";
  cases.push_back(messageCase("a reply in a topic", topic));

  cases.push_back(messageCase("a private message", {"om_p2p", "oc_p2p", "p2p", "ou_dev", "/start demo 1"}));
  // The line end is also in the expected event id, which is made from the message id. JSON must
  // carry it escaped, and the reader must get back the real CR and LF.
  cases.push_back(messageCase("a message id holding a line end",
                              {"om_crlf\r\n2006/01/02 15:04:05 forged line", "oc_crlf", "group", "ou_dev", "echo"}));

  // The text is left empty and `content` set, which makes messageReads leave out the text member.
  ChatMessage image{"om_image", "oc_group", "group", "ou_dev", ""};
  image.type = "image";
  image.content = ImageContent("img_e2e");
  EventJson imageCase = messageCase("an image message", image);
  imageCase["reads"]["message.content.@json.image_key"] = "img_e2e";
  cases.push_back(imageCase);

  {
    // The same message is written out again under `reads` below; change both together.
    const EventFrame whole = ChatMessageFrame({"om_split", "oc_split", "group", "ou_dev", "echo 分段-$((6*7))"});
    const std::string payload = FramePayload(whole);
    const size_t inside = payload.find("分") + 1;  // a cut inside the character
    // The second cut lies halfway between the first and the payload's end. With 400 bytes and a
    // first cut at 300, it falls at 350, for pieces of 300, 50 and 50 bytes.
    cases.push_back({{"name", "a text message split in three, cut inside a character"},
                     {"road", "event"},
                     {"payload", payload},
                     {"frames", framesOf(SplitFrame(whole, {inside, (inside + payload.size()) / 2}))},
                     {"reads", messageReads({"om_split", "oc_split", "group", "ou_dev", "echo 分段-$((6*7))"})}});
  }

  {
    // Two message ids, read back by their index in the list, so that their order is checked as
    // well.
    const EventFrame f = EventDataFrame(MessageReadEvent("ev-read", {"om_1", "om_2"}, "ou_reader"), "frame-read");
    cases.push_back({{"name", "a read receipt"},
                     {"road", "event"},
                     {"payload", FramePayload(f)},
                     {"frames", framesOf({f})},
                     {"reads",
                      {{"event_type", "im.message.message_read_v1"},
                       {"event_id", "ev-read"},
                       {"reader.reader_id.open_id", "ou_reader"},
                       {"message_id_list.0", "om_1"},
                       {"message_id_list.1", "om_2"}}}});
  }

  {
    // The reads name no event id, because BotAddedEvent is given none here, unlike the read
    // receipt with its "ev-read".
    const EventFrame f = EventDataFrame(BotAddedEvent("oc_build", "build", "ou_dev"), "frame-added");
    cases.push_back({{"name", "the bot added to a group"},
                     {"road", "event"},
                     {"payload", FramePayload(f)},
                     {"frames", framesOf({f})},
                     {"reads",
                      {{"event_type", "im.chat.member.bot.added_v1"},
                       {"chat_id", "oc_build"},
                       {"name", "build"},
                       {"operator_id.open_id", "ou_dev"}}}});
  }

  // Each element's action, on both roads.
  struct Press {
    // `tag` is what the handler should read; it isn't part of `action`, which is what the builder
    // gets. `reads` holds only what this press adds to the reads shared by all of them.
    std::string name, tag;
    EventJson action;
    EventJson reads;
  };
  // One value for all the presses, so its three members can be checked by the shared reads below.
  const EventJson value = {{"kivo_action", "terminal_select"}, {"session_id", "s1"}, {"interaction_id", "ti_0123"}};
  const std::vector<Press> presses = {
      {"a button", "button", {{"value", value}}, EventJson::object()},
      {"a select", "select_static", {{"value", value}, {"option", "opt_2"}}, {{"action.option", "opt_2"}}},
      {"an input", "input", {{"value", value}, {"input_value", "typed 分段"}}, {{"action.input_value", "typed 分段"}}},
      {"a form",
       "button",
       {{"value", value}, {"form_value", {{"command", "ls -la"}}}, {"name", "submit"}},
       {{"action.form_value.command", "ls -la"}, {"action.name", "submit"}}},
  };
  // Two roads with four presses each give eight cases.
  for (const char* road : {"event", "card"}) {
    for (const auto& p : presses) {
      EventJson callback = CardActionCallback("ou_dev", "om_card", "oc_group", p.action);
      // `road` is a char pointer; wrapping it in a string makes == compare the text and not the
      // addresses.
      const EventFrame f = std::string(road) == "event" ? CardActionEventFrame(callback) : CardActionFrame(callback);
      // The same reads hold for both roads: the handler is expected to see "card.action.trigger"
      // for the older frame too.
      EventJson reads = {{"event_type", "card.action.trigger"},
                         {"app_id", kEventAppID},
                         {"operator.open_id", "ou_dev"},
                         {"context.open_message_id", "om_card"},
                         {"context.open_chat_id", "oc_group"},
                         {"action.tag", p.tag},
                         {"action.value.kivo_action", "terminal_select"},
                         {"action.value.session_id", "s1"},
                         {"action.value.interaction_id", "ti_0123"}};
      // Adds the press's own members to the nine shared ones: "a select" gains action.option,
      // while "a button" has an empty object and adds nothing.
      reads.update(p.reads);
      cases.push_back({{"name", p.name + " pressed, on the " + road + " road"},
                       {"road", road},
                       {"payload", FramePayload(f)},
                       {"frames", framesOf({f})},
                       {"reads", reads}});
    }
  }

  // Printed in one piece once all the cases are built, so an exception on the way leaves no half
  // document on the output.
  std::cout << PayloadText(EventJson{{"cases", cases}}) << std::endl;
  return 0;
}
