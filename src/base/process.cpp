#include "base/process.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/result.h"

namespace qv {

ProcessValues& processValues() {
  static ProcessValues values;
  return values;
}

bool hasDesktopSession() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return true;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

std::string errnoText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s = text != nullptr ? text : "unknown error";
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += errnoText(err);
  return Error{std::move(text)};
}

}  // namespace qv
