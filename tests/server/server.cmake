# The server: admission, arbitration and invites on virtual time; listeners on real sockets; and
# the whole program in the server role on a private X desktop.
kv_test(server_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  LIBS kv_server)
kv_test(server_net_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_net_test.cpp
  LIBS kv_server)
# The whole program in the server role, on a private X desktop, session bus and keyring.
add_executable(server_e2e_test ${CMAKE_CURRENT_LIST_DIR}/server_e2e_test.cpp)
target_link_libraries(server_e2e_test PRIVATE kv_server kv_codec kv_keychain kv_cloud kv_test_support
  Qt6::DBus)
# For the Annex B writer shared with the codec tests.
target_include_directories(server_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(server_e2e_test PRIVATE KV_KORVALINE_PATH="$<TARGET_FILE:korvaline>"
  KV_GTK_FIELDS="${CMAKE_SOURCE_DIR}/tests/host/gtk_fields.py")
add_dependencies(server_e2e_test korvaline)
add_test(NAME server_e2e
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh $<TARGET_FILE:server_e2e_test>
    --gtest_filter=ServerRole.*)
# QUIC has no fallback port: the program needs UDP 51920 to itself.
set_tests_properties(server_e2e PROPERTIES TIMEOUT 120 ENVIRONMENT KV_KEYRING=1
  RESOURCE_LOCK udp51920)
# The same program on a desktop with a window manager and the accessibility bus.
add_test(NAME server_e2e_desktop
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh $<TARGET_FILE:server_e2e_test>
    --gtest_filter=ServerRoleDesktop.*)
set_tests_properties(server_e2e_desktop PROPERTIES TIMEOUT 120
  ENVIRONMENT "KV_KEYRING=1;KV_WM=1;KV_ATSPI=1" RESOURCE_LOCK udp51920)
# Advertisement through real Avahi daemons in two network namespaces (needs root; skipped
# elsewhere).
add_executable(advertise_probe ${CMAKE_CURRENT_LIST_DIR}/advertise_probe.cpp)
target_link_libraries(advertise_probe PRIVATE kv_discovery kv_runtime Qt6::Core)
add_test(NAME avahi_advertisement
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/avahi_netns_test.sh $<TARGET_FILE:advertise_probe>)
set_tests_properties(avahi_advertisement PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
