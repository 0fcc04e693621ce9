# Fails when PROGRAM calls into the C++ runtime: any symbol it takes from a
# shared library with a GLIBCXX or CXXABI version, as read from its dynamic
# symbol table with NM.
#   cmake -DNM=nm -DPROGRAM=path -P program_needs_no_cxx_runtime.cmake
execute_process(COMMAND ${NM} -D --undefined-only ${PROGRAM}
                OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "[^ \t\n]+@(GLIBCXX|CXXABI)_[0-9.]+" found "${table}")
if(found)
  message(FATAL_ERROR "${PROGRAM} needs the C++ runtime for ${found}")
endif()
message(STATUS "${PROGRAM}: the C library only")
