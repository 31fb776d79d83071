# A phone pairs and types while floods of connections, half-sent lines, byte-by-byte senders
# and repeated pairing requests come from one address and from 64 addresses.
quorvel_e2e_test(e2e_hostile test_hostile.py)
# Thousands of connections and their threads: not beside other tests on a two-core machine.
set_tests_properties(e2e_hostile PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
