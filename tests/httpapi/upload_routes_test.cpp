// Image uploads of a live session over HTTP.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/json.h"
#include "session_front.h"

namespace kivo::httpapi::testing {
namespace {

// Posts multipart bodies to a live session's upload route and checks both the reply and what is
// left on disk. Multipart turns a list of parts into a body, and the fixture creates the session
// and sends that body with the matching Content-Type header. Accepted uploads are read back from
// the path in the reply, with their name, bytes and permissions compared. Refused ones must leave
// no file under the uploads folder.
struct Part {
  std::string name;
  std::string file_name;  // empty: a plain value
  std::string type;       // empty: no Content-Type
  std::string data;
};

// Names and data go in unescaped, so a part must not contain a quote in its names or the boundary
// line in its data.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.file_name.empty()) body += "; filename=\"" + p.file_name + "\"";
    body += "\r\n";
    if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
    // The first line break ends the headers with an empty line. The last one belongs to the next
    // delimiter, not to the data.
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--b0undary--\r\n";
}

// The boundary must stay the same as the one Multipart writes.
const std::vector<std::pair<std::string, std::string>> kForm = {{"Content-Type", "multipart/form-data; boundary=b0undary"}};

// Binary mode keeps each byte as stored. A file that cannot be opened reads as an empty string,
// which then fails the content comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder that does not exist yields an empty list, because the iterator built with an error code
// starts at its end instead of throwing.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  return out;
}

class Uploads : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with an empty id.
  void SetUp() override {
    id_ = front_.CreateSession("pictures");
    ASSERT_FALSE(id_.empty());
  }
  ClientResponse Upload(const std::string& body, const std::string& id = "") {
    return front_.Call("POST", "/api/sessions/" + (id.empty() ? id_ : id) + "/uploads", body, kForm);
  }

  SessionFront front_;
  std::string id_;
};

TEST_F(Uploads, ImagesAreStoredUnderOurOwnNames) {
  struct Case {
    const char* what;
    std::vector<Part> parts;
    std::string ext;
  };
  // The line breaks and 3000 zero bytes would expose handling that treats the content as text. The
  // trailing "end" shows that nothing after the zeros was lost.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0') + "end";
  // A mime_type field overrides the file part's own type: text/plain with the field image/jpeg is
  // stored as .jpeg. For the climbing name, .sh is no image extension, so image/gif supplies .gif.
  const std::vector<Case> cases = {
      {"a png", {{"file", "shot.png", "image/png", png}}, ".png"},
      {"upper-case extension", {{"file", "SHOT.PNG", "image/png", png}}, ".png"},
      {"no extension", {{"file", "clipboard", "image/png", png}}, ".png"},
      {"declared by the field",
       {{"mime_type", "", "", "image/jpeg"}, {"file", "blob", "text/plain", png}}, ".jpeg"},
      {"a name that climbs", {{"file", "../../../etc/cron.d/x.sh", "image/gif", png}}, ".gif"},
  };
  const std::string dir = front_.uploads() + "/" + id_;
  for (const auto& c : cases) {
    ClientResponse res = Upload(Multipart(c.parts));
    ASSERT_EQ(res.status, 201) << c.what << ": " << res.body;
    auto j = JsonParse(res.body);
    ASSERT_TRUE(j.ok());
    const std::string path = (*j)["path"];
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir)) << c.what;
    const std::string name = std::filesystem::path(path).filename().string();
    // The added backslash escapes the dot that begins the extension, so ".png" becomes "\.png" in
    // the pattern and matches only a literal dot.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{14}\.\d{9})" + std::string("\\") + c.ext)))
        << c.what << ": " << name;
    EXPECT_EQ(ReadFile(path), png) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One file per upload also means that no name was used twice and no temporary file stayed
  // behind.
  EXPECT_EQ(FilesUnder(front_.uploads()).size(), cases.size()) << "nothing outside the session's folder";
}

TEST_F(Uploads, RefusedUploadsStoreNothing) {
  struct Case {
    const char* what;
    std::string id;  // "" for the live session
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;  // "" for the plain not-found reply
  };
  const std::string image = Multipart({{"file", "a.png", "image/png", "png"}});
  // Cutting 16 bytes removes the 14-byte closing delimiter line and the line break before it, so
  // the file part never ends. Cutting to 40 bytes stops inside the first header line, so no part
  // is ever begun. In the oversized case the data alone is exactly 10 MiB, and the delimiters and
  // headers push the body over.
  const std::vector<Case> cases = {
      {"not an image", "", Multipart({{"file", "a.png", "text/plain", "hi"}}), kForm, 400,
       "only image uploads are allowed"},
      {"no type at all", "", Multipart({{"file", "a.png", "", "hi"}}), kForm, 400,
       "only image uploads are allowed"},
      {"field overrides to non-image", "",
       Multipart({{"mime_type", "", "", "application/x-sh"}, {"file", "a.png", "image/png", "x"}}),
       kForm, 400, "only image uploads are allowed"},
      {"no file part", "", Multipart({{"mime_type", "", "", "image/png"}}), kForm, 400,
       "http: no such file"},
      {"a file part without a file name", "", Multipart({{"file", "", "image/png", "x"}}), kForm,
       400, "http: no such file"},
      {"not multipart", "", image, {{"Content-Type", "application/json"}}, 400,
       "request Content-Type isn't multipart/form-data"},
      {"cut short", "", image.substr(0, image.size() - 16), kForm, 400, "unexpected EOF"},
      {"cut in the headers", "", image.substr(0, 40), kForm, 400, "multipart: NextPart: EOF"},
      {"over 10 MiB", "", Multipart({{"file", "big.png", "image/png", std::string(10u << 20, 'x')}}),
       kForm, 400, "http: request body too large"},
      {"unknown session", "sess-999", image, kForm, 404, ""},
      {"not a session id", "notes", image, kForm, 404, ""},
      {"id with a dot", "sess-1.png", image, kForm, 404, ""},
  };
  for (const auto& c : cases) {
    const std::string id = c.id.empty() ? id_ : c.id;
    // Calls the front directly because the fixture's Upload would send the multipart header for
    // every case.
    ClientResponse res =
        front_.Call("POST", "/api/sessions/" + id + "/uploads", c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (c.error.empty()) {
      EXPECT_EQ(res.body, "404 page not found\n") << c.what;
    } else {
      auto j = JsonParse(res.body);
      ASSERT_TRUE(j.ok()) << c.what << ": " << res.body;
      EXPECT_EQ((*j)["error"], c.error) << c.what;
    }
  }
  // Checked once after the loop, so a file left by any of the cases fails the test.
  EXPECT_TRUE(FilesUnder(front_.uploads()).empty());
}

}  // namespace
}  // namespace kivo::httpapi::testing
