# Video encoder and stream settings (no display needed); display wake's policy with a scripted
# desktop session, and against the X server of a private desktop.
kv_test(host_encoder_test
  SOURCES video_encoder_test.cpp stream_settings_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/platform/codec/x265_leaks.cpp
  LIBS kv_host kv_codec)
target_include_directories(host_encoder_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

add_executable(display_wake_test display_wake_test.cpp)
target_include_directories(display_wake_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(display_wake_test PRIVATE kv_test_support kv_host kv_capture kv_session)
add_test(NAME display_wake
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh $<TARGET_FILE:display_wake_test>)
set_tests_properties(display_wake PROPERTIES TIMEOUT 300)
