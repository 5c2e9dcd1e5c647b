# mbed TLS for the verifier and the package tool: the target kx28t_mbedtls.
#   KX28T_MBEDTLS_ROOT set: static libraries from that prefix (include/, lib/), as the Windows
#                           cross builds make them.
#   otherwise:              the system's libraries (Debian's libmbedtls-dev), static archives
#                           preferred so that the verifier executable stands alone once the
#                           updater has written it out.
include_guard(GLOBAL)

set(KX28T_MBEDTLS_ROOT "" CACHE PATH "Prefix of a static mbed TLS build (include/ and lib/); empty: the system's")

if(KX28T_MBEDTLS_ROOT)
  set(_kx28t_mbedtls_hints NO_DEFAULT_PATH PATHS "${KX28T_MBEDTLS_ROOT}")
  set(_kx28t_mbedtls_names_tls libmbedtls.a)
  set(_kx28t_mbedtls_names_x509 libmbedx509.a)
  set(_kx28t_mbedtls_names_crypto libmbedcrypto.a)
else()
  set(_kx28t_mbedtls_hints)
  set(_kx28t_mbedtls_names_tls libmbedtls.a mbedtls)
  set(_kx28t_mbedtls_names_x509 libmbedx509.a mbedx509)
  set(_kx28t_mbedtls_names_crypto libmbedcrypto.a mbedcrypto)
endif()

find_path(KX28T_MBEDTLS_INCLUDE_DIR mbedtls/version.h PATH_SUFFIXES include ${_kx28t_mbedtls_hints})
find_library(KX28T_MBEDTLS_LIB NAMES ${_kx28t_mbedtls_names_tls} PATH_SUFFIXES lib ${_kx28t_mbedtls_hints})
find_library(KX28T_MBEDX509_LIB NAMES ${_kx28t_mbedtls_names_x509} PATH_SUFFIXES lib ${_kx28t_mbedtls_hints})
find_library(KX28T_MBEDCRYPTO_LIB NAMES ${_kx28t_mbedtls_names_crypto} PATH_SUFFIXES lib ${_kx28t_mbedtls_hints})

foreach(v KX28T_MBEDTLS_INCLUDE_DIR KX28T_MBEDTLS_LIB KX28T_MBEDX509_LIB KX28T_MBEDCRYPTO_LIB)
  if(NOT ${v})
    if(KX28T_MBEDTLS_ROOT)
      message(FATAL_ERROR "mbed TLS not found under KX28T_MBEDTLS_ROOT=${KX28T_MBEDTLS_ROOT} (${v})")
    else()
      message(FATAL_ERROR "mbed TLS not found (${v}): install libmbedtls-dev (scripts/setup.sh)")
    endif()
  endif()
endforeach()

add_library(kx28t_mbedtls INTERFACE)
target_include_directories(kx28t_mbedtls SYSTEM INTERFACE "${KX28T_MBEDTLS_INCLUDE_DIR}")
# Link order matters for static archives: TLS needs X.509, X.509 needs crypto.
target_link_libraries(kx28t_mbedtls INTERFACE
  "${KX28T_MBEDTLS_LIB}" "${KX28T_MBEDX509_LIB}" "${KX28T_MBEDCRYPTO_LIB}")
if(WIN32)
  # The entropy source of mbed TLS on Windows.
  target_link_libraries(kx28t_mbedtls INTERFACE bcrypt advapi32)
endif()
