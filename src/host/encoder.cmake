# Video encoding, stream settings and display wake for the screen streamer.
target_sources(kv_host PRIVATE
  stream_error.cpp stream_settings.cpp video_encoder.cpp display_wake.cpp)
target_link_libraries(kv_host
  PUBLIC kv_codec kv_protocol_messages kv_runtime Qt6::Core
  PRIVATE kv_capture kv_session)
