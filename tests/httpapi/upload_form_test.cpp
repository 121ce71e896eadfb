// Multipart form bodies as browsers and curl send them.

#include <gtest/gtest.h>

#include "httpapi/upload_form.h"
#include "httpapi/upload_names.h"

namespace kivo::httpapi {
namespace {

// Feeds literal request bodies to ParseMultipartForm and literal names to the two upload naming
// helpers, with no server or disk involved. A form that parses is read back through Value and
// File, while a refused one is compared by its exact error text. The boundary in this header has
// to match the XyZ delimiters written into Body and the refused bodies, or they would fail for the
// wrong reason.
const std::string kType = "multipart/form-data; boundary=XyZ";

// The line ending is a parameter so that one layout serves both CRLF and bare LF. It also goes
// inside the file's content, where the parser has to leave it alone.
std::string Body(const std::string& nl = "\r\n") {
  return "preamble" + nl + "--XyZ" + nl +
         "Content-Disposition: form-data; name=\"mime_type\"" + nl + nl + "image/png" + nl +
         "--XyZ" + nl +
         "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"" + nl +
         "Content-Type: application/octet-stream" + nl + nl + "\x89PNG" + nl + "--XyZ-not" + nl +
         "x" + nl + "--XyZ--" + nl + "epilogue";
}

TEST(MultipartForm, ValuesAndFilesWithCRLFOrLF) {
  for (const std::string nl : {"\r\n", "\n"}) {
    auto form = ParseMultipartForm(kType, Body(nl));
    ASSERT_TRUE(form.ok()) << form.error().message();
    EXPECT_EQ(form->Value("mime_type"), "image/png");
    const FormFile* f = form->File("file");
    ASSERT_NE(f, nullptr);
    // The backslashes before the inner quotes belong to the header's quoting and must be gone from
    // the name.
    EXPECT_EQ(f->file_name, "a \"b\".png");
    EXPECT_EQ(f->content_type, "application/octet-stream");
    // A line that merely starts with the boundary's text is content.
    EXPECT_EQ(f->data, "\x89PNG" + nl + "--XyZ-not" + nl + "x");
    EXPECT_EQ(form->File("mime_type"), nullptr);
  }
}

// The media type is matched whatever its case, and a quoted boundary may hold a space. The part is
// named "file", but only a filename parameter makes it a file.
TEST(MultipartForm, APartWithoutAFileNameIsAValue) {
  auto form = ParseMultipartForm(
      "Multipart/Form-Data; boundary=\"q q\"",
      "--q q\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nplain\r\n--q q--\r\n");
  ASSERT_TRUE(form.ok()) << form.error().message();
  EXPECT_EQ(form->File("file"), nullptr);
  EXPECT_EQ(form->Value("file"), "plain");
}

TEST(MultipartForm, RefusedBodies) {
  struct Case {
    std::string type, body, error;
  };
  // An empty body and one without any delimiter both end before a first part, hence the NextPart
  // error. A part that has begun but meets no closing delimiter gives "unexpected EOF" instead.
  const std::vector<Case> cases = {
      {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "--x--", "no multipart boundary param in Content-Type"},
      {kType, "", "multipart: NextPart: EOF"},
      {kType, "no boundary at all\r\n", "multipart: NextPart: EOF"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\ncut",
       "unexpected EOF"},
      {kType, "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--",
       "multipart: NextPart: malformed MIME header line: not a header"},
  };
  for (const auto& c : cases) {
    auto form = ParseMultipartForm(c.type, c.body);
    ASSERT_FALSE(form.ok()) << c.type << " / " << c.body;
    EXPECT_EQ(form.error().message(), c.error) << c.type << " / " << c.body;
  }
}

TEST(UploadNames, OnlyOurOwnForms) {
  for (const char* good : {"sess-1", "sess-42", "sess-0007"}) EXPECT_TRUE(IsSessionIDForm(good)) << good;
  // The last entry has 21 digits, so digits alone are not enough: the length is bounded too.
  for (const char* bad : {"", "sess-", "sess-1a", "sess-1/..", "..", "sess-1 ", "Sess-1", "x-sess-1",
                          "sess--1", "sess-123456789012345678901"}) {
    EXPECT_FALSE(IsSessionIDForm(bad)) << bad;
  }
  struct Case {
    const char* name;
    const char* type;
    const char* want;
  };
  // An image extension in the name wins and is lowercased, so photo.jpeg stays .jpeg although the
  // type says png. Otherwise the type decides, ignoring case and parameters: "IMAGE/GIF; x=y"
  // gives .gif. When neither is a known image, the result is empty.
  const std::vector<Case> cases = {
      {"shot.PNG", "image/png", ".png"},
      {"photo.jpeg", "image/png", ".jpeg"},
      {"clip", "image/png", ".png"},
      {"clip", "image/jpeg", ".jpeg"},
      {"clip", "IMAGE/GIF; x=y", ".gif"},
      {"evil.sh", "image/png", ".png"},
      {"../../a.png/..", "image/webp", ".webp"},
      {"x.sh", "image/x-unknown", ""},
      {"archive.tar.gz", "image/x-unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadExtension(c.name, c.type), c.want) << c.name << " " << c.type;
  }
}

}  // namespace
}  // namespace kivo::httpapi
