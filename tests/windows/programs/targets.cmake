# Windows test programs, run under Wine by tests/windows (native build); all land in
# <build>/tests/windows/programs:
#   kx28t-winrun               runs a command line and records the child's full 32-bit exit status
#   kx28t-fake-verifier-N      stands in for the verifier: exits with status N, whatever it is given
#   kx28t-verify-package-test  VerifyFirmwarePackage on the Windows process services
set(kx28t_winprog_dir "${CMAKE_CURRENT_LIST_DIR}")
set(kx28t_winprog_out "${CMAKE_BINARY_DIR}/tests/windows/programs")

add_executable(kx28t-winrun "${kx28t_winprog_dir}/winrun.cpp")
set(kx28t_winprogs kx28t-winrun)

foreach(status 0 1 256)
  add_executable(kx28t-fake-verifier-${status} "${kx28t_winprog_dir}/fake_verifier.cpp")
  target_compile_definitions(kx28t-fake-verifier-${status} PRIVATE FAKE_EXIT_STATUS=${status})
  list(APPEND kx28t_winprogs kx28t-fake-verifier-${status})
endforeach()

if(TARGET kx28t_updater AND TARGET kx28t_embedded)
  add_executable(kx28t-verify-package-test "${kx28t_winprog_dir}/verify_package_test.cpp")
  target_link_libraries(kx28t-verify-package-test PRIVATE kx28t_updater kx28t_drive kx28t_device_win
                        kx28t_process kx28t_platform_hooks kx28t_embedded)
  list(APPEND kx28t_winprogs kx28t-verify-package-test)
endif()

set_target_properties(${kx28t_winprogs} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${kx28t_winprog_out}")
