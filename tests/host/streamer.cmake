# The screen streamer: its adaptation on virtual time, its lifecycle and pipeline with a scripted
# capture and encoder, then the real thing on a private X desktop.
kv_test(host_streamer_test
  SOURCES stream_adaptation_test.cpp screen_streamer_test.cpp
  LIBS kv_host kv_protocol)
target_include_directories(host_streamer_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_XCB_STREAMER_TEST REQUIRED IMPORTED_TARGET xcb)
add_executable(host_streamer_x11_test screen_streamer_x11_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/platform/codec/x265_leaks.cpp)
target_include_directories(host_streamer_x11_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(host_streamer_x11_test
  PRIVATE kv_test_support kv_host kv_protocol kv_capture kv_codec PkgConfig::KV_XCB_STREAMER_TEST)
add_test(NAME host_streamer_x11
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh $<TARGET_FILE:host_streamer_x11_test>)
set_tests_properties(host_streamer_x11 PROPERTIES TIMEOUT 180)
