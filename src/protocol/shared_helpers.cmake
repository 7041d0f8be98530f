# Keychain-backed QUIC identity.
target_sources(kv_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/quic_identity.cpp)
target_link_libraries(kv_protocol PUBLIC kv_keychain)
