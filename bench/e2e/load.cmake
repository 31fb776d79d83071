# The running host under load over loopback TCP: sealed ping round trips, sealed input lines
# and idle-connection memory, each beside its floor. It moves itself into a private network
# namespace (tests/e2e/netns-run) before starting the host, which advertises itself.
add_executable(bench_e2e_load bench_load.cpp)
target_link_libraries(bench_e2e_load PRIVATE quorvel_qv1 quorvel_base OpenSSL::Crypto
                      nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(bench_e2e_load PRIVATE
  QUORVEL_HOST_SIM="$<TARGET_FILE:quorvel-host-sim>"
  QUORVEL_NETNS_RUN="${PROJECT_SOURCE_DIR}/tests/e2e/netns-run")
add_dependencies(bench_e2e_load quorvel-host-sim)
