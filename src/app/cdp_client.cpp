/*
 * Sends DevTools commands as JSON and matches each reply by its id, with one caller reading the
 * connection. Evaluate builds on the other two methods: it numbers a command, sends it, waits for
 * the reply and unwraps the value. Messages that arrive during a wait go to the caller's handler,
 * or are dropped if there is none.
 */
#include "app/cdp_client.h"

namespace kivo::app {

Error CdpClient::Send(int64_t id, std::string_view method, const Json& params) {
  Json msg = {{"id", id}, {"method", std::string(method)}};
  if (!params.is_null()) msg["params"] = params;
  return conn_.Send(JsonDump(msg));
}

// Sets no time limit itself: the loop ends on the matching reply or when Read fails, so closing
// the connection is how a wait is cut short.
Result<Json> CdpClient::AwaitReply(int64_t id, const EventHandler& onEvent) {
  for (;;) {
    auto text = conn_.Read();
    if (!text) return text.error();
    auto msg = JsonParse(*text);
    if (!msg || !msg->is_object()) continue;
    auto it = msg->find("id");
    // The integer check comes first because get would throw on an id of another type, such as a
    // string. A reply with a different id goes to the handler like an event.
    if (it != msg->end() && it->is_number_integer() && it->get<int64_t>() == id) return std::move(*msg);
    if (onEvent) onEvent(*msg);
  }
}

Result<Json> CdpClient::Evaluate(const std::string& expression, const EventHandler& onEvent) {
  // A caller choosing its own ids for Send must keep clear of 1, 2 and so on, or the replies could
  // be confused.
  const int64_t id = ++evaluations_;
  if (Error err = Send(id, "Runtime.evaluate",
                       Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}})) {
    return err;
  }
  auto reply = AwaitReply(id, onEvent);
  if (!reply) return reply.error();
  // A refused command carries "error" at the top level; a script that threw carries
  // exceptionDetails inside "result".
  if (reply->contains("error")) return Error::New("浏览器执行失败");
  const Json result = reply->value("result", Json::object());
  if (result.is_object() && result.contains("exceptionDetails")) {
    return Error::New(CdpExceptionText(result["exceptionDetails"]));
  }
  if (!result.is_object()) return Error::New("浏览器执行失败");
  // A reply {"id":1,"result":{"result":{"type":"number","value":3}}} yields 3. An expression
  // giving undefined has no "value" and yields null.
  Json inner = result.value("result", Json::object());
  if (!inner.is_object()) return Json();
  return inner.value("value", Json());
}

std::string CdpExceptionText(const Json& details) {
  std::string text;
  if (details.is_object()) {
    auto ex = details.find("exception");
    if (ex != details.end() && ex->is_object() && ex->contains("description") && (*ex)["description"].is_string()) {
      text = (*ex)["description"].get<std::string>();
    } else if (details.contains("text") && details["text"].is_string()) {
      text = details["text"].get<std::string>();
    }
  }
  // "Error: no button\n at f" becomes "no button". "TypeError: x" keeps its prefix, as only a
  // match at the very start is cut. Details with no usable text give an empty string.
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view kPrefix = "Error: ";
  if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
  return text;
}

}  // namespace kivo::app
