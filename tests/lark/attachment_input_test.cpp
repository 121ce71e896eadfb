// How downloaded attachments are named, typed into the terminal and answered
// in the chat, and the per-session list of files waiting for their text.

#include <gtest/gtest.h>

#include <thread>

#include "lark/attachment_names.h"
#include "lark/attachment_input.h"
#include "lark/pending_files.h"

namespace kivo::lark {
namespace {

// The given name wins and the platform's is used only when it is empty. The last path element is
// kept, each run of other characters becomes one underscore, and leading or trailing dots, dashes
// and underscores are trimmed: "报告.pdf" turns into "_.pdf" and then "pdf". A name with nothing
// left becomes "file", and an image without an extension gains ".png", hence "file.png" for "照片".
TEST(LarkAttachmentNames, SafeNamesKeepOnlyPlainCharactersOfTheLastElement) {
  struct Case {
    std::string kind, name, platform, want;
  };
  // The stamp and its underscore take 25 of 255 bytes, leaving 230. 224 letters with "-_d.tar.gz"
  // make 234, so the stem is cut to 227 and only the last extension, ".gz", returns. With 225
  // letters the cut ends in "-_", which is trimmed again, giving 228 in all. An extension too long
  // to keep is cut like the rest: "x." and 228 letters.
  const std::vector<Case> cases = {
      {"image", "", "", "image.png"},
      {"file", "", "", "file"},
      {"", "", "", "file"},
      {"file", "my report (1).txt", "", "my_report_1_.txt"},
      {"file", "报告.pdf", "", "pdf"},
      {"file", "", "from-platform.zip", "from-platform.zip"},
      {"file", "given.txt", "from-platform.zip", "given.txt"},
      {"file", "../../etc/passwd", "", "passwd"},
      {"file", "dir/", "", "dir"},
      {"file", "/", "", "file"},
      {"file", "..", "", "file"},
      {"file", "...", "", "file"},
      {"file", "-_.name._-", "", "name"},
      {"file", "a\\..\\b.txt", "", "a_.._b.txt"},
      {"file", "line\nbreak\t.txt", "", "line_break_.txt"},
      {"image", "photo", "", "photo.png"},
      {"image", "photo.jpeg", "", "photo.jpeg"},
      {"file", "notes", "", "notes"},
      {"image", "照片", "", "file.png"},
      // Too long to follow the stamp in one file name (255 bytes): cut, the extension kept.
      {"file", std::string(300, 'a') + ".pdf", "", std::string(226, 'a') + ".pdf"},
      {"image", std::string(300, 'b'), "", std::string(226, 'b') + ".png"},
      {"file", std::string(220, 'c') + "-_d.tar.gz", "", std::string(220, 'c') + "-_d.tar.gz"},
      {"file", std::string(224, 'c') + "-_d.tar.gz", "", std::string(224, 'c') + "-_d.gz"},
      {"file", std::string(225, 'c') + "-_" + std::string(10, 'z') + ".gz", "", std::string(225, 'c') + ".gz"},
      {"file", "x." + std::string(300, 'e'), "", "x." + std::string(228, 'e')},
      {"file", "", std::string(260, 'f') + ".zip", std::string(226, 'f') + ".zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeLarkAttachmentFilename(c.kind, "key", c.name, "om_src", true, c.platform), c.want)
        << c.kind << " '" << c.name << "' '" << c.platform << "'";
  }
  // Key, source message and optional flag never change the name.
  EXPECT_EQ(SafeLarkAttachmentFilename("file", "k1", "a.txt", "", false, ""),
            SafeLarkAttachmentFilename("file", "k2", "a.txt", "om_x", true, ""));
}

// The extended filename* wins over a plain filename and is percent-decoded, with its language tag
// ignored. Parameter names match in any case. Inside quotes a semicolon does not end the value and
// a backslash escapes the next character. A header without a file name gives an empty string.
TEST(LarkAttachmentNames, ContentDispositionNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"attachment; filename=\"a b.txt\"", "a b.txt"},
      {"attachment; filename=plain.bin", "plain.bin"},
      {"attachment; filename=\"semi;colon.txt\"; size=3", "semi;colon.txt"},
      {"attachment; filename=\"x.bin\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.docx", "报告.docx"},
      {"attachment; FILENAME*=utf-8'en'r%C3%A9sum%C3%A9.pdf", "résumé.pdf"},
      {"attachment; filename=\"q\\\"uote.txt\"", "q\"uote.txt"},
      {"inline", ""},
      {"", ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(LarkContentDispositionFilename(value), want) << value;
}

// The length is 14 digits of date and time, a dot and 9 digits, so 24. The fraction is padded with
// zeros, 42 becoming "000000042"; without the padding, names would vary in length and not sort by
// time.
TEST(LarkAttachmentNames, TheStampIsLocalTimeWithNanoseconds) {
  const TimePoint t = TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(42);
  const std::string stamp = LarkAttachmentStamp(t);
  ASSERT_EQ(stamp.size(), 24u) << stamp;
  EXPECT_EQ(stamp.substr(14), ".000000042");
  // The expected text is computed with localtime_r, so the test holds in whatever time zone it
  // runs.
  time_t secs = 1700000000;
  struct tm local {};
  localtime_r(&secs, &local);
  char want[32];
  std::strftime(want, sizeof want, "%Y%m%d%H%M%S", &local);
  EXPECT_EQ(stamp.substr(0, 14), want);
}

TEST(LarkAttachmentInput, PathsAreTypedAsOneWordEach) {
  const std::vector<std::pair<std::string, std::string>> quoting = {
      {"", ""},
      {"/up/sess-1/lark/1_image.png", "/up/sess-1/lark/1_image.png"},
      {"/my uploads/a.png", "\"/my uploads/a.png\""},
      {"/t\tab", "\"/t\\tab\""},
      {"/q\"x", "\"/q\\\"x\""},
      {"/it's", "\"/it's\""},
      {"/back\\slash", "\"/back\\\\slash\""},
      {"/a b/<&>", "\"/a b/\\u003c\\u0026\\u003e\""},
      {"/plain/<&>", "/plain/<&>"},
  };
  for (const auto& [path, want] : quoting) EXPECT_EQ(QuoteLarkInputPath(path), want) << path;

  EXPECT_EQ(FormatLarkAttachmentInput({}), "");
  EXPECT_EQ(FormatLarkAttachmentInput({{"image", "/u/a.png"}}), " /u/a.png");
  // Each path brings its own leading space, which separates it from the text before it. An
  // attachment without a path is skipped together with its space.
  EXPECT_EQ(FormatLarkAttachmentInput({{"image", "/u/a.png"}, {"file", ""}, {"file", "/u x/b.pdf"}}),
            " /u/a.png \"/u x/b.pdf\"");
}

// One image or one file alone is reported without a number. As soon as both kinds are present each
// gets its count, even a count of one. An empty list uses the wording for a single file.
TEST(LarkAttachmentInput, UploadRepliesCountImagesAndFiles) {
  auto of = [](int images, int files) {
    std::vector<PendingLarkAttachment> list;
    for (int i = 0; i < images; ++i) list.push_back({"image", "/i" + std::to_string(i)});
    for (int i = 0; i < files; ++i) list.push_back({"file", "/f" + std::to_string(i)});
    return list;
  };
  struct Case {
    int images, files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1, 0, "图片已上传成功，等待你的说明后执行。"},
      {2, 0, "2 张图片已上传成功，等待你的说明后执行。"},
      {2, 1, "2 张图片、1 个文件已上传成功，等待你的说明后执行。"},
      {1, 3, "1 张图片、3 个文件已上传成功，等待你的说明后执行。"},
      {0, 0, "文件已上传成功，等待你的说明后执行。"},
      {0, 1, "文件已上传成功，等待你的说明后执行。"},
      {0, 4, "4 个文件已上传成功，等待你的说明后执行。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LarkAttachmentUploadSuccessMessage(of(c.images, c.files)), c.want) << c.images << "/" << c.files;
  }
  // Only the kind "image" counts as an image.
  EXPECT_EQ(LarkAttachmentUploadSuccessMessage({{"Image", "/x"}}), "文件已上传成功，等待你的说明后执行。");
  // A kind other than "image" gets the file label, the empty kind included.
  EXPECT_EQ(LarkAttachmentKindLabel("image"), "图片");
  EXPECT_EQ(LarkAttachmentKindLabel("file"), "文件");
  EXPECT_EQ(LarkAttachmentKindLabel(""), "文件");
}

// An empty list or an empty session id adds nothing, so neither creates an entry that would count
// as pending. Clearing affects the named session alone.
TEST(LarkPendingFilesStore, FilesWaitPerSessionUntilCleared) {
  LarkPendingFiles store;
  EXPECT_FALSE(store.HasPendingFiles("sess-1"));
  store.AppendPendingFiles("sess-1", {});
  store.AppendPendingFiles("", {{"image", "/a"}});
  EXPECT_FALSE(store.HasPendingFiles("sess-1"));
  EXPECT_FALSE(store.HasPendingFiles(""));

  store.AppendPendingFiles("sess-1", {{"image", "/a"}});
  store.AppendPendingFiles("sess-1", {{"file", "/b"}, {"file", "/c"}});
  store.AppendPendingFiles("sess-2", {{"file", "/d"}});
  EXPECT_TRUE(store.HasPendingFiles("sess-1"));
  // A second files-only message adds after the earlier files: none is lost.
  EXPECT_EQ(store.PendingFiles("sess-1"),
            (std::vector<PendingLarkAttachment>{{"image", "/a"}, {"file", "/b"}, {"file", "/c"}}));

  store.ClearPendingFiles("sess-1");
  store.ClearPendingFiles("");
  EXPECT_FALSE(store.HasPendingFiles("sess-1"));
  EXPECT_TRUE(store.PendingFiles("sess-1").empty());
  EXPECT_TRUE(store.HasPendingFiles("sess-2"));
}

// Held files are pending but not yet typed into the terminal; appended files are both. The two
// share one list in order of arrival, so a held file may stand before and after a typed one.
// Clearing drops both sorts.
TEST(LarkPendingFilesStore, HeldFilesCountAsPendingAndAreTakenApartFromTypedOnes) {
  LarkPendingFiles store;
  store.HoldPendingFiles("sess-1", {});
  store.HoldPendingFiles("", {{"image", "/h"}});
  EXPECT_FALSE(store.HasPendingFiles("sess-1"));
  EXPECT_TRUE(store.TakeHeldFiles("sess-1").empty());

  store.HoldPendingFiles("sess-1", {{"image", "/h1"}});
  EXPECT_TRUE(store.HasPendingFiles("sess-1"));
  EXPECT_FALSE(store.HasTypedFiles("sess-1")) << "held files are not on the line";
  store.AppendPendingFiles("sess-1", {{"file", "/t1"}});
  EXPECT_TRUE(store.HasTypedFiles("sess-1"));
  EXPECT_FALSE(store.HasTypedFiles(""));
  store.HoldPendingFiles("sess-1", {{"file", "/h2"}});
  EXPECT_EQ(store.PendingFiles("sess-1"),
            (std::vector<PendingLarkAttachment>{{"image", "/h1"}, {"file", "/t1"}, {"file", "/h2"}}));

  // Only the held ones are taken, in order; the typed one stays pending.
  EXPECT_EQ(store.TakeHeldFiles("sess-1"), (std::vector<PendingLarkAttachment>{{"image", "/h1"}, {"file", "/h2"}}));
  // Taking removes the held files, so a second call returns none and the same file is not handed
  // out twice.
  EXPECT_TRUE(store.TakeHeldFiles("sess-1").empty());
  EXPECT_EQ(store.PendingFiles("sess-1"), (std::vector<PendingLarkAttachment>{{"file", "/t1"}}));
  EXPECT_TRUE(store.HasTypedFiles("sess-1"));
  store.ClearPendingFiles("sess-1");
  EXPECT_FALSE(store.HasTypedFiles("sess-1"));

  // With only held files, taking them leaves nothing pending.
  store.HoldPendingFiles("sess-2", {{"file", "/h3"}});
  EXPECT_EQ(store.TakeHeldFiles("sess-2").size(), 1u);
  EXPECT_FALSE(store.HasPendingFiles("sess-2"));
  store.HoldPendingFiles("sess-3", {{"file", "/h4"}});
  store.ClearPendingFiles("sess-3");
  EXPECT_FALSE(store.HasPendingFiles("sess-3"));
}

TEST(LarkPendingFilesStore, ConcurrentMessagesOfOneSessionKeepEveryFile) {
  LarkPendingFiles store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      // No lock is taken here, so the store has to guard its own list. 8 threads with 100 files
      // each must leave 800; an append lost between two threads would lower the count. The names
      // differ because i stays below 1000.
      for (int i = 0; i < 100; ++i) store.AppendPendingFiles("sess-1", {{"file", std::to_string(t * 1000 + i)}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.PendingFiles("sess-1").size(), 800u);
}

}  // namespace
}  // namespace kivo::lark
