#pragma once
// The payloads the platform pushes over the long connection, and the frames
// around them, in one place: chat messages, read receipts, the bot added to
// a chat and card-action callbacks, each the schema 2.0 envelope the platform
// sends, written with the fake's frame codec and cut as the platform cuts a
// large payload. Every test that plays the platform's side of a frame takes
// it from here, and the referee (tests/referee) hands this builder's output
// to the platform's official client, which must read back what it was built
// from; so a misreading of the platform's shapes cannot hide in both.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::fakes {

using EventJson = nlohmann::ordered_json;

// The app id the platform puts in the envelopes' headers unless told otherwise.
inline constexpr char kEventAppID[] = "cli_e2e";

struct ChatMessage {
  std::string id, chat, chatType = "group", sender = "ou_dev", text;
  std::string type = "text";
  std::string content{};  // the content JSON text in place of {"text": text}
  std::string thread{}, root{}, parent{};
};

// The content of an image message.
std::string ImageContent(const std::string& image_key);

// im.message.receive_v1: who sent which message to which chat, and its content.
EventJson MessageReceiveEvent(const ChatMessage& m);
// im.message.message_read_v1: the reader read these messages.
EventJson MessageReadEvent(const std::string& event_id, const std::vector<std::string>& message_ids,
                           const std::string& reader_open_id = "ou_dev");
// im.chat.member.bot.added_v1: the operator added the bot to the chat of this name.
EventJson BotAddedEvent(const std::string& chat_id, const std::string& chat_name,
                        const std::string& operator_open_id);
// card.action.trigger: who pressed, on which card of which chat, and the action
// (its value, option, form value...). The callback token and the element's tag
// are there as the platform sends them, the tag chosen by what the action
// carries (a select sends an option, an input its text, else a button). Each
// callback gets an event id of its own.
EventJson CardActionCallback(const std::string& operator_open_id, const std::string& card_message_id,
                             const std::string& chat_id, EventJson action, const std::string& app_id = kEventAppID);

// A payload as the platform writes it into a frame.
std::string PayloadText(const EventJson& envelope);

struct EventFrame {
  uint64_t Seq = 0;
  std::string Bytes;
};

// A whole data frame (`sum` 1) of the type, its `message_id` header the
// frame's own; each frame gets a SeqID of its own.
EventFrame DataFrame(const std::string& type, const std::string& frame_message_id, const std::string& payload);
// The frames the events above travel in: type "event".
EventFrame ChatMessageFrame(const ChatMessage& m);
EventFrame EventDataFrame(const EventJson& envelope, const std::string& frame_message_id);
// A card callback on the older road, a frame of type "card".
EventFrame CardActionFrame(const EventJson& callback);
// A card callback as the platform's own clients receive it, a frame of type "event".
EventFrame CardActionEventFrame(const EventJson& callback);

// The frame's payload cut at these byte offsets (ascending, inside the
// payload), as the platform cuts a large one: one part more than there are
// offsets, the same headers in every part, `sum` the count of parts and `seq`
// each part's 0-based index, each part a frame of its own SeqID. Parts are
// returned in seq order; none when the bytes are not a frame.
std::vector<EventFrame> SplitFrame(const EventFrame& whole, const std::vector<size_t>& cuts);
// The payload a frame carries; empty when the bytes are not a frame.
std::string FramePayload(const EventFrame& frame);

}  // namespace kivo::fakes
