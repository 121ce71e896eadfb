// An image sent in a chat reaches the session's shell in the real
// executable: the fake platform's event frame carries the image message, the
// service fetches the resource into the session's upload folder as a private
// file, types its path into the shell without Enter and confirms the upload;
// the next text completes the line, so the shell runs it with the path as
// its first word. With a fake agent in the session, two images and then the
// question reach the agent as one line, which it answers in the question's
// card.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// Every regular file in a "<session>/lark" folder anywhere under root.
std::vector<std::string> StoredAttachments(const std::string& root, const std::string& session_id) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    if (it->is_regular_file(ec) && p.parent_path().filename() == "lark" &&
        p.parent_path().parent_path().filename() == session_id) {
      out.push_back(p.string());
    }
  }
  return out;
}

class AttachmentsE2E : public LarkServiceTest {
 protected:
  void SetUp() override { StartService(); }
  std::vector<std::string> StoredAttachments(const std::string& session_id) {
    return e2e::StoredAttachments(box_.root(), session_id);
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
  image.content = ImageContent("img_e2e");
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

// A group whose session runs a fake agent, which answers every line it
// reads; the headless renderer reads the screens its start-up waits on.
class AgentAttachmentsE2E : public RenderedLarkServiceTest {
 protected:
  void SetUp() override {
    RenderedLarkServiceTest::SetUp();
    if (IsSkipped()) return;
    AddEnv(WithFakeAgent(box_, "kivo-fake-claude-turn.sh", "claude"));
    SetDeveloper("ou_dev");
    // Each card replied to a chat message gets an id naming that message.
    fake_.SetHandler(kReplyRoute, [](const fakes::RecordedRequest& r) {
      const std::string prefix = "/open-apis/im/v1/messages/";
      std::string of = r.Path.substr(prefix.size());
      of = of.substr(0, of.find('/'));
      return fakes::FakeReply(200, JsonDump(Json{{"code", 0},
                                                 {"msg", "ok"},
                                                 {"data", {{"message_id", "card-of-" + of}, {"root_id", ""},
                                                           {"parent_id", ""}}}}));
    });
    // Each image's bytes name its key.
    fake_.SetHandler(kResourceRoute, [](const fakes::RecordedRequest& r) {
      return fakes::FakeReply(200, "png bytes of " + r.Path.substr(r.Path.rfind('/') + 1),
                              {{"Content-Type", "image/png"}});
    });
    StartService();
  }

  Json Listed(const std::string& id) {
    for (const auto& s : Sessions()) {
      if (JsonText(s, "id") == id) return s;
    }
    return Json();
  }
  // Every request that carries this card (its reply or a patch), as text.
  std::vector<std::string> CardRequests(const std::string& message_id) {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      if (r.Path == "/open-apis/im/v1/messages/" + message_id + "/reply" ||
          (r.Method == "PATCH" && r.Path == "/open-apis/im/v1/messages/card-of-" + message_id)) {
        out.push_back(r.Body);
      }
    }
    return out;
  }
  bool ACardOfShows(const std::string& message_id, const std::vector<std::string>& texts) {
    for (const auto& body : CardRequests(message_id)) {
      if (std::all_of(texts.begin(), texts.end(),
                      [&](const std::string& t) { return body.find(t) != std::string::npos; })) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(AgentAttachmentsE2E, TwoImagesThenTheQuestionAreTypedAsOneLineAndAnswered) {
  // The chat's first message makes the session, and its agent answers it.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(TeamMessage("om_1", "hello there")).Bytes));
  std::string id;
  ASSERT_TRUE(WaitUntil([&] {
    id = SessionIDOfChat("oc_team");
    return !id.empty() && Output(id).find("claude reply to hello there") != std::string::npos &&
           JsonText(Listed(id), "status") == "waiting";
  }, 90s)) << kivo_->Stderr();

  // Two screenshots, each confirmed, then the question.
  for (const std::string key : {"img_one", "img_two"}) {
    ChatMessage image = TeamMessage("om_" + key, "");
    image.type = "image";
    image.content = ImageContent(key);
    ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(image).Bytes));
    ASSERT_TRUE(WaitUntil([&] { return !TextsRepliedTo(image.id).empty(); })) << kivo_->Stderr();
    EXPECT_EQ(TextsRepliedTo(image.id), std::vector<std::string>{"图片已上传成功，等待你的说明后执行。"});
  }
  auto stored = StoredAttachments(box_.root(), id);
  std::sort(stored.begin(), stored.end());  // stamped names: in the order they came
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(ReadText(stored[0]), "png bytes of img_one");
  EXPECT_EQ(ReadText(stored[1]), "png bytes of img_two");
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(TeamMessage("om_q", "what differs")).Bytes));

  // The agent reads one line: both paths, then the question, and answers it.
  const std::string line = " " + stored[0] + "  " + stored[1] + " what differs";
  EXPECT_TRUE(WaitUntil([&] { return Output(id).find("claude reply to " + line) != std::string::npos; }, 60s))
      << Output(id) << kivo_->Stderr();
  // The question's card ends with that answer.
  EXPECT_TRUE(WaitUntil([&] { return ACardOfShows("om_q", {"claude reply to", "what differs"}); }, 60s))
      << kivo_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return JsonText(Listed(id), "status") == "waiting"; }, 60s)) << Listed(id).dump();

  // The chat goes on: the next message is answered too.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame(TeamMessage("om_next", "and now")).Bytes));
  EXPECT_TRUE(WaitUntil([&] { return Output(id).find("claude reply to and now") != std::string::npos; }, 60s))
      << Output(id) << kivo_->Stderr();
}

}  // namespace
}  // namespace kivo::e2e
