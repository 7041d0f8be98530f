# The text focus watcher: its rules over a scripted accessibility tree on virtual time, and the
# real AT-SPI layer against a GTK window.
kv_test(text_focus_watcher_test SOURCES text_focus_watcher_test.cpp LIBS kv_host)

add_executable(text_focus_atspi_test text_focus_atspi_test.cpp)
target_link_libraries(text_focus_atspi_test
  PRIVATE kv_test_support kv_host kv_windows kv_accessibility Qt6::Test)
target_include_directories(text_focus_atspi_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(text_focus_atspi_test PRIVATE
  KV_GTK_FIELDS="${CMAKE_CURRENT_SOURCE_DIR}/gtk_fields.py")
add_test(NAME text_focus_atspi
  COMMAND env KV_WM=1 KV_ATSPI=1 ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh
          $<TARGET_FILE:text_focus_atspi_test> --gtest_filter=TextFocusAtspi.*)
add_test(NAME text_focus_atspi_unavailable
  COMMAND env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u AT_SPI_BUS_ADDRESS
          $<TARGET_FILE:text_focus_atspi_test> --gtest_filter=TextFocusAtspiUnavailable.*)
set_tests_properties(text_focus_atspi PROPERTIES TIMEOUT 120)
set_tests_properties(text_focus_atspi_unavailable PROPERTIES TIMEOUT 30)
