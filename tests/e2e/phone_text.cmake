# Sentences as phone keyboards send them, judged by libxkbcommon (the fidelity test's judge).
quorvel_e2e_test(e2e_phone_text test_phone_text.py $<TARGET_FILE:xkb_judge>)
set_tests_properties(e2e_phone_text PROPERTIES LABELS fidelity)
