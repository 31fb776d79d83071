# Writes a C++ source that holds the bytes of the icon PNG, so the program carries its icon.
# Usage: cmake -DINPUT=icon.png -DOUTPUT=tray_icon_data.cpp -P embed_icon.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the icon PNG; do not edit.\n"
"#include \"tray/png_icon.h\"\n\n"
"namespace qv {\n\n"
"namespace {\n"
"const unsigned char kTrayIconData[] = {\n${body}\n};\n"
"}  // namespace\n\n"
"const Bytes& trayIconPNG() {\n"
"  static const Bytes png(kTrayIconData, kTrayIconData + sizeof kTrayIconData);\n"
"  return png;\n"
"}\n\n"
"}  // namespace qv\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
