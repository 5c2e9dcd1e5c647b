# mbed TLS for the verifier and the package tool: the target kx28t_mbedtls.
#
# Every build (native, sanitizer, both Windows cross builds) compiles the same mbed TLS sources,
# with its own compiler and flags, into a static library: Debian's source package of the version
# installed natively (libmbedtls-dev), fetched and unpacked into this build folder at configure
# time, and configured by verifier/mbedtls_config.h alone. A sanitizer build thus instruments the
# library too, and the tests run the configuration that ships.
#   KX28T_MBEDTLS_SOURCE_DIR   an unpacked mbed TLS source tree to use instead (offline builds)
include_guard(GLOBAL)

set(KX28T_MBEDTLS_SOURCE_DIR "" CACHE PATH
    "An unpacked mbed TLS source tree to build; empty: Debian's source package of libmbedtls-dev's version")

if(KX28T_MBEDTLS_SOURCE_DIR)
  set(_mbedtls_src "${KX28T_MBEDTLS_SOURCE_DIR}")
else()
  execute_process(COMMAND dpkg-query -W -f=\${Version} libmbedtls-dev
                  OUTPUT_VARIABLE _mbedtls_version RESULT_VARIABLE _result ERROR_QUIET)
  if(NOT _result EQUAL 0 OR _mbedtls_version STREQUAL "")
    message(FATAL_ERROR "mbed TLS: libmbedtls-dev is not installed, so its source version is unknown (scripts/setup.sh)")
  endif()
  # The file names of a source package leave out the epoch.
  string(REGEX REPLACE "^[0-9]+:" "" _mbedtls_file_version "${_mbedtls_version}")
  set(_mbedtls_fetch "${CMAKE_BINARY_DIR}/mbedtls-src")
  set(_mbedtls_src "${_mbedtls_fetch}/mbedtls-${_mbedtls_file_version}")
  if(NOT EXISTS "${_mbedtls_src}/library/sha256.c")
    message(STATUS "mbed TLS: fetching Debian's source package mbedtls ${_mbedtls_version}")
    file(REMOVE_RECURSE "${_mbedtls_fetch}")
    file(MAKE_DIRECTORY "${_mbedtls_fetch}")
    execute_process(COMMAND apt-get source --download-only "mbedtls=${_mbedtls_version}"
                    WORKING_DIRECTORY "${_mbedtls_fetch}" RESULT_VARIABLE _result
                    OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(_result EQUAL 0)
      execute_process(COMMAND dpkg-source -x "mbedtls_${_mbedtls_file_version}.dsc"
                              "mbedtls-${_mbedtls_file_version}"
                      WORKING_DIRECTORY "${_mbedtls_fetch}" RESULT_VARIABLE _result
                      OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    endif()
    if(NOT _result EQUAL 0 OR NOT EXISTS "${_mbedtls_src}/library/sha256.c")
      file(REMOVE_RECURSE "${_mbedtls_fetch}")
      message(FATAL_ERROR "mbed TLS: could not fetch and unpack Debian's source package mbedtls "
                          "${_mbedtls_version} (deb-src entries and dpkg-dev: scripts/setup.sh):\n${_out}${_err}")
    endif()
  endif()
endif()

# The modules the configuration can enable; the others would compile to nothing.
set(_mbedtls_modules
  asn1parse asn1write base64 bignum constant_time ecdsa ecp ecp_curves md oid pem pk pk_wrap
  pkparse platform platform_util sha256 x509 x509_crt
  # package tool only (see the configuration)
  aes ctr_drbg entropy entropy_poll error hmac_drbg pkwrite)
set(_mbedtls_sources)
foreach(m ${_mbedtls_modules})
  list(APPEND _mbedtls_sources "${_mbedtls_src}/library/${m}.c")
endforeach()

add_library(kx28t_mbedtls_static STATIC ${_mbedtls_sources} ${CMAKE_SOURCE_DIR}/verifier/sha256_block.c
            ${CMAKE_SOURCE_DIR}/verifier/sha256_context.c)
target_include_directories(kx28t_mbedtls_static SYSTEM PUBLIC "${_mbedtls_src}/include")
# sha256_alt.h, which the library's sha256.h includes by its bare name (MBEDTLS_SHA256_ALT).
target_include_directories(kx28t_mbedtls_static PUBLIC "${CMAKE_SOURCE_DIR}/verifier/sha256_alt")
target_include_directories(kx28t_mbedtls_static PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_definitions(kx28t_mbedtls_static PUBLIC [[MBEDTLS_CONFIG_FILE="verifier/mbedtls_config.h"]])
if(NOT CMAKE_CROSSCOMPILING)
  # Where the package tool is built (tools/), the library also signs.
  target_compile_definitions(kx28t_mbedtls_static PUBLIC KX28T_MBEDTLS_PACKAGE_TOOL)
endif()
# Library code as its authors wrote it: its warnings are not ours to fix.
set_source_files_properties(${_mbedtls_sources} PROPERTIES COMPILE_OPTIONS -w)
if(KX28T_FUZZ)
  # Coverage inside the crypto for the fuzzers (tests/fuzz), and the library optimised even in the
  # Debug build: a fuzzer input that reaches the signature check costs a P-256 verification.
  target_compile_options(kx28t_mbedtls_static PRIVATE -O2)
  # The modular arithmetic is covered by its edges only. Tracing its comparisons took more than half
  # of the fuzzer's time, for values no input can steer toward a valid signature.
  set(_mbedtls_arithmetic bignum ecp ecp_curves)
  get_target_property(_mbedtls_all_sources kx28t_mbedtls_static SOURCES)
  foreach(f ${_mbedtls_all_sources})
    get_filename_component(m "${f}" NAME_WE)
    if(m IN_LIST _mbedtls_arithmetic)
      set(_coverage -fsanitize-coverage=inline-8bit-counters,indirect-calls,pc-table)
    else()
      set(_coverage -fsanitize=fuzzer-no-link)
    endif()
    set_property(SOURCE "${f}" APPEND PROPERTY COMPILE_OPTIONS ${_coverage})
  endforeach()
endif()

add_library(kx28t_mbedtls INTERFACE)
target_link_libraries(kx28t_mbedtls INTERFACE kx28t_mbedtls_static)

# The source tree this build compiled, for the bills of materials and the third-party notices
# (tools/release_facts.py): its version header, its licence and Debian's copyright file.
set(KX28T_MBEDTLS_SOURCE "${_mbedtls_src}" CACHE INTERNAL "The mbed TLS source tree this build compiles")
