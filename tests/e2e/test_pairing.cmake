# Pairing and sessions end to end with the phone peer of tools/phone.
quorvel_e2e_test(e2e_pairing test_pairing.py)
