// Compiling a keymap into routes: each character's key and the keys held for its level come
// from the keymap with its options, dead-key and compose-key routes come from the compose table
// and are kept only when the keymap's own compose state gives the character back, and what cannot be
// compiled is an error naming it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "keymap/compose.h"
#include "keymap/keymap.h"

namespace qv {
namespace {

// <LVL3>, the key every pc keymap binds to the third-level shift besides the layout's own.
constexpr std::uint16_t kShift = 42, kCaps = 58, kLvl3 = 84, kRightAlt = 100;

std::shared_ptr<const KeymapTable> build(KeymapNames names, const ComposeTable* compose = nullptr,
                                         const std::string& composeFile = "") {
  Result<std::shared_ptr<const KeymapTable>> t =
      buildKeymapTable(KeymapSource{names, "test"}, compose, composeFile, "C");
  if (!t) ADD_FAILURE() << names.layout << ": " << t.error().text;
  return t ? *t : nullptr;
}

keyPress key(std::uint16_t code, std::uint16_t a = 0, std::uint16_t b = 0) {
  return keyPress{code, {a, b, 0}};
}

TEST(KeymapTable, KeysAndTheShiftsTheKeymapBinds) {
  struct Case {
    const char* name;
    KeymapNames names;
    char32_t r;
    std::optional<keyPress> want;
  };
  const Case cases[] = {
      {"de: @ on Q with Right Alt", {"", "", "de", "", ""}, U'@', key(16, kRightAlt)},
      {"de: Shift for capitals", {"", "", "de", "", ""}, U'Q', key(16, kShift)},
      {"de: z is on the Y key", {"", "", "de", "", ""}, U'z', key(21)},
      {"de with level three on Caps Lock and Right Alt as Alt",
       {"", "", "de", "", "lv3:caps_switch,lv3:ralt_alt"}, U'@', key(16, kCaps)},
      {"de with level three on Caps Lock: [", {"", "", "de", "", "lv3:caps_switch,lv3:ralt_alt"},
       U'[', key(9, kCaps)},
      {"fr with Right Alt as compose key: the other third-level key", {"", "", "fr", "", "compose:ralt"},
       U'€', key(18, kLvl3)},
      {"us with eurosign:e: the other third-level key", {"", "", "us", "", "eurosign:e"}, U'€',
       key(18, kLvl3)},
      {"de with eurosign:e keeps it on E", {"", "", "de", "", "eurosign:e"}, U'€',
       key(18, kRightAlt)},
      {"us(intl): é on E with Right Alt", {"", "", "us", "intl", ""}, U'é', key(18, kRightAlt)},
      {"ru: м on the V key", {"", "", "ru", "", ""}, U'м', key(47)},
      {"control characters are named keys, never routes", {"", "", "us", "", ""}, U'\t',
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = build(c.names);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->keyFor(0, c.r), c.want);
  }
}

// Right Alt as the compose key: it is the Multi_key and never held as a shift.
TEST(KeymapTable, ComposeKeyIsNeverHeld) {
  const auto table = build({"", "", "fr", "", "compose:ralt"});
  ASSERT_NE(table, nullptr);
  const KeymapGroup* g = table->group(0);
  ASSERT_NE(g, nullptr);
  EXPECT_GT(g->keys.size(), 90u);
  for (const auto& [r, k] : g->keys) {
    for (std::uint16_t h : k.hold) EXPECT_NE(h, kRightAlt) << "U+" << std::hex << std::uint32_t(r);
  }
  EXPECT_EQ(table->keysymKey(0, 0xff20 /* Multi_key */), key(kRightAlt));
}

TEST(KeymapTable, LayoutsOfAListAreTheirOwnGroups) {
  const auto table = build({"", "", "us,ru", ",phonetic", "lv3:ralt_switch"});
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->groupCount(), 2u);
  EXPECT_EQ(table->keyFor(0, U'q'), key(16));
  EXPECT_EQ(table->keyFor(0, U'я'), std::nullopt);
  EXPECT_EQ(table->keyFor(1, U'я'), key(16));  // phonetic: я on Q
  EXPECT_EQ(table->group(2), nullptr);
  EXPECT_EQ(table->keyFor(2, U'q'), std::nullopt);
}

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-compose-XXXXXX").string();
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = templ;
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Dead-key routes: the sequence through the character's own accent first; a sequence the
// applications' compose state does not give (here: missing from the file they read) is never
// offered.
TEST(KeymapTable, DeadKeyRoutesReplayedBeforeUse) {
  const std::string both =
      "<dead_circumflex> <e> : \"ê\"\n"
      "<dead_diaeresis> <e> : \"ë\"\n"
      "<dead_circumflex> <o> : \"ô\"\n"
      "<dead_diaeresis> <a> : \"ê\"\n";  // a misleading extra route for ê, file order first
  const ComposeTable sequences = parseComposeText(both, {}, [](const std::string&) {
    return std::optional<std::string>();
  });
  // The applications read a file without ô.
  TempFile file("<dead_circumflex> <e> : \"ê\"\n<dead_diaeresis> <e> : \"ë\"\n"
                "<dead_diaeresis> <a> : \"ê\"\n");
  const auto table = build({"", "", "fr", "", ""}, &sequences, file.path());
  ASSERT_NE(table, nullptr);
  // fr: dead circumflex on the [ key (26), dead diaeresis with Shift.
  EXPECT_EQ(table->deadKeyRouteFor(0, U'ê'), (KeyRoute{key(26), key(18)}));
  EXPECT_EQ(table->deadKeyRouteFor(0, U'ë'), (KeyRoute{key(26, kShift), key(18)}));
  EXPECT_EQ(table->deadKeyRouteFor(0, U'ô'), std::nullopt);
  // No compose table: no dead-key routes at all.
  const auto plain = build({"", "", "fr", "", ""});
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->deadKeyRouteFor(0, U'ê'), std::nullopt);
  EXPECT_EQ(plain->keyFor(0, U'é'), key(3));
}

// Compose-key routes where the keymap binds Multi_key: the shortest sequence, then the one
// with the fewest held keys, then file order; never for a character with a key of its own,
// and never one the applications' compose state does not give back.
TEST(KeymapTable, ComposeKeyRoutesReplayedBeforeUse) {
  const std::string lines =
      "<Multi_key> <apostrophe> <e> : \"é\"\n"
      "<Multi_key> <e> <apostrophe> : \"é\"\n"
      "<Multi_key> <minus> <minus> <period> : \"–\"\n"
      "<Multi_key> <C> <equal> : \"€\"\n"
      "<Multi_key> <equal> <e> : \"€\"\n"
      "<Multi_key> <x> <a> : \"a\"\n";
  const ComposeTable sequences = parseComposeText(
      lines + "<Multi_key> <o> <o> : \"°\"\n",
      {}, [](const std::string&) { return std::optional<std::string>(); });
  TempFile file(lines);  // the applications' file has no °
  const auto table = build({"", "", "us", "", "compose:ralt"}, &sequences, file.path());
  ASSERT_NE(table, nullptr);
  const keyPress multi = key(kRightAlt);
  EXPECT_EQ(table->composeKeyRouteFor(0, U'é'), (KeyRoute{multi, key(40), key(18)}));
  EXPECT_EQ(table->composeKeyRouteFor(0, U'–'), (KeyRoute{multi, key(12), key(12), key(52)}));
  EXPECT_EQ(table->composeKeyRouteFor(0, U'€'), (KeyRoute{multi, key(13), key(18)}));
  EXPECT_EQ(table->composeKeyRouteFor(0, U'a'), std::nullopt);
  EXPECT_EQ(table->keyFor(0, U'a'), key(30));
  EXPECT_EQ(table->composeKeyRouteFor(0, U'°'), std::nullopt);
  // Without a compose key in the keymap: none at all.
  const auto plain = build({"", "", "us", "", ""}, &sequences, file.path());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->composeKeyRouteFor(0, U'é'), std::nullopt);
}

TEST(KeymapTable, WhatCannotBeCompiledIsAnError) {
  struct Case {
    const char* name;
    KeymapSource source;
    std::string wantStart;
  };
  const Case cases[] = {
      {"unknown layout", {KeymapNames{"", "", "zz", "nonsense", ""}, "t"},
       "\"zz(nonsense)\" cannot be compiled: "},
      {"unknown variant", {KeymapNames{"", "", "de", "nosuchvariant", ""}, "t"},
       "\"de(nosuchvariant)\" cannot be compiled: "},
      {"one bad layout of a list", {KeymapNames{"", "", "us,zz", "", ""}, "t"},
       "\"zz\" cannot be compiled: "},
      {"an empty name in a list", {KeymapNames{"", "", "us,", "", ""}, "t"},
       "an empty layout name in \"us,\""},
      {"broken text", {std::string("xkb_keymap { xkb_symbols { key <AE01> { [ 1 ] ; "), "t"},
       "the keymap text cannot be compiled: "},
      {"empty text", {std::string(), "t"}, "the keymap text cannot be compiled: "},
      {"text with bytes that are no text", {std::string("\x01\xff\0xkb_keymap {", 14), "t"},
       "the keymap text cannot be compiled: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::shared_ptr<const KeymapTable>> t = buildKeymapTable(c.source, nullptr, "", "C");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text.substr(0, c.wantStart.size()), c.wantStart) << t.error().text;
  }
}

TEST(XkbOptions, Parse) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"lv3:caps_switch", "lv3:caps_switch"},
      {" lv3:caps_switch ,\tcompose:ralt ", "lv3:caps_switch,compose:ralt"},
      {",,eurosign:e,,", "eurosign:e"},
      {"grp:alt_shift_toggle,ctrl:nocaps", "grp:alt_shift_toggle,ctrl:nocaps"},
      {"keypad:pointerkeys,apple:alupckeys,caps:shift_nolock", "keypad:pointerkeys,apple:alupckeys,caps:shift_nolock"},
      {"lv3", std::nullopt},
      {":ralt", std::nullopt},
      {"compose:", std::nullopt},
      {"lv3:caps switch", std::nullopt},
      {"lv3:caps_switch(x)", std::nullopt},
      {"a:b:c", std::nullopt},
      {"lv3:ok,bad", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = parseXkbOptions(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got.ok()) << c.in;
    }
  }
  EXPECT_EQ(parseXkbOptions("lv3:ok, bad ").error().text,
            "\"bad\" is not an xkb option (group:name, e.g. lv3:caps_switch)");
}

TEST(XkbOptions, RulesListing) {
  const std::string listing =
      "! model\n  pc105  Generic 105-key PC\n"
      "! option\n"
      "  grp                  Switching to another layout\n"
      "  grp:switch           Right Alt (while pressed)\n"
      "\tlv3:caps_switch\tCaps Lock\r\n"
      "\n"
      "!   layout  \n  de   German\n"
      "! option\n  compose:ralt   Right Alt\n";
  EXPECT_EQ(optionsOfRulesList(listing),
            (std::vector<std::string>{"grp", "grp:switch", "lv3:caps_switch", "compose:ralt"}));
  EXPECT_TRUE(optionsOfRulesList("  grp:switch  no section\n").empty());
  EXPECT_TRUE(optionsOfRulesList("").empty());
  // Against the system's own rules.
  EXPECT_EQ(unknownXkbOptions("lv3:caps_switch,lv3:caps_swich,compose:ralt,eurosign:e"),
            std::vector<std::string>{"lv3:caps_swich"});
  EXPECT_TRUE(unknownXkbOptions("").empty());
}

}  // namespace
}  // namespace qv
