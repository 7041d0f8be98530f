# The client session: one connected device, from the handshake's trust questions to the close.
target_sources(kv_server PRIVATE client_session.cpp network_path.cpp)
target_link_libraries(kv_server PUBLIC kv_security kv_host kv_net)
