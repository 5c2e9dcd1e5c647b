# kx28t_link_map(TARGET...): the linker writes a map of each shipped program's link beside it
# (<program file>.map: every archive member it took and every shared library it loaded). The bills
# of materials (tools/sbom.py) and the third-party notices (tools/notices.py) name the runtime
# libraries from these maps. A map does not change the program's bytes.
include_guard(GLOBAL)

function(kx28t_link_map)
  foreach(target ${ARGN})
    if(TARGET ${target})
      target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
      set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES "$<TARGET_FILE:${target}>.map")
    endif()
  endforeach()
endfunction()
