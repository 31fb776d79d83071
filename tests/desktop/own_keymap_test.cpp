// The keymap of our virtual keyboard: the seat's keymap, every key of it as it was, plus extra
// keys on spare codes, compiled by libxkbcommon as a compositor and XWayland's clients will.
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon.h>

#include <string>
#include <vector>

#include "desktop/virtual_keyboard.h"

namespace qv {
namespace {

// libxkbcommon with the system's rules, as a compositor uses it.
struct Xkb {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ~Xkb() { xkb_context_unref(ctx); }

  xkb_keymap* fromNames(const char* layout, const char* variant, const char* options) const {
    const xkb_rule_names names{"evdev", "pc105", layout, variant, options};
    return xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  xkb_keymap* fromText(const std::string& text) const {
    return xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  // A keymap as a compositor writes it for its clients.
  static std::string textOf(xkb_keymap* km) {
    char* s = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string out(s);
    std::free(s);
    return out;
  }
};

// Every keysym of every key, layout and level: what the user's keyboard types.
std::vector<std::vector<xkb_keysym_t>> allSyms(xkb_keymap* km) {
  std::vector<std::vector<xkb_keysym_t>> out;
  for (xkb_keycode_t code = 8; code <= 255; ++code) {
    for (xkb_layout_index_t l = 0; l < xkb_keymap_num_layouts_for_key(km, code); ++l) {
      for (xkb_level_index_t v = 0; v < xkb_keymap_num_levels_for_key(km, code, l); ++v) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(km, code, l, v, &syms);
        out.push_back({code, l, v});
        out.back().insert(out.back().end(), syms, syms + n);
      }
    }
  }
  return out;
}

// Characters phones send that no layout here types: emoji with a skin tone and the joiner of
// a ZWJ sequence, the variation selector, an arrow, math signs, CJK.
const char32_t kChars[] = {0x1F389, 0x1F44D, 0x1F3FD, 0x200D, 0xFE0F, 0x2192,
                           0x2260,  0x221E,  0x65E5,  0x672C, 0x8A9E, 0x2122};

struct Seat {
  const char* layout;
  const char* variant;
  const char* options;
};

class OwnKeymap : public ::testing::TestWithParam<Seat> {};

TEST_P(OwnKeymap, AddsEveryCharacterOnASpareKeyAndLeavesTheSeatsKeysAsTheyWere) {
  Xkb xkb;
  xkb_keymap* seat = xkb.fromNames(GetParam().layout, GetParam().variant, GetParam().options);
  ASSERT_NE(seat, nullptr);
  const std::string seatText = Xkb::textOf(seat);
  EXPECT_FALSE(isOwnKeysKeymap(seatText));

  Result<std::vector<std::uint32_t>> spare = spareXkbKeycodes(seatText);
  ASSERT_TRUE(spare) << spare.error().text;
  ASSERT_GE(spare->size(), std::size(kChars));
  for (std::size_t i = 1; i < spare->size(); ++i) EXPECT_GT((*spare)[i - 1], (*spare)[i]);
  for (std::uint32_t code : *spare) {
    EXPECT_LE(code, 255u);
    EXPECT_EQ(xkb_keymap_num_layouts_for_key(seat, code) == 0 ||
                  xkb_keymap_key_get_syms_by_level(seat, code, 0, 0, nullptr) >= 0,
              true);
    for (xkb_layout_index_t l = 0; l < xkb_keymap_num_layouts_for_key(seat, code); ++l) {
      for (xkb_level_index_t v = 0; v < xkb_keymap_num_levels_for_key(seat, code, l); ++v) {
        const xkb_keysym_t* syms = nullptr;
        EXPECT_EQ(xkb_keymap_key_get_syms_by_level(seat, code, l, v, &syms), 0) << code;
      }
    }
  }

  std::vector<ExtraKey> extras;
  for (std::size_t i = 0; i < std::size(kChars); ++i) extras.push_back({(*spare)[i], kChars[i]});
  Result<std::string> text = keymapWithExtraKeys(seatText, extras);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_TRUE(isOwnKeysKeymap(*text));

  xkb_keymap* ours = xkb.fromText(*text);
  ASSERT_NE(ours, nullptr);
  // The compositor hands it out again as it writes it: still ours.
  EXPECT_TRUE(isOwnKeysKeymap(Xkb::textOf(ours)));
  EXPECT_EQ(xkb_keymap_num_layouts(ours), xkb_keymap_num_layouts(seat));
  for (xkb_layout_index_t l = 0; l < xkb_keymap_num_layouts(seat); ++l) {
    EXPECT_STREQ(xkb_keymap_layout_get_name(ours, l), xkb_keymap_layout_get_name(seat, l));
  }
  EXPECT_EQ(xkb_keymap_num_mods(ours), xkb_keymap_num_mods(seat));

  // Each extra key gives its character whatever modifiers and layout our keyboard sends with
  // it; every other key gives what the seat's gives.
  xkb_state* state = xkb_state_new(ours);
  const xkb_mod_mask_t shift = 1u << xkb_keymap_mod_get_index(ours, XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t level3 = 1u << xkb_keymap_mod_get_index(ours, "Mod5");
  for (xkb_layout_index_t group = 0; group < xkb_keymap_num_layouts(ours); ++group) {
    for (xkb_mod_mask_t mods : {0u, shift, shift | level3}) {
      xkb_state_update_mask(state, mods, 0, 0, 0, 0, group);
      for (const ExtraKey& e : extras) {
        EXPECT_EQ(xkb_state_key_get_utf32(state, e.code), static_cast<std::uint32_t>(e.ch))
            << "code " << e.code << " group " << group << " mods " << mods;
      }
    }
  }
  xkb_state_unref(state);
  std::vector<std::vector<xkb_keysym_t>> before = allSyms(seat), after;
  for (const auto& entry : allSyms(ours)) {
    if (std::none_of(extras.begin(), extras.end(),
                     [&](const ExtraKey& e) { return e.code == entry[0]; })) {
      after.push_back(entry);
    }
  }
  EXPECT_EQ(after, before);
  xkb_keymap_unref(ours);
  xkb_keymap_unref(seat);
}

INSTANTIATE_TEST_SUITE_P(Layouts, OwnKeymap,
                         ::testing::Values(Seat{"us", "", ""}, Seat{"de", "", "compose:ralt"},
                                           Seat{"us,ru", ",phonetic", "grp:alt_shift_toggle"},
                                           Seat{"fr", "", ""}, Seat{"jp", "", ""}));

TEST(OwnKeymapText, NoExtraKeysStillMarksTheKeymapOurs) {
  Xkb xkb;
  xkb_keymap* seat = xkb.fromNames("us", "", "");
  const std::string seatText = Xkb::textOf(seat);
  Result<std::string> text = keymapWithExtraKeys(seatText, {});
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_TRUE(isOwnKeysKeymap(*text));
  xkb_keymap* ours = xkb.fromText(*text);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(allSyms(ours), allSyms(seat));
  xkb_keymap_unref(ours);
  xkb_keymap_unref(seat);
}

// A small seat keymap of a compositor's own: sections without names, a key named but bound to
// nothing (it keeps its name, given once), a key with a symbol only in its second layout.
constexpr std::string_view kSmallSeat =
    "xkb_keymap {\n"
    "xkb_keycodes { minimum = 8; maximum = 255; <AE01> = 10; <SPRE> = 200; <TWO> = 201; };\n"
    "xkb_types { type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2; }; };\n"
    "xkb_compatibility { };\n"
    "xkb_symbols { key <AE01> { [ 1, exclam ] }; key <TWO> { [ NoSymbol ], [ a ] }; };\n"
    "};\n";

TEST(OwnKeymapText, SmallKeymapWithoutSectionNames) {
  Result<std::vector<std::uint32_t>> spare = spareXkbKeycodes(kSmallSeat);
  ASSERT_TRUE(spare) << spare.error().text;
  EXPECT_EQ(std::count(spare->begin(), spare->end(), 201u), 0) << "201 gives a in layout 2";
  EXPECT_EQ(std::count(spare->begin(), spare->end(), 10u), 0);
  // The keymap's own range ends at its highest key, whatever its text declares: a code past it
  // would be out of range for an X server reading the keymap.
  EXPECT_EQ(spare->front(), 200u);
  EXPECT_EQ(spare->back(), 11u);
  EXPECT_EQ(spare->size(), 190u);

  const ExtraKey extras[] = {{200, 0x1F600}, {150, 0x2192}};
  Result<std::string> text = keymapWithExtraKeys(kSmallSeat, extras);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_TRUE(isOwnKeysKeymap(*text));
  Xkb xkb;
  xkb_keymap* ours = xkb.fromText(*text);
  ASSERT_NE(ours, nullptr);
  EXPECT_STREQ(xkb_keymap_key_get_name(ours, 200), "SPRE");
  xkb_state* state = xkb_state_new(ours);
  EXPECT_EQ(xkb_state_key_get_utf32(state, 200), 0x1F600u);
  EXPECT_EQ(xkb_state_key_get_utf32(state, 150), 0x2192u);
  EXPECT_EQ(xkb_state_key_get_utf32(state, 10), static_cast<std::uint32_t>('1'));
  xkb_state_unref(state);
  xkb_keymap_unref(ours);
}

TEST(OwnKeymapText, RefusesWhatWouldBreakTheKeymapOrHideAUsersKey) {
  struct Case {
    const char* what;
    std::string_view seat;
    std::vector<ExtraKey> extras;
  };
  const Case cases[] = {
      {"a key of the user's", kSmallSeat, {{10, 0x1F600}}},
      {"a key bound in its second layout", kSmallSeat, {{201, 0x1F600}}},
      {"a code above 255", kSmallSeat, {{256, 0x1F600}}},
      {"a code given twice", kSmallSeat, {{200, 0x1F600}, {200, 0x2192}}},
      {"a code past the keymap's highest key", kSmallSeat, {{202, 0x1F600}}},
      {"a code below its lowest", kSmallSeat, {{9, 0x1F600}}},
      {"beyond Unicode", kSmallSeat, {{200, 0x110000}}},
      {"a seat keymap that does not compile", "xkb_keymap { nonsense", {{200, 0x1F600}}},
  };
  for (const Case& c : cases) {
    Result<std::string> text = keymapWithExtraKeys(c.seat, c.extras);
    EXPECT_FALSE(text) << c.what;
  }
  EXPECT_FALSE(spareXkbKeycodes("xkb_keymap { nonsense"));
}

TEST(OwnKeymapText, OnlyOurMarkInTheKeycodesNameCounts) {
  // The mark elsewhere in a user's keymap (a symbols section name, a comment) is not ours.
  EXPECT_FALSE(isOwnKeysKeymap(
      "xkb_keymap {\nxkb_keycodes \"evdev\" {\n};\nxkb_symbols \"pc_quorvel_own_keys\" {\n};\n};\n"));
  EXPECT_TRUE(isOwnKeysKeymap(
      "xkb_keymap {\nxkb_keycodes \"evdev_quorvel_own_keys\" {\n};\n};\n"));
  EXPECT_FALSE(isOwnKeysKeymap(""));
}

}  // namespace
}  // namespace qv
