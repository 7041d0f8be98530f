# The approval panel and the permission checks of the server role: Qt Widgets on X11.
target_sources(kv_server PRIVATE pairing_approval.cpp permissions.cpp)
target_link_libraries(kv_server
  PUBLIC Qt6::Widgets Qt6::Gui kv_permissions kv_storage kv_runtime
  PRIVATE Qt6::DBus kv_x11)
