# zrvk_library(NAME <target> [RECURSE] [NAMED] [DIRS <dir>...] [DEPS <target>...]
#              [EXCLUDE <regex>...])
# One static library per folder, sources globbed so new files need no edit.
# The folder itself is the public include directory. With RECURSE the
# folder's sub-folders (grouped by capability) belong to the same library and
# are included by their names ("lbf/ShapeRegressor.h").
# With NAMED the folder is included by its own name ("rtmp/RTMPSink.h"), and
# the include root holds nothing but that folder: a library sees the headers
# of the libraries it declares in DEPS and none of the tree around it, so an
# include of a layer above fails to compile.
set(ZRVK_ALL_LIBS "" CACHE INTERNAL "project libraries, for tests")

function(zrvk_library)
  cmake_parse_arguments(L "RECURSE;NAMED" "NAME" "DIRS;DEPS;EXCLUDE" ${ARGN})
  if(NOT L_DIRS)
    set(L_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs "")
  foreach(d ${L_DIRS})
    if(L_RECURSE)
      file(GLOB_RECURSE s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.cc ${d}/*.c)
    else()
      file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.cc ${d}/*.c)
    endif()
    list(APPEND srcs ${s})
  endforeach()
  foreach(x ${L_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${x}")
  endforeach()
  if(L_NAMED)
    # A folder of its own under the build tree with one link per source
    # folder, named after it.
    set(includes ${CMAKE_BINARY_DIR}/include/${L_NAME})
    file(REMOVE_RECURSE ${includes})
    file(MAKE_DIRECTORY ${includes})
    foreach(d ${L_DIRS})
      get_filename_component(real ${d} ABSOLUTE)
      get_filename_component(leaf ${real} NAME)
      file(CREATE_LINK ${real} ${includes}/${leaf} SYMBOLIC)
    endforeach()
  else()
    set(includes ${L_DIRS})
  endif()
  if(srcs)
    add_library(${L_NAME} STATIC ${srcs})
    target_compile_options(${L_NAME} PRIVATE ${ZRVK_WARNINGS})
    target_include_directories(${L_NAME} PUBLIC ${includes})
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${includes})
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
  set(ZRVK_ALL_LIBS ${ZRVK_ALL_LIBS} ${L_NAME} CACHE INTERNAL "")
endfunction()
