// Images and files sent in a chat, through the router into a real bash
// session: stored as private files in the session's upload folder, their
// paths typed into the terminal's line, completed by the next text, held
// back while the agent is busy, and the answers the chat gets when a
// download fails.
//
// Many cases first type `printf 'ARG<%s>\n'` without Enter, so that when the
// line is finally run, bash prints every word that was typed after it: the
// paths and the text, in order, each as the one word the shell reads.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/log.h"
#include "common/temp_dir.h"
#include "lark/attachment_input.h"
#include "lark/frame.h"
#include "router_support.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr const char* kResourceRoute = "GET /open-apis/im/v1/messages/:message_id/resources/:file_key";
constexpr const char* kArgsPrefix = "printf 'ARG<%s>\\n'";
constexpr const char* kGoneAnswer = R"({"code":234003,"msg":"File not in msg."})";
constexpr const char* kGoneError = "飞书资源接口返回 code 234003: File not in msg.";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Images come without a file name, as the platform serves them; a key that
// ends in "_gone" names a resource the platform no longer has.
fakes::FakeReply ServeResource(const fakes::RecordedRequest& r) {
  const std::string key = r.Path.substr(r.Path.rfind('/') + 1);
  if (key.size() > 5 && key.compare(key.size() - 5, 5, "_gone") == 0) return {400, kGoneAnswer};
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/octet-stream"}};
  if (r.QueryValue("type") != "image") {
    headers.emplace_back("Content-Disposition", "attachment; filename=\"" + key + ".bin\"");
  }
  return {200, "fake resource " + key, headers};
}

IncomingMessage Message(const std::string& id, const std::string& type, const Json& content,
                        const std::string& chat = "oc_files") {
  IncomingMessage m;
  m.id = id;
  m.chat = chat;
  m.type = type;
  m.content = JsonDump(content);
  return m;
}
IncomingMessage Image(const std::string& id, const std::string& key) {
  return Message(id, "image", {{"image_key", key}});
}
IncomingMessage File(const std::string& id, const std::string& key, const std::string& name) {
  return Message(id, "file", {{"file_key", key}, {"file_name", name}});
}
// A rich-text message: one paragraph per element.
IncomingMessage Post(const std::string& id, const Json& paragraphs, const std::string& chat = "oc_files") {
  return Message(id, "post", {{"title", ""}, {"content", paragraphs}}, chat);
}
Json ImgTag(const std::string& key) { return Json::array({{{"tag", "img"}, {"image_key", key}}}); }
Json MediaTag(const std::string& key, const std::string& name) {
  return Json::array({{{"tag", "media"}, {"file_key", key}, {"file_name", name}}});
}
Json TextTag(const std::string& text) { return Json::array({{{"tag", "text"}, {"text", text}}}); }
IncomingMessage Text(const std::string& id, const std::string& text, const std::string& chat = "oc_files") {
  IncomingMessage m;
  m.id = id;
  m.chat = chat;
  m.text = text;
  return m;
}

// A bash session bound to the chat "oc_files", its uploads in a folder of
// the test's own.
struct AttachEnv {
  explicit AttachEnv(const std::string& uploads_name = "uploads", const std::string& developer = "")
      : uploads(tmp / uploads_name), e(developer, "cli_test", uploads) {
    e.fake.SetHandler(kResourceRoute, ServeResource);
    sid = e.BoundSession("oc_files");
    rt = e.Runtime(sid);
    term = e.env.launcher->TerminalAt(e.env.launcher->Launches() - 1);
  }
  std::string Dir() const { return uploads + "/" + sid + "/lark"; }
  std::vector<std::string> Pending() const {
    std::vector<std::string> out;
    for (const auto& f : e.bridge->PendingFiles().PendingFiles(sid)) out.push_back(f.Path);
    return out;
  }
  std::vector<std::string> Writes() const { return term->Writes(); }
  // What was written to the terminal after the first `from` writes.
  std::vector<std::string> WritesSince(size_t from) const {
    auto all = Writes();
    return from < all.size() ? std::vector<std::string>(all.begin() + from, all.end()) : std::vector<std::string>{};
  }
  bool Wrote(const std::string& text) const {
    return Eventually([&] {
      for (const auto& w : Writes()) {
        if (w.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Types the printf prefix and waits until the shell echoes it.
  void TypeArgsPrefix() {
    ASSERT_FALSE(rt->WriteInput(kArgsPrefix));
    ASSERT_TRUE(e.ScreenShows(sid, "ARG<%s>"));
  }
  bool RanWithArg(const std::string& word) { return e.ScreenShows(sid, "ARG<" + word + ">\r\n"); }

  kivo::testing::TempDir tmp;
  std::string uploads;
  RouterEnv e;
  std::string sid;
  std::shared_ptr<session::RuntimeSession> rt;
  std::shared_ptr<session::testing::RecordingTerminal> term;
};

std::string SpaceJoined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " " + w;
  return out;
}

TEST(AttachmentRoute, FilesAloneAreStoredTypedWithoutEnterAndConfirmedThenTheNextTextRunsWithThem) {
  struct Sent {
    IncomingMessage message;
    std::vector<std::string> names;  // the stored names after the stamp, in order
    std::vector<std::string> keys;
    std::string reply;
  };
  struct Case {
    const char* name;
    std::string uploadsName;
    std::vector<Sent> sent;
  };
  const std::vector<Case> cases = {
      {"one image",
       "uploads",
       {{Image("om_1", "img_1"), {"image.png"}, {"img_1"}, "图片已上传成功，等待你的说明后执行。"}}},
      {"two images and a PDF in one rich-text message",
       "uploads",
       {{Post("om_1", Json::array({ImgTag("img_a"), ImgTag("img_b"), MediaTag("file_pdf", "report.pdf")})),
         {"image.png", "image.png", "report.pdf"},
         {"img_a", "img_b", "file_pdf"},
         "2 张图片、1 个文件已上传成功，等待你的说明后执行。"}}},
      {"three images",
       "uploads",
       {{Post("om_1", Json::array({ImgTag("img_a"), ImgTag("img_b"), ImgTag("img_c")})),
         {"image.png", "image.png", "image.png"},
         {"img_a", "img_b", "img_c"},
         "3 张图片已上传成功，等待你的说明后执行。"}}},
      {"two files in one message",
       "uploads",
       {{Post("om_1", Json::array({MediaTag("file_a", "a.txt"), MediaTag("file_b", "b.log")})),
         {"a.txt", "b.log"},
         {"file_a", "file_b"},
         "2 个文件已上传成功，等待你的说明后执行。"}}},
      {"a file's own name, made safe; its path has no blank and is typed as it is",
       "uploads",
       {{File("om_1", "file_r", "my report (1).txt"), {"my_report_1_.txt"}, {"file_r"},
         "文件已上传成功，等待你的说明后执行。"}}},
      {"several files, one message after another, add to the line",
       "uploads",
       {{File("om_1", "file_a", "a.txt"), {"a.txt"}, {"file_a"}, "文件已上传成功，等待你的说明后执行。"},
        {Image("om_2", "img_2"), {"image.png"}, {"img_2"}, "图片已上传成功，等待你的说明后执行。"},
        {File("om_3", "file_c", "c.csv"), {"c.csv"}, {"file_c"}, "文件已上传成功，等待你的说明后执行。"}}},
      {"an upload folder with a blank in its path: the path typed as a JSON string",
       "up loads",
       {{Image("om_1", "img_1"), {"image.png"}, {"img_1"}, "图片已上传成功，等待你的说明后执行。"}}},
  };
  const std::regex stamped(R"(^\d{14}\.\d{9}_(.+)$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachEnv a(c.uploadsName);
    a.TypeArgsPrefix();
    std::vector<std::string> expectedWrites, allPaths;
    const size_t before = a.Writes().size();
    for (const auto& s : c.sent) {
      const size_t pendingBefore = a.Pending().size();
      ASSERT_FALSE(a.e.Deliver(s.message));
      EXPECT_EQ(a.e.Replies(s.message.id), std::vector<std::string>{s.reply});
      auto pending = a.Pending();
      ASSERT_EQ(pending.size(), pendingBefore + s.names.size());
      std::vector<std::string> quoted;
      for (size_t i = 0; i < s.names.size(); ++i) {
        const std::string& path = pending[pendingBefore + i];
        fs::path p(path);
        EXPECT_EQ(p.parent_path().string(), a.Dir());
        std::smatch m;
        const std::string file = p.filename().string();
        ASSERT_TRUE(std::regex_match(file, m, stamped)) << file;
        EXPECT_EQ(m[1].str(), s.names[i]);
        EXPECT_EQ(ModeOf(path), 0600u) << path;
        EXPECT_EQ(ReadAll(path), "fake resource " + s.keys[i]);
        quoted.push_back(QuoteLarkInputPath(path));
        allPaths.push_back(path);
      }
      // The paths after one blank, one blank after them, and no Enter.
      expectedWrites.push_back(SpaceJoined(quoted) + " ");
      EXPECT_EQ(a.WritesSince(before), expectedWrites);
      // Replies to any of the message's ids reach the session, which is the latest.
      EXPECT_EQ(a.e.registry->Lookup({s.message.id}).first, a.sid);
      EXPECT_EQ(a.e.registry->LatestNotifiedSessionID(), a.sid);
    }
    EXPECT_EQ(ModeOf(a.Dir()), 0700u);
    EXPECT_EQ(ModeOf(a.uploads + "/" + a.sid), 0700u);
    if (c.uploadsName.find(' ') != std::string::npos) {
      EXPECT_EQ(expectedWrites.front().substr(0, 2), " \"") << "a blank in the path needs quotes";
    }

    // The text completes the line and Enter runs it: every path, then the text.
    ASSERT_FALSE(a.e.Deliver(Text("om_text", "done")));
    for (const auto& path : allPaths) EXPECT_TRUE(a.RanWithArg(path)) << path;
    EXPECT_TRUE(a.RanWithArg("done"));
    EXPECT_TRUE(a.Pending().empty());
    EXPECT_FALSE(a.e.bridge->PendingFiles().HasPendingFiles(a.sid));
    EXPECT_TRUE(a.e.Replies("om_text").empty());
    EXPECT_EQ(a.e.registry->Lookup({"om_text"}).first, a.sid);
  }
}

TEST(AttachmentRoute, FilesAndTextWhileFilesWaitFormOneInputNamingThemAll) {
  struct Case {
    const char* name;
    IncomingMessage withText;
    std::vector<std::string> newNames;  // stored for the second message
    std::vector<std::string> words;     // what the line's run prints after the earlier file
    std::vector<std::string> queued;    // the message's later pieces, waiting their turn
  };
  const std::vector<Case> cases = {
      {"an image and its text in one rich-text message",
       Post("om_2", Json::array({TextTag("look"), ImgTag("img_2")})),
       {"image.png"},
       {"look"},
       {}},
      {"two pieces: the files ride with the first, the second waits its turn",
       Post("om_2", Json::array({TextTag("look | later"), MediaTag("file_b", "b.txt")})),
       {"b.txt"},
       {"look"},
       {"later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachEnv a;
    a.TypeArgsPrefix();
    ASSERT_FALSE(a.e.Deliver(File("om_1", "file_a", "a.txt")));
    const auto earlier = a.Pending();
    ASSERT_EQ(earlier.size(), 1u);

    ASSERT_FALSE(a.e.Deliver(c.withText));
    // Nothing erased the earlier path from the line.
    for (const auto& w : a.Writes()) EXPECT_EQ(w.find('\x15'), std::string::npos);
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(a.Dir())) stored.push_back(e.path().string());
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(stored.size(), 1 + c.newNames.size());
    EXPECT_TRUE(a.RanWithArg(earlier.front()));
    for (const auto& path : stored) {
      if (path == earlier.front()) continue;
      EXPECT_TRUE(a.RanWithArg(path)) << path;
    }
    for (const auto& w : c.words) EXPECT_TRUE(a.RanWithArg(w));
    EXPECT_TRUE(a.Pending().empty());
    // A message with text gets no upload answer.
    EXPECT_TRUE(a.e.Replies(c.withText.id).empty());
    std::vector<std::string> waiting;
    for (const auto& in : a.e.router->Queue().Waiting(a.sid)) waiting.push_back(in.Text);
    EXPECT_EQ(waiting, c.queued);
  }
}

TEST(AttachmentRoute, ARequiredDownloadThatFailsTypesNothingAndAnswersWhy) {
  struct Case {
    const char* name;
    IncomingMessage message;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"an image", Image("om_bad", "img_gone"), std::string("图片上传失败：") + kGoneError},
      {"a file", File("om_bad", "file_gone", "x.txt"), std::string("文件上传失败：") + kGoneError},
      {"the second of two, with text", Post("om_bad", Json::array({TextTag("look"), ImgTag("img_ok"),
                                                                   MediaTag("file_gone", "y.txt")})),
       std::string("文件上传失败：") + kGoneError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachEnv a;
    ASSERT_FALSE(a.e.Deliver(File("om_1", "file_a", "a.txt")));
    const auto pendingBefore = a.Pending();
    ASSERT_EQ(pendingBefore.size(), 1u);
    const size_t before = a.Writes().size();

    EXPECT_TRUE(a.e.Deliver(c.message));
    EXPECT_EQ(a.e.Replies("om_bad"), std::vector<std::string>{c.reply});
    EXPECT_TRUE(a.WritesSince(before).empty());
    EXPECT_EQ(a.Pending(), pendingBefore);
  }
}

// A download that cannot be stored tells the chat what failed, without the
// server's folders; the log keeps where.
TEST(AttachmentRoute, AFileThatCannotBeStoredAnswersWithoutLocalPaths) {
  AttachEnv a;
  // A regular file where the uploads folder should be: no folder can be made in it.
  { std::ofstream(a.uploads) << "in the way"; }
  log::SetCaptureForTesting(true);
  EXPECT_TRUE(a.e.Deliver(File("om_bad", "file_a", "a.txt")));
  const std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);

  auto replies = a.e.Replies("om_bad");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rfind("文件上传失败：mkdir: ", 0), 0u) << replies[0];
  EXPECT_EQ(replies[0].find('/'), std::string::npos) << replies[0];
  EXPECT_NE(logged.find("attachment download failed message=om_bad kind=file: mkdir " + a.uploads + "/" + a.sid),
            std::string::npos)
      << logged;
  EXPECT_TRUE(a.Pending().empty());
}

TEST(AttachmentRoute, AReferencedMessagesAttachmentIsFetchedFromThatMessageAndMayBeMissing) {
  struct Case {
    const char* name;
    std::string referencedKey;
    bool typedPath;
    bool note;
  };
  const std::vector<Case> cases = {
      {"an expired image: the text goes on with a note, and no error answer", "img_gone", false, true},
      {"an image still there: its path goes in front of the text", "img_old", true, false},
  };
  const std::string note = "[提示] 1 个引用附件无法下载，已继续处理可读取内容。";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachEnv a;
    a.e.bridge->Seams().fetchReferencedMessages = [&](const LarkCallContext&, const std::string& id)
        -> Result<std::vector<LarkReferencedMessage>> {
      if (id != "om_old") return Error::New("unknown message " + id);
      return std::vector<LarkReferencedMessage>{{"om_old", "image", JsonDump(Json{{"image_key", c.referencedKey}})}};
    };
    IncomingMessage m = Text("om_2", "what is in this picture");
    m.parent = "om_old";
    ASSERT_FALSE(a.e.Deliver(m));
    EXPECT_TRUE(a.e.Replies("om_2").empty());
    // The resource was asked of the message that holds it.
    auto asked = a.e.fake.Requests(kResourceRoute);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Path, "/open-apis/im/v1/messages/om_old/resources/" + c.referencedKey);

    EXPECT_TRUE(a.Wrote("what is in this picture"));
    std::string submitted;
    for (const auto& w : a.Writes()) {
      if (w.find("what is in this picture") != std::string::npos) submitted = w;
    }
    const bool hasNote = submitted.find(note) != std::string::npos;
    EXPECT_EQ(hasNote, c.note) << submitted;
    if (c.note) {
      EXPECT_EQ(submitted.substr(submitted.size() - note.size()), note);
    }
    std::vector<std::string> stored;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(a.Dir(), ec)) stored.push_back(e.path().string());
    ASSERT_EQ(stored.size(), c.typedPath ? 1u : 0u);
    if (c.typedPath) {
      EXPECT_EQ(submitted.rfind(" " + stored.front() + " ", 0), 0u) << submitted;
    }
    EXPECT_TRUE(a.Pending().empty());
  }
}

// The session's shell runs an agent whose round is under way.
void MakeBusy(AttachEnv& a) {
  ASSERT_FALSE(a.e.Deliver(Text("om_first", "echo first-$((0+1))")));
  ASSERT_TRUE(a.e.ScreenShows(a.sid, "first-1"));
  a.rt->RecordShellCommandForRecovery("claude");
  ASSERT_TRUE(a.rt->ShouldQueueInputWhileRunning());
}
void EndRound(AttachEnv& a) {
  auto r = a.e.env.manager->CompleteAgentTurnForTurn(Context::Background(), a.sid, a.rt->Snapshot().RecoveryKey, "",
                                                     "", "done", std::nullopt);
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(Eventually([&] { return a.rt->Snapshot().Status == session::SessionStatus::kWaiting; }));
}
std::vector<std::string> Waiting(AttachEnv& a) {
  std::vector<std::string> out;
  for (const auto& in : a.e.router->Queue().Waiting(a.sid)) out.push_back(in.Text);
  return out;
}

TEST(AttachmentRoute, FilesAloneForABusyAgentAreConfirmedButWaitUntypedForTheTextThatUsesThem) {
  AttachEnv a;
  MakeBusy(a);
  const size_t before = a.Writes().size();
  ASSERT_FALSE(a.e.Deliver(Image("om_img", "img_1")));
  EXPECT_EQ(a.e.Replies("om_img"), std::vector<std::string>{"图片已上传成功，等待你的说明后执行。"});
  const auto held = a.Pending();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(ModeOf(held.front()), 0600u);
  // Nothing reached the running agent's screen, and nothing waits as an input of its own.
  EXPECT_TRUE(a.WritesSince(before).empty());
  EXPECT_TRUE(Waiting(a).empty());
  EXPECT_EQ(a.e.registry->Lookup({"om_img"}).first, a.sid);

  // The text that uses it waits like any text for a busy agent, the file in front.
  ASSERT_FALSE(a.e.Deliver(Text("om_text", "describe it")));
  EXPECT_EQ(Waiting(a), std::vector<std::string>{held.front() + " describe it"});
  EXPECT_TRUE(a.Pending().empty());
  EXPECT_TRUE(a.WritesSince(before).empty());

  // The round ends and its card goes out: the file and the text are typed as one input.
  EndRound(a);
  a.e.env.manager->NotificationSent(a.sid);
  EXPECT_TRUE(a.Wrote(held.front() + " describe it"));
  // The shell ran the line: the path was its first word.
  EXPECT_TRUE(a.e.ScreenShows(a.sid, held.front() + ": Permission denied"));
  // A card of our own waits for the typing above to finish and lets nothing more through.
  a.e.router->OnNotificationSent(a.sid);
  EXPECT_TRUE(Waiting(a).empty());
}

TEST(AttachmentRoute, FilesHeldForABusyAgentAreTypedBeforeTheNextFilesOnceItIsIdle) {
  AttachEnv a;
  MakeBusy(a);
  ASSERT_FALSE(a.e.Deliver(File("om_1", "file_a", "a.txt")));
  const auto held = a.Pending();
  ASSERT_EQ(held.size(), 1u);
  EndRound(a);
  ASSERT_FALSE(a.rt->ShouldQueueInputWhileRunning());

  const size_t before = a.Writes().size();
  ASSERT_FALSE(a.e.Deliver(File("om_2", "file_b", "b.txt")));
  auto pending = a.Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(a.WritesSince(before), std::vector<std::string>{" " + held.front() + " " + pending.back() + " "});
  EXPECT_EQ(a.e.Replies("om_2"), std::vector<std::string>{"文件已上传成功，等待你的说明后执行。"});
}

// The paths typed for a file alone make the agent's session "running" with
// no round under way, so no round's end comes to let anything through: the
// files and the text after them complete that line at once.
TEST(AttachmentRoute, FilesAfterFilesTypedForAnIdleAgentCompleteTheLineWithoutWaiting) {
  struct Case {
    const char* name;
    std::vector<IncomingMessage> after;  // what follows the first file alone
    std::vector<std::string> words;      // the text's words, run after every path
  };
  const std::vector<Case> cases = {
      {"a second file alone, then the text",
       {File("om_2", "file_b", "b.txt"), Text("om_text", "compare them")},
       {"compare", "them"}},
      {"then a file with its text in one message",
       {Post("om_2", Json::array({TextTag("compare"), ImgTag("img_b")}))},
       {"compare"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachEnv a;
    MakeBusy(a);
    // Left on the line while the round runs; it prints the words of the line once it is run.
    a.TypeArgsPrefix();
    EndRound(a);
    ASSERT_FALSE(a.rt->ShouldQueueInputWhileRunning());

    ASSERT_FALSE(a.e.Deliver(File("om_1", "file_a", "a.txt")));
    ASSERT_EQ(a.Pending().size(), 1u);
    for (const auto& m : c.after) ASSERT_FALSE(a.e.Deliver(m));

    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(a.Dir())) stored.push_back(e.path().string());
    std::sort(stored.begin(), stored.end());  // stamped names: in the order they came
    ASSERT_EQ(stored.size(), 2u);
    // One line ran: both paths, then the text.
    std::string ran;
    for (const auto& word : stored) ran += "ARG<" + word + ">\r\n";
    for (const auto& word : c.words) ran += "ARG<" + word + ">\r\n";
    EXPECT_TRUE(a.e.ScreenShows(a.sid, ran)) << ran;
    EXPECT_TRUE(Waiting(a).empty());
    EXPECT_TRUE(a.Pending().empty());
  }
}

TEST(AttachmentRoute, FilesWithTextForABusyAgentWaitAsOneInput) {
  AttachEnv a;
  MakeBusy(a);
  const size_t before = a.Writes().size();
  ASSERT_FALSE(a.e.Deliver(Post("om_2", Json::array({TextTag("look | then this"), ImgTag("img_2")}))));
  std::vector<std::string> stored;
  for (const auto& e : fs::directory_iterator(a.Dir())) stored.push_back(e.path().string());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Waiting(a), (std::vector<std::string>{stored.front() + " look", "then this"}));
  EXPECT_TRUE(a.WritesSince(before).empty());
  EXPECT_TRUE(a.Pending().empty());
  EXPECT_TRUE(a.e.Replies("om_2").empty());
  EXPECT_EQ(a.e.registry->Lookup({"om_2"}).first, a.sid);
}

TEST(AttachmentRoute, FilesInAChatWithoutASessionMakeOneForThem) {
  AttachEnv a;
  IncomingMessage m = Image("om_new", "img_n");
  m.chat = "oc_new";
  ASSERT_FALSE(a.e.Deliver(m));
  std::string made;
  for (const auto& s : a.e.Sessions()) {
    if (s.LarkChatID == "oc_new") made = s.ID;
  }
  ASSERT_FALSE(made.empty());
  ASSERT_NE(made, a.sid);
  auto files = a.e.bridge->PendingFiles().PendingFiles(made);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::path(files.front().Path).parent_path().string(), a.uploads + "/" + made + "/lark");
  EXPECT_EQ(ModeOf(files.front().Path), 0600u);
  EXPECT_TRUE(a.e.ScreenShows(made, files.front().Path));
  EXPECT_EQ(a.e.Replies("om_new"), std::vector<std::string>{"图片已上传成功，等待你的说明后执行。"});
  EXPECT_TRUE(a.Pending().empty()) << "the other chat's session got nothing";
}

TEST(AttachmentRoute, WaitingFilesOpenNoSessionToASenderWhoMayNotReachIt) {
  struct Case {
    const char* name;
    IncomingMessage message;
  };
  const std::vector<Case> cases = {
      {"a text naming the session from another chat", Text("om_x", "echo $((2+3)) to sess-1", "oc_elsewhere")},
      {"files with a text naming the session from another chat",
       Post("om_x", Json::array({TextTag("look at sess-1"), ImgTag("img_x")}), "oc_elsewhere")},
      {"files alone in a chat without a session", Image("om_x", "img_x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachEnv a("uploads", "ou_dev");
    ASSERT_EQ(a.sid, "sess-1");
    ASSERT_FALSE(a.e.Deliver(File("om_1", "file_a", "a.txt")));
    const auto pending = a.Pending();
    ASSERT_EQ(pending.size(), 1u);
    const size_t before = a.Writes().size();

    IncomingMessage m = c.message;
    m.sender = "ou_other";
    if (m.chat == "oc_files") m.chat = "oc_unbound";
    ASSERT_FALSE(a.e.Deliver(m));
    EXPECT_EQ(a.e.Replies("om_x"), std::vector<std::string>{kDeveloperOnlyText});
    EXPECT_TRUE(a.WritesSince(before).empty());
    EXPECT_EQ(a.Pending(), pending);
    EXPECT_EQ(a.e.Sessions().size(), 1u);
    EXPECT_TRUE(a.e.fake.Requests(kResourceRoute).size() == 1u) << "only the developer's file was fetched";
  }
}

}  // namespace
}  // namespace kivo::lark

namespace kivo::lark {
namespace {

using namespace testing;

std::string EventFrame(uint64_t seq, const IncomingMessage& m) {
  Frame f;
  f.SeqID = seq;
  f.Method = kFrameMethodData;
  f.Headers = {{"type", "event"}};
  f.Payload = JsonDump(MessageEnvelope(m));
  return *EncodeFrame(f);
}

size_t FirstWriteWith(const std::vector<std::string>& writes, const std::string& text) {
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].find(text) != std::string::npos) return i;
  }
  return writes.size();
}

// Over the long connection, with as few frame workers as chats downloading:
// while the platform holds both downloads, a text in a third chat is typed
// and a later text of a downloading chat waits for its files; released, the
// files reach their sessions, and that chat's text follows its file.
TEST(AttachmentRoute, HeldDownloadsStopNoOtherChatAndKeepTheirChatsOrder) {
  kivo::testing::TempDir tmp;
  RouterEnv e;
  e.MakeBridge("", "cli_test", tmp / "uploads", [](LarkReplyBridgeOptions& o) { o.Workers = 2; });
  e.fake.SetHandler(kResourceRoute, ServeResource);
  e.bridge->Connection().SetEventHandlers(e.router->EventHandlers());
  const std::string a = e.BoundSession("oc_a", "a");
  auto termA = e.env.launcher->TerminalAt(e.env.launcher->Launches() - 1);
  const std::string b = e.BoundSession("oc_b", "b");
  const std::string c = e.BoundSession("oc_text", "c");
  std::thread run([&] { (void)e.bridge->Start(Context::Background()); });
  ASSERT_TRUE(e.fake.WaitForConnections(1, std::chrono::seconds(5)));

  e.fake.HoldNext(kResourceRoute, 2);
  ASSERT_TRUE(e.fake.SendBinary(EventFrame(1, Message("om_fa", "file", {{"file_key", "file_a"}, {"file_name", "a.txt"}}, "oc_a"))));
  ASSERT_TRUE(e.fake.SendBinary(EventFrame(2, Message("om_fb", "file", {{"file_key", "file_b"}, {"file_name", "b.txt"}}, "oc_b"))));
  const bool held = e.fake.WaitForHeld(2, std::chrono::seconds(5));
  EXPECT_TRUE(held);
  ASSERT_TRUE(e.fake.SendBinary(EventFrame(3, Text("om_ta", "echo after-file-a", "oc_a"))));
  ASSERT_TRUE(e.fake.SendBinary(EventFrame(4, Text("om_tc", "echo typed-while-held", "oc_text"))));
  EXPECT_TRUE(e.ScreenShows(c, "typed-while-held\r\n"));
  EXPECT_EQ(FirstWriteWith(termA->Writes(), "after-file-a"), termA->Writes().size())
      << "the chat's text waits for the file sent before it";

  e.fake.ReleaseHeld();
  EXPECT_TRUE(Eventually([&] { return e.bridge->PendingFiles().HasPendingFiles(b); }));
  EXPECT_TRUE(Eventually([&] { return FirstWriteWith(termA->Writes(), "after-file-a") < termA->Writes().size(); }));
  const auto writes = termA->Writes();
  EXPECT_LT(FirstWriteWith(writes, "_a.txt"), FirstWriteWith(writes, "after-file-a"));
  e.bridge->Connection().Stop();
  run.join();
}

}  // namespace
}  // namespace kivo::lark
