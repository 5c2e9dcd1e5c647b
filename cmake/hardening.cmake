# How every program of the tree is compiled and linked, beyond the language and warnings:
#
# - Linux (gcc, and clang in the sanitizer builds): what a careful distribution builds with.
#   Position-independent executables, full RELRO with immediate binding, the strong stack protector,
#   stack clash protection, control-flow protection on x86 (IBT and shadow stack markings), and
#   fortified C library calls where the code is optimised (_FORTIFY_SOURCE needs optimisation; the
#   sanitizer builds leave it out, their runtimes check those calls themselves). The programs link
#   the system's C and C++ runtimes dynamically (libc.so.6, libstdc++.so.6, libgcc_s.so.1), as
#   every program of the distribution does, so a fix to those libraries reaches them too.
# - Windows (MinGW-w64): the strong stack protector with GCC's libssp linked statically (the
#   runtime is static as a whole: top-level CMakeLists.txt), and the PE flags ASLR (DYNAMIC_BASE,
#   HIGH_ENTROPY_VA on 64-bit), DEP (NX_COMPAT) and TERMINAL_SERVER_AWARE.
# - Everywhere: no build folder in the output. The source folder, the build folder and an mbed TLS
#   tree given from outside are written as fixed names into debug information and __FILE__, so two
#   builds of the same sources in different folders give the same bytes.
include_guard(GLOBAL)

# The later option wins where two folders nest (the build folder inside the source folder).
set(_kx28t_prefix_maps "${CMAKE_SOURCE_DIR}=." "${CMAKE_BINARY_DIR}=build")
if(KX28T_MBEDTLS_SOURCE_DIR)
  list(APPEND _kx28t_prefix_maps "${KX28T_MBEDTLS_SOURCE_DIR}=mbedtls")
endif()
foreach(_map ${_kx28t_prefix_maps})
  add_compile_options("-ffile-prefix-map=${_map}")
endforeach()

string(FIND "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" "-fsanitize" _kx28t_sanitized)
set(_kx28t_optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")

if(WIN32)
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase,--nxcompat,--tsaware)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(-Wl,--high-entropy-va)
  endif()
  return()
endif()

include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE _kx28t_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "the linker cannot make position-independent executables: ${_kx28t_pie_output}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  add_compile_options(-fcf-protection)
endif()
if(_kx28t_sanitized EQUAL -1)
  # A compiler that defines it already (some distributions' do) would warn about the redefinition.
  add_compile_options("$<${_kx28t_optimised}:-U_FORTIFY_SOURCE>" "$<${_kx28t_optimised}:-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro,-z,now)
