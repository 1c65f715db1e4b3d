# cmake -DDIRS=<dir>|<dir>... -P check_relative.cmake
# An include that starts with "../" bypasses the include roots; the
# libraries' own sources name their headers through the roots only.
string(REPLACE "|" ";" DIRS "${DIRS}")
set(found "")
foreach(d ${DIRS})
  file(GLOB_RECURSE files ${d}/*.h ${d}/*.c ${d}/*.cc ${d}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
    foreach(l ${lines})
      string(APPEND found "\n  ${f}: ${l}")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that leave their folder:${found}")
endif()
