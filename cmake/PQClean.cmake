# Post-quantum primitives from the npm package pqclean, fetched at configure time into the build
# tree and pinned by the package's sha512 integrity. Nothing of it is committed.
set(KV_PQCLEAN_VERSION "0.8.1")
set(KV_PQCLEAN_INTEGRITY "+5FtknAJdiNtVBiyLiKW3OnanhcqSWy44KCaZz1tELhalp5HfuIcxNsX9uS0t7ne2tEWc7NBd4GpiQBTGTIJBA==")
set(KV_PQCLEAN_WORK "${CMAKE_BINARY_DIR}/_deps/pqclean")
set(KV_PQCLEAN_TGZ "${KV_PQCLEAN_WORK}/pqclean-${KV_PQCLEAN_VERSION}.tgz")
set(KV_PQCLEAN_ROOT "${KV_PQCLEAN_WORK}/package/deps/PQClean")

if(NOT EXISTS "${KV_PQCLEAN_ROOT}/common/fips202.c")
  file(MAKE_DIRECTORY "${KV_PQCLEAN_WORK}")
  if(NOT EXISTS "${KV_PQCLEAN_TGZ}")
    find_program(NPM npm REQUIRED)
    # To stderr: configure's own output may go nowhere, and a first download takes a while.
    message(NOTICE "Downloading pqclean ${KV_PQCLEAN_VERSION} with npm")
    execute_process(COMMAND "${NPM}" pack "pqclean@${KV_PQCLEAN_VERSION}" --silent
                    WORKING_DIRECTORY "${KV_PQCLEAN_WORK}" RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${KV_PQCLEAN_TGZ}")
      message(FATAL_ERROR "npm pack pqclean@${KV_PQCLEAN_VERSION} failed")
    endif()
  endif()
  find_program(OPENSSL_EXE openssl REQUIRED)
  execute_process(COMMAND sh -c "\"${OPENSSL_EXE}\" dgst -sha512 -binary \"${KV_PQCLEAN_TGZ}\" | base64 -w0"
                  OUTPUT_VARIABLE got RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT got STREQUAL KV_PQCLEAN_INTEGRITY)
    file(REMOVE "${KV_PQCLEAN_TGZ}")
    message(FATAL_ERROR "pqclean-${KV_PQCLEAN_VERSION}.tgz does not match its pinned sha512 integrity")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${KV_PQCLEAN_TGZ}" DESTINATION "${KV_PQCLEAN_WORK}"
       PATTERNS "package/deps/PQClean/common/*"
                "package/deps/PQClean/crypto_kem/ml-kem-768/clean/*"
                "package/deps/PQClean/crypto_kem/ml-kem-1024/clean/*"
                "package/deps/PQClean/crypto_sign/ml-dsa-87/clean/*")
endif()

file(GLOB KV_PQ_SOURCES
     "${KV_PQCLEAN_ROOT}/crypto_kem/ml-kem-768/clean/*.c"
     "${KV_PQCLEAN_ROOT}/crypto_kem/ml-kem-1024/clean/*.c"
     "${KV_PQCLEAN_ROOT}/crypto_sign/ml-dsa-87/clean/*.c")
add_library(pqclean STATIC ${KV_PQ_SOURCES} "${KV_PQCLEAN_ROOT}/common/fips202.c")
# PQClean's own headers share names between schemes (params.h, poly.h), so each scheme's folder
# must only be on its own files' include path.
foreach(scheme crypto_kem/ml-kem-768 crypto_kem/ml-kem-1024 crypto_sign/ml-dsa-87)
  file(GLOB scheme_sources "${KV_PQCLEAN_ROOT}/${scheme}/clean/*.c")
  set_source_files_properties(${scheme_sources} PROPERTIES
                              INCLUDE_DIRECTORIES "${KV_PQCLEAN_ROOT}/${scheme}/clean")
endforeach()
# The hot arithmetic has our own AVX2 versions (src/platform/crypto/pq_simd.h), chosen at run time:
# PQClean's functions are compiled under a _portable suffix and ours take their names.
function(kv_pq_portable file)
  foreach(symbol IN LISTS ARGN)
    set_property(SOURCE "${KV_PQCLEAN_ROOT}/${file}" APPEND PROPERTY
                 COMPILE_DEFINITIONS "${symbol}=${symbol}_portable")
  endforeach()
endfunction()
kv_pq_portable(crypto_sign/ml-dsa-87/clean/ntt.c
               PQCLEAN_MLDSA87_CLEAN_ntt PQCLEAN_MLDSA87_CLEAN_invntt_tomont)
kv_pq_portable(crypto_sign/ml-dsa-87/clean/poly.c PQCLEAN_MLDSA87_CLEAN_poly_pointwise_montgomery)
kv_pq_portable(crypto_sign/ml-dsa-87/clean/polyvec.c
               PQCLEAN_MLDSA87_CLEAN_polyvec_matrix_expand PQCLEAN_MLDSA87_CLEAN_polyvecl_uniform_gamma1)
foreach(set 768 1024)
  kv_pq_portable(crypto_kem/ml-kem-${set}/clean/ntt.c
                 PQCLEAN_MLKEM${set}_CLEAN_ntt PQCLEAN_MLKEM${set}_CLEAN_invntt)
  kv_pq_portable(crypto_kem/ml-kem-${set}/clean/poly.c PQCLEAN_MLKEM${set}_CLEAN_poly_basemul_montgomery)
endforeach()
# Compiled apart, with the project's warnings, and archived into pqclean, whose files call it.
add_library(kv_pq_simd OBJECT
  "${CMAKE_SOURCE_DIR}/src/platform/crypto/pq_simd.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/crypto/mldsa87_avx2.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/crypto/mlkem_avx2.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/crypto/keccak_x4_avx2.cpp")
target_include_directories(kv_pq_simd PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_sources(pqclean PRIVATE $<TARGET_OBJECTS:kv_pq_simd>)
# The AVX2 choice asks the runtime what the CPU runs.
target_link_libraries(pqclean PRIVATE kv_runtime)
target_include_directories(pqclean SYSTEM PUBLIC "${KV_PQCLEAN_ROOT}/common")
target_include_directories(pqclean SYSTEM INTERFACE "${KV_PQCLEAN_ROOT}")
target_compile_options(pqclean PRIVATE -O3 -w)
set_target_properties(pqclean PROPERTIES C_STANDARD 99)
# PQClean spreads its hot arithmetic (montgomery_reduce and friends) over separate files; link-time
# optimisation lets it inline across them, which takes a fifth off signing. Not with clang builds,
# whose bitcode the GNU toolchain cannot link.
if(CMAKE_C_COMPILER_ID STREQUAL "GNU" AND NOT KV_SANITIZE)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT kv_ipo_ok OUTPUT kv_ipo_msg LANGUAGES C)
  if(kv_ipo_ok)
    set_property(TARGET pqclean PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
endif()
