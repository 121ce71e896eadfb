/*
 * Repeats a request or an operation until it succeeds or its attempts run out, pausing between
 * attempts. HttpDoWithRetry leaves the loop to HttpDoRetryingAnswer and only turns a last answer
 * with a retried status into an error. RetryWithPauses runs the same loop over an op that reports
 * an Error.
 */
#include "common/http_retry.h"

#include <algorithm>
#include <thread>

#include "common/http_status_text.h"

namespace kivo {

namespace {
constexpr size_t kErrorBodyLimit = 2048;

void pause(const Sleeper& sleep, int failed) {
  // failed counts from 1: the first failure waits 120 ms, the second 240 ms. A third would read
  // past the array, so neither loop pauses after its last attempt.
  auto d = kRetryPauses[failed - 1];
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}
}  // namespace

Result<HttpResponse> HttpDoRetryingAnswer(const HttpRequest& req, const RetrySchedule& schedule) {
  const HttpSender& send = schedule.Send ? schedule.Send : HttpSender(HttpDo);
  Result<HttpResponse> resp = Error::New("no attempt made");
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    resp = send(req);  // the request is a value: every attempt sends the same body
    if (resp.ok() && !HttpStatusRetried(resp->status)) return resp;
    if (attempt < kRetryAttempts) pause(schedule.Sleep, attempt);
  }
  return resp;
}

Result<HttpResponse> HttpDoWithRetry(const HttpRequest& req, const RetrySchedule& schedule) {
  auto resp = HttpDoRetryingAnswer(req, schedule);
  if (resp.ok() && HttpStatusRetried(resp->status)) {
    return Error::New(HttpStatusText(resp->status) + ": " + resp->body.substr(0, kErrorBodyLimit));
  }
  return resp;
}

Error RetryWithPauses(const std::function<Error()>& op, const Sleeper& sleep, int attempts) {
  // Zero or a negative count still runs op once.
  attempts = std::clamp(attempts, 1, kRetryAttempts);
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = op();
    if (!last) return Error();
    if (attempt < attempts) pause(sleep, attempt);
  }
  return last;
}

}  // namespace kivo
