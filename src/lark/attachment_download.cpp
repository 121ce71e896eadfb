#include "lark/attachment_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/http_client.h"
#include "common/http_status_text.h"
#include "common/json.h"
#include "common/percent_encoding.h"
#include "common/strings.h"
#include "lark/open_platform_client.h"
#include "lark/open_platform_calls.h"
#include "session/unique_fd.h"

namespace kivo::lark {
namespace {

// The folders and files hold what people sent in a chat: the owner's alone.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// An error answer is a small JSON object; a larger body is not one.
constexpr uint64_t kDownloadErrorBodyLimit = 64 << 10;

// The path is the server's own: it goes to the log with the full message,
// while the chat is told only what failed and why (the inner cause).
Error localFileError(const std::string& what, const std::string& path, const std::string& reason) {
  return Error::WithCause(what + " " + path + ": " + reason,
                          Error::WithCause(what + ": " + reason, ErrLarkAttachmentStore()));
}

Error errnoError(const std::string& what, const std::string& path, int err) {
  return localFileError(what, path, std::strerror(err));
}

// mkdir -p with our mode for every folder it makes. The session's two
// folders below the uploads folder are made the owner's alone also when they
// existed, and are checked before each step down, so that a link planted
// there never leads a download elsewhere.
Error makeFolders(const std::filesystem::path& uploads, const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : uploads) {
    built /= part;
    if (::mkdir(built.c_str(), kFolderMode) != 0 && errno != EEXIST) return errnoError("mkdir", built.string(), errno);
  }
  for (const auto& p : {dir.parent_path(), dir}) {
    if (::mkdir(p.c_str(), kFolderMode) != 0 && errno != EEXIST) return errnoError("mkdir", p.string(), errno);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errnoError("stat", p.string(), errno);
    if (!S_ISDIR(st.st_mode)) return localFileError("mkdir", p.string(), "not a directory");
    if ((st.st_mode & 07777) != kFolderMode && ::chmod(p.c_str(), kFolderMode) != 0) {
      return errnoError("chmod", p.string(), errno);
    }
  }
  return Error();
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One download's state between libcurl's callbacks.
struct Transfer {
  const LarkResourceDownload* d = nullptr;
  const Context* ctx = nullptr;
  std::string dir;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool decided = false;
  session::UniqueFd fd;
  std::string path;    // the file, once created
  std::string errorBody;  // a non-2xx answer
  uint64_t written = 0;
  Error failure;  // set by a callback that stopped the transfer

  std::string header(std::string_view name) const {
    const std::string want = ToLowerASCII(name);
    for (const auto& [k, v] : headers) {
      if (ToLowerASCII(k) == want) return v;
    }
    return {};
  }

  Error tooLarge() const {
    return Error::New("附件超过 " + std::to_string(d->ByteLimit >> 20) + " MiB 上限，已停止下载");
  }

  // At the first body byte (or at the end of an empty one): a success answer
  // goes into a new file, anything else is kept to read its error.
  Error decide() {
    decided = true;
    if (status < 200 || status >= 300) return Error();
    if (auto err = makeFolders(d->UploadsDir, dir)) return err;
    const std::string safe = SafeLarkAttachmentFilename(d->Ref.Kind, d->Ref.Key, d->Ref.Name, d->Ref.SourceMessageID,
                                                        d->Ref.Optional,
                                                        LarkContentDispositionFilename(header("Content-Disposition")));
    // The stamp has nanoseconds; two downloads that still meet take the next one.
    TimePoint t = Now();
    for (int attempt = 0; attempt < 1000; ++attempt, t += std::chrono::nanoseconds(1)) {
      std::string candidate = (std::filesystem::path(dir) / (LarkAttachmentStamp(t) + "_" + safe)).string();
      int raw = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
      if (raw >= 0) {
        fd = session::UniqueFd(raw);
        path = candidate;
        // The process's file-creation mask must not widen or narrow the mode.
        if (::fchmod(fd.get(), kFileMode) != 0) return errnoError("chmod", path, errno);
        return Error();
      }
      if (errno != EEXIST) return errnoError("open", candidate, errno);
    }
    return localFileError("open", dir, "no free file name");
  }

  size_t onBody(const char* data, size_t n) {
    if (!decided) {
      if ((failure = decide())) return 0;
    }
    if (!fd.valid()) {
      if (errorBody.size() + n > kDownloadErrorBodyLimit) return n;  // only its start is read
      errorBody.append(data, n);
      return n;
    }
    if (written + n > d->ByteLimit) {
      failure = tooLarge();
      return 0;
    }
    size_t left = n;
    while (left > 0) {
      ssize_t w = ::write(fd.get(), data + (n - left), left);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errnoError("write", path, errno);
        return 0;
      }
      left -= static_cast<size_t>(w);
    }
    written += n;
    return n;
  }

  size_t onHeader(const char* data, size_t n) {
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      headers.clear();
      status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(TrimASCIISpace(line.substr(0, colon)), TrimASCIISpace(line.substr(colon + 1)));
      // A declared size beyond the limit stops before any byte is written.
      if (status >= 200 && status < 300 && ToLowerASCII(headers.back().first) == "content-length") {
        uint64_t size = std::strtoull(headers.back().second.c_str(), nullptr, 10);
        if (size > d->ByteLimit) {
          failure = tooLarge();
          return 0;
        }
      }
    }
    return n;
  }

  void removeFile() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
};

size_t bodyCallback(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->onBody(data, size * n);
}
size_t headerCallback(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->onHeader(data, size * n);
}
int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// A platform error answer: {"code": non-zero, "msg": ...}.
Error platformError(const std::string& body, long status) {
  auto parsed = JsonParse(body);
  if (parsed.ok() && parsed->is_object()) {
    auto code = parsed->find("code");
    if (code != parsed->end() && code->is_number_integer() && code->get<int64_t>() != 0) {
      std::string msg;
      if (auto m = parsed->find("msg"); m != parsed->end() && m->is_string()) msg = m->get<std::string>();
      return Error::New("飞书资源接口返回 code " + std::to_string(code->get<int64_t>()) + ": " + msg);
    }
  }
  if (status >= 200 && status < 300) return Error();
  return Error::New("飞书资源接口返回 " + HttpStatusText(static_cast<int>(status)));
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

const Error& ErrLarkAttachmentStore() {
  static const Error e = Error::New("lark attachment could not be stored");
  return e;
}

std::string LarkAttachmentFailureText(const Error& err) {
  // The level whose own cause is the marker holds the text without the path.
  for (Error e = err; e; e = e.Cause()) {
    Error cause = e.Cause();
    if (cause && !cause.Cause() && cause.Is(ErrLarkAttachmentStore())) return e.message();
  }
  return err.message();
}

Result<PendingLarkAttachment> DownloadLarkResource(const Context& ctx, const LarkResourceDownload& d) {
  auto dir = LarkAttachmentDir(d.UploadsDir, d.SessionID);
  if (!dir) return dir.error();
  const std::string messageID = TrimUnicodeSpace(d.MessageID);
  const std::string key = TrimUnicodeSpace(d.Ref.Key);
  if (messageID.empty() || key.empty()) return Error::New("lark attachment has no message id or key");
  const std::string kind = d.Ref.Kind.empty() ? "file" : d.Ref.Kind;
  if (ctx.Done()) return ctx.Err();

  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Error::New("lark resource download: cannot create HTTP handle");
  CURL* c = curl.get();
  const std::string url =
      d.BaseURL + RequestPath("/open-apis/im/v1/messages/{}/resources/{}?type={}", {messageID, key, kind});
  std::unique_ptr<curl_slist, ListDeleter> list(
      curl_slist_append(nullptr, ("Authorization: Bearer " + d.AccessToken).c_str()));
  if (!list) return Error::New("lark resource download: out of memory");

  Transfer t;
  t.d = &d;
  t.ctx = &ctx;
  t.dir = *dir;
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string noProxy = NoProxyList();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(AttemptTimeout(ctx, kLarkDownloadTimeout).count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, bodyCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && !t.decided) t.failure = t.decide();  // an empty body
  if (t.failure) {
    t.removeFile();
    return t.failure;
  }
  if (rc != CURLE_OK) {
    t.removeFile();
    if (ctx.Done()) return ctx.Err();
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error::New("lark resource download: " + TrimASCIISpace(detail));
  }
  if (!t.fd.valid()) return platformError(t.errorBody, t.status);
  // A success status whose body is the platform's JSON error is an error too.
  if (t.written <= kDownloadErrorBodyLimit && ToLowerASCII(t.header("Content-Type")).find("application/json") == 0) {
    std::string body(t.written, '\0');
    if (::pread(t.fd.get(), body.data(), body.size(), 0) == static_cast<ssize_t>(body.size())) {
      if (auto err = platformError(body, t.status)) {
        t.removeFile();
        return err;
      }
    }
  }
  if (::close(t.fd.release()) != 0) {
    int e = errno;
    t.removeFile();
    return errnoError("close", t.path, e);
  }
  return PendingLarkAttachment{kind, absolutePath(t.path)};
}

Result<PendingLarkAttachment> LarkOpenPlatformCalls::DownloadLarkAttachment(const LarkCallContext& ctx,
                                                                      const std::string& message_id,
                                                                      const std::string& session_id,
                                                                      const LarkAttachmentRef& ref) {
  std::string appID, appSecret;
  {
    std::lock_guard lk(mu_);
    if (!apiClient_) return Error::New("lark client is not configured");
    appID = appID_;
    appSecret = appSecret_;
  }
  auto token = FetchTenantAccessToken(ctx.Ctx, baseURL_, appID, appSecret, schedule_);
  if (!token) return token.error();
  LarkResourceDownload d;
  d.BaseURL = baseURL_;
  d.AccessToken = *token;
  d.MessageID = message_id;
  d.Ref = ref;
  d.UploadsDir = uploadsDir_;
  d.SessionID = session_id;
  return DownloadLarkResource(ctx.Ctx, d);
}

}  // namespace kivo::lark
