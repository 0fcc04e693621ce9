# One way to declare a test program.
#
# Naming: the tests of an area live in tests/unit/<area>/ or
# tests/system/<area>/, each source file is <area>_<subject>_test.cpp, and a
# program is <area>_<subject>_test, named after its one source, or
# <area>_unit_test / <area>_system_test when it gathers every source of its
# folder. ctest lists each case as <program>.<Suite>.<Case>, so that
# `ctest -R '^shell_unit_test\.'` picks one program.
#
# kes_test(<program>
#          SOURCES <files>...        the program's sources
#          LIBS <libraries>...       linked privately (GTest::gtest_main
#                                    unless a source holds main)
#          [NEEDS <targets>...]      programs the tests start by path
#          [ENVIRONMENT <VAR=value>...]
#          [TIMEOUT <seconds>])      per case; ctest's own default otherwise
function(kes_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;NEEDS;ENVIRONMENT" ${ARGN})
  if(NOT name MATCHES "^[a-z0-9]+(_[a-z0-9]+)*_test$")
    message(FATAL_ERROR "test program '${name}': name it <area>_<subject>_test")
  endif()
  foreach(src ${T_SOURCES})
    get_filename_component(base ${src} NAME)
    if(base MATCHES "test" AND NOT base MATCHES "^[a-z0-9]+(_[a-z0-9]+)*_test\\.cpp$")
      message(FATAL_ERROR "test source '${src}': name it <area>_<subject>_test.cpp")
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  if(T_NEEDS)
    add_dependencies(${name} ${T_NEEDS})
  endif()
  set(props)
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(props)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}." PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}.")
  endif()
endfunction()
