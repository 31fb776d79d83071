# Typing fidelity across keyboard layouts, judged by libxkbcommon (never by the host's own
# routing code): the judge is a small program linked against the library.
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
add_executable(xkb_judge ${CMAKE_CURRENT_LIST_DIR}/xkb_judge.cpp)
target_link_libraries(xkb_judge PRIVATE PkgConfig::XKBCOMMON PkgConfig::UTF8PROC)
quorvel_e2e_test(e2e_layout_fidelity test_fidelity.py $<TARGET_FILE:xkb_judge> Fidelity)
set_tests_properties(e2e_layout_fidelity PROPERTIES TIMEOUT 3000 LABELS fidelity)
# The keymaps X servers hold with options and xmodmap changes, read by the host itself.
quorvel_e2e_test(e2e_server_keymap_fidelity test_fidelity.py $<TARGET_FILE:xkb_judge> ServerKeymap)
set_tests_properties(e2e_server_keymap_fidelity PROPERTIES TIMEOUT 1200 LABELS fidelity)
