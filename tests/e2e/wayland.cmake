# Keyboard layouts under a real Wayland compositor (sway, nested in an Xvfb of the test's own)
# and Hyprland's IPC as a stand-in beside it. The compositor's keymap is read independently
# of the host by wl_keymap_dump, linked with libwayland-client.
pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
if(NOT WAYLAND_CLIENT_FOUND)
  foreach(t e2e_wayland_keymap_fidelity e2e_wayland_layouts)
    add_test(NAME ${t} COMMAND sh -c "echo 'libwayland-dev is missing: run scripts/install-deps.sh --tests'; exit 1")
  endforeach()
  return()
endif()
add_executable(wl_keymap_dump ${CMAKE_CURRENT_LIST_DIR}/wl_keymap_dump.c)
target_link_libraries(wl_keymap_dump PRIVATE PkgConfig::WAYLAND_CLIENT)
# A seat alone, standing in for a compositor that hands out a keymap file shorter than the
# size it announces (libwayland-server comes with libwayland-dev).
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server xkbcommon)
add_executable(wl_seat_standin ${CMAKE_CURRENT_LIST_DIR}/wl_seat_standin.c)
target_link_libraries(wl_seat_standin PRIVATE PkgConfig::WAYLAND_SERVER)

# Every character of sway's keymap (with options) typed through the host that found it itself.
quorvel_e2e_test(e2e_wayland_keymap_fidelity test_fidelity.py $<TARGET_FILE:xkb_judge>
                 WaylandKeymap)
set_tests_properties(e2e_wayland_keymap_fidelity PROPERTIES TIMEOUT 1200 LABELS fidelity)
# Following sway's layouts and switching them for a run; Hyprland's IPC followed; a broken
# keymap file from a seat of its own.
quorvel_e2e_test(e2e_wayland_layouts test_wayland.py $<TARGET_FILE:xkb_judge>)
set_tests_properties(e2e_wayland_layouts PROPERTIES TIMEOUT 900 LABELS desktop)
foreach(t e2e_wayland_keymap_fidelity e2e_wayland_layouts)
  set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
               QUORVEL_WL_KEYMAP_DUMP=$<TARGET_FILE:wl_keymap_dump>
               QUORVEL_WL_SEAT_STANDIN=$<TARGET_FILE:wl_seat_standin>)
endforeach()

# Keys of our own: a focused window of the tests' own (xdg-shell, generated from
# wayland-protocols' description) that decodes what it receives with the keymap it is handed,
# and a driver that types sentences through the host's virtual keyboard.
pkg_check_modules(WAYLAND_PROTOCOLS wayland-protocols)
find_program(QUORVEL_WAYLAND_SCANNER wayland-scanner)
if(WAYLAND_PROTOCOLS_FOUND AND QUORVEL_WAYLAND_SCANNER)
  pkg_get_variable(QUORVEL_WL_PROTOCOLS_DIR wayland-protocols pkgdatadir)
  set(xdg_xml ${QUORVEL_WL_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/wl_gen)
  add_custom_command(
    OUTPUT ${gen}/xdg-shell-client-protocol.h ${gen}/xdg-shell-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${QUORVEL_WAYLAND_SCANNER} client-header ${xdg_xml} ${gen}/xdg-shell-client-protocol.h
    COMMAND ${QUORVEL_WAYLAND_SCANNER} private-code ${xdg_xml} ${gen}/xdg-shell-protocol.c
    DEPENDS ${xdg_xml})
  pkg_check_modules(WL_SINK_XKB REQUIRED IMPORTED_TARGET xkbcommon)
  add_executable(wl_text_sink ${CMAKE_CURRENT_LIST_DIR}/wl_text_sink.c ${gen}/xdg-shell-protocol.c)
  target_include_directories(wl_text_sink PRIVATE ${gen})
  target_link_libraries(wl_text_sink PRIVATE PkgConfig::WAYLAND_CLIENT PkgConfig::WL_SINK_XKB)
  add_executable(wl_own_keys ${CMAKE_CURRENT_LIST_DIR}/wl_own_keys.cpp)
  target_link_libraries(wl_own_keys PRIVATE quorvel_desktop PkgConfig::WL_SINK_XKB)
  quorvel_e2e_test(e2e_wayland_own_keys test_wayland_own_keys.py)
  set_tests_properties(e2e_wayland_own_keys PROPERTIES TIMEOUT 300 LABELS desktop)
  set_property(TEST e2e_wayland_own_keys APPEND PROPERTY ENVIRONMENT
               QUORVEL_WL_TEXT_SINK=$<TARGET_FILE:wl_text_sink>
               QUORVEL_WL_OWN_KEYS=$<TARGET_FILE:wl_own_keys>)
else()
  add_test(NAME e2e_wayland_own_keys COMMAND sh -c "echo 'wayland-protocols is missing: run scripts/install-deps.sh --tests'; exit 1")
endif()
