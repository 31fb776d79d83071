# The running host under load over loopback TCP: sealed ping round trips, sealed input lines
# and idle-connection memory, each beside its floor. It moves itself into a private network
# namespace (tests/e2e/netns-run) before starting the host, which advertises itself.
add_executable(bench_e2e_load bench_load.cpp)
target_link_libraries(bench_e2e_load PRIVATE bench_e2e_phone_client)
