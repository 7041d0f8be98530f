# Video encoding, stream settings and display wake for the screen streamer.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
target_sources(kv_host PRIVATE
  stream_error.cpp stream_settings.cpp video_encoder.cpp display_wake.cpp)
# display_wake.cpp declares the QObject that receives the lock-state signals.
set_target_properties(kv_host PROPERTIES AUTOMOC ON)
target_link_libraries(kv_host
  PUBLIC kv_codec kv_protocol_messages kv_runtime Qt6::Core
  PRIVATE kv_capture Qt6::DBus)
