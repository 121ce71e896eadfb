/*
 * Parses a multipart/form-data request body into text values and files. ParseMultipartForm takes
 * the boundary from the content type and gives it to a PartReader, which skips to the first
 * boundary and then alternates between a part's headers and its content until the closing
 * boundary. The reader works on views of the body, and the form receives copies. A truncated body
 * or a malformed header line fails the whole form rather than returning a partial one.
 */
#include "httpapi/upload_form.h"

#include <map>

#include "common/strings.h"

namespace kivo::httpapi {
namespace {

using Params = std::map<std::string, std::string>;

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A token or a quoted string at the front of s, consumed; false when neither.
bool ConsumeValue(std::string_view& s, std::string& out) {
  out.clear();
  if (s.empty()) return false;
  if (s.front() != '"') {
    size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) ++n;
    if (n == 0) return false;
    out = s.substr(0, n);
    s.remove_prefix(n);
    return true;
  }
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash takes the next character literally, so the quoted text "a\"b" gives a"b and the
    // escaped quote does not end the string.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  return false;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// "type/subtype; key=value; ..." into its lower-case value and parameters
// (keys lower case). False when it does not parse.
bool ParseMediaType(std::string_view text, std::string& value, Params& params) {
  size_t semi = text.find(';');
  value = ToLowerASCII(TrimUnicodeSpace(text.substr(0, semi)));
  if (value.empty()) return false;
  // rest keeps its leading ";" so that the loop treats the first parameter like the later ones.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  while (true) {
    SkipSpace(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    SkipSpace(rest);
    if (rest.empty()) return true;  // a trailing ";"
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key = ToLowerASCII(TrimUnicodeSpace(rest.substr(0, eq)));
    if (key.empty()) return false;
    rest.remove_prefix(eq + 1);
    SkipSpace(rest);
    std::string val;
    if (!ConsumeValue(rest, val)) return false;
    // Keys are already lower case, so "a=1; A=2" counts as a duplicate and fails the whole text.
    if (params.count(key) != 0) return false;
    params[key] = val;
  }
}

// pos_ is the shared cursor. FirstBoundary leaves it at the start of the first part's headers,
// Headers just past the blank line, and Body after the boundary that ended the part, so the calls
// must keep that order. done_ is set at the closing boundary and ends the loop.
class PartReader {
 public:
  PartReader(std::string_view body, std::string boundary)
      : body_(body), dash_("--" + std::move(boundary)) {}

  Result<MultipartForm> Read() {
    MultipartForm form;
    if (Error err = FirstBoundary()) return err;
    while (!done_) {
      std::string name, file_name, type;
      bool is_file = false;
      if (Error err = Headers(name, file_name, type, is_file)) return err;
      std::string_view data;
      if (Error err = Body(data)) return err;
      // A part without a name is dropped only after Body has consumed it, which keeps the cursor
      // on the next part.
      if (name.empty()) continue;
      if (!is_file) {
        form.values.emplace_back(name, std::string(data));
      } else {
        form.files.push_back(FormFile{name, file_name, type, std::string(data)});
      }
    }
    return form;
  }

 private:
  // A line without its line end; false at the end of the body.
  bool Line(std::string_view& line) {
    if (pos_ >= body_.size()) return false;
    size_t nl = body_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? body_.size() : nl;
    line = body_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? body_.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

  static std::string_view TrimTrailingSpace(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  Error FirstBoundary() {
    std::string_view line;
    // Lines before the first boundary are skipped as preamble. A closing boundary met here gives a
    // valid, empty form.
    while (Line(line)) {
      line = TrimTrailingSpace(line);
      if (line == dash_) return Error();
      if (line.size() == dash_.size() + 2 && line.substr(0, dash_.size()) == dash_ &&
          line.substr(dash_.size()) == "--") {
        done_ = true;
        return Error();
      }
    }
    return Error::New("multipart: NextPart: EOF");
  }

  Error Headers(std::string& name, std::string& file_name, std::string& type, bool& is_file) {
    std::string_view line;
    while (true) {
      if (!Line(line)) return Error::New("multipart: NextPart: EOF");
      if (line.empty()) return Error();
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return Error::New("multipart: NextPart: malformed MIME header line: " + std::string(line));
      }
      std::string key = ToLowerASCII(TrimUnicodeSpace(line.substr(0, colon)));
      std::string value = TrimUnicodeSpace(line.substr(colon + 1));
      if (key == "content-type") {
        if (type.empty()) type = value;
      } else if (key == "content-disposition") {
        std::string disposition;
        Params params;
        // A disposition that does not parse or is not form-data is no error here; if no other
        // header sets the name, it stays empty and Read drops the part.
        if (ParseMediaType(value, disposition, params) && disposition == "form-data") {
          name = params["name"];
          file_name = params["filename"];
          is_file = !file_name.empty();
        }
      }
    }
  }

  // The part's content up to the next boundary, which is consumed with it.
  Error Body(std::string_view& data) {
    // The line feed in the delimiter makes only a boundary at the start of a line count.
    const std::string delimiter = "\n" + dash_;
    size_t from = pos_;
    while (true) {
      size_t at = body_.find(delimiter, from);
      if (at == std::string_view::npos) return Error::New("unexpected EOF");
      size_t after = at + delimiter.size();
      std::string_view rest = body_.substr(after);
      bool final_boundary = rest.substr(0, 2) == "--";
      size_t skip = final_boundary ? 2 : 0;
      while (skip < rest.size() && (rest[skip] == ' ' || rest[skip] == '\t')) ++skip;
      // With boundary "abc", the content "\n--abcd" matches the delimiter but is followed by "d",
      // so the search goes on.
      bool line_end = skip == rest.size() || rest.substr(skip, 2) == "\r\n" || rest[skip] == '\n';
      if (!line_end && !final_boundary) {
        from = at + 1;  // the content merely holds the boundary's text
        continue;
      }
      size_t content_end = at;
      // The line end before the boundary belongs to the boundary. For "hi\r\n--abc" starting at
      // 100, the match is at 103, the carriage return at 102 is cut and the data is "hi"; the pos_
      // test stops the cut from reaching back into the headers.
      if (content_end > pos_ && body_[content_end - 1] == '\r') --content_end;
      data = body_.substr(pos_, content_end - pos_);
      if (final_boundary) {
        done_ = true;
        pos_ = body_.size();
      } else {
        size_t nl = body_.find('\n', after + skip);
        pos_ = nl == std::string_view::npos ? body_.size() : nl + 1;
      }
      return Error();
    }
  }

  std::string_view body_;
  const std::string dash_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

std::string MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return std::string();
}

// The pointer refers into files, so it lasts only while the form exists and files is not changed.
// The first of several files with the same field name is returned.
const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files) {
    if (f.field == name) return &f;
  }
  return nullptr;
}

Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  std::string value;
  Params params;
  if (!ParseMediaType(content_type, value, params) || value != "multipart/form-data") {
    return Error::New("request Content-Type isn't multipart/form-data");
  }
  auto boundary = params.find("boundary");
  if (boundary == params.end() || boundary->second.empty()) {
    return Error::New("no multipart boundary param in Content-Type");
  }
  return PartReader(body, boundary->second).Read();
}

}  // namespace kivo::httpapi
