// The desktop's compose table: which two-key dead-key sequences, and which sequences after
// the compose key (Multi_key), give which character.
//
// Applications that use xkbcommon or libX11 turn a dead key followed by another key into a
// character through the X11 Compose file of the user's locale. The host types characters
// that have no key of their own through such a pair, so it reads the same file the
// applications read: XCOMPOSEFILE, then $XDG_CONFIG_HOME/XCompose (or ~/.config/XCompose),
// then ~/.XCompose, then the file that the locale's entry in compose.dir names, with
// en_US.UTF-8 as the last resort. The file is outside input: anything malformed costs
// entries, never more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A dead key's keysym name followed by the keysym name of one more key, as written in the
// file (aliases of dead keys folded to one name).
struct DeadKeySequence {
  std::string dead;
  std::string second;
  bool operator==(const DeadKeySequence&) const = default;
};

// Where a compose table came from: the file that was read first, and the locale used to
// find it (empty when an environment variable or a home-directory file named it).
struct ComposeOrigin {
  std::string path;
  std::string locale;
  bool operator==(const ComposeOrigin&) const = default;
};

class ComposeTable {
 public:
  // Every two-key sequence that starts with a dead key and gives exactly the one character
  // r, in the order of the file (include lines expanded in place).
  std::vector<DeadKeySequence> sequencesFor(char32_t r) const;

  // Every character with at least one such sequence, with its sequences as above.
  const std::map<char32_t, std::vector<DeadKeySequence>>& allSequences() const {
    return byResult_;
  }

  // Number of characters that have at least one such sequence.
  std::size_t characterCount() const { return byResult_.size(); }

  // The sequences after Multi_key (the compose key) that give exactly the one character r,
  // keysym names as written in the file (Multi_key itself left out): shortest first, in the
  // order of the file among equals. Which of them is typed depends on the keys the keymap
  // has for their keysyms (see chooseComposeKeySequence).
  std::vector<std::vector<std::string>> composeKeySequencesFor(char32_t r) const;

  // Every character with a sequence after Multi_key, with its sequences as above.
  const std::map<char32_t, std::vector<std::vector<std::string>>>& allComposeKeySequences()
      const {
    return byComposeKey_;
  }

  // Number of characters that have a sequence after Multi_key.
  std::size_t composeKeyCharacterCount() const { return byComposeKey_.size(); }

  ComposeOrigin origin;

 private:
  friend class ComposeBuilder;
  std::map<char32_t, std::vector<DeadKeySequence>> byResult_;
  std::map<char32_t, std::vector<std::vector<std::string>>> byComposeKey_;
};

// The number of modifiers the keymap holds to type a keysym (by name), or empty when it has
// no key for it.
using KeysymModifierCount = std::function<std::optional<int>(const std::string& keysym)>;

// The compose-key sequence to type among `sequences` (as composeKeySequencesFor gives them):
// the shortest whose every keysym the keymap can type, then the one with the fewest
// modifiers in all, then the first in the file. Empty when none can be typed.
std::optional<std::vector<std::string>> chooseComposeKeySequence(
    const std::vector<std::vector<std::string>>& sequences, const KeysymModifierCount& modifiers);

// Reads a file for an include line; empty when it cannot be read.
using ComposeFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// What an include line's "%" escapes stand for.
struct ComposeIncludeContext {
  std::string home;         // %H
  std::string localeFile;   // %L: the locale's own Compose file (may be empty)
  std::string systemDir;    // %S: the X11 locale directory
};

// Builds the table from the text of one Compose file, following its include lines through
// `read` (at most a few levels deep, so a file that includes itself ends). Later lines
// override earlier ones for the same sequence; a sequence that is the start of a longer one
// gives nothing, as in the applications' own reading of the file.
ComposeTable parseComposeText(std::string_view text, const ComposeIncludeContext& context,
                              const ComposeFileReader& read);

// The locale whose Compose file applies: LC_ALL, else LC_CTYPE, else LANG (the first that
// is set and not empty), else "C".
std::string composeLocaleFromEnvironment();

// The path of the Compose file for a locale through <systemDir>/locale.alias and
// <systemDir>/compose.dir; the C and POSIX locales use en_US.UTF-8. Empty when the locale
// has no entry.
std::optional<std::string> composeFileForLocale(const std::string& systemDir,
                                                const std::string& locale,
                                                const ComposeFileReader& read);

// Finds and reads the desktop's compose table from the environment (XCOMPOSEFILE,
// XDG_CONFIG_HOME, HOME, XLOCALEDIR and the locale variables). Empty when no file could be
// read at all.
std::optional<ComposeTable> loadComposeTable(const ComposeFileReader& read);

// Reads a whole regular file of the user's or the system's settings (refuses directories,
// devices and files over a few MiB, which no such file is).
std::optional<std::string> readSmallFile(const std::string& path);

}  // namespace qv
