# Client sessions: on virtual time against a scripted server and desktop, and once over real
# loopback TCP.
kv_test(server_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_tcp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_path_test.cpp
  LIBS kv_server)
