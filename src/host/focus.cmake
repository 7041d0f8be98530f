# The text focus watcher, over the accessibility layer.
target_sources(kv_host PRIVATE text_focus_watcher.cpp)
target_link_libraries(kv_host PUBLIC kv_accessibility kv_runtime Qt6::Core)
