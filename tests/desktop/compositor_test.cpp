// What Wayland compositors' IPC answers about keyboards (the replies below are sway 1.7's and
// Hyprland's own, byte for byte where they were captured), sway's framing, and the layouts a
// keymap's own layout names stand for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "desktop/desktop.h"

namespace qv {
namespace {

// sway 1.7's GET_INPUTS reply, nested on an X server, with a virtual keyboard (a client's own
// keymap, its layout unnamed) listed first.
constexpr std::string_view kSwayInputs = R"([
  {
    "identifier": "0:0:virtual_keyboard",
    "name": "virtual keyboard",
    "vendor": 0,
    "product": 0,
    "type": "keyboard",
    "xkb_layout_names": [
      null
    ],
    "xkb_active_layout_index": 0,
    "xkb_active_layout_name": null
  },
  {
    "identifier": "0:0:X11_pointer",
    "name": "X11 pointer",
    "vendor": 0,
    "product": 0,
    "type": "pointer",
    "scroll_factor": 1.0
  },
  {
    "identifier": "0:0:X11_keyboard",
    "name": "X11 keyboard",
    "vendor": 0,
    "product": 0,
    "type": "keyboard",
    "xkb_layout_names": [
      "German",
      "Russian"
    ],
    "xkb_active_layout_index": 1,
    "xkb_active_layout_name": "Russian"
  }
])";

TEST(SwayInputs, FollowsOurKeyboardElseTheFirstWithNamedLayouts) {
  // The last two characters of the reply are the newline and the closing bracket, so the text goes
  // in right after the final entry, which is why it starts with a comma. Our device thus comes
  // last, showing that it wins by name and not by position.
  const std::string ours = std::string(kSwayInputs).insert(
      kSwayInputs.size() - 2, R"(,
  {
    "identifier": "4660:22136:Quorvel_Virtual_Input",
    "name": "Quorvel Virtual Input",
    "vendor": 4660,
    "product": 22136,
    "type": "keyboard",
    "xkb_layout_names": [
      "German",
      "Russian"
    ],
    "xkb_active_layout_index": 0,
    "xkb_active_layout_name": "German"
  })");
  // Our own virtual keyboard (keys of our own) carries the seat's layout names too, and sway
  // may list it before the user's keyboard: it is never taken for the user's.
  const std::string virtualFirst = std::string("[\n") + R"(  {
    "identifier": "0:0:virtual_keyboard",
    "name": "virtual_keyboard",
    "type": "keyboard",
    "xkb_layout_names": ["German", "Russian"],
    "xkb_active_layout_index": 0,
    "xkb_active_layout_name": "German"
  },)" + std::string(kSwayInputs.substr(1));
  // The second keyboard here has no layouts, so the virtual one is the first with a named layout
  // and is returned despite its identifier.
  const std::string virtualOnly = R"([{"identifier": "0:0:virtual_keyboard", "type": "keyboard",
    "xkb_layout_names": ["German"], "xkb_active_layout_index": 0}, {"identifier": "1:1:kbd",
    "type": "keyboard"}])";
  // The expected values give, in order, the identifier, the layout names, the active index, the
  // active name, the keymap names (left empty for sway) and whether the keyboard is our own
  // device.
  struct Case {
    std::string reply;
    std::optional<CompositorKeyboard> want;
  };
  // A null layout name is read as an empty string and an index of -1 as no index. The row cut off
  // before the pointer entry adds "{}" so that the comma left behind still leads to a valid list;
  // an entry without a type is passed over.
  const Case cases[] = {
      {virtualFirst,
       CompositorKeyboard{"0:0:X11_keyboard", {"German", "Russian"}, 1, "Russian", {}, false}},
      {virtualOnly, CompositorKeyboard{"0:0:virtual_keyboard", {"German"}, 0, "", {}, false}},
      {std::string(kSwayInputs),
       CompositorKeyboard{"0:0:X11_keyboard", {"German", "Russian"}, 1, "Russian", {}, false}},
      {ours, CompositorKeyboard{"4660:22136:Quorvel_Virtual_Input", {"German", "Russian"}, 0,
                                "German", {}, true}},
      // Only unnamed layouts: the first keyboard still answers for the layout in effect.
      {std::string(kSwayInputs.substr(0, kSwayInputs.find("  {\n    \"identifier\": \"0:0:X11_pointer"))) +
           "  {}\n]",
       CompositorKeyboard{"0:0:virtual_keyboard", {""}, 0, "", {}, false}},
      {"[]", std::nullopt},
      {R"([{"identifier": "1:1:kbd", "type": "pointer"}])", std::nullopt},
      {R"({"identifier": "1:1:kbd", "type": "keyboard"})", std::nullopt},  // not a list
      {R"([{"identifier": "1:1:kbd", "type": "keyboard", "xkb_active_layout_index": -1}])",
       CompositorKeyboard{"1:1:kbd", {}, std::nullopt, "", {}, false}},
      {R"([{"type": "keyboard"}])", std::nullopt},  // no identifier: nothing to switch
      {"[{\"identifier\": \"1:1:kbd\", \"type\": \"keyboard\"", std::nullopt},  // cut short
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The second argument is compared with an entry's "name", not its identifier, in which sway
    // puts vendor and product numbers first and underscores for spaces.
    EXPECT_EQ(swayKeyboardOf(c.reply, "Quorvel Virtual Input"), c.want);
  }
}

TEST(SwayInputs, CommandRepliesSucceedOnlyWhenEveryCommandDid) {
  struct Case {
    std::string_view reply;
    bool want;
  };
  // Success needs a non-empty list whose entries all hold the boolean true. The text "true", a
  // bare object and an empty list count as failure, so an unexpected reply is never taken for a
  // completed switch.
  const Case cases[] = {
      {"[\n  {\n    \"success\": true\n  }\n]", true},
      // sway's reply when one of two commands does not parse.
      {"[\n  {\n    \"success\": true\n  },\n  {\n    \"success\": false,\n    \"parse_error\": "
       "true,\n    \"error\": \"Unknown\\/invalid command 'ru'\"\n  }\n]",
       false},
      {R"([{"success": false, "error": "Unknown input device"}])", false},
      {"[]", false},
      {R"([{"success": "true"}])", false},
      {R"({"success": true})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(swayCommandSucceeded(c.reply), c.want);
  }
}

TEST(SwayFraming, MessagesComeOffWholeInOrder) {
  const std::string frame = swayIpcFrame(100, "[]");
  // "i3-ipc", length 2 and type 100 in this machine's byte order, then the payload.
  std::string want = "i3-ipc";
  // Two 32-bit words copied as they lie in memory give the eight header bytes after the six magic
  // ones, so this frame is 6 + 8 + 2 = 16 bytes long.
  const std::uint32_t words[2] = {2, 100};
  want.append(reinterpret_cast<const char*>(words), 8);
  want += "[]";
  EXPECT_EQ(frame, want);

  // The set top bit in the type marks an event in this protocol, as opposed to a reply, and it has
  // to survive as an unsigned value. The payload has 24 bytes, so this frame has 38 and the buffer
  // 54.
  std::string buffer = frame + swayIpcFrame(0x80000015u, R"({"change": "xkb_layout"})");
  // Byte by byte, nothing comes off before the first message is whole.
  std::string fed;
  std::vector<SwayIpcMessage> got;
  for (char c : buffer) {
    fed += c;
    // There are three outcomes: an error for bytes that cannot be a message, success holding
    // nothing while more bytes are needed, and success holding a message, whose bytes are then
    // removed from fed. Here messages come off at byte 16 and byte 54.
    Result<std::optional<SwayIpcMessage>> m = takeSwayIpcMessage(fed);
    ASSERT_TRUE(m) << m.error().text;
    if (*m) got.push_back(**m);
  }
  // Must stop the test on a wrong count, because the lines below index both messages.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 100u);
  EXPECT_EQ(got[0].payload, "[]");
  EXPECT_EQ(got[1].type, 0x80000015u);
  EXPECT_EQ(got[1].payload, R"({"change": "xkb_layout"})");
  EXPECT_TRUE(fed.empty());
}

TEST(SwayFraming, RefusesOtherBytesAndOversizedMessages) {
  std::string wrong = "HTTP/1.1 200 OK\r\n";
  EXPECT_FALSE(takeSwayIpcMessage(wrong));
  // Four bytes are too few for the magic, yet they already differ from it, so the refusal comes at
  // once instead of waiting for more.
  std::string partialWrong = "i3-x";
  EXPECT_FALSE(takeSwayIpcMessage(partialWrong));
  std::string huge = "i3-ipc";
  // The announced length is one over the limit and no payload follows: the header alone must be
  // enough to refuse, before anything that large is collected.
  const std::uint32_t words[2] = {static_cast<std::uint32_t>(kSwayIpcMaxPayload + 1), 0};
  huge.append(reinterpret_cast<const char*>(words), 8);
  EXPECT_FALSE(takeSwayIpcMessage(huge));
  std::string empty;
  // An empty buffer is no error, just no message yet.
  Result<std::optional<SwayIpcMessage>> none = takeSwayIpcMessage(empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Hyprland's "j/devices" reply: its own indentation and key order.
constexpr std::string_view kHyprlandDevices = R"json({
"mice": [
    {
        "address": "0x55d1c2a6f0a0",
        "name": "at-translated-set-2-keyboard",
        "defaultSpeed": 0.00000000
    }
],
"keyboards": [
    {
        "address": "0x55d1c2a70010",
        "name": "power-button",
        "rules": "",
        "model": "",
        "layout": "us",
        "variant": "",
        "options": "",
        "active_keymap": "English (US)",
        "capsLock": false,
        "numLock": false,
        "main": false
    },
    {
        "address": "0x55d1c2a71b30",
        "name": "at-translated-set-2-keyboard",
        "rules": "",
        "model": "",
        "layout": "us,ru",
        "variant": "dvorak,",
        "options": "grp:alt_shift_toggle",
        "active_keymap": "Russian",
        "capsLock": false,
        "numLock": false,
        "main": true
    }
],
"tablets": [
],
"touch": [
],
"switches": [
]
})json";

TEST(HyprlandDevices, FollowsOurKeyboardElseTheMainOneElseTheFirst) {
  // Renames the first keyboard, replacing the 12 characters of "power-button". That entry is not
  // the main one, so the row shows that our device goes before the main keyboard. Hyprland's form
  // of the name is lower case with hyphens.
  const std::string ours = std::string(kHyprlandDevices).replace(
      std::string(kHyprlandDevices).find("power-button"), 12, "quorvel-virtual-input");
  // With no keyboard marked as main, the first in the list is expected. The 12 characters replaced
  // are exactly those of "main": true.
  std::string noMain = std::string(kHyprlandDevices);
  noMain.replace(noMain.find("\"main\": true"), 12, "\"main\": false");
  // Variants pair with layouts by position, so "dvorak," means dvorak for us and none for ru; the
  // trailing comma has to be kept.
  const KeymapNames usRu{"", "", "us,ru", "dvorak,", "grp:alt_shift_toggle"};
  const KeymapNames us{"", "", "us", "", ""};
  struct Case {
    std::string reply;
    std::optional<CompositorKeyboard> want;
  };
  // The reply names the active layout only by its description and gives no index, so the index
  // stays unset and the layouts come from the keymap names. A mouse in the first row shares the
  // main keyboard's name, but entries are looked for under "keyboards", which must be a list.
  const Case cases[] = {
      {std::string(kHyprlandDevices),
       CompositorKeyboard{"at-translated-set-2-keyboard", {}, std::nullopt, "Russian", usRu, false}},
      {ours, CompositorKeyboard{"quorvel-virtual-input", {}, std::nullopt, "English (US)", us, true}},
      {noMain, CompositorKeyboard{"power-button", {}, std::nullopt, "English (US)", us, false}},
      {R"({"keyboards": []})", std::nullopt},
      {R"({"keyboards": {}})", std::nullopt},
      {R"([{"keyboards": []}])", std::nullopt},
      {"ok", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(hyprlandKeyboardOf(c.reply, "Quorvel Virtual Input"), c.want);
  }
}

TEST(KeymapLayoutNames, DescriptionsOfTheRulesListingGiveLayoutAndVariant) {
  // Entries are taken from the layout and variant sections, while models and options are skipped.
  // A variant line names its layout before the colon, so "ru  de: Russian (Germany, phonetic)" is
  // variant ru of layout de, not the layout ru. A variant line without a colon is dropped.
  const std::vector<RulesLayout> rules = layoutsOfRulesList(
      "! model\n  pc105           Generic 105-key PC\n\n"
      "! layout\n  us              English (US)\n  de              German\n"
      "  ru              Russian\n\n"
      "! variant\n  dvorak          us: English (Dvorak)\n  ru              de: Russian (Germany, phonetic)\n"
      "  broken          no colon here\n\n"
      "! option\n  grp                  Switching to another layout\n");
  const std::vector<RulesLayout> wantRules = {
      {"us", "", "English (US)"},
      {"de", "", "German"},
      {"ru", "", "Russian"},
      {"us", "dvorak", "English (Dvorak)"},
      {"de", "ru", "Russian (Germany, phonetic)"},
  };
  EXPECT_EQ(rules, wantRules);
  const std::vector<LayoutParts> got =
      layoutsOfKeymapNames({"German", "English (Dvorak)", "Russian (Germany, phonetic)", "Custom", ""}, rules);
  // The results keep the order and number of the names, so an index into one fits the other. A
  // description not in the listing stands as its own layout name, and an empty one is called after
  // its position counted from one, here "layout 5".
  const std::vector<LayoutParts> want = {
      {"de", ""}, {"us", "dvorak"}, {"de", "ru"}, {"Custom", ""}, {"layout 5", ""}};
  EXPECT_EQ(got, want);
}

TEST(KeymapLayoutNames, TheSystemListingKnowsTheCommonLayouts) {
  const std::vector<RulesLayout> rules = systemRulesLayouts();
  // The listing comes from the machine running the test, so its absence skips the test instead of
  // failing it.
  if (rules.empty()) GTEST_SKIP() << "no xkb rules listing on this machine";
  const std::vector<LayoutParts> got =
      layoutsOfKeymapNames({"English (US)", "German", "Russian", "French"}, rules);
  // Plain descriptions must lead to the base layout with an empty variant, whatever variants the
  // installed listing also holds.
  const std::vector<LayoutParts> want = {{"us", ""}, {"de", ""}, {"ru", ""}, {"fr", ""}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv
