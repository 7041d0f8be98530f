# Keychain-backed QUIC identity and host helpers.
target_sources(kv_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/host_helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quic_identity.cpp)
target_link_libraries(kv_protocol PUBLIC kv_keychain)
