# cmake -DCOMPILER=... -DDIR=... -DHEADER=... -DEXPECTED=found|refused -P check_include.cmake
# Compiles DIR/probe.cpp with the flags of DIR/flags.cmake; "refused" passes
# only when the compiler stops because HEADER itself is not found.
include(${DIR}/flags.cmake)
set(args -std=c++17 -fsyntax-only)
list(REMOVE_ITEM includes ${implicit})  # as the build does
foreach(i ${includes})
  list(APPEND args -I${i})
endforeach()
foreach(d ${definitions})
  list(APPEND args -D${d})
endforeach()
execute_process(COMMAND ${COMPILER} ${args} ${DIR}/probe.cpp
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" quoted "${HEADER}")
if(EXPECTED STREQUAL "found")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" should compile here:\n${out}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "\"${HEADER}\" compiles, but this library must not see it")
elseif(NOT out MATCHES "probe\\.cpp:1:[0-9:]* fatal error: '?${quoted}'?(: No such file or directory| file not found)")
  message(FATAL_ERROR "\"${HEADER}\" failed for another reason than not being found:\n${out}")
else()
  message(STATUS "refused as expected: ${HEADER}")
endif()
