// An image sent in a chat reaches the session's shell in the real
// executable: the fake platform's event frame carries the image message, the
// service fetches the resource into the session's upload folder as a private
// file, types its path into the shell without Enter and confirms the upload;
// the next text completes the line, so the shell runs it with the path as
// its first word.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/e2e_client.h"
#include "e2e/kivo_process.h"
#include "e2e/lark_events.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kPassword[] = "correct horse 42";
const char kReplyRoute[] = "POST /open-apis/im/v1/messages/:message_id/reply";
const char kResourceRoute[] = "GET /open-apis/im/v1/messages/:message_id/resources/:file_key";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A message of the developer in the group "oc_team".
ChatMessage TeamMessage(const std::string& id, const std::string& text) {
  ChatMessage m;
  m.id = id;
  m.chat = "oc_team";
  m.sender = "ou_dev";
  m.text = text;
  return m;
}

class AttachmentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"LARK_APP_ID", "cli_e2e"}, {"LARK_APP_SECRET", "secret-e2e"},
            {"KIVO_LARK_OPEN_BASE_URL", fake_.BaseURL()}};
    port_ = FreePort();
    kivo_ = std::make_unique<KivoProcess>(box_, std::vector<std::string>{"--port", std::to_string(port_), "--no-open"},
                                          env_);
    ASSERT_TRUE(kivo_->WaitUntilAnswers(port_)) << kivo_->Stderr();
    ASSERT_TRUE(fake_.WaitForConnections(1, 20s)) << kivo_->Stderr();
    Reply auth = Http(port_, "POST", "/api/settings/security/setup",
                      JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
    ASSERT_EQ(auth.status, 200) << auth.body;
    cookie_ = CookieOf(auth);
  }
  void TearDown() override {
    if (!kivo_) return;
    ASSERT_TRUE(kivo_->Signal(SIGTERM));
    EXPECT_EQ(kivo_->Wait(), 0) << kivo_->Stderr();
  }

  std::string SessionOfChat(const std::string& chat) {
    std::string id;
    WaitUntil([&] {
      Json sessions = ParseJson(Http(port_, "GET", "/api/sessions", "", {{"Cookie", cookie_}}).body);
      for (const auto& s : sessions) {
        // A session without a chat has no such key: read it with a default.
        if (s.is_object() && s.value("lark_chat_id", std::string()) == chat) id = s["id"].get<std::string>();
      }
      return !id.empty();
    });
    return id;
  }
  std::string Output(const std::string& id) {
    Reply out = Http(port_, "GET", "/api/sessions/" + id + "/output", "", {{"Cookie", cookie_}});
    return out.status == 200 ? ParseJson(out.body)["content"].get<std::string>() : std::string();
  }
  std::vector<std::string> RepliesTo(const std::string& message_id) {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests(kReplyRoute)) {
      if (r.Path != "/open-apis/im/v1/messages/" + message_id + "/reply") continue;
      out.push_back(ParseJson(ParseJson(r.Body)["content"].get<std::string>())["text"].get<std::string>());
    }
    return out;
  }
  // Every regular file in a "<session>/lark" folder anywhere in the sandbox.
  std::vector<std::string> StoredAttachments(const std::string& session_id) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(box_.root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path p = it->path();
      if (it->is_regular_file(ec) && p.parent_path().filename() == "lark" &&
          p.parent_path().parent_path().filename() == session_id) {
        out.push_back(p.string());
      }
    }
    return out;
  }

  fakes::FakeLarkPlatform fake_;
  Sandbox box_;
  EnvMap env_;
  uint16_t port_ = 0;
  std::unique_ptr<KivoProcess> kivo_;
  std::string cookie_;
};

TEST_F(AttachmentsE2E, AnImageLandsAsAPrivateFileInTheSessionsUploadFolderAndItsPathIsTyped) {
  // The session exists first, made by the group's first text.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(TeamMessage("om_1", "echo made-$((20+1))")).Bytes));
  const std::string id = SessionOfChat("oc_team");
  ASSERT_FALSE(id.empty()) << kivo_->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Output(id).find("made-21") != std::string::npos; })) << kivo_->Stderr();

  // The platform serves an image without a file name.
  fake_.Script(kResourceRoute, {fakes::FakeReply(200, "png bytes of img_e2e", {{"Content-Type", "image/png"}})});
  ChatMessage image = TeamMessage("om_img", "");
  image.type = "image";
  image.content = JsonDump(Json{{"image_key", "img_e2e"}});
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(image).Bytes));
  ASSERT_TRUE(WaitUntil([&] { return !RepliesTo("om_img").empty(); })) << kivo_->Stderr();
  EXPECT_EQ(RepliesTo("om_img"), std::vector<std::string>{"图片已上传成功，等待你的说明后执行。"});
  auto asked = fake_.Requests(kResourceRoute);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Path, "/open-apis/im/v1/messages/om_img/resources/img_e2e");
  EXPECT_EQ(asked[0].QueryValue("type"), "image");

  const auto stored = StoredAttachments(id);
  ASSERT_EQ(stored.size(), 1u);
  const std::string path = stored.front();
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex(R"(\d{14}\.\d{9}_image\.png)")))
      << path;
  EXPECT_NE(path.find("/data/uploads/" + id + "/lark/"), std::string::npos) << path;
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(fs::path(path).parent_path().string()), 0700u);
  EXPECT_EQ(ReadText(path), "png bytes of img_e2e");

  // The next text completes the line: the shell runs the typed path, which,
  // being no program, it refuses by name.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(TeamMessage("om_2", "please")).Bytes));
  EXPECT_TRUE(WaitUntil([&] { return Output(id).find(path + ": Permission denied") != std::string::npos; }))
      << Output(id) << kivo_->Stderr();
  EXPECT_TRUE(RepliesTo("om_2").empty());
}

}  // namespace
}  // namespace kivo::e2e
