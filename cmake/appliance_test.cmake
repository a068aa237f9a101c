# Every test binary runs inside the appliance sandbox: one fresh throwaway
# appliance root per test case, so tests can use the fixed paths of the
# appliance (/etc.defaults, /tmp, /dev, /volume1 ...) without touching this
# machine's own.
include(GoogleTest)

function(add_appliance_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} appliance_support flashsim_ioctl dl GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    OVX_BINARY_DIR="${PROJECT_BINARY_DIR}" OVX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} appliance updater sfdisk_standin cksum flashsim flashsim_preload flashsim_msys_probe)
  # Every case finds the appliance's own cksum at its appliance path.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "$<TARGET_FILE:appliance>;--project;${PROJECT_SOURCE_DIR};--project;${PROJECT_BINARY_DIR};--install;$<TARGET_FILE:cksum>:/usr/bin/cksum;--")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
