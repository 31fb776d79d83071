# The paired phones on the command line and on disk: listing, removal that takes effect in a
# running host, files kept aside, and a full or read-only disk (a tmpfs of the test's own).
quorvel_e2e_test(e2e_registry_files test_registry_files.py)
quorvel_e2e_test(e2e_full_disk test_full_disk.py)
