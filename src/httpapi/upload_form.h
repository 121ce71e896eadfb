#pragma once
// A multipart/form-data request body, parsed in memory: the form's plain
// values and its file parts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kivo::httpapi {

struct FormFile {
  std::string field;         // the form name
  std::string file_name;     // as the client gave it; only ever looked at, never used as a name
  std::string content_type;  // the part's own Content-Type, "" when none
  std::string data;
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FormFile> files;

  // The first value of name, "" when none.
  std::string Value(std::string_view name) const;
  // The first file part of name, or null.
  const FormFile* File(std::string_view name) const;
};

// A part with a form name and a file name is a file; one without a file name
// a value; one without a form name is skipped. Errors: the content type is
// not multipart/form-data or names no boundary, or the body is not a
// complete multipart body.
Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body);

}  // namespace kivo::httpapi
