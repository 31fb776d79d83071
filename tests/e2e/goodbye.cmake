# The host's goodbyes seen from a second network namespace. The test makes its own namespaces
# (so it runs outside netns-run) and shares the mDNS namespace lock with the discovery tests.
add_test(NAME e2e_goodbye_netns
         COMMAND ${QUORVEL_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/test_goodbye_netns.py
                 $<TARGET_FILE:quorvel-host-sim>
                 $<$<TARGET_EXISTS:kde_keyboard_service>:$<TARGET_FILE:kde_keyboard_service>>)
set_tests_properties(e2e_goodbye_netns PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                     RESOURCE_LOCK quorvel_netns_mdns)
if(QUORVEL_TSAN)
  set_tests_properties(e2e_goodbye_netns PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
endif()
