// Finding the rows of the table that "xkbcli how-to-type" prints, e.g.
//   KEYCODE  KEY NAME  LAYOUT   LAYOUT NAME          LEVEL#  MODIFIERS
//   26       AD03      1        French               3       [ Mod5 ]
// Kept apart from the routing so the scanner can be checked against a regular-expression
// engine and fed arbitrary bytes.
#pragma once

#include <string_view>
#include <vector>

namespace qv {

// One row: the keycode digits, the shift-level digits and the text between the brackets.
struct howToTypeMatch {
  std::string_view keycode;
  std::string_view level;
  std::string_view modifiers;
  bool operator==(const howToTypeMatch&) const = default;
};

// Every non-overlapping row of the output, in order, exactly as a multi-line search for
//   ^\s*(\d+)\s+\S+\s+\d+\s+.*?\s+(\d+)\s+\[([^\]]*)\]
// finds them, where \s is one of " \t\n\r\f" (so blanks may run across line ends), "." is
// any byte but "\n", and "^" matches at the start of the text and after every "\n".
// Linear in the size of the output, with bounded stack.
std::vector<howToTypeMatch> howToTypeRows(std::string_view output);

}  // namespace qv
