# Writes a C++ source holding every file named in LIST (one path a line) as a
# string literal, for FindStaticFile. Run as: cmake -DLIST=... -DOUT=... -P embed_web.cmake
file(STRINGS "${LIST}" paths)
string(REPEAT "[0-9a-f]" 64 line_of_hex)  # 32 bytes a line
set(entries "")
set(body "")
set(index 0)
foreach(path IN LISTS paths)
  if(path STREQUAL "" OR IS_DIRECTORY "${path}")
    continue()
  endif()
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "(${line_of_hex})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "\n$" "" hex "${hex}")
  string(REPLACE "\n" "\"\n    \"" hex "${hex}")
  string(APPEND body "constexpr char kFile${index}[] =\n    \"${hex}\";\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(entries "    {\"\", std::string_view()},\n")
endif()
set(text "// Generated from web/ by embed_web.cmake; edit the files in web/ instead.
#include \"httpapi/static_files.h\"

namespace kivo::httpapi {
namespace {

${body}
}  // namespace

const StaticFile kStaticFiles[] = {
${entries}};
const size_t kStaticFileCount = ${index};

}  // namespace kivo::httpapi
")
file(WRITE "${OUT}" "${text}")
