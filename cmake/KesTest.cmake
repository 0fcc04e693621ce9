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
# The server's library and the client library define the same C names by
# design (kes_config_read_typed, kes_config_deletem, ...): a program that
# links both runs whichever copy the linker took first. A test of the client
# against the server runs kescfg as a process instead.
set(KES_TEST_APART kescfg_core kes_client)

# The project's libraries that a program linking these reaches, itself
# included (imported ones are not followed).
function(kes_link_closure out)
  set(seen)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND todo ${deps})
    endif()
    get_target_property(type ${lib} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} LINK_LIBRARIES)
      if(deps)
        list(APPEND todo ${deps})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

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
  kes_link_closure(linked ${T_LIBS})
  set(apart_linked)
  foreach(lib ${KES_TEST_APART})
    if(lib IN_LIST linked)
      list(APPEND apart_linked ${lib})
    endif()
  endforeach()
  list(LENGTH apart_linked apart_count)
  if(apart_count GREATER 1)
    string(JOIN " and " apart_text ${apart_linked})
    message(FATAL_ERROR "test program '${name}' links ${apart_text}, which share C names: "
                        "run one of them as a process")
  endif()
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
