// Reading the keymap a desktop applies from the files it keeps: console-setup's keyboard file
// and KDE's kxkbrc, and KDE's layout list given its real variants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/desktop.h"

namespace qv {
namespace {

// A text and the names read from it (none: the text names no usable layout).
struct NamesCase {
  std::string_view text;
  std::optional<KeymapNames> want;
};

template <std::size_t N>
void expectNames(std::optional<KeymapNames> (*parse)(std::string_view), const NamesCase (&cases)[N]) {
  for (const NamesCase& c : cases) {
    EXPECT_EQ(parse(c.text), c.want) << c.text;
  }
}

TEST(ConsoleKeyboard, ShellAssignmentsAsConsoleSetupReadsThem) {
  const NamesCase cases[] = {
      // Debian's own file, as dpkg-reconfigure keyboard-configuration writes it.
      {"# KEYBOARD CONFIGURATION FILE\n\n# Consult the keyboard(5) manual page.\n\n"
       "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"de,ru\"\nXKBVARIANT=\"nodeadkeys,\"\n"
       "XKBOPTIONS=\"lv3:caps_switch,lv3:ralt_alt\"\n\nBACKSPACE=\"guess\"\n",
       KeymapNames{"", "pc105", "de,ru", "nodeadkeys,", "lv3:caps_switch,lv3:ralt_alt"}},
      // Single quotes, no quotes, export, a trailing comment, later lines override.
      {"XKBLAYOUT=fr\nexport XKBLAYOUT='us'\nXKBOPTIONS=compose:ralt # right Alt composes\n"
       "XKBMODEL=pc104; XKBVARIANT=\"\"\n",
       KeymapNames{"", "pc104", "us", "", "compose:ralt"}},
      // Quotes joined to plain text, escapes inside and outside double quotes.
      {"XKBLAYOUT=\"us\",'ru'\nXKBOPTIONS=a\\:b\"\\\\c\"\n",
       KeymapNames{"", "", "us,ru", "", "a:b\\c"}},
      // A value only the shell could work out is not taken; nor an unclosed quote.
      {"XKBLAYOUT=us\nXKBLAYOUT=$LANG_LAYOUT\nXKBOPTIONS=\"eurosign:e\nXKBVARIANT=`x`\n",
       KeymapNames{"", "", "us", "", ""}},
      {"XKBLAYOUT=\"\"\n", std::nullopt},
      {"XKBLAYOUT=us,,ru\n", std::nullopt},  // a gap would shift every later group
      {"", std::nullopt},
      {"XKBMODEL=pc105\n", std::nullopt},
      {"XKBLAYOUT = us\n", std::nullopt},  // not an assignment in a shell
      {"XKBLAYOUT", std::nullopt},
  };
  expectNames(parseConsoleKeyboard, cases);
}

TEST(ConsoleKeyboard, BackendReportsTheFileWithoutSwitching) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "console_kbd";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "keyboard").string();
  std::ofstream(path) << "XKBLAYOUT=\"us,gr\"\nXKBVARIANT=\",polytonic\"\nXKBOPTIONS=\"eurosign:e\"\n";
  std::unique_ptr<LayoutDesktop> d = openConsoleLayouts(path);
  ASSERT_NE(d, nullptr);
  const LayoutSetup s = d->current();
  EXPECT_EQ(s.layouts, (std::vector<LayoutParts>{{"us", ""}, {"gr", "polytonic"}}));
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.keymap, (KeymapSource{KeymapNames{"", "", "us,gr", ",polytonic", "eurosign:e"}, path}));
  EXPECT_FALSE(d->canSwitch());
  EXPECT_EQ(openConsoleLayouts((dir / "missing").string()), nullptr);
  std::ofstream(path) << "BACKSPACE=guess\n";
  EXPECT_EQ(openConsoleLayouts(path), nullptr);
}

TEST(Kxkbrc, LayoutGroupOnly) {
  const NamesCase cases[] = {
      // As Plasma's keyboard settings write it.
      {"[$Version]\nupdate_info=kxkb_variants.upd:split-variants\n\n[Layout]\n"
       "DisplayNames=,\nLayoutList=us,ru\nLayoutLoopCount=-1\nModel=pc104\n"
       "Options=grp:alt_shift_toggle,compose:ralt\nResetOldOptions=true\nUse=true\n"
       "VariantList=dvorak,phonetic\n",
       KeymapNames{"", "pc104", "us,ru", "dvorak,phonetic", "grp:alt_shift_toggle,compose:ralt"}},
      // Keys of other groups are not the layout's; blanks around '=' are the file's own.
      {"[Other]\nLayoutList=fr\n[Layout]\n  LayoutList = de \nVariantList=\n",
       KeymapNames{"", "", "de", "", ""}},
      {"LayoutList=us\n", std::nullopt},  // before any group
      {"[Layout]\nUse=false\n", std::nullopt},
      {"[Layout]\nLayoutList=us,,ru\n", std::nullopt},
      {"", std::nullopt},
  };
  expectNames(parseKxkbrc, cases);
}

TEST(Kxkbrc, KWinLayoutsTakeTheirVariantsInOrder) {
  struct Case {
    std::vector<std::string> kwin;
    KeymapNames kxkbrc;
    std::vector<LayoutParts> want;
  };
  const Case cases[] = {
      {{"us", "ru"}, {"", "", "us,ru", "dvorak,", ""}, {{"us", "dvorak"}, {"ru", ""}}},
      // The same layout twice: the n-th of KWin's list is the n-th of kxkbrc's.
      {{"us", "de", "us"},
       {"", "", "us,de,us", ",neo,intl", ""},
       {{"us", ""}, {"de", "neo"}, {"us", "intl"}}},
      // kxkbrc missing or naming other layouts: no variant is made up.
      {{"us", "ru"}, {}, {{"us", ""}, {"ru", ""}}},
      {{"fr"}, {"", "", "us", "dvorak", ""}, {{"fr", ""}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kdeLayoutsWithVariants(c.kwin, c.kxkbrc), c.want);
  }
}

TEST(KeymapNames, JoinedByPosition) {
  EXPECT_EQ(keymapNamesOf({{"us", ""}, {"ru", "phonetic"}}, "compose:ralt", "pc105"),
            (KeymapNames{"", "pc105", "us,ru", ",phonetic", "compose:ralt"}));
  EXPECT_EQ(keymapNamesOf({{"de", ""}, {"us", ""}}, "", ""),
            (KeymapNames{"", "", "de,us", "", ""}));
  using namespace std::string_view_literals;
  EXPECT_EQ(keymapNamesFromRulesNames("evdev\0pc105\0us,ru\0,\0grp:alt_shift_toggle"sv),
            (KeymapNames{"evdev", "pc105", "us,ru", ",", "grp:alt_shift_toggle"}));
}

}  // namespace
}  // namespace qv
