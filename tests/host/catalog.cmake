# The application catalog: desktop entries and Exec lines, the catalog on virtual time with
# scripted windows, and a launch on a real X desktop.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_XCB_TEST_WINDOW REQUIRED IMPORTED_TARGET xcb)

# The application the launch tests start.
add_executable(kv_test_window test_window.cpp)
target_link_libraries(kv_test_window PRIVATE PkgConfig::KV_XCB_TEST_WINDOW)

kv_test(desktop_entry_test SOURCES desktop_entry_test.cpp icon_theme_test.cpp LIBS kv_host)

kv_test(app_catalog_test SOURCES app_catalog_test.cpp LIBS kv_host Qt6::Gui)
target_compile_definitions(app_catalog_test PRIVATE
  KV_TEST_WINDOW="$<TARGET_FILE:kv_test_window>")
add_dependencies(app_catalog_test kv_test_window)

add_executable(app_catalog_x11_test app_catalog_x11_test.cpp)
target_link_libraries(app_catalog_x11_test
  PRIVATE kv_test_support kv_host kv_windows Qt6::Gui Qt6::Test)
target_compile_definitions(app_catalog_x11_test PRIVATE
  KV_TEST_WINDOW="$<TARGET_FILE:kv_test_window>")
add_dependencies(app_catalog_x11_test kv_test_window)
add_test(NAME app_catalog_x11
  COMMAND env KV_WM=1 ${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh
          $<TARGET_FILE:app_catalog_x11_test>)
set_tests_properties(app_catalog_x11 PROPERTIES TIMEOUT 120)
