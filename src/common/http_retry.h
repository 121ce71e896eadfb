#pragma once
// The retry schedule of the requests the service makes to outside services:
// up to three attempts, pausing 120 ms and then 240 ms, retrying a transport
// failure, HTTP 429 and every status of 500 or above. This is the only layer
// that repeats a request for those failures: the callers above it repeat a
// request only for an answer they understand and this layer does not.

#include <chrono>
#include <functional>

#include "common/error.h"
#include "common/http_client.h"

namespace kivo {

using HttpSender = std::function<Result<HttpResponse>(const HttpRequest& req)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct RetrySchedule {
  HttpSender Send;  // empty: the libcurl client
  Sleeper Sleep;    // empty: the calling thread sleeps
};

inline constexpr int kRetryAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryPauses[kRetryAttempts - 1] = {std::chrono::milliseconds(120),
                                                                                std::chrono::milliseconds(240)};

// Whether the schedule sends a request again after this status.
constexpr bool HttpStatusRetried(int status) { return status >= 500 || status == 429; }

// The first answer that needs no retry (any status below 500 but 429), or the
// last failure: the transport error, or "<status line>: <first 2048 body bytes>".
Result<HttpResponse> HttpDoWithRetry(const HttpRequest& req, const RetrySchedule& schedule = {});

// The same attempts, but the last answer is returned as it came, a status
// the schedule retries included, for a caller that reads the answer's body
// itself; only a transport failure is an error.
Result<HttpResponse> HttpDoRetryingAnswer(const HttpRequest& req, const RetrySchedule& schedule = {});

// Runs op until it succeeds, at most attempts times (at most kRetryAttempts),
// with the same pauses.
Error RetryWithPauses(const std::function<Error()>& op, const Sleeper& sleep = {}, int attempts = kRetryAttempts);

}  // namespace kivo
