# The application catalog: desktop entries, icon themes, running windows and launches.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Svg)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_XCB_CATALOG REQUIRED IMPORTED_TARGET xcb)

target_sources(kv_host PRIVATE
  app_catalog.cpp desktop_entry.cpp icon_theme.cpp x11_app_windows.cpp)
target_link_libraries(kv_host
  PUBLIC kv_windows kv_protocol_messages kv_runtime Qt6::Core
  PRIVATE kv_x11 Qt6::Gui Qt6::Svg PkgConfig::KV_XCB_CATALOG)
