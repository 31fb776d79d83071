#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace qv {
namespace {

struct LogState {
  std::mutex mu;
  int fileFd = -1;
  std::string filePath;
  std::uint64_t fileSize = 0;
  std::uint64_t fileLimit = kLogFileLimit;
  LogSink sink = nullptr;
  void* sinkCtx = nullptr;
};

LogState& state() {
  static LogState s;
  return s;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool isPrintable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, std::uint64_t v, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
  out += digits;
}

// Escapes one code point the way "%q" shows it; `quote` is the surrounding quote character.
void appendQuotedRune(std::string& out, char32_t cp, char quoteChar) {
  if (cp == static_cast<char32_t>(quoteChar) || cp == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (isPrintable(cp)) {
    appendRune(out, cp);
    return;
  }
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (cp < ' ' || cp == 0x7F) {
    out += "\\x";
    appendHex(out, cp, 2);
  } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += "\\ufffd";
  } else if (cp < 0x10000) {
    out += "\\u";
    appendHex(out, cp, 4);
  } else {
    out += "\\U";
    appendHex(out, cp, 8);
  }
}

void appendValue(std::string& out, const FmtArg& arg) {
  if (arg.isList()) {
    out.push_back('[');
    bool first = true;
    for (const auto& s : arg.list()) {
      if (!first) out.push_back(' ');
      first = false;
      out += s;
    }
    out.push_back(']');
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += v;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", v);
          out += buf;
        } else if constexpr (std::is_same_v<T, Status>) {
          out += v ? v->text : "<nil>";
        } else if constexpr (std::is_same_v<T, QChar>) {
          appendRune(out, v.cp);
        }
      },
      arg.value());
}

void appendQuoted(std::string& out, const FmtArg& arg) {
  if (const auto* c = std::get_if<QChar>(&arg.value())) {
    out.push_back('\'');
    appendQuotedRune(out, c->cp, '\'');
    out.push_back('\'');
    return;
  }
  std::string plain;
  appendValue(plain, arg);
  out += quote(plain);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t cp = decodeRune(s, i, len);
    if (cp == kReplacementChar && len == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendQuotedRune(out, cp, '"');
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string formatv(std::string_view fmt, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    if (fmt[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    bool zero = false;
    int width = 0;
    if (fmt[j] == '0') {
      zero = true;
      ++j;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      width = width * 10 + (fmt[j] - '0');
      ++j;
    }
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    const char verb = fmt[j];
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[next++];
    std::string piece;
    switch (verb) {
      case 's':
      case 'v':
      case 'd':
        appendValue(piece, arg);
        break;
      case 'q':
        appendQuoted(piece, arg);
        break;
      case 'x':
      case 'X': {
        std::uint64_t v = 0;
        if (const auto* u = std::get_if<std::uint64_t>(&arg.value())) v = *u;
        else if (const auto* s = std::get_if<std::int64_t>(&arg.value())) v = static_cast<std::uint64_t>(*s);
        else if (const auto* q = std::get_if<QChar>(&arg.value())) v = q->cp;
        appendHex(piece, v, zero ? width : 0);
        if (verb == 'X') {
          for (auto& ch : piece) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        break;
      }
      default:
        appendValue(piece, arg);
    }
    if (static_cast<int>(piece.size()) < width && !(zero && (verb == 'x' || verb == 'X'))) {
      piece.insert(0, static_cast<std::size_t>(width) - piece.size(), zero ? '0' : ' ');
    }
    out += piece;
  }
  return out;
}

namespace {

int openLogFile(const std::string& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return fd;
}

// Before a line that would take the file past its limit: the file becomes "<file>.1"
// (replacing an older one) and a new file is started, so the log never holds more than
// about twice the limit. Where it cannot be renamed, the file starts over in place.
void rotateBefore(LogState& st, std::size_t lineBytes) {
  if (st.fileSize == 0 || st.fileSize + lineBytes <= st.fileLimit) return;
  const std::string older = st.filePath + ".1";
  if (::rename(st.filePath.c_str(), older.c_str()) == 0) {
    std::uint64_t size = 0;
    const int fd = openLogFile(st.filePath, size);
    if (fd >= 0) {
      ::close(st.fileFd);
      st.fileFd = fd;
      st.fileSize = size;
      return;
    }
  }
  if (::ftruncate(st.fileFd, 0) == 0) st.fileSize = 0;
}

}  // namespace

void initLog() {
  LogState& st = state();
  const char* path = std::getenv("QUORVEL_HOST_LOG");
  if (path == nullptr || *path == '\0') return;
  std::uint64_t size = 0;
  const int fd = openLogFile(path, size);
  if (fd < 0) {
    const std::string msg =
        format("could not open QUORVEL_HOST_LOG %s: %v\n", path,
               sysError("open", path, errno));
    writeAll(2, msg);
    return;
  }
  std::lock_guard lock(st.mu);
  if (st.fileFd >= 0) ::close(st.fileFd);
  st.fileFd = fd;
  st.filePath = path;
  st.fileSize = size;
}

void setLogFileLimitForTest(std::uint64_t bytes) {
  LogState& st = state();
  std::lock_guard lock(st.mu);
  st.fileLimit = bytes;
}

void closeLogFileForTest() {
  LogState& st = state();
  std::lock_guard lock(st.mu);
  if (st.fileFd >= 0) ::close(st.fileFd);
  st.fileFd = -1;
  st.filePath.clear();
  st.fileSize = 0;
}

void logLine(std::string_view message) {
  LogState& st = state();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[80];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line += message;
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(st.mu);
  writeAll(1, line);
  if (st.fileFd >= 0) {
    rotateBefore(st, line.size());
    writeAll(st.fileFd, line);
    st.fileSize += line.size();
  }
  if (st.sink != nullptr) {
    std::string_view bare = message;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    st.sink(bare, st.sinkCtx);
  }
}

void consolePrint(std::string_view text) {
  LogState& st = state();
  std::lock_guard lock(st.mu);
  writeAll(1, text);
}

void setLogSinkForTest(LogSink sink, void* ctx) {
  LogState& st = state();
  std::lock_guard lock(st.mu);
  st.sink = sink;
  st.sinkCtx = ctx;
}

}  // namespace qv
