# Sources of the secure channel (frame codec, identity, record cipher, knock, handshake).
target_sources(kv_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/knock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handshake.cpp)
