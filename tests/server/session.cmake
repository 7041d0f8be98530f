# Client sessions: on virtual time against a scripted server and desktop, and once over real
# loopback TCP.
kv_test(server_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_tcp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_path_test.cpp
  LIBS kv_server)

# A session across a veth pair into another network namespace, from an address outside the local
# ranges. Needs root; skips without namespaces. Serial: it adds links to the host's network.
add_executable(server_session_netns_test ${CMAKE_CURRENT_LIST_DIR}/session_netns_test.cpp)
target_link_libraries(server_session_netns_test PRIVATE kv_test_support kv_server)
add_test(NAME server_session_netns_test
  COMMAND server_session_netns_test --gtest_filter=KnockOverNetns.*)
set_tests_properties(server_session_netns_test PROPERTIES RUN_SERIAL TRUE TIMEOUT 180
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] KnockOverNetns")
