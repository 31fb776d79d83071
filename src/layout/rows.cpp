#include "layout/rows.h"

#include <cstddef>
#include <limits>
#include <optional>

namespace qv {
namespace {

// A row is: optional blanks, the keycode, a key name, a layout index, the layout's
// descriptive name (may hold blanks, never a line end), a shift level and the modifier
// names in brackets. Every repetition except the descriptive name is followed by a class
// disjoint from its own, so it always takes its whole run; only the descriptive name needs
// a search, and that search is a scan over one line with constant-time checks thanks to
// the run tables below.

bool rowSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool rowDigit(char c) { return c >= '0' && c <= '9'; }

class RowScanner {
 public:
  explicit RowScanner(std::string_view s) : s_(s), n_(s.size()) {
    spaceEnd_.assign(n_ + 1, n_);
    digitEnd_.assign(n_ + 1, n_);
    wordEnd_.assign(n_ + 1, n_);
    closeAt_.assign(n_ + 1, n_);
    lineEnd_.assign(n_ + 1, n_);
    for (size_t i = n_; i-- > 0;) {
      const char c = s_[i];
      spaceEnd_[i] = rowSpace(c) ? spaceEnd_[i + 1] : i;
      digitEnd_[i] = rowDigit(c) ? digitEnd_[i + 1] : i;
      wordEnd_[i] = rowSpace(c) ? i : wordEnd_[i + 1];
      closeAt_[i] = c == ']' ? i : closeAt_[i + 1];
      lineEnd_[i] = c == '\n' ? i : lineEnd_[i + 1];
    }
  }

  std::vector<howToTypeMatch> rows() const {
    std::vector<howToTypeMatch> out;
    size_t pos = 0;
    size_t failedAt = std::numeric_limits<size_t>::max();
    while (pos <= n_) {
      size_t start = pos;
      if (start > 0 && s_[start - 1] != '\n') {
        const size_t nl = s_.find('\n', start);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      // Everything after the leading blanks depends only on where they end, so blank
      // lines that lead to the same failed row are not scanned again.
      const size_t first = spaceEnd_[start];
      size_t end = 0;
      std::optional<howToTypeMatch> row;
      if (first != failedAt) row = matchFrom(first, end);
      if (row) {
        out.push_back(*row);
        pos = end;
      } else {
        failedAt = first;
        pos = start + 1;
      }
    }
    return out;
  }

 private:
  bool spaceAt(size_t i) const { return i < n_ && rowSpace(s_[i]); }

  // "\s+(\d+)\s+\[([^\]]*)\]" at e; sets end past the "]".
  bool tail(size_t e, howToTypeMatch& row, size_t& end) const {
    if (!spaceAt(e)) return false;
    const size_t level = spaceEnd_[e];
    const size_t levelEnd = digitEnd_[level];
    if (levelEnd == level || !spaceAt(levelEnd)) return false;
    const size_t open = spaceEnd_[levelEnd];
    if (open >= n_ || s_[open] != '[') return false;
    const size_t close = closeAt_[open + 1];
    if (close >= n_) return false;
    row.level = s_.substr(level, levelEnd - level);
    row.modifiers = s_.substr(open + 1, close - open - 1);
    end = close + 1;
    return true;
  }

  std::optional<howToTypeMatch> matchFrom(size_t i, size_t& end) const {
    const size_t keyEnd = digitEnd_[i];
    if (keyEnd == i || !spaceAt(keyEnd)) return std::nullopt;
    howToTypeMatch row;
    row.keycode = s_.substr(i, keyEnd - i);
    const size_t name = spaceEnd_[keyEnd];
    const size_t nameEnd = wordEnd_[name];
    if (nameEnd == name || !spaceAt(nameEnd)) return std::nullopt;
    const size_t index = spaceEnd_[nameEnd];
    const size_t p = digitEnd_[index];
    if (p == index || !spaceAt(p)) return std::nullopt;
    const size_t q = spaceEnd_[p];
    // The descriptive name is taken as short as possible, never across a line end.
    for (size_t e = q, last = lineEnd_[q]; e <= last; ++e) {
      if (tail(e, row, end)) return row;
    }
    // With an empty descriptive name the level directly follows the layout index: the
    // blanks after the index must then leave at least one blank for the level's own
    // separator. Any later split of those blanks gives this same row.
    if (q - p >= 2 && tail(q - 1, row, end)) return row;
    return std::nullopt;
  }

  std::string_view s_;
  size_t n_;
  std::vector<size_t> spaceEnd_, digitEnd_, wordEnd_, closeAt_, lineEnd_;
};

}  // namespace

std::vector<howToTypeMatch> howToTypeRows(std::string_view output) {
  return RowScanner(output).rows();
}

}  // namespace qv
