/* What an application would read from a run of key events under an xkb layout: replays
 * "code value" lines (Linux key codes, 1 press / 0 release) through libxkbcommon's keymap,
 * keyboard state and the locale's Compose table (for dead keys), and writes the text the
 * presses produce, as UTF-8, nothing else. Codes of 256 and more (mouse buttons) are skipped.
 *
 *   xkb_replay LAYOUT [VARIANT] < events
 *
 * Judges typed text independently of the host's own routing code. */
#include <stdio.h>
#include <stdlib.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

/* Linux key codes and X key codes differ by this offset. */
#define EVDEV_OFFSET 8

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: xkb_replay LAYOUT [VARIANT] < events\n");
    return 2;
  }
  struct xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct xkb_rule_names names = {"evdev", "pc105", argv[1], argc == 3 ? argv[2] : "", ""};
  struct xkb_keymap* keymap = ctx ? xkb_keymap_new_from_names(ctx, &names, 0) : NULL;
  if (!keymap) {
    fprintf(stderr, "no keymap for layout %s\n", argv[1]);
    return 1;
  }
  struct xkb_state* state = xkb_state_new(keymap);
  struct xkb_compose_table* table =
      xkb_compose_table_new_from_locale(ctx, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (!table) {
    fprintf(stderr, "no Compose table for en_US.UTF-8\n");
    return 1;
  }
  struct xkb_compose_state* compose = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);

  unsigned code;
  int value;
  char text[64];
  while (scanf("%u %d", &code, &value) == 2) {
    if (code >= 256 || (value != 0 && value != 1)) continue;
    const xkb_keycode_t kc = code + EVDEV_OFFSET;
    if (value == 1) {
      const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, kc);
      xkb_compose_state_feed(compose, sym);
      switch (xkb_compose_state_get_status(compose)) {
        case XKB_COMPOSE_COMPOSING:
          break;
        case XKB_COMPOSE_COMPOSED:
          xkb_compose_state_get_utf8(compose, text, sizeof text);
          fputs(text, stdout);
          xkb_compose_state_reset(compose);
          break;
        case XKB_COMPOSE_CANCELLED:
          xkb_compose_state_reset(compose);
          break;
        case XKB_COMPOSE_NOTHING:
          xkb_state_key_get_utf8(state, kc, text, sizeof text);
          fputs(text, stdout);
          break;
      }
    }
    xkb_state_update_key(state, kc, value ? XKB_KEY_DOWN : XKB_KEY_UP);
  }
  xkb_compose_state_unref(compose);
  xkb_compose_table_unref(table);
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);
  return 0;
}
