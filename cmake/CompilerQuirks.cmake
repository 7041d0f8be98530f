# g++ 12 at -O3 (the release build) warns of copies inside libstdc++'s std::string and std::vector
# that cannot happen: -Wrestrict on `"x" + std::string`, -Wstringop-overread on inserting a range
# into a vector, with sizes near 2^63 that only exist on a path the optimiser did not prune.
# kv_gcc12_false_positive(<warning> <source>...) turns that one warning off for those sources
# only, in the release build only, and only with g++ 12 (Debian 12's) and older; other compilers
# and build types keep it.
function(kv_gcc12_false_positive warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "$<$<CONFIG:Release>:-Wno-${warning}>")
  endif()
endfunction()
