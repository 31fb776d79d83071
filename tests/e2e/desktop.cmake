# The desktop side against the programs users run: the tray in lxqt-panel and xfce4-panel,
# and notifications through dunst, each on its own Xvfb display and private session bus.
# `ctest -L desktop` runs just these.
foreach(panel lxqt xfce)
  quorvel_e2e_test(e2e_panel_${panel} test_panels.py ${panel})
  set_tests_properties(e2e_panel_${panel} PROPERTIES LABELS desktop)
endforeach()
quorvel_e2e_test(e2e_notifications test_notifications.py)
set_tests_properties(e2e_notifications PROPERTIES LABELS desktop)
