# Sources of the secure channel (frame codec, identity, record cipher, knock, handshake).
target_sources(kv_protocol PRIVATE)
