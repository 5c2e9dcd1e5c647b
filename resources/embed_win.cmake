# kx28t_embedded for Windows: the firmware package (RCDATA 101) and the built verifier executable
# (RCDATA 104) compiled into the linking executable by the resource compiler from kx28t.rc.
#
# An object library, so the resource object always reaches the link (nothing references it by
# symbol, and a static archive would leave it out).
if(TARGET pkgauth AND DEFINED KX28T_PACKAGE_PATH AND NOT KX28T_PACKAGE_PATH STREQUAL "")
  set(kx28t_embed_dir "${CMAKE_CURRENT_BINARY_DIR}/embed")
  set(kx28t_embed_verifier "${kx28t_embed_dir}/pkgauth.exe")
  # The verifier is copied to a fixed place, so the resource object can depend on it by file name.
  add_custom_command(OUTPUT "${kx28t_embed_verifier}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:pkgauth>" "${kx28t_embed_verifier}"
    DEPENDS pkgauth
    COMMENT "Verifier executable for RCDATA 104"
    VERBATIM)
  file(WRITE "${kx28t_embed_dir}/kx28t_embedded_paths.h.in"
"#define KX28T_PACKAGE_FILE_NAME \"${KX28T_PACKAGE_PATH}\"
#define KX28T_VERIFIER_FILE_NAME \"${kx28t_embed_verifier}\"
")
  configure_file("${kx28t_embed_dir}/kx28t_embedded_paths.h.in" "${kx28t_embed_dir}/kx28t_embedded_paths.h" COPYONLY)

  add_library(kx28t_embedded OBJECT "${CMAKE_CURRENT_SOURCE_DIR}/kx28t.rc" "${kx28t_embed_verifier}")
  target_include_directories(kx28t_embedded PRIVATE "${kx28t_embed_dir}")
  # The resource compiler reads both files at build time: rebuild when either changes.
  set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/kx28t.rc" PROPERTIES
    OBJECT_DEPENDS "${KX28T_PACKAGE_PATH};${kx28t_embed_verifier}")
  if(TARGET kx28t_package)
    add_dependencies(kx28t_embedded kx28t_package)
  endif()
endif()
