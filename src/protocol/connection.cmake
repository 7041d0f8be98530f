# The peer connection: handshake driving, access, sealed records and video pacing over a transport.
target_sources(kv_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection.cpp)
target_link_libraries(kv_protocol PUBLIC kv_net)
