# The screen streamer: capture, encoding, pacing, adaptation and pointer reports of a session.
target_sources(kv_host PRIVATE screen_streamer.cpp stream_adaptation.cpp)
target_link_libraries(kv_host PUBLIC kv_capture kv_protocol PRIVATE kv_storage kv_windows)
