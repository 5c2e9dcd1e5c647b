# kx28t_embedded for POSIX hosts: the firmware package (item 101) and the built verifier executable
# (item 104) linked into the executable as read-only data (platform/posix/embedded_data.cpp), served
# by PlatFindEmbeddedData. Nothing is read from a file at run time.
#
# An object library, so the data always reaches the link: the process services find it through a
# weak symbol, which would not pull a member out of a static archive.
set(kx28t_embed_dir "${CMAKE_CURRENT_BINARY_DIR}/embed")
set(kx28t_embed_lines "")
set(kx28t_embed_files "")
if(DEFINED KX28T_PACKAGE_PATH AND NOT KX28T_PACKAGE_PATH STREQUAL "")
  string(APPEND kx28t_embed_lines "#define KX28T_PACKAGE_FILE_NAME \"${KX28T_PACKAGE_PATH}\"\n")
  list(APPEND kx28t_embed_files "${KX28T_PACKAGE_PATH}")
endif()
if(TARGET pkgauth)
  # A copy at a fixed path, so the object's file dependency needs no generator expression.
  set(kx28t_embed_verifier "${kx28t_embed_dir}/pkgauth.bin")
  add_custom_command(OUTPUT "${kx28t_embed_verifier}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:pkgauth>" "${kx28t_embed_verifier}"
    DEPENDS pkgauth
    VERBATIM)
  add_custom_target(kx28t_embedded_verifier DEPENDS "${kx28t_embed_verifier}")
  string(APPEND kx28t_embed_lines "#define KX28T_VERIFIER_FILE_NAME \"${kx28t_embed_verifier}\"\n")
  list(APPEND kx28t_embed_files "${kx28t_embed_verifier}")
endif()
file(WRITE "${kx28t_embed_dir}/kx28t_embedded_paths.h.in" "${kx28t_embed_lines}")
configure_file("${kx28t_embed_dir}/kx28t_embedded_paths.h.in" "${kx28t_embed_dir}/kx28t_embedded_paths.h"
               COPYONLY)

set(kx28t_embed_source "${CMAKE_SOURCE_DIR}/platform/posix/embedded_data.cpp")
add_library(kx28t_embedded OBJECT "${kx28t_embed_source}")
target_include_directories(kx28t_embedded PRIVATE "${kx28t_embed_dir}" "${CMAKE_SOURCE_DIR}")
# The assembler reads the files at build time: rebuild the object when either changes.
set_source_files_properties("${kx28t_embed_source}" TARGET_DIRECTORY kx28t_embedded PROPERTIES
  OBJECT_DEPENDS "${kx28t_embed_files};${kx28t_embed_dir}/kx28t_embedded_paths.h")
if(TARGET pkgauth)
  add_dependencies(kx28t_embedded kx28t_embedded_verifier)
endif()
if(TARGET kx28t_package)
  add_dependencies(kx28t_embedded kx28t_package)
endif()
