#pragma once
// A tar stream in the POSIX format (ustar headers; a pax record for a value
// that does not fit its header field), written into a sink. Entries are named
// exactly as given: a folder's name carries no trailing "/".

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::app {

class TarWriter {
 public:
  // Receives the stream in order; every header block comes in one call.
  using Sink = std::function<Error(std::string_view bytes)>;

  enum class Type : char { File = '0', Link = '2', Folder = '5' };

  struct Header {
    std::string Name;
    Type Kind = Type::File;
    mode_t Perm = 0;
    uint64_t UID = 0, GID = 0;
    int64_t Size = 0;  // files only
    int64_t MTime = 0;  // whole seconds
    std::string LinkTarget;
  };

  explicit TarWriter(Sink sink);

  // A new entry; a file's content follows through WriteData, exactly Size bytes.
  Error WriteHeader(const Header& h);
  Error WriteData(std::string_view bytes);
  // Ends the stream (two zero blocks, the record filled up). An entry whose
  // content fell short is an error.
  Error Close();

 private:
  Error emit(std::string_view bytes);
  Error endEntry();

  Sink sink_;
  uint64_t written_ = 0;  // bytes of the whole stream
  int64_t dataLeft_ = 0;  // of the current file
  int64_t dataSize_ = 0;
};

}  // namespace kivo::app
