#pragma once
// Names of uploaded files. Nothing a client sends names a file or folder as
// it is: the session id must have the form of our ids, the file name is a
// time stamp of ours and the extension comes from a fixed list of image types.

#include <string>
#include <string_view>

#include "common/timefmt.h"

namespace kivo::httpapi {

// "sess-" followed by decimal digits, the form of every session id we make.
bool IsSessionIDForm(std::string_view id);

// The extension of the stored file: the client's file name's extension when
// it is one of the image extensions we know (written in our spelling, lower
// case), else the first of ours for the media type in sorted order, else none.
std::string UploadExtension(std::string_view client_file_name, std::string_view media_type);

// Local time as year, month, day, hours, minutes, seconds, "." and nine
// digits of nanoseconds: 20260301090507.250000000.
std::string UploadTimestamp(TimePoint t);

}  // namespace kivo::httpapi
