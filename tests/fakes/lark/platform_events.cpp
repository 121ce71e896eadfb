/*
 * Builds the JSON envelopes of pushed events and wraps them in encoded frames. An event builder
 * joins a header and an event body, PayloadText turns the result into text, and DataFrame puts
 * that text under the frame headers and encodes it. SplitFrame and FramePayload start from the
 * other end and decode a frame's bytes first. Ids that must differ come from counters local to
 * their functions, which live as long as the process, so a test should not expect a particular
 * number.
 */
#include "fakes/lark/platform_events.h"

#include <atomic>

#include "fakes/lark/fake_frame.h"

namespace kivo::fakes {

namespace {

constexpr char kTenant[] = "tenant-e2e";
constexpr char kCreateTime[] = "1700000000000";

// The header every schema 2.0 envelope carries.
EventJson header(const std::string& event_type, const std::string& event_id, const std::string& app_id,
                 const char* create_time = kCreateTime) {
  // The braces become a JSON object because each inner list is a pair that starts with a string;
  // one entry of another shape would turn the whole into an array.
  return {{"event_id", event_id}, {"event_type", event_type}, {"create_time", create_time},
          {"token", "v-token-e2e"}, {"app_id", app_id},       {"tenant_key", kTenant}};
}

// Both parts are taken by value and moved in. EventJson keeps insertion order, so the text reads
// schema, header, event.
EventJson envelope(EventJson head, EventJson event) {
  return {{"schema", "2.0"}, {"header", std::move(head)}, {"event", std::move(event)}};
}

}  // namespace

std::string ImageContent(const std::string& image_key) { return PayloadText(EventJson{{"image_key", image_key}}); }

EventJson MessageReceiveEvent(const ChatMessage& m) {
  // An empty `content` selects the text form: text "hi" gives the string {"text":"hi"}, whose
  // quotes are escaped again when the envelope itself is dumped.
  const std::string content = m.content.empty() ? PayloadText(EventJson{{"text", m.text}}) : m.content;
  // The event id follows from the message id, so building the same message twice gives the same
  // event id. Empty thread, root and parent ids are still written, as empty strings.
  return envelope(header("im.message.receive_v1", "ev-" + m.id, kEventAppID),
                  {{"sender", {{"sender_id", {{"open_id", m.sender}}}, {"sender_type", "user"}, {"tenant_key", kTenant}}},
                   {"message",
                    {{"message_id", m.id}, {"chat_id", m.chat}, {"chat_type", m.chatType}, {"message_type", m.type},
                     {"thread_id", m.thread}, {"root_id", m.root}, {"parent_id", m.parent},
                     {"create_time", kCreateTime}, {"content", content}}}});
}

EventJson MessageReadEvent(const std::string& event_id, const std::vector<std::string>& message_ids,
                           const std::string& reader_open_id) {
  return envelope(header("im.message.message_read_v1", event_id, kEventAppID),
                  {{"reader", {{"reader_id", {{"open_id", reader_open_id}}}, {"read_time", kCreateTime},
                               {"tenant_key", kTenant}}},
                   {"message_id_list", message_ids}});
}

EventJson BotAddedEvent(const std::string& chat_id, const std::string& chat_name, const std::string& operator_open_id) {
  // Derived from the chat id: a second call for the same chat repeats the event id.
  return envelope(header("im.chat.member.bot.added_v1", "ev-added-" + chat_id, kEventAppID),
                  {{"chat_id", chat_id},
                   {"name", chat_name},
                   {"operator_id", {{"open_id", operator_open_id}}},
                   {"external", false},
                   {"operator_tenant_key", kTenant}});
}

EventJson CardActionCallback(const std::string& operator_open_id, const std::string& card_message_id,
                             const std::string& chat_id, EventJson action, const std::string& app_id) {
  // Atomic, so callbacks built on several threads still get distinct ids. The first call yields
  // event id card-ev-1 and token c-card-1.
  static std::atomic<uint64_t> n{1};
  const std::string id = std::to_string(n++);
  // A tag given by the caller stays. The object check comes first because a string key on an array
  // or a number would throw.
  if (action.is_object() && !action.contains("tag")) {
    // An option wins over the rest. An input_value alone means "input", but together with a
    // form_value it means "button".
    action["tag"] = action.contains("option")                                          ? "select_static"
                    : action.contains("input_value") && !action.contains("form_value") ? "input"
                                                                                        : "button";
  }
  // A callback's time is in microseconds.
  return envelope(header("card.action.trigger", "card-ev-" + id, app_id, "1700000000000000"),
                  {{"operator", {{"open_id", operator_open_id}, {"tenant_key", kTenant}}},
                   {"token", "c-card-" + id},
                   {"action", std::move(action)},
                   {"host", "im_message"},
                   {"context", {{"open_message_id", card_message_id}, {"open_chat_id", chat_id}}}});
}

// Compact output with non-ASCII text left as UTF-8. The replace handler writes U+FFFD for invalid
// bytes, where the default one would throw.
std::string PayloadText(const EventJson& envelope) {
  // A text the terminal or a test cut mid-character still makes a payload.
  return envelope.dump(-1, ' ', false, EventJson::error_handler_t::replace);
}

EventFrame DataFrame(const std::string& type, const std::string& frame_message_id, const std::string& payload) {
  static std::atomic<uint64_t> seq{1};
  FakeFrame f;
  f.SeqID = seq++;
  f.LogID = f.SeqID;
  f.Service = 7;  // the service id of the address the fake hands out, as every frame of a connection carries
  f.Method = 1;   // data
  // SplitFrame rewrites `sum` and `seq` by looking for these keys, so both must be present even in
  // a whole frame.
  f.Headers = {{"type", type}, {"message_id", frame_message_id}, {"sum", "1"}, {"seq", "0"},
               {"trace_id", "trace-" + frame_message_id}};
  f.Payload = payload;
  return {f.SeqID, EncodeFakeFrame(f)};
}

EventFrame ChatMessageFrame(const ChatMessage& m) {
  return EventDataFrame(MessageReceiveEvent(m), "frame-" + m.id);
}

EventFrame EventDataFrame(const EventJson& envelope, const std::string& frame_message_id) {
  return DataFrame("event", frame_message_id, PayloadText(envelope));
}

EventFrame CardActionFrame(const EventJson& callback) {
  // This counter is separate from the one in CardActionEventFrame; the differing prefixes keep the
  // two kinds of frame id apart.
  static std::atomic<uint64_t> n{1};
  return DataFrame("card", "card-frame-" + std::to_string(n++), PayloadText(callback));
}

EventFrame CardActionEventFrame(const EventJson& callback) {
  static std::atomic<uint64_t> n{1};
  return DataFrame("event", "card-event-frame-" + std::to_string(n++), PayloadText(callback));
}

std::vector<EventFrame> SplitFrame(const EventFrame& whole, const std::vector<size_t>& cuts) {
  // SeqIDs of their own, far from those of whole frames.
  static std::atomic<uint64_t> next{1u << 30};
  auto f = DecodeFakeFrame(whole.Bytes);
  if (!f) return {};
  const std::string payload = f->Payload.value_or("");
  std::vector<std::string> pieces;
  size_t from = 0;
  // Payload "abcdef" with cuts 2 and 4 gives "ab", "cd" and, after the loop, "ef". The subtraction
  // is unsigned, so the offsets must ascend; substr throws once `from` lies past the end.
  for (size_t to : cuts) {
    pieces.push_back(payload.substr(from, to - from));
    from = to;
  }
  // With no cuts this is the one piece, and the result is a single part with sum 1 and seq 0.
  pieces.push_back(payload.substr(from));
  std::vector<EventFrame> parts;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Copying the decoded frame keeps message_id and trace_id equal across the parts, which ties
    // them together.
    FakeFrame part = *f;
    part.SeqID = next++;
    part.LogID = part.SeqID;
    for (auto& [key, value] : part.Headers) {
      if (key == "sum") value = std::to_string(pieces.size());
      if (key == "seq") value = std::to_string(i);
    }
    part.Payload = pieces[i];
    parts.push_back({part.SeqID, EncodeFakeFrame(part)});
  }
  return parts;
}

// Undecodable bytes and a frame without a payload both give an empty string, so a caller cannot
// tell them apart here.
std::string FramePayload(const EventFrame& frame) {
  auto f = DecodeFakeFrame(frame.Bytes);
  return f ? f->Payload.value_or("") : std::string();
}

}  // namespace kivo::fakes
