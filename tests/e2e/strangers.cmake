# Strangers on the LAN against the owner's held input, pairing code and log.
quorvel_e2e_test(e2e_strangers test_strangers.py)
set_tests_properties(e2e_strangers PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
