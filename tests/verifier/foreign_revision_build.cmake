# A build given a package whose image names another firmware revision than the one the updater
# installs stops at configure time, naming both; the same build given the right revision's package
# configures. Run with cmake -P, with:
#   SOURCE_DIR    the source tree
#   WORK_DIR      a scratch folder (emptied first)
#   FWPACK        the package tool
#   SIGNER_KEY    the key the trust folder's signer certificate certifies
#   PACKAGE       the package of the native build (the right revision)
#   REVISION      the revision the build installs (KX28T_FIRMWARE_REVISION)
#   MBEDTLS_DIR   the unpacked mbed TLS source tree of the native build
#   GENERATOR     the CMake generator
foreach(var SOURCE_DIR WORK_DIR FWPACK SIGNER_KEY PACKAGE REVISION MBEDTLS_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(REVISION STREQUAL "QX99")
  message(FATAL_ERROR "the other revision must differ from the build's")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Every part of the package right but the revision: the size, the fields and a good signature.
execute_process(COMMAND "${FWPACK}" firmware --key "${SIGNER_KEY}" --revision QX99 -o "${WORK_DIR}/other.bin"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "fwpack firmware failed (${result}): ${out}")
endif()
file(SIZE "${WORK_DIR}/other.bin" other_size)
file(SIZE "${PACKAGE}" right_size)
if(NOT other_size EQUAL right_size)
  message(FATAL_ERROR "the package of revision QX99 is ${other_size} bytes, the shipped one ${right_size}")
endif()

function(configure_with package tree out_result out_text)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/${tree}" -G "${GENERATOR}"
                          -DKX28T_PACKAGE_FILE=${package} -DKX28T_MBEDTLS_SOURCE_DIR=${MBEDTLS_DIR}
                          -DKX28T_TESTS=OFF
                  RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

configure_with("${WORK_DIR}/other.bin" other result text)
if(result EQUAL 0)
  message(FATAL_ERROR "the build took a package of revision QX99:\n${text}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${text}")
if(NOT flat MATCHES "its image starts with \"KX28T-FWQX99\"" OR NOT flat MATCHES "not \"KX28T-FW${REVISION}\"")
  message(FATAL_ERROR "the build stopped, but not for the revision:\n${text}")
endif()

configure_with("${PACKAGE}" right result text)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the build refused the package of the right revision:\n${text}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
