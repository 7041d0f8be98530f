# Tests of the peer connection: states, records and pacing on virtual time over an in-memory
# transport pair, then the same connection over real TCP and QUIC sockets on loopback.
kv_test(peer_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_connection_test.cpp
  LIBS kv_protocol)
kv_test(peer_connection_net_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_connection_net_test.cpp
  LIBS kv_protocol)
