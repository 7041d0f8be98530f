# The screen streamer end to end on a drawn desktop: run under scripts/with-desktop.sh.
#   streamer_bench [seconds] [fps] [long edge] [Mbps]
pkg_check_modules(KV_BENCH_STREAMER REQUIRED IMPORTED_TARGET xcb)
add_executable(streamer_bench streamer_bench.cpp)
target_include_directories(streamer_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(streamer_bench PRIVATE kv_host kv_protocol kv_capture PkgConfig::KV_BENCH_STREAMER)
