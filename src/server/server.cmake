# The server itself: listeners, admission, advertisement, control arbitration and invites.
target_sources(kv_server PRIVATE korvaline_server.cpp local_invite_service.cpp)
target_link_libraries(kv_server PUBLIC kv_discovery kv_net PRIVATE Qt6::DBus)
