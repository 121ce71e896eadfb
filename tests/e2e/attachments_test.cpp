// An image sent in a chat reaches the session's shell in the real
// executable: the fake platform's event frame carries the image message, the
// service fetches the resource into the session's upload folder as a private
// file, types its path into the shell without Enter and confirms the upload;
// the next text completes the line, so the shell runs it with the path as
// its first word.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

namespace fs = std::filesystem;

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

class AttachmentsE2E : public LarkServiceTest {
 protected:
  void SetUp() override { StartService(); }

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
};

TEST_F(AttachmentsE2E, AnImageLandsAsAPrivateFileInTheSessionsUploadFolderAndItsPathIsTyped) {
  // The session exists first, made by the group's first text.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(TeamMessage("om_1", "echo made-$((20+1))")).Bytes));
  const std::string id = SessionIDOfChat("oc_team");
  ASSERT_FALSE(id.empty()) << kivo_->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Output(id).find("made-21") != std::string::npos; })) << kivo_->Stderr();

  // The platform serves an image without a file name.
  fake_.Script(kResourceRoute, {fakes::FakeReply(200, "png bytes of img_e2e", {{"Content-Type", "image/png"}})});
  ChatMessage image = TeamMessage("om_img", "");
  image.type = "image";
  image.content = JsonDump(Json{{"image_key", "img_e2e"}});
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(image).Bytes));
  ASSERT_TRUE(WaitUntil([&] { return !TextsRepliedTo("om_img").empty(); })) << kivo_->Stderr();
  EXPECT_EQ(TextsRepliedTo("om_img"),
            std::vector<std::string>{"图片已上传成功，等待你的说明后执行。"});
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
  EXPECT_TRUE(TextsRepliedTo("om_2").empty());
}

}  // namespace
}  // namespace kivo::e2e
