"""Phone sentences with characters outside every keymap the tests use: emoji with skin tones,
ZWJ sequences and U+FE0F, flags, arrows, math signs and CJK, and one the keymap types itself."""

SENTENCES = [
    "Party \U0001F389\U0001F600 tonight!",
    "Thanks \U0001F44D\U0001F3FD see you",
    "Family \U0001F468\u200D\U0001F469\u200D\U0001F467 and \u2764\uFE0F",
    "Flags \U0001F1E9\U0001F1EA \U0001F1EF\U0001F1F5",
    "\u2192 \u2260 \u221E \u2713 \u00BD \u2122 \u65E5\u672C\u8A9E",
    "yz Zoo \u20AC5",  # letters of the layout in effect (de swaps y and z)
]
