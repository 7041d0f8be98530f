# The approval panel and the permission checks of the server role: Qt Widgets on X11.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_XCB_SERVER_UI REQUIRED IMPORTED_TARGET xcb)

target_sources(kv_server PRIVATE pairing_approval.cpp permissions.cpp)
target_link_libraries(kv_server
  PUBLIC Qt6::Widgets Qt6::Gui kv_storage kv_runtime
  PRIVATE Qt6::DBus PkgConfig::KV_XCB_SERVER_UI)
