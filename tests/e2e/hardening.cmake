# The host under fire: a crowd of misbehaving connections while a phone types, SIGKILL during
# file writes, and protocol abuse. Each test bounds its own loops in count and time; sanitizer
# builds of the host run them at reduced counts.
quorvel_e2e_test(e2e_load test_load.py)
quorvel_e2e_test(e2e_crash_safety test_crash_safety.py)
quorvel_e2e_test(e2e_abuse test_abuse.py)
set_tests_properties(e2e_load e2e_crash_safety PROPERTIES TIMEOUT 480)
# A thousand connections and their threads: not beside other tests on a two-core machine.
set_tests_properties(e2e_load PROPERTIES RUN_SERIAL TRUE)
