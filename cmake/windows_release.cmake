# The release form of the Windows executables, made by kx28t_windows_release(TARGET ...) right after
# the target's link: a manifest and a version resource compiled in, then, in place, the debug
# information moved out to <name>.debug beside the executable (with a debug link to it), and an
# Authenticode signature. Whatever takes the executable after its link (the embedding of the
# verifier as RCDATA 104, the tests, the release folder) takes it in this form.
#
# Code signing: KX28T_CODESIGN_CERTS (PEM: the signing certificate, then any intermediate ones) and
# KX28T_CODESIGN_KEY (its PEM private key; KX28T_CODESIGN_PASSWORD_FILE when the key is encrypted).
# They default to the development chain in keys/dev; a release build names its own, for example
#   -DKX28T_CODESIGN_CERTS=/secure/codesign.pem -DKX28T_CODESIGN_KEY=/secure/codesign-key.pem
# The signature carries the fixed signing time KX28T_SIGNING_TIME, so the same sources and keys give
# the same bytes.
include_guard(GLOBAL)

set(KX28T_COMPANY "Nuvarro")
set(KX28T_PRODUCT "Nuvarro FW Updater for KX28T")

if(WIN32)
  set(KX28T_CODESIGN_CERTS "${CMAKE_SOURCE_DIR}/keys/dev/codesign.pem" CACHE FILEPATH
      "Code-signing certificate (PEM), followed by any intermediate certificates")
  set(KX28T_CODESIGN_KEY "${CMAKE_SOURCE_DIR}/keys/dev/codesign-key.pem" CACHE FILEPATH
      "Private key (PEM) of the code-signing certificate")
  set(KX28T_CODESIGN_PASSWORD_FILE "" CACHE FILEPATH
      "File holding the password of an encrypted code-signing key; empty: the key is not encrypted")
  # 2026-01-01 00:00:00 UTC.
  set(KX28T_SIGNING_TIME "1767225600" CACHE STRING
      "Signing time written into the signatures, in seconds since 1970-01-01 UTC")

  foreach(file KX28T_CODESIGN_CERTS KX28T_CODESIGN_KEY)
    if(NOT EXISTS "${${file}}")
      message(FATAL_ERROR "${file}=${${file}} does not exist")
    endif()
  endforeach()
  if(NOT KX28T_SIGNING_TIME MATCHES "^[0-9]+$")
    message(FATAL_ERROR "KX28T_SIGNING_TIME=${KX28T_SIGNING_TIME} is not a number of seconds")
  endif()

  find_program(KX28T_OSSLSIGNCODE osslsigncode)
  if(NOT KX28T_OSSLSIGNCODE)
    message(FATAL_ERROR "osslsigncode is missing: the Windows executables are signed with it. "
                        "Install it with scripts/setup.sh all (Debian package osslsigncode).")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "no objcopy for this toolchain (binutils-mingw-w64): it strips the executables")
  endif()
endif()

set(_kx28t_release_dir "${CMAKE_CURRENT_LIST_DIR}")

# kx28t_windows_release(TARGET target DESCRIPTION text EXECUTION_LEVEL asInvoker|requireAdministrator)
# Call it where the target is made; it does nothing on other platforms.
function(kx28t_windows_release)
  cmake_parse_arguments(arg "" "TARGET;DESCRIPTION;EXECUTION_LEVEL" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  set(KX28T_EXECUTION_LEVEL "${arg_EXECUTION_LEVEL}")
  set(KX28T_FILE_DESCRIPTION "${arg_DESCRIPTION}")
  set(KX28T_INTERNAL_NAME "${arg_TARGET}")
  set(KX28T_FILE_NAME "${arg_TARGET}.exe")
  string(REPLACE "." "," KX28T_VERSION_COMMAS "${PROJECT_VERSION}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}-release")
  set(KX28T_MANIFEST_FILE "${dir}/${arg_TARGET}.manifest")
  configure_file("${CMAKE_SOURCE_DIR}/resources/windows/manifest.xml.in" "${KX28T_MANIFEST_FILE}" @ONLY)
  configure_file("${CMAKE_SOURCE_DIR}/resources/windows/release.rc.in" "${dir}/${arg_TARGET}.rc" @ONLY)
  target_sources(${arg_TARGET} PRIVATE "${dir}/${arg_TARGET}.rc")
  set_source_files_properties("${dir}/${arg_TARGET}.rc" PROPERTIES OBJECT_DEPENDS "${KX28T_MANIFEST_FILE}")

  add_custom_command(TARGET ${arg_TARGET} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      "-DEXE=$<TARGET_FILE:${arg_TARGET}>"
      "-DDEBUG_FILE=$<TARGET_FILE_DIR:${arg_TARGET}>/${arg_TARGET}.debug"
      "-DOBJCOPY=${CMAKE_OBJCOPY}"
      "-DOSSLSIGNCODE=${KX28T_OSSLSIGNCODE}"
      "-DCERTS=${KX28T_CODESIGN_CERTS}"
      "-DKEY=${KX28T_CODESIGN_KEY}"
      "-DPASSWORD_FILE=${KX28T_CODESIGN_PASSWORD_FILE}"
      "-DSIGNING_TIME=${KX28T_SIGNING_TIME}"
      "-DDESCRIPTION=${KX28T_PRODUCT}"
      -P "${_kx28t_release_dir}/windows_release_step.cmake"
    COMMENT "Release form of ${arg_TARGET}.exe: debug information to ${arg_TARGET}.debug, signature"
    VERBATIM)
  set_property(TARGET ${arg_TARGET} APPEND PROPERTY ADDITIONAL_CLEAN_FILES
               "$<TARGET_FILE_DIR:${arg_TARGET}>/${arg_TARGET}.debug")
endfunction()
