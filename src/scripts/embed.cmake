# Writes OUTPUT: a C++ table of every file of FILES ("|"-separated paths
# relative to ROOT) as string literals of escaped bytes, so any content
# survives unchanged.
set(body "")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(rel IN LISTS FILES)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(APPEND body "    {\"${rel}\", std::string_view(\"${escaped}\", ${size})},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from src/scripts by embed.cmake; do not edit.
#include \"scripts/scripts.h\"

namespace kvr::scripts::detail {

const std::vector<EmbeddedFile>& embeddedFiles() {
  static const std::vector<EmbeddedFile> files = {
${body}  };
  return files;
}

}  // namespace kvr::scripts::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
