# Tests of the QUIC identity.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_GNUTLS_TEST REQUIRED IMPORTED_TARGET gnutls)

kv_test(quic_identity_test SOURCES quic_identity_test.cpp
  LIBS kv_protocol PkgConfig::KV_GNUTLS_TEST)

# The identity in a real keyring (scripts/with-keyring.sh), so outside test discovery.
add_executable(quic_identity_keyring_test quic_identity_keyring_test.cpp)
target_link_libraries(quic_identity_keyring_test PRIVATE kv_test_support kv_protocol)
add_test(NAME quic_identity_keyring
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-keyring.sh $<TARGET_FILE:quic_identity_keyring_test>)
set_tests_properties(quic_identity_keyring PROPERTIES TIMEOUT 120)
