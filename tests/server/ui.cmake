# Widget tests on a private X desktop (Xvfb, openbox, a private session bus). They need a
# QApplication, so they bring their own main; kv_test_support's main is then never linked in.
add_executable(server_ui_test ui_main.cpp pairing_approval_test.cpp permissions_test.cpp)
target_link_libraries(server_ui_test PRIVATE kv_server kv_test_support Qt6::Widgets Qt6::Test)
add_test(NAME server_ui_test
  COMMAND env KV_WM=1 KV_ATSPI=0 ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh
    $<TARGET_FILE:server_ui_test>)
# The same checks of the session, now with the accessibility bus running.
add_test(NAME server_ui_test_atspi
  COMMAND env KV_WM=1 KV_ATSPI=1 ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh
    $<TARGET_FILE:server_ui_test> --gtest_filter=X11PermissionProbe.*)
set_tests_properties(server_ui_test server_ui_test_atspi PROPERTIES TIMEOUT 300)
