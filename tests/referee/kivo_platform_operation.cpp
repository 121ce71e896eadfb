// One platform operation made by the service's own code, for the referee to
// repeat with the platform's official client and compare on the wire:
//   kivo_platform_operation <base address> <app id> <app secret> <operation>
// The fake platform records what was sent; this prints "ok" or the error.
// The inputs of each operation are fixed here and in the referee's test alike.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "lark/card_notifier.h"
#include "lark/chat_settings.h"
#include "lark/identity_lookups.h"
#include "lark/open_platform_calls.h"
#include "lark/open_platform_client.h"

using namespace kivo;
using namespace kivo::lark;

namespace {

// The notification that the card operations start from. It is returned by value, so a caller can
// clear ChatID or set InputMessageID or MessageID on its copy without touching another operation.
// SessionID and ChatID stay the same from call to call, which lets the second step of card_delete
// follow up the first.
session::WaitingNotification card(const std::string& content) {
  session::WaitingNotification n;
  n.SessionID = "s1";
  n.Name = "build";
  n.Content = content;
  n.ChatID = "oc_referee";
  n.SnapshotSource = "screen";
  return n;
}

// Both overloads turn success into an empty string, and main tells "ok" from "error: " by that
// emptiness alone.
std::string errorText(const Error& e) { return e ? e.message() : ""; }
// The result's value is dropped: an operation is judged here only by whether the call failed.
template <typename T>
std::string errorText(const Result<T>& r) {
  return r.ok() ? "" : r.error().message();
}

}  // namespace

int main(int argc, char** argv) {
  // The program's name and four arguments make 5. Exit codes: 2 for a wrong command line or an
  // unknown operation, 1 for an operation that failed, 0 for "ok".
  if (argc != 5) {
    std::cerr << "usage: kivo_platform_operation <base address> <app id> <app secret> <operation>\n";
    return 2;
  }
  const std::string base = argv[1], app = argv[2], secret = argv[3], op = argv[4];
  // The process id in the name keeps runs that overlap in time out of each other's files.
  const auto uploads = std::filesystem::temp_directory_path() / ("kivo-referee-" + std::to_string(::getpid()));
  LarkChatSettings settings;
  LarkOpenPlatformCalls calls(base, {}, uploads.string(), settings, app, secret);
  const LarkCallContext ctx;
  // Differs from `ctx` only in what is set here, so text_reply and text_reply_in_thread send the
  // same text to the same message and show what this context alone changes.
  const LarkCallContext topic{Context::Background(), true};
  LarkAppNotifierOptions options;
  // The notifier takes the address from its options while `calls` takes it as an argument; both
  // must get the same one, or some operations would go elsewhere than to the fake platform.
  options.BaseURL = base;
  auto notifier = NewLarkAppNotifier(app, secret, "ou_referee", false, options);
  // Set before any operation runs, so that the card state lands in this run's own directory and
  // goes away with it.
  notifier->SetCardStatePath((uploads / "cards.json").string());

  // Building the map sends nothing; only the chosen entry is called, further down. The lambdas
  // hold references to main's locals, which outlive that call.
  const std::map<std::string, std::function<std::string()>> operations = {
      {"token", [&] { return errorText(FetchTenantAccessToken(Context::Background(), base, app, secret, {})); }},
      {"card_create", [&] { return errorText(notifier->NotifyWaiting(card("hello"))); }},
      {"card_to_receiver",
       [&] {
         // Without a chat id, the receiver "ou_referee" given to the notifier above is the only
         // address left.
         auto n = card("hello");
         n.ChatID.clear();
         return errorText(notifier->NotifyWaiting(n));
       }},
      {"card_reply",
       [&] {
         auto n = card("hello");
         // The one difference from card_create.
         n.InputMessageID = "om_referee";
         return errorText(notifier->NotifyWaiting(n));
       }},
      {"card_patch",
       [&] {
         auto n = card("patched");
         n.MessageID = "om_referee";
         return errorText(notifier->NotifyWaiting(n));
       }},
      {"card_delete",
       [&] {
         // A running placeholder that nothing touched is deleted when the reply replaces it.
         auto running = card("正在执行中，请稍等。");
         // Both marks are set on the first card only; the reply after it is a plain card for the
         // same session and chat.
         running.Running = true;
         running.Placeholder = true;
         // A failure of the first step is returned at once, so that it isn't hidden by the outcome
         // of the second.
         if (auto r = notifier->NotifyWaiting(running); !r.ok()) return r.error().message();
         return errorText(notifier->NotifyWaiting(card("the reply")));
       }},
      {"text_reply", [&] { return errorText(calls.ReplyTextToMessage(ctx, "om_referee", "hi")); }},
      {"text_reply_in_thread", [&] { return errorText(calls.ReplyTextToMessage(topic, "om_referee", "hi")); }},
      {"topic_reply",
       [&] { return errorText(calls.ReplyLarkTopicThread(ctx, "om_referee", "title", "0123456789abcdef0123456789abcdef")); }},
      {"text_to_chat", [&] { return errorText(calls.SendTextToChat(ctx, "oc_referee", "hi")); }},
      {"reaction", [&] { return errorText(calls.AddLarkMessageReaction(ctx, "om_referee", "THINKING")); }},
      {"chat_create", [&] { return errorText(calls.CreateLarkChat(ctx, "s1", "build", "ou_referee")); }},
      {"chat_get", [&] { return errorText(calls.FetchLarkChatMetadata(ctx, "oc_referee")); }},
      {"member_remove", [&] { return errorText(calls.RemoveLarkBotFromChat(ctx, "oc_referee")); }},
      {"user_get", [&] { return errorText(calls.FetchLarkUserDisplayName(ctx, "ou_referee")); }},
      {"message_get", [&] { return errorText(calls.FetchLarkReferencedMessages(ctx, "om_referee")); }},
      // An empty history is an answer the service takes; only the request matters here.
      {"chat_history", [&] { return errorText(calls.LarkChatMessages(ctx, "oc_referee", 20, "")); }},
      {"thread_history", [&] { return errorText(calls.LarkChatMessages(ctx, "oc_referee", 20, "omt_referee")); }},
      {"resource",
       [&] {
         // Filled by position: a member added or moved in LarkAttachmentRef changes what these
         // five values mean.
         LarkAttachmentRef ref{"file", "file_v3_referee", "a.txt", "", false};
         return errorText(calls.DownloadLarkAttachment(ctx, "om_referee", "s1", ref));
       }},
      {"bot_info", [&] { return errorText(calls.FetchLarkBotIdentity(ctx)); }},
      {"owner_lookup",
       [&] { return errorText(ResolveLarkOwner(Context::Background(), base, app, secret, "dev@example.com")); }},
  };
  auto it = operations.find(op);
  if (it == operations.end()) {
    std::cerr << "unknown operation " << op << "\n";
    return 2;
  }
  // The error is kept and not printed yet, since the flush and the removal below have to run after
  // a failure too.
  std::string failed = it->second();
  // Flushed while the directory still exists, before it is removed.
  notifier->FlushCardState();
  std::error_code ignore;
  // With an error code given, remove_all reports a file system error instead of throwing, so a
  // failed clean-up can't change the outcome of the operation.
  std::filesystem::remove_all(uploads, ignore);
  if (!failed.empty()) {
    std::cout << "error: " << failed << std::endl;
    return 1;
  }
  std::cout << "ok" << std::endl;
  return 0;
}
