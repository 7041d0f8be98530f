# Tests of the secure channel.
kv_test(protocol_channel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/record_cipher_test.cpp ${CMAKE_CURRENT_LIST_DIR}/knock_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp
  LIBS kv_protocol)
# Bounded random inputs with a fixed seed (fuzz/ explores further with libFuzzer).
kv_test(protocol_channel_fuzz_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_fuzz_test.cpp
  LIBS kv_protocol)

