# Fails when PROGRAM defines any of the symbols in SYMBOLS (a ;-list), as
# read from its symbol table with NM.
#   cmake -DNM=nm -DPROGRAM=path -DSYMBOLS="a;b" -P program_lacks_symbols.cmake
execute_process(COMMAND ${NM} --defined-only ${PROGRAM}
                OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}")
endif()
set(found)
foreach(symbol ${SYMBOLS})
  if(table MATCHES "[ \t]${symbol}\n")
    list(APPEND found ${symbol})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} carries ${found}")
endif()
message(STATUS "${PROGRAM}: none of ${SYMBOLS}")
