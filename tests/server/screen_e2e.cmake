# The whole program in the server role with fake logind and screen saver services: what the
# screen stream leaves out, and when a remote unlock types.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_XCB_SCREEN_E2E REQUIRED IMPORTED_TARGET xcb)
add_executable(server_screen_e2e_test ${CMAKE_CURRENT_LIST_DIR}/server_screen_e2e_test.cpp)
target_link_libraries(server_screen_e2e_test PRIVATE kv_server kv_codec kv_test_support
  PkgConfig::KV_XCB_SCREEN_E2E Qt6::DBus)
target_include_directories(server_screen_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(server_screen_e2e_test PRIVATE KV_KORVALINE_PATH="$<TARGET_FILE:korvaline>")
add_dependencies(server_screen_e2e_test korvaline)
add_test(NAME server_screen_e2e
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh $<TARGET_FILE:server_screen_e2e_test>)
# The program listens on the fixed ports.
set_tests_properties(server_screen_e2e PROPERTIES TIMEOUT 180 ENVIRONMENT KV_KEYRING=1
  RESOURCE_LOCK udp51920)
