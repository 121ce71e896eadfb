#include "common/http_retry.h"

#include <thread>

#include "common/http_status_text.h"

namespace kivo {

namespace {
constexpr size_t kErrorBodyLimit = 2048;
constexpr int kAttempts = 3;

void pause(const Sleeper& sleep, int failed) {
  auto d = kRetryPauses[failed - 1];
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}
}  // namespace

Result<HttpResponse> HttpDoWithRetry(const HttpRequest& req, const RetrySchedule& schedule) {
  const HttpSender& send = schedule.Send ? schedule.Send : HttpSender(HttpDo);
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto resp = send(req);  // the request is a value: every attempt sends the same body
    if (resp.ok() && resp->status < 500 && resp->status != 429) return resp;
    if (resp.ok()) {
      last = Error::New(HttpStatusText(resp->status) + ": " + resp->body.substr(0, kErrorBodyLimit));
    } else {
      last = resp.error();
    }
    if (attempt < kAttempts) pause(schedule.Sleep, attempt);
  }
  return last;
}

Error RetryWithPauses(const std::function<Error()>& op, const Sleeper& sleep) {
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = op();
    if (!last) return Error();
    if (attempt < kAttempts) pause(sleep, attempt);
  }
  return last;
}

}  // namespace kivo
