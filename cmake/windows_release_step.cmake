# Turns a freshly linked Windows executable into its release form, in place (cmake -P):
#   1. its debug information is copied to DEBUG_FILE (objcopy --only-keep-debug);
#   2. the executable is stripped of debug information and symbols and given a debug link to
#      DEBUG_FILE (its name and CRC-32), where a debugger finds it;
#   3. it is signed with Authenticode (osslsigncode, SHA-256) with the certificates CERTS, the key KEY
#      (PASSWORD_FILE when it is encrypted) and the fixed signing time SIGNING_TIME.
# When a step fails the executable is removed, so the next build links it afresh instead of taking
# a half-made file.
#
# Variables: EXE DEBUG_FILE OBJCOPY OSSLSIGNCODE CERTS KEY PASSWORD_FILE SIGNING_TIME DESCRIPTION
foreach(v EXE DEBUG_FILE OBJCOPY OSSLSIGNCODE CERTS KEY SIGNING_TIME DESCRIPTION)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "windows_release_step: ${v} is not set")
  endif()
endforeach()

set(stripped "${EXE}.stripped")
set(signed "${EXE}.signed")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    file(REMOVE "${EXE}" "${stripped}" "${signed}")
    message(FATAL_ERROR "${EXE}: ${what} failed (${result}); the executable was removed.\n${output}")
  endif()
endfunction()

# objcopy writes the current time into the header of a PE file it writes, unless SOURCE_DATE_EPOCH
# says otherwise: 0 keeps the header as the link made it (no time stamp).
set(ENV{SOURCE_DATE_EPOCH} 0)

file(REMOVE "${stripped}" "${signed}")
run("keeping the debug information" "${OBJCOPY}" --only-keep-debug "${EXE}" "${DEBUG_FILE}")
run("stripping" "${OBJCOPY}" --strip-all "--add-gnu-debuglink=${DEBUG_FILE}" "${EXE}" "${stripped}")

set(password)
if(NOT "${PASSWORD_FILE}" STREQUAL "")
  set(password -readpass "${PASSWORD_FILE}")
endif()
run("signing" "${OSSLSIGNCODE}" sign -certs "${CERTS}" -key "${KEY}" ${password} -h sha256
    -n "${DESCRIPTION}" -time "${SIGNING_TIME}" -in "${stripped}" -out "${signed}")

file(RENAME "${signed}" "${EXE}")
file(CHMOD "${EXE}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
file(REMOVE "${stripped}")
