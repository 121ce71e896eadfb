// Chat attachments downloaded for a session's agent: real-shaped message
// contents, their references found by the content walk, each resource fetched
// from the fake platform into the session's upload folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "common/temp_dir.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/attachment_download.h"
#include "lark/reply_bridge.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using fakes::FakeLarkPlatform;
using fakes::FakeReply;
using fakes::RecordedRequest;
namespace fs = std::filesystem;

// One pattern serves three purposes: the fixture installs its handler under it, tests script
// replies for it, and they read the recorded requests back by it.
constexpr const char* kResourceRoute = "GET /open-apis/im/v1/messages/:message_id/resources/:file_key";

// Binary mode keeps NUL and high bytes as they are, which the served bodies contain. A file that
// cannot be opened reads as an empty string, so a content check fails instead of throwing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a link itself and not its target. The mask keeps the setuid, setgid and sticky
// bits, so a stray one would fail a comparison with 0600 or 0700. A path that does not exist gives
// 0, which matches neither.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The error_code overload turns a missing directory into an empty list, so an emptiness check
// holds both when the folder was never made and when it holds nothing. Entries of every sort are
// listed, leftovers of a stopped download included, and sorted because directory order is
// unspecified.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What the platform serves for a resource: bytes naming the message, key and
// type, and the names some resources carry only in Content-Disposition.
std::string Served(const std::string& message, const std::string& key, const std::string& type) {
  // The NUL is added as a string of its own, since inside the literal it would end the text. With
  // it and the two bytes that are not UTF-8, a download that treated the body as text would not
  // compare equal.
  return "bytes of " + message + "/" + key + "?" + type + std::string(1, '\0') + "\xff\xfe end";
}

// The handler takes everything from the request, so the body proves which message, key and type
// were asked for. The path must start with the prefix: ".../messages/om_1/resources/img_v3_a"
// leaves "om_1/resources/img_v3_a", which gives message "om_1" up to the first slash and key
// "img_v3_a" after the last.
FakeReply ServeResource(const RecordedRequest& r) {
  const std::string path = r.Path;  // /open-apis/im/v1/messages/<m>/resources/<k>
  const std::string prefix = "/open-apis/im/v1/messages/";
  std::string rest = path.substr(prefix.size());
  std::string message = rest.substr(0, rest.find('/'));
  std::string key = rest.substr(rest.rfind('/') + 1);
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/octet-stream"}};
  if (key == "file_audio") headers.emplace_back("Content-Disposition", "attachment; filename=\"voice.opus\"");
  // After C++ unescaping the header still holds doubled backslashes inside a quoted string. Read
  // as quoted pairs they give ..\..\evil, which the file name rules then reduce to "evil".
  if (key == "file_evil") headers.emplace_back("Content-Disposition", "attachment; filename=\"..\\\\..\\\\evil\"");
  if (key == "file_utf8") {
    headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"x.bin\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.docx");
  }
  return {200, Served(message, key, r.QueryValue("type")), headers};
}

// Members are destroyed in reverse order, so the bridge goes before the upload folder and the fake
// platform it talks to. The uploads path is only composed here and not created; some tests rely on
// its absence to show that nothing was written.
struct Fixture {
  FakeLarkPlatform fake;
  kivo::testing::TempDir tmp;
  std::string uploads;
  std::shared_ptr<LarkReplyBridge> bridge;
  explicit Fixture(const std::string& app_id = "cli_test", const std::string& secret = "secret-1") {
    uploads = tmp / "uploads";
    LarkReplyBridgeOptions o;
    o.BaseURL = fake.BaseURL();
    // Waits that go through the schedule return at once, so a test does not spend real time on
    // them.
    o.Schedule.Sleep = [](std::chrono::milliseconds) {};
    bridge = std::make_shared<LarkReplyBridge>(app_id, secret, session::NewManager(nullptr, nullptr), uploads, o);
    fake.SetHandler(kResourceRoute, ServeResource);
  }
  Result<PendingLarkAttachment> Download(const std::string& message, const LarkAttachmentRef& ref,
                                         const std::string& session = "sess-1") {
    // The seam takes the session before the reference, unlike this helper, where the session comes
    // last so that it can default to "sess-1".
    return bridge->Seams().downloadFile(LarkCallContext{}, message, session, ref);
  }
  std::string Dir(const std::string& session = "sess-1") const { return uploads + "/" + session + "/lark"; }
};

// Each content goes through the extraction first, so the references are the ones a real message
// would yield. A video yields two, the cover before the clip, and both carry the clip's file name;
// the cover keeps .mp4 because .png is added only to an image name without an extension.
TEST(LarkAttachmentDownload, EveryKindOfMessageLandsAsAPrivateFileUnderItsStampedName) {
  struct Case {
    const char* what;
    std::string type, content;
    std::vector<std::string> kinds;  // of the references found, in order
    std::vector<std::string> names;  // what follows the stamp
  };
  const std::vector<Case> cases = {
      {"image", "image", R"({"image_key":"img_v3_a"})", {"image"}, {"image.png"}},
      {"file with blanks and brackets", "file", R"({"file_key":"file_b","file_name":"my report (1).txt"})",
       {"file"}, {"my_report_1_.txt"}},
      {"file with a Chinese name", "file", R"({"file_key":"file_c","file_name":"报告.pdf"})", {"file"}, {"pdf"}},
      {"post with two images", "post",
       R"({"title":"看看","content":[[{"tag":"text","text":"see"},{"tag":"img","image_key":"img_p1"}],[{"tag":"img","image_key":"img_p2"}]]})",
       {"image", "image"}, {"image.png", "image.png"}},
      {"audio named by the platform", "audio", R"({"file_key":"file_audio","duration":3000})", {"file"},
       {"voice.opus"}},
      {"video with its cover", "media",
       R"({"file_key":"file_media","image_key":"img_cover","file_name":"clip.mp4","duration":1200})",
       {"image", "file"}, {"clip.mp4", "clip.mp4"}},
      {"a name that climbs out", "file", R"({"file_key":"file_up","file_name":"../../../etc/passwd"})", {"file"},
       {"passwd"}},
      {"a name of dots", "file", R"({"file_key":"file_dots","file_name":".."})", {"file"}, {"file"}},
      {"a platform name with backslashes", "file", R"({"file_key":"file_evil"})", {"file"}, {"evil"}},
      {"an encoded platform name", "file", R"({"file_key":"file_utf8"})", {"file"}, {"docx"}},
      {"an image name without extension", "image", R"({"image_key":"img_n","file_name":"shot"})", {"image"},
       {"shot.png"}},
      {"a name longer than a file name may be", "file",
       R"({"file_key":"file_long","file_name":")" + std::string(300, 'n') + R"(.txt"})", {"file"},
       {std::string(226, 'n') + ".txt"}},
  };
  Fixture f;
  // The stamp is 14 digits, a dot, 9 digits and an underscore, 25 characters in all. A file name
  // may have 255 bytes, so 230 remain for the name: the long case keeps 226 letters and the 4 of
  // ".txt".
  const std::regex stamped(R"(\d{14}\.\d{9}_(.*))");
  std::set<std::string> paths;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = "om_" + std::to_string(++n);
    LarkExtractedContent content = ExtractLarkIncomingMessage(c.content, c.type);
    // This must stop the test on a mismatch, because the loop below indexes kinds and names by the
    // position of the reference.
    ASSERT_EQ(content.Attachments.size(), c.kinds.size());
    for (size_t i = 0; i < content.Attachments.size(); ++i) {
      const LarkAttachmentRef& ref = content.Attachments[i];
      EXPECT_EQ(ref.Kind, c.kinds[i]);
      auto got = f.Download(message, ref);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Kind, c.kinds[i]);
      EXPECT_TRUE(fs::path(got->Path).is_absolute()) << got->Path;
      // The returned path has its links resolved, so the expected folder is resolved too;
      // otherwise a temporary root reached through a link would make equal places look different.
      EXPECT_EQ(fs::path(got->Path).parent_path(), fs::weakly_canonical(f.Dir()));
      std::smatch m;
      const std::string base = fs::path(got->Path).filename().string();
      ASSERT_TRUE(std::regex_match(base, m, stamped)) << base;
      EXPECT_EQ(m[1].str(), c.names[i]);
      EXPECT_EQ(ModeOf(got->Path), 0600u);
      // The expected bytes are built with the reference's kind as the type, so this also checks
      // the query parameter of each request.
      EXPECT_EQ(ReadAll(got->Path), Served(message, ref.Key, ref.Kind));
      EXPECT_TRUE(paths.insert(got->Path).second) << "every download is a file of its own";
    }
  }
  EXPECT_EQ(ModeOf(f.uploads + "/sess-1"), 0700u);
  EXPECT_EQ(ModeOf(f.Dir()), 0700u);
  // The folder holds exactly the returned files, so no partial or temporary file stays behind a
  // successful download.
  EXPECT_EQ(FilesIn(f.Dir()).size(), paths.size());
  // Each request named the message, the key and the kind.
  auto asked = f.fake.Requests(kResourceRoute);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].Target, "/open-apis/im/v1/messages/om_1/resources/img_v3_a?type=image");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the token the fake platform issued.
  EXPECT_EQ(asked[0].Header("Authorization").rfind("Bearer t-fake-", 0), 0u);
}

// Ids are percent-encoded so that none can add a path segment, a query or a fragment. An existing
// "%2F" becomes "%252F" and is not decoded into a slash. A segment that is just "." or ".." has
// its dots encoded as well, since URL handling would otherwise resolve it away; dots beside other
// characters stay, as in "%2F..".
TEST(LarkAttachmentDownload, IdsAndKeysFromTheMessageAreOneSegmentEach) {
  Fixture f;
  struct Case {
    std::string message, key;
    std::string target;
  } cases[] = {
      {"om_p/../../chats/oc_x/members?member_id_type=app_id#f", "file_k%2F/..",
       "/open-apis/im/v1/messages/om_p%2F..%2F..%2Fchats%2Foc_x%2Fmembers%3Fmember_id_type%3Dapp_id%23f/resources/"
       "file_k%252F%2F..?type=file"},
      {"..", ".", "/open-apis/im/v1/messages/%2E%2E/resources/%2E?type=file"},
      {"om_1", "a b+c", "/open-apis/im/v1/messages/om_1/resources/a%20b%2Bc?type=file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = f.Download(c.message, {"file", c.key, "x.txt", "", false});
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto asked = f.fake.Requests(kResourceRoute);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().Target, c.target);
  }
}

// Same message, same key and same name five times must still give five paths, so uniqueness has to
// come from the part before the name.
TEST(LarkAttachmentDownload, RepeatedAndSeveralFilesNeverReplaceEarlierOnes) {
  Fixture f;
  // An existing session folder with looser modes is made the owner's alone.
  fs::create_directories(f.Dir());
  ::chmod((f.uploads + "/sess-1").c_str(), 0755);
  ::chmod(f.Dir().c_str(), 0777);
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    // The same resource again and again: each call its own file.
    auto got = f.Download("om_same", {"file", "file_same", "same.txt", "", false});
    ASSERT_TRUE(got.ok()) << got.error().message();
    paths.push_back(got->Path);
  }
  auto other = f.Download("om_other", {"file", "file_other", "other.txt", "", false});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
  // The contents are read after all six downloads, so a later call that had written over an
  // earlier file would show here.
  for (const auto& p : paths) EXPECT_EQ(ReadAll(p), Served("om_same", "file_same", "file"));
  EXPECT_EQ(FilesIn(f.Dir()).size(), 6u);
  EXPECT_EQ(ModeOf(f.uploads + "/sess-1"), 0700u);
  EXPECT_EQ(ModeOf(f.Dir()), 0700u);
}

// The limit is inclusive: 4096 bytes pass and 4097 fail. The low-level call is used because it
// lets the test set the limit, and it needs a token fetched beforehand, which the bridge otherwise
// obtains itself.
TEST(LarkAttachmentDownload, ABodyOverTheLimitStopsAndLeavesNothing) {
  Fixture f;
  // Served exactly at the limit, then one byte over it.
  struct Case {
    size_t size;
    bool ok;
  };
  auto token = FetchTenantAccessToken(Context::Background(), f.fake.BaseURL(), "cli_test", "secret-1", {});
  ASSERT_TRUE(token.ok()) << token.error().message();
  for (const Case c : {Case{4096, true}, Case{4097, false}}) {
    SCOPED_TRACE(c.size);
    f.fake.Script(kResourceRoute, {{200, std::string(c.size, 'x'), {{"Content-Type", "image/png"}}}});
    LarkResourceDownload d;
    d.BaseURL = f.fake.BaseURL();
    d.AccessToken = *token;
    d.MessageID = "om_big";
    d.Ref = {"image", "img_big", "", "", false};
    d.UploadsDir = f.uploads;
    d.SessionID = "sess-2";
    d.ByteLimit = 4096;
    auto got = DownloadLarkResource(Context::Background(), d);
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? got->Path : got.error().message());
    if (c.ok) {
      EXPECT_EQ(ReadAll(got->Path).size(), c.size);
      // The accepted file is removed so that the emptiness check below sees only what a download
      // left over, and the next round starts with an empty folder.
      ASSERT_EQ(::unlink(got->Path.c_str()), 0);
    } else {
      EXPECT_NE(got.error().message().find("上限"), std::string::npos) << got.error().message();
    }
    EXPECT_TRUE(FilesIn(f.Dir("sess-2")).empty());
  }

  // The service's own limit: 100 MiB.
  f.fake.Script(kResourceRoute, {{200, std::string(kLarkAttachmentByteLimit + 1, 'y'), {}}});
  // This goes through the bridge, which applies its own limit: 100 MiB is 104857600 bytes, and the
  // body has one more. The message is compared in full because it names that limit.
  auto huge = f.Download("om_huge", {"file", "file_huge", "huge.bin", "", false}, "sess-3");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "附件超过 100 MiB 上限，已停止下载");
  EXPECT_TRUE(FilesIn(f.Dir("sess-3")).empty());
}

// One answer on loopback without a declared length (the body ends when the
// connection closes), so only the streamed count can stop it.
class UndeclaredLengthServer {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back.
  // Listening starts before the thread does, so a client may connect before accept runs. The
  // thread answers one connection and ends; it reads members that are set before it starts, so no
  // lock is needed.
  explicit UndeclaredLengthServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A GET has no body, so the blank line ends the request. It may arrive in several reads,
      // hence the search over everything received so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      std::string all = head + body_;
      for (size_t off = 0; off < all.size();) {
        // A client that stops at its limit closes the connection while bytes are still being sent.
        // Without MSG_NOSIGNAL that could raise SIGPIPE and end the whole test process; with it
        // send fails and the loop ends. One call may also send only part, so the offset moves by
        // what was accepted.
        ssize_t n = ::send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept when no client came,
  // so the join can return. The descriptor is closed only after the join, while no thread can be
  // using it.
  ~UndeclaredLengthServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(LarkAttachmentDownload, AStreamWithoutADeclaredLengthStopsAtTheLimit) {
  kivo::testing::TempDir tmp;
  for (const auto& [size, ok] : std::vector<std::pair<size_t, bool>>{{8192, true}, {8193, false}, {200000, false}}) {
    SCOPED_TRACE(size);
    // Each round needs a new server, since one answers a single connection. 8192 bytes equal the
    // limit and pass, 8193 exceed it by one, and 200000 go well past it.
    UndeclaredLengthServer server(std::string(size, 'q'));
    LarkResourceDownload d;
    d.BaseURL = server.BaseURL();
    d.AccessToken = "t";
    d.MessageID = "om_s";
    d.Ref = {"file", "file_s", "s.bin", "", false};
    d.UploadsDir = tmp / "uploads";
    d.SessionID = "sess-1";
    d.ByteLimit = 8192;
    auto got = DownloadLarkResource(Context::Background(), d);
    ASSERT_EQ(got.ok(), ok) << (got.ok() ? got->Path : got.error().message());
    if (ok) {
      EXPECT_EQ(ReadAll(got->Path), std::string(size, 'q'));
      ASSERT_EQ(::unlink(got->Path.c_str()), 0);
    } else {
      EXPECT_NE(got.error().message().find("上限"), std::string::npos) << got.error().message();
    }
    EXPECT_TRUE(FilesIn(tmp / "uploads/sess-1/lark").empty());
  }
}

// The platform's own code and text reach the error even under status 200, so a JSON refusal is not
// saved as an attachment. A failure without such a body falls back to the HTTP status line.
TEST(LarkAttachmentDownload, FailuresAreErrorsAndWriteNothing) {
  Fixture f;
  struct Case {
    const char* what;
    std::vector<FakeReply> replies;
    std::string session;
    std::string want;  // the error's text, or a part of it
  };
  const std::vector<Case> cases = {
      {"platform refusal", {{400, R"({"code":234003,"msg":"File not in msg."})", {{"Content-Type", "application/json"}}}},
       "sess-1", "飞书资源接口返回 code 234003: File not in msg."},
      {"refusal with a success status",
       {{200, R"({"code":234009,"msg":"no permission"})", {{"Content-Type", "application/json; charset=utf-8"}}}},
       "sess-1", "飞书资源接口返回 code 234009: no permission"},
      {"a bare server error", {{502, "<html>bad gateway</html>", {{"Content-Type", "text/html"}}}}, "sess-1",
       "飞书资源接口返回 502 Bad Gateway"},
      {"a session id that climbs out", {}, "../sess-1", "invalid session id"},
      {"a session id with a slash", {}, "sess-1/x", "invalid session id"},
      {"no session id", {}, "  ", "invalid session id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The session id cases script nothing, so the fixture's handler would serve them successfully
    // if a request went out; the error therefore has to come from the id check.
    if (!c.replies.empty()) f.fake.Script(kResourceRoute, c.replies);
    auto got = f.Download("om_1", {"image", "img_1", "", "", false}, c.session);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    EXPECT_TRUE(FilesIn(f.Dir()).empty());
    EXPECT_FALSE(fs::exists(f.tmp / "lark"));
  }

  // A session folder that is a link elsewhere is not followed.
  kivo::testing::TempDir elsewhere;
  fs::create_directories(f.uploads);
  fs::create_directory_symlink(elsewhere.path(), f.uploads + "/sess-9");
  auto linked = f.Download("om_1", {"image", "img_1", "", "", false}, "sess-9");
  EXPECT_FALSE(linked.ok());
  EXPECT_TRUE(FilesIn(elsewhere.path()).empty());

  Fixture unconfigured("", "");
  auto none = unconfigured.Download("om_1", {"image", "img_1", "", "", false});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "lark client is not configured");
  // Requests without a route cover every route, so not even a token was asked for without
  // credentials.
  EXPECT_TRUE(unconfigured.fake.Requests().empty());

  // The platform out of reach: the token request already fails.
  Fixture gone;
  LarkReplyBridgeOptions o;
  // Nothing is expected to listen on port 1 of loopback, so the connection is refused quickly and
  // the token request fails.
  o.BaseURL = "http://127.0.0.1:1";
  o.Schedule.Sleep = [](std::chrono::milliseconds) {};
  LarkReplyBridge far("cli_test", "s", session::NewManager(nullptr, nullptr), gone.uploads, o);
  auto unreachable = far.Calls().DownloadLarkAttachment(LarkCallContext{}, "om_1", "sess-1", {"file", "f", "", "", false});
  EXPECT_FALSE(unreachable.ok());
  // Even the uploads root is missing, so the folders are not created before the token has been
  // obtained.
  EXPECT_FALSE(fs::exists(gone.uploads));
}

// The context is cancelled before the call starts. Neither the resource request nor the session
// folder may follow; a token request is not ruled out here.
TEST(LarkAttachmentDownload, ACancelledCallDownloadsNothing) {
  Fixture f;
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto got = f.bridge->Calls().DownloadLarkAttachment(LarkCallContext{cancelled, std::nullopt}, "om_1", "sess-1",
                                              {"image", "img_1", "", "", false});
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(f.fake.Requests(kResourceRoute).empty());
  EXPECT_FALSE(fs::exists(f.Dir()));
}

}  // namespace
}  // namespace kivo::lark
