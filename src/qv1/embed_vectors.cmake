# Writes OUT, a C++ source defining qv::qv1VectorDocument() over the bytes of IN (an empty
# document when IN does not exist).
if(EXISTS "${IN}")
  file(READ "${IN}" hex HEX)
else()
  set(hex "")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from qv1_vectors.json at build time; do not edit.
#include \"qv1/qv1.h\"

namespace qv {
namespace {
const unsigned char kDocument[] = {
    ${bytes}0x00};
}  // namespace

std::string_view qv1VectorDocument() {
  return std::string_view(reinterpret_cast<const char*>(kDocument), sizeof kDocument - 1);
}

}  // namespace qv
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
