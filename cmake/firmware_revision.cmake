# The firmware revisions from KX28T_FIRMWARE_REVISION and KX28T_REPLACED_REVISIONS (the top-level
# CMakeLists.txt), written for the updater as updater/firmware_revision.h in the build folder:
#   PackageRevision        the 4 bytes of the package's revision
#   ReplacedRevisions      the 4 bytes of each revision it replaces, REPLACED_REVISION_COUNT of them
# A revision is 4 characters, as the drive reports it in its identity block.
set(_kx28t_revision_header "${CMAKE_BINARY_DIR}/generated/updater/firmware_revision.h")

function(_kx28t_revision_bytes revision out)
  string(LENGTH "${revision}" length)
  if(NOT length EQUAL 4 OR NOT revision MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR "firmware revision \"${revision}\": a revision is 4 letters or digits")
  endif()
  set(bytes "")
  foreach(at RANGE 3)
    string(SUBSTRING "${revision}" ${at} 1 c)
    list(APPEND bytes "'${c}'")
  endforeach()
  list(JOIN bytes ", " bytes)
  set(${out} "{${bytes}}" PARENT_SCOPE)
endfunction()

_kx28t_revision_bytes("${KX28T_FIRMWARE_REVISION}" _kx28t_package_bytes)
set(_kx28t_replaced "")
foreach(_revision IN LISTS KX28T_REPLACED_REVISIONS)
  if(_revision STREQUAL KX28T_FIRMWARE_REVISION)
    message(FATAL_ERROR "KX28T_REPLACED_REVISIONS holds the package's own revision ${_revision}")
  endif()
  _kx28t_revision_bytes("${_revision}" _bytes)
  list(APPEND _kx28t_replaced "${_bytes}")
endforeach()
list(LENGTH _kx28t_replaced _kx28t_replaced_count)
if(_kx28t_replaced_count EQUAL 0)
  message(FATAL_ERROR "KX28T_REPLACED_REVISIONS is empty: the package would replace nothing")
endif()
list(JOIN _kx28t_replaced ", " _kx28t_replaced)

file(CONFIGURE OUTPUT "${_kx28t_revision_header}" CONTENT [[
// The firmware revisions of this build, from KX28T_FIRMWARE_REVISION and KX28T_REPLACED_REVISIONS.
#pragma once

// The revision the package carries: the one the drive reports once updated.
static const char PackageRevision[4] = @_kx28t_package_bytes@;

// The installed revisions the package replaces.
enum { REPLACED_REVISION_COUNT = @_kx28t_replaced_count@ };
static const char ReplacedRevisions[REPLACED_REVISION_COUNT][4] = {@_kx28t_replaced@};
]] @ONLY)
set(KX28T_REVISION_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
