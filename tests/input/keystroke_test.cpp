// Keystroke frames: characters, modifiers, named and media keys, held modifiers.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input/held.h"
#include "input/keys.h"
#include "input_fixture.h"
#include "desktop/desktop.h"

namespace qv::test {
namespace {

// Drives the input calls with characters, key names, held modifiers and buttons, and compares the
// key events that reach the fake device, split into frames, with exact expected lists. The first
// tests work on the US tables; the routed fixtures then pin a keymap or hand in a fake desktop,
// and the same typing calls follow that layout. Modifier masks are 1 Ctrl, 2 Shift, 4 Alt, 8 Meta
// and 16 AltGr. A fixture must set its layout, options and desktop before RoutedInputTest::SetUp,
// because layoutInit runs there.
constexpr std::uint16_t kCtrl = KEY_LEFTCTRL, kShift = KEY_LEFTSHIFT, kAlt = KEY_LEFTALT,
                        kMeta = KEY_LEFTMETA, kAltGr = KEY_RIGHTALT;

// Press and release share one frame, so a case that lists tapOf(KEY_A) fails if the two are split
// by a frame end.
std::vector<Ev> tapOf(std::uint16_t code) { return {down(code), up(code)}; }

// Modifiers go down together in one frame before the tap and come up in one frame after it, in
// reverse order. Mask 3 is Ctrl (1) plus Shift (2). Shift may come from the mask or from the
// character: "A" with mask 1 gives the same frames as "a" with mask 3.
TEST_F(InputTest, CharacterFrames) {
  runCases({
      {"a", [] { typeChar("a", 0); }, {tapOf(KEY_A)}},
      {"A needs Shift in frames of its own", [] { typeChar("A", 0); },
       {{down(kShift)}, tapOf(KEY_A), {up(kShift)}}},
      {"Ctrl+Shift+A", [] { typeChar("a", 3); },
       {{down(kCtrl), down(kShift)}, tapOf(KEY_A), {up(kShift), up(kCtrl)}}},
      {"A with Ctrl merges Shift", [] { typeChar("A", 1); },
       {{down(kCtrl), down(kShift)}, tapOf(KEY_A), {up(kShift), up(kCtrl)}}},
      {"all five modifiers in bit order, released in reverse", [] { typeChar("z", 31); },
       {{down(kCtrl), down(kShift), down(kAlt), down(kMeta), down(kAltGr)},
        tapOf(KEY_Z),
        {up(kAltGr), up(kMeta), up(kAlt), up(kShift), up(kCtrl)}}},
      {"unknown mask bits are ignored", [] { typeChar("a", 32 | 64 | (std::int64_t{1} << 40)); },
       {tapOf(KEY_A)}},
      {"5", [] { typeChar("5", 0); }, {tapOf(KEY_5)}},
      {"% is Shift+5", [] { typeChar("%", 0); }, {{down(kShift)}, tapOf(KEY_5), {up(kShift)}}},
      {"space", [] { typeChar(" ", 0); }, {tapOf(KEY_SPACE)}},
      {"~", [] { typeChar("~", 0); }, {{down(kShift)}, tapOf(KEY_GRAVE), {up(kShift)}}},
      {"only the first character", [] { typeChar("ab", 0); }, {tapOf(KEY_A)}},
      {"empty text", [] { typeChar("", 0); }, {}},
      {"U+0000", [] { typeChar(std::string("\0b", 2), 0); }, {}},
      {"tab is not a character", [] { typeChar("\t", 0); }, {}},
      {"accented letter under US is its base letter", [] { typeChar("é", 0); },
       {tapOf(KEY_E)}},
      {"non-US character under US", [] { typeChar("€", 0); }, {}},
      {"invalid first byte", [] { typeChar("\xff" "a", 0); }, {}},
      {"text skips what US cannot type", [] { typeString("a\tb"); },
       {tapOf(KEY_A), tapOf(KEY_B)}},
      {"text with invalid bytes", [] { typeString("H\xc3i"); },
       {{down(kShift)}, tapOf(KEY_H), {up(kShift)}, tapOf(KEY_I)}},
      {"text with U+0000", [] { typeString(std::string("1\0" "2", 3)); },
       {tapOf(KEY_1), tapOf(KEY_2)}},
  });
}

// Three tabs are sent, two inside the text and one through typeChar, and one log line is expected
// for them all. The letters around the tabs must still arrive.
TEST_F(InputTest, UntypableCharacterIsLoggedOncePerRun) {
  typeString("a\tb\t");
  typeChar("\t", 0);
  int tabLines = 0;
  // The comparison adds 0 or 1, so a log line that names the character twice still counts once.
  for (const auto& l : logLines) tabLines += l.find("U+0009") != std::string::npos;
  EXPECT_EQ(tabLines, 1);
  EXPECT_EQ(frames(), (Frames{tapOf(KEY_A), tapOf(KEY_B)}));
}

// The expected codes are written out here with the kernel's constants rather than read from the
// tables under test, so a wrong entry there cannot agree with itself.
TEST_F(InputTest, UsTablesMatchTheKernelKeyCodes) {
  const std::uint16_t letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                   KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                   KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  // Kernel codes follow the rows of the keyboard, not the alphabet (KEY_A is 30, KEY_B is 48),
  // which is why a code is looked up in letters and not computed from i.
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(asciiKey(U'a' + i), (KeyEntry{letters[i], false})) << char('a' + i);
    EXPECT_EQ(asciiKey(U'A' + i), (KeyEntry{letters[i], true})) << char('A' + i);
  }
  // One physical key with the two characters it types; chars[0] must come back with a false Shift
  // flag and chars[1] with a true one.
  struct Row {
    const char* chars;  // without Shift, with Shift
    std::uint16_t code;
  };
  const Row rows[] = {
      {"1!", KEY_1}, {"2@", KEY_2}, {"3#", KEY_3}, {"4$", KEY_4}, {"5%", KEY_5},
      {"6^", KEY_6}, {"7&", KEY_7}, {"8*", KEY_8}, {"9(", KEY_9}, {"0)", KEY_0},
      {"-_", KEY_MINUS}, {"=+", KEY_EQUAL}, {"[{", KEY_LEFTBRACE}, {"]}", KEY_RIGHTBRACE},
      {"\\|", KEY_BACKSLASH}, {";:", KEY_SEMICOLON}, {"'\"", KEY_APOSTROPHE},
      {"`~", KEY_GRAVE}, {",<", KEY_COMMA}, {".>", KEY_DOT}, {"/?", KEY_SLASH},
  };
  // Collects the characters of all rows, so that the loop over ASCII below can tell a character
  // listed here from one that the table has but the rows lack.
  std::set<char32_t> covered;
  for (const Row& r : rows) {
    EXPECT_EQ(asciiKey(r.chars[0]), (KeyEntry{r.code, false})) << r.chars[0];
    EXPECT_EQ(asciiKey(r.chars[1]), (KeyEntry{r.code, true})) << r.chars[1];
    // Going through unsigned char keeps a plain char, which may be signed, from turning into a
    // huge char32_t when it is widened.
    covered.insert(static_cast<unsigned char>(r.chars[0]));
    covered.insert(static_cast<unsigned char>(r.chars[1]));
  }
  EXPECT_EQ(asciiKey(U' '), (KeyEntry{KEY_SPACE, false}));
  // The 21 rows and the space make 22. The count is of keys, not of characters, and it catches an
  // entry added to the table without a row here.
  EXPECT_EQ(usSymbolCount(), 22u);
  // Nothing else of ASCII or beyond has a US key.
  for (char32_t r : {U'\t', U'\n', U'\r', U'\x7f', U'\0', U'é', U'€', U'\uFFFD'})
    EXPECT_FALSE(asciiKey(r).has_value()) << static_cast<int>(r);
  // The range 0x21 to 0x7e holds 94 characters: 52 letters, checked above, and 42 from the 21
  // rows. Each of the 42 must be both in the rows and in the table, so a gap on either side fails.
  for (char32_t r = 0x21; r < 0x7f; ++r) {
    const bool alnum = (r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z');
    if (!alnum && !covered.count(r)) ADD_FAILURE() << "unexpected US character " << char(r);
    if (!alnum) {
      EXPECT_TRUE(asciiKey(r).has_value()) << char(r);
    }
  }
  // A letter and a symbol that have US keys of their own still give nothing here, so digitKey must
  // not fall back to the general table.
  EXPECT_EQ(digitKey(U'a'), std::nullopt);
  EXPECT_EQ(digitKey(U'-'), std::nullopt);
}

// Each name is looked up one by one, then the table sizes are compared. The lookups find wrong or
// missing entries, the sizes find extra ones. Aliases such as "enter" and "return" count as two
// entries.
TEST_F(InputTest, NamedAndMediaKeyTablesMatchTheKernelKeyCodes) {
  const std::pair<const char*, std::uint16_t> named[] = {
      {"tab", KEY_TAB},       {"enter", KEY_ENTER},     {"return", KEY_ENTER},
      {"backspace", KEY_BACKSPACE}, {"space", KEY_SPACE}, {"esc", KEY_ESC},
      {"escape", KEY_ESC},    {"left", KEY_LEFT},       {"right", KEY_RIGHT},
      {"up", KEY_UP},         {"down", KEY_DOWN},       {"home", KEY_HOME},
      {"end", KEY_END},       {"fdel", KEY_DELETE},     {"f1", KEY_F1},
      {"f2", KEY_F2},         {"f3", KEY_F3},           {"f4", KEY_F4},
      {"f5", KEY_F5},         {"f6", KEY_F6},           {"f7", KEY_F7},
      {"f8", KEY_F8},         {"f9", KEY_F9},           {"f10", KEY_F10},
      {"f11", KEY_F11},       {"f12", KEY_F12},         {"kp0", KEY_KP0},
      {"kp1", KEY_KP1},       {"kp2", KEY_KP2},         {"kp3", KEY_KP3},
      {"kp4", KEY_KP4},       {"kp5", KEY_KP5},         {"kp6", KEY_KP6},
      {"kp7", KEY_KP7},       {"kp8", KEY_KP8},         {"kp9", KEY_KP9},
      {"kpdot", KEY_KPDOT},   {"kpplus", KEY_KPPLUS},   {"kpminus", KEY_KPMINUS},
      {"kpmul", KEY_KPASTERISK}, {"kpdiv", KEY_KPSLASH}, {"kpenter", KEY_KPENTER},
  };
  for (const auto& [name, code] : named) EXPECT_EQ(namedKey(name), code) << name;
  EXPECT_EQ(namedKeyCount(), std::size(named));

  const std::pair<const char*, std::uint16_t> media[] = {
      {"playpause", KEY_PLAYPAUSE}, {"next", KEY_NEXTSONG},  {"prev", KEY_PREVIOUSSONG},
      {"mute", KEY_MUTE},           {"volup", KEY_VOLUMEUP}, {"voldown", KEY_VOLUMEDOWN},
      {"brightup", KEY_BRIGHTNESSUP}, {"brightdown", KEY_BRIGHTNESSDOWN},
  };
  for (const auto& [name, code] : media) EXPECT_EQ(mediaKey(name), code) << name;
  EXPECT_EQ(mediaKeyCount(), std::size(media));

  // Names match exactly: another case or a trailing space is a miss. "volup" is missing here and
  // "tab" below because the named and media tables do not look into each other.
  for (const char* missing : {"Enter", "ENTER", "pageup", "pagedown", "insert", "f13", "",
                              "enter ", "volup"})
    EXPECT_EQ(namedKey(missing), std::nullopt) << missing;
  for (const char* missing : {"VolUp", "play", "tab", ""})
    EXPECT_EQ(mediaKey(missing), std::nullopt) << missing;

  // Just one known bit gives a key; none, several or an unknown one give 0. The last row has bit
  // 32 set besides bit 0: cut to 32 bits it would be 1 and wrongly pass for Ctrl, so the whole
  // 64-bit value has to be compared.
  const std::pair<std::int64_t, std::uint16_t> mods[] = {
      {1, kCtrl}, {2, kShift}, {4, kAlt}, {8, kMeta}, {16, kAltGr},
      {0, 0},     {3, 0},      {32, 0},   {-1, 0},    {(std::int64_t{1} << 32) | 1, 0},
  };
  for (const auto& [bit, code] : mods) EXPECT_EQ(modKey(bit), code) << bit;
}

// Named keys take a mask and are wrapped like characters: 5 is Ctrl (1) plus Alt (4). Media keys
// take none. An unknown name must leave no trace, not even an empty frame.
TEST_F(InputTest, NamedAndMediaKeyFrames) {
  runCases({
      {"return", [] { pressNamed("return", 0); }, {tapOf(KEY_ENTER)}},
      {"enter", [] { pressNamed("enter", 0); }, {tapOf(KEY_ENTER)}},
      {"Enter is unknown", [] { pressNamed("Enter", 0); }, {}},
      {"Alt+left", [] { pressNamed("left", 4); }, {{down(kAlt)}, tapOf(KEY_LEFT), {up(kAlt)}}},
      {"Ctrl+Alt+fdel", [] { pressNamed("fdel", 5); },
       {{down(kCtrl), down(kAlt)}, tapOf(KEY_DELETE), {up(kAlt), up(kCtrl)}}},
      {"kpenter", [] { pressNamed("kpenter", 0); }, {tapOf(KEY_KPENTER)}},
      {"volup taps alone", [] { consumer("volup"); }, {tapOf(KEY_VOLUMEUP)}},
      {"media keys ignore held modifiers", [] {
         // The held Ctrl is neither let go for the media key nor pressed again, so the tap follows
         // the first frame with nothing around it.
         setModifierHeld(1, true);
         consumer("playpause");
       },
       {{down(kCtrl)}, tapOf(KEY_PLAYPAUSE)}},
      {"unknown media key", [] { consumer("VolUp"); }, {}},
  });
}

// A modifier that is already held is left out of both the press and the release around a key.
// Leaving it out of the press alone would let the first typed character end the user's hold.
TEST_F(InputTest, HeldModifierFrames) {
  runCases({
      {"A with Shift held presses no Shift", [] {
         setModifierHeld(2, true);
         typeChar("A", 0);
         setModifierHeld(2, false);
       },
       {{down(kShift)}, tapOf(KEY_A), {up(kShift)}}},
      {"held Ctrl is not pressed again by mods", [] {
         // Mask 3 asks for Ctrl and Shift. Ctrl is already down, so Shift alone is wrapped around
         // the tap, and Ctrl stays down afterwards.
         setModifierHeld(1, true);
         typeChar("a", 3);
       },
       {{down(kCtrl)}, {down(kShift)}, tapOf(KEY_A), {up(kShift)}}},
      {"repeated hold sends another key-down", [] {
         setModifierHeld(16, true);
         setModifierHeld(16, true);
       },
       {{down(kAltGr)}, {down(kAltGr)}}},
      {"letting go of a modifier that is not held still sends key-up",
       [] { setModifierHeld(8, false); }, {{up(kMeta)}}},
      {"not a single modifier bit", [] {
         // Unknown, combined, empty and negative masks are all refused before anything is written,
         // so the case expects no frames at all.
         setModifierHeld(32, true);
         setModifierHeld(3, true);
         setModifierHeld(0, true);
         setModifierHeld(-2, true);
       },
       {}},
      {"release with nothing held is one frame end", [] { releaseAllModifiers(); }, {{}}},
      {"release lets go of modifiers in bit order, then buttons", [] {
         // Alt is held before Ctrl and right before left, the reverse of the expected release. The
         // frame therefore shows that release follows a fixed order and not the order of pressing.
         setModifierHeld(4, true);
         setModifierHeld(1, true);
         mouseButton(1, true, 0);
         mouseButton(0, true, 0);
         releaseAllModifiers();
       },
       {{down(kAlt)}, {down(kCtrl)}, {down(BTN_RIGHT)}, {down(BTN_LEFT)},
        {up(kCtrl), up(kAlt), up(BTN_LEFT), up(BTN_RIGHT)}}},
  });
}

// Held keys and buttons belong to the phone that pressed them: a phone's leaving lets go of
// its own only, and a key two phones hold stays down until both have let go.
TEST_F(InputTest, HoldsBelongToThePhoneThatPressed) {
  // Two owner numbers stand for two phones. The calls in other tests that pass no owner use the
  // default one.
  constexpr InputOwner a = 1, b = 2;
  // Each owner's leaving is a call of its own and ends a frame of its own, even when that owner
  // has nothing to let go of. The cases below count those empty frames.
  const auto leave = [](std::initializer_list<InputOwner> owners) {
    for (InputOwner o : owners) releaseAllModifiers(o);
  };
  runCases({
      {"another phone's leaving keeps A's Shift and middle button", [&] {
         // B holds nothing, so its leaving gives the empty third frame. A's leaving then brings up
         // both the key and the button in one frame.
         setModifierHeld(2, true, a);
         mouseButton(2, true, 0, a);
         leave({b});
         leave({a});
       },
       {{down(kShift)}, {down(BTN_MIDDLE)}, {}, {up(kShift), up(BTN_MIDDLE)}}},
      {"a key both hold goes up when the second lets go", [&] {
         // The second press sends another key-down although Ctrl is down already. When A leaves, B
         // still holds Ctrl, so an empty frame goes out; the key-up comes with B's own release.
         setModifierHeld(1, true, a);
         setModifierHeld(1, true, b);
         leave({a});
         setModifierHeld(1, false, b);
       },
       {{down(kCtrl)}, {down(kCtrl)}, {}, {up(kCtrl)}}},
      {"letting go of what another phone holds sends nothing", [&] {
         // B's two releases and its leaving give the three empty frames. This differs from a
         // modifier nobody holds, where letting go does send a key-up: here a key-up would end A's
         // hold.
         setModifierHeld(4, true, a);
         mouseButton(0, true, 0, a);
         setModifierHeld(4, false, b);
         mouseButton(0, false, 0, b);
         leave({b, a});
       },
       {{down(kAlt)}, {down(BTN_LEFT)}, {}, {}, {}, {up(kAlt), up(BTN_LEFT)}}},
      {"B's click while A drags leaves the drag alone", [&] {
         // B's press is sent again, but its release finds A still holding the left button and
         // turns into an empty frame. The button comes up when A leaves.
         mouseButton(0, true, 0, a);
         mouseButton(0, true, 0, b);
         mouseButton(0, false, 0, b);
         leave({a});
       },
       {{down(BTN_LEFT)}, {down(BTN_LEFT)}, {}, {up(BTN_LEFT)}}},
  });
  // The last case ends with A's leaving, so no owner may have a hold left in the shared state.
  EXPECT_EQ(heldInputState(), HeldInput{});
}

TEST_F(InputTest, HeldStateFollowsHoldsAndRelease) {
  setModifierHeld(2, true);
  setModifierHeld(16, true);
  setModifierHeld(32, true);  // ignored
  // The mask is the sum of the held bits, 2 + 16 = 18; the refused 32 must not show up in it.
  EXPECT_EQ(heldInputState(), (HeldInput{18, false, false}));
  setModifierHeld(2, false);
  setModifierHeld(1, false);  // not held: state unchanged
  EXPECT_EQ(heldInputState(), (HeldInput{16, false, false}));
  mouseButton(0, true, 0);
  mouseButton(1, true, 0);
  mouseButton(2, true, 0);
  // After the mask come left, right and middle. The shorter lists above leave out middle, which
  // then counts as not held.
  EXPECT_EQ(heldInputState(), (HeldInput{16, true, true, true}));
  releaseAllModifiers();
  EXPECT_EQ(heldInputState(), HeldInput{});
  // Typing with mods never changes what is held.
  typeChar("A", 31);
  EXPECT_EQ(heldInputState(), HeldInput{});
}

// Holds have to be tracked while the device is closed, or the state would be wrong for later
// callers. Clearing the events after the close makes the final check cover what the calls below
// write and nothing earlier.
TEST_F(InputTest, BookkeepingRunsWithoutADevice) {
  injectClose();
  fake().clearEvents();
  setModifierHeld(1, true);
  mouseButton(0, true, 0);
  typeString("abc");
  EXPECT_EQ(heldInputState(), (HeldInput{1, true, false}));
  releaseAllModifiers();
  EXPECT_EQ(heldInputState(), HeldInput{});
  EXPECT_TRUE(fake().events().empty());
}

// ---- Characters routed through a keymap ------------------------------------------------

// The host pinned to a real keymap, with the system's compose table of the C locale whatever
// the user's own files say.
class RoutedInputTest : public InputTest {
 protected:
  // The order matters: the environment has to be settled before layoutInit runs at the end.
  // Subclasses choose layout and options first and then call this.
  void SetUp() override {
    InputTest::SetUp();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) setEnv(name, "/nonexistent/quorvel-test");
    setEnv("LANG", "C");
    // LC_ALL and LC_CTYPE outrank LANG, so the C locale set above takes effect only with both of
    // them unset.
    for (const char* name : {"XCOMPOSEFILE", "XLOCALEDIR", "LC_ALL", "LC_CTYPE",
                             "QUORVEL_LAYOUT", "QUORVEL_XKB_OPTIONS"}) {
      setEnv(name, std::nullopt);
    }
    // An empty optional means success. On a failure the assertion ends the set-up and the test
    // body is skipped, while TearDown still restores the environment.
    ASSERT_EQ(layoutInit(layout, options), std::nullopt);
  }
  void TearDown() override {
    InputTest::TearDown();
    // Restoring runs backwards, so if a name was set twice, its oldest saved value is written last
    // and wins.
    for (auto it = savedEnv.rbegin(); it != savedEnv.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // Saves the present value and then sets the variable, or unsets it when value is empty. An unset
  // variable is kept apart from one set to an empty string, so that each comes back as it was.
  void setEnv(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before setenv or unsetenv runs, because the pointer
    // from getenv may not survive the change.
    savedEnv.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
  // A subclass overwrites these two before it calls SetUp here. An empty layout pins none, and the
  // layouts then come from the desktop.
  std::string layout = "fr";
  std::string options;
};

// Key codes name positions on a US keyboard, so on fr "A" is Shift with KEY_Q. A character with a
// dead key becomes two taps, and the message's modifiers are wrapped around each tap separately.
TEST_F(RoutedInputTest, RoutesBecomeFrames) {
  runCases({
      {"direct key", [] { typeChar("é", 0); }, {tapOf(KEY_2)}},
      {"third level with Ctrl from the message", [] { typeChar("€", 1); },
       {{down(kCtrl), down(kAltGr)}, tapOf(KEY_E), {up(kAltGr), up(kCtrl)}}},
      {"Shift in the route", [] { typeChar("A", 0); },
       {{down(kShift)}, tapOf(KEY_Q), {up(kShift)}}},
      {"the message's Shift and the route's are one key", [] { typeChar("A", 2); },
       {{down(kShift)}, tapOf(KEY_Q), {up(kShift)}}},
      {"dead key first, then the base letter", [] { typeChar("ê", 0); },
       {tapOf(KEY_LEFTBRACE), tapOf(KEY_E)}},
      {"message mods wrap each key of the route", [] { typeChar("ê", 4); },
       {{down(kAlt)}, tapOf(KEY_LEFTBRACE), {up(kAlt)}, {down(kAlt)}, tapOf(KEY_E), {up(kAlt)}}},
      {"held AltGr is not pressed by the route", [] {
         setModifierHeld(16, true);
         typeChar("€", 0);
       },
       {{down(kAltGr)}, tapOf(KEY_E)}},
      {"no route: nothing, and no US fallback", [] { typeChar("☃", 0); }, {}},
      {"text mixes routes", [] { typeString("é€☃"); },
       {tapOf(KEY_2), {down(kAltGr)}, tapOf(KEY_E), {up(kAltGr)}}},
  });
  // The snowman is asked for twice above, once alone and once within a text, yet the log may name
  // it only once.
  int skipped = 0;
  for (const std::string& l : logLines) {
    skipped += l.find("layout fr cannot type '☃' (U+2603) — no key and no dead-key route; "
                      "skipped") != std::string::npos;
  }
  EXPECT_EQ(skipped, 1);
}

// Level three on Caps Lock and Right Alt as a plain Alt: the route holds Caps Lock, while the
// phone's own AltGr bit keeps Right Alt.
class ThirdLevelElsewhereTest : public RoutedInputTest {
 protected:
  void SetUp() override {
    layout = "de";
    options = "lv3:caps_switch,lv3:ralt_alt";
    RoutedInputTest::SetUp();
  }
};

// Mask 18 is Shift (2) plus AltGr (16). The route's Caps Lock joins them as the last key down and
// the first one up. AltGr does not replace it, since Right Alt is a plain Alt under these options.
TEST_F(ThirdLevelElsewhereTest, RoutePressesTheKeymapsKey) {
  runCases({
      {"third level from the route", [] { typeChar("@", 0); },
       {{down(KEY_CAPSLOCK)}, tapOf(KEY_Q), {up(KEY_CAPSLOCK)}}},
      {"phone's AltGr and the route's third level", [] { typeChar("@", 16 | 2); },
       {{down(kShift), down(kAltGr), down(KEY_CAPSLOCK)}, tapOf(KEY_Q),
        {up(KEY_CAPSLOCK), up(kAltGr), up(kShift)}}},
      {"a held Right Alt does not give the third level here", [] {
         setModifierHeld(16, true);
         typeChar("@", 0);
       },
       {{down(kAltGr)}, {down(KEY_CAPSLOCK)}, tapOf(KEY_Q), {up(KEY_CAPSLOCK)}}},
      {"the y/z keys of de", [] { typeString("zy"); }, {tapOf(KEY_Y), tapOf(KEY_Z)}},
  });
}

// A desktop with us and ru in effect on us that refuses every switch (a compositor gone, a
// desktop that says no).
class RefusingDesktop final : public LayoutDesktop {
 public:
  std::string source() const override { return "refusing desktop"; }
  // Two layouts with index 0, us, in effect.
  LayoutSetup current() override { return {{LayoutParts{"us", ""}, LayoutParts{"ru", ""}}, 0, {}}; }
  void watch(std::function<void()>) override {}
  // Saying yes here lets a switch be tried, so the refusal comes at lockLayout, in the middle of
  // typing.
  bool canSwitch() const override { return true; }
  // Index 0 is already in effect and succeeds; asking for ru, index 1, fails.
  bool lockLayout(std::size_t index) override { return index == 0; }
};

class RefusedSwitchTest : public RoutedInputTest {
 protected:
  void SetUp() override {
    LayoutSystem sys;
    sys.desktop = [] { return std::make_unique<RefusingDesktop>(); };
    // The fake desktop must be in place before the base set-up, which initialises the layout; the
    // empty layout name then leaves the choice to it.
    setLayoutSystemForTest(sys);
    layout = "";
    RoutedInputTest::SetUp();
  }
};

// The run on ru holds the comma and the space that us types too: refused, those are still
// typed, as the log line says, and only the Cyrillic letters are left out.
TEST_F(RefusedSwitchTest, WhatTheLayoutInEffectHasIsStillTyped) {
  // Of the eleven characters the nine Cyrillic letters are dropped, and the comma and the space
  // remain.
  typeString("Привет, мир");
  EXPECT_EQ(frames(), (Frames{tapOf(KEY_COMMA), tapOf(KEY_SPACE)}));
  typeString("hi");
  // frames() still holds the two taps from the first text, so they are listed again before h and
  // i.
  EXPECT_EQ(frames(), (Frames{tapOf(KEY_COMMA), tapOf(KEY_SPACE), tapOf(KEY_H), tapOf(KEY_I)}));
  EXPECT_EQ(std::count(logLines.begin(), logLines.end(),
                       "could not switch the keyboard layout to ru for a moment; the characters "
                       "that need it are skipped"),
            1);
}

// A desktop with two layouts that switches when asked, as the user can too; it notes how
// many records the device had when each switch came, so a test sees where the switches fall
// among the keys.
class RecordingDesktop final : public LayoutDesktop {
 public:
  // Starts with the first layout in effect. The fake device is borrowed and must outlive this
  // object.
  RecordingDesktop(std::vector<LayoutParts> layouts, bool canSwitch, FakeUinput* fake)
      : setup_{std::move(layouts), 0, {}}, canSwitch_(canSwitch), fake_(fake) {}
  std::string source() const override { return "recording desktop"; }
  LayoutSetup current() override {
    std::lock_guard lock(mu_);
    return setup_;
  }
  void watch(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
  }
  bool canSwitch() const override { return canSwitch_; }
  // Notes the number of device records at the moment of the switch and does not call the watcher;
  // the news goes out from userSwitch alone.
  bool lockLayout(std::size_t index) override {
    std::lock_guard lock(mu_);
    setup_.active = index;
    locks.emplace_back(index, fake_->events().size());
    return true;
  }
  // The user's own switch, with the news a desktop sends.
  void userSwitch(std::size_t index) {
    // The callback is copied under the lock and called after it is released. It may ask for
    // current(), which takes the same non-recursive mutex and would otherwise deadlock.
    std::function<void()> changed;
    {
      std::lock_guard lock(mu_);
      setup_.active = index;
      changed = changed_;
    }
    if (changed) changed();
  }
  std::vector<std::pair<std::size_t, std::size_t>> locks;  // (layout, records before it)

 private:
  std::mutex mu_;
  LayoutSetup setup_;
  const bool canSwitch_;
  FakeUinput* fake_;
  std::function<void()> changed_;
};

class FollowedDesktopTest : public RoutedInputTest {
 protected:
  // Stands in for SetUp, because each test picks its own layouts. The events are cleared last, so
  // the record counts noted by the desktop start from zero.
  void follow(std::vector<LayoutParts> layouts, bool canSwitch) {
    auto desk = std::make_unique<RecordingDesktop>(std::move(layouts), canSwitch, &fake());
    // The plain pointer is taken before ownership moves away, so that the test can still reach the
    // desktop.
    desktop = desk.get();
    // A std::function needs a copyable callable and a unique_ptr is not one, so it travels inside
    // a shared_ptr. The desktop can be handed over once; a second call would give null.
    auto handOver = std::make_shared<std::unique_ptr<LayoutDesktop>>(std::move(desk));
    LayoutSystem sys;
    sys.desktop = [handOver] { return std::move(*handOver); };
    setLayoutSystemForTest(sys);
    layout = "";
    RoutedInputTest::SetUp();
    fake().clearEvents();
  }
  // Empty on purpose: the base set-up runs inside follow, once the layouts are known.
  void SetUp() override {}
  // Asked between characters: true the first `n` times, as for a phone that then goes.
  static StillWanted goneAfter(int n, std::function<void(int)> onAsk = {}) {
    // The counter is shared, so copies of the returned function go on counting together.
    auto asked = std::make_shared<int>(0);
    return [asked, n, onAsk] {
      ++*asked;
      // The hook sees the number of the question, starting at 1, and runs before the answer is
      // given, so a change it makes is in place when typing goes on.
      if (onAsk) onAsk(*asked);
      return *asked <= n;
    };
  }
  RecordingDesktop* desktop = nullptr;
};

// A phone that goes during a run typed under a switch stops it within one character, and
// the user's layout comes back at once.
TEST_F(FollowedDesktopTest, SwitchedRunStopsWhenItsPhoneGoes) {
  follow({LayoutParts{"us", ""}, LayoutParts{"ru", ""}}, true);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "ж";
  // Asked before the run, then before each of its characters: gone at the fifth question.
  typeString(text, goneAfter(4));
  // Question one comes before the run and two to four before a character each, which gives three
  // taps of the 2,000.
  EXPECT_EQ(frames(), (Frames{tapOf(KEY_SEMICOLON), tapOf(KEY_SEMICOLON), tapOf(KEY_SEMICOLON)}));
  ASSERT_EQ(desktop->locks.size(), 2u);
  // The switch to layout 1 came with zero records written, so no key was typed on the wrong
  // layout. The second switch must go back to layout 0.
  EXPECT_EQ(desktop->locks[0], (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_EQ(desktop->locks[1].first, 0u);
  EXPECT_EQ(desktop->current().active, 0u);
}

// The user switches layout in the middle of a long text: the rest is planned again and
// typed on the keys of the layout now in effect.
TEST_F(FollowedDesktopTest, TextFollowsALayoutChangedWhileItIsTyped) {
  follow({LayoutParts{"us", ""}, LayoutParts{"de", ""}}, false);
  // The third question comes after two letters, and the switch made there moves the remaining four
  // to the other key. The limit of 100 is far above the questions six letters need, so the text is
  // not cut short.
  typeString("zzzzzz", goneAfter(100, [this](int asked) {
               if (asked == 3) desktop->userSwitch(1);
             }));
  // z is KEY_Z on us and KEY_Y on de.
  EXPECT_EQ(frames(), (Frames{tapOf(KEY_Z), tapOf(KEY_Z), tapOf(KEY_Y), tapOf(KEY_Y),
                              tapOf(KEY_Y), tapOf(KEY_Y)}));
  // With canSwitch false the text has to follow the user's layout; no switch may be asked for.
  EXPECT_TRUE(desktop->locks.empty());
}

}  // namespace
}  // namespace qv::test
