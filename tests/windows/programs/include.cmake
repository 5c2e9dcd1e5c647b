# Included at the end of the top-level project() of the Windows builds (CMAKE_PROJECT_INCLUDE, set
# by scripts/build-windows.sh): once every product target exists, defines the Windows test programs
# that the native test suite runs under Wine.
if(WIN32)
  # The arguments of a deferred call are expanded when it runs, so the path is kept in a variable.
  set(KX28T_WINDOWS_TEST_PROGRAMS "${CMAKE_CURRENT_LIST_DIR}/targets.cmake")
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL include "${KX28T_WINDOWS_TEST_PROGRAMS}")
endif()
