# Tests of the secure channel.
kv_test(protocol_channel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/record_cipher_test.cpp ${CMAKE_CURRENT_LIST_DIR}/knock_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp
  LIBS kv_protocol)
# Bounded random inputs with a fixed seed (the libFuzzer target below explores further).
kv_test(protocol_channel_fuzz_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_fuzz_test.cpp
  LIBS kv_protocol)

# libFuzzer target for the frame decoder (clang): -DKV_FUZZ=ON, then for example
#   fuzz_frame_decoder -max_total_time=60 corpus/
# The codec's sources are compiled into the target so they carry the fuzzer's instrumentation.
if(KV_FUZZ)
  add_executable(fuzz_frame_decoder ${CMAKE_CURRENT_LIST_DIR}/fuzz_frame_decoder.cpp
    ${CMAKE_SOURCE_DIR}/src/protocol/frame.cpp ${CMAKE_SOURCE_DIR}/src/platform/runtime/bytes.cpp)
  target_include_directories(fuzz_frame_decoder PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(fuzz_frame_decoder PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(fuzz_frame_decoder PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
