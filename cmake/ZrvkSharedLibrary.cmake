# libZRVKLiveKit.so: the framework as one shared library for host
# applications, with its headers, a CMake package and a pkg-config file.
#
# The library is made of the static libraries named in
# ZRVKLiveKitExports.cmake, plus everything they link (FFmpeg, librtmp, the
# stand-ins) taken in privately. A version script generated from the same
# list keeps every symbol local except the listed interfaces, so a host that
# also loads the system's FFmpeg or librtmp sees no second copy of theirs,
# and FFmpeg's assembly, which addresses its own tables directly, links
# because none of its symbols can be preempted. Caffe stays a shared library;
# an install carries ours in a private folder found through the RPATH.
#
# Objects are compiled with default visibility: hiding at compile time would
# also mark references to unannotated third-party classes (Caffe's) hidden,
# which the linker refuses against their shared libraries. The version
# script hides everything at the library boundary instead.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZRVK_SDK_DIR ${CMAKE_BINARY_DIR}/sdk)
set(ZRVK_SDK_INCLUDE_DIR ${ZRVK_SDK_DIR}/include)
set(_zrvk_export_libraries "")
set(_zrvk_export_functions "")
set(_zrvk_export_classes "")
set(_zrvk_export_headers "")

# One entry of the export list (see ZRVKLiveKitExports.cmake).
function(zrvk_export name)
  cmake_parse_arguments(E "" "LIBRARY" "HEADERS;FUNCTIONS;CLASSES" ${ARGN})
  if(E_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zrvk_export(${name}): unknown arguments ${E_UNPARSED_ARGUMENTS}")
  endif()
  if(E_LIBRARY)
    if(NOT TARGET ${E_LIBRARY})
      message(FATAL_ERROR "zrvk_export(${name}): no library ${E_LIBRARY}")
    endif()
    list(APPEND _zrvk_export_libraries ${E_LIBRARY})
  endif()
  foreach(h ${E_HEADERS})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${h})
      message(FATAL_ERROR "zrvk_export(${name}): no header ${h}")
    endif()
    get_filename_component(leaf ${h} NAME)
    foreach(known ${_zrvk_export_headers})
      get_filename_component(known_leaf ${known} NAME)
      if(known_leaf STREQUAL leaf)
        message(FATAL_ERROR "zrvk_export(${name}): ${h} and ${known} would both install as ${leaf}")
      endif()
    endforeach()
    list(APPEND _zrvk_export_headers ${h})
  endforeach()
  foreach(f ${E_FUNCTIONS})
    if(NOT f MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "zrvk_export(${name}): ${f} is not a C function name")
    endif()
  endforeach()
  foreach(c ${E_CLASSES})
    if(NOT c MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "zrvk_export(${name}): ${c} is not a class name at namespace scope")
    endif()
  endforeach()
  list(APPEND _zrvk_export_functions ${E_FUNCTIONS})
  list(APPEND _zrvk_export_classes ${E_CLASSES})
  foreach(v libraries functions classes headers)
    set(_zrvk_export_${v} ${_zrvk_export_${v}} PARENT_SCOPE)
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/ZRVKLiveKitExports.cmake)

# Mangled-name patterns of a class: members (const ones too, nested classes
# included), vtable, typeinfo and its name, and the thunks into members.
function(_zrvk_class_patterns class out)
  string(LENGTH "${class}" n)
  set(${out}
    "_ZN${n}${class}*" "_ZNK${n}${class}*"
    "_ZTV${n}${class}" "_ZTI${n}${class}" "_ZTS${n}${class}"
    "_ZThn*_N${n}${class}*" "_ZThn*_NK${n}${class}*"
    "_ZTv*_N${n}${class}*" "_ZTv*_NK${n}${class}*"
    PARENT_SCOPE)
endfunction()

# The version script and, for the export test, the same list as plain lines
# ("function NAME" / "class NAME PATTERN..." / "header NAME").
set(_zrvk_map "{\n  global:\n")
set(_zrvk_list "")
foreach(h ${_zrvk_export_headers})
  get_filename_component(leaf ${h} NAME)
  string(APPEND _zrvk_list "header ${leaf}\n")
endforeach()
foreach(f ${_zrvk_export_functions})
  string(APPEND _zrvk_map "    ${f};\n")
  string(APPEND _zrvk_list "function ${f}\n")
endforeach()
foreach(c ${_zrvk_export_classes})
  _zrvk_class_patterns(${c} patterns)
  list(JOIN patterns " " joined)
  string(APPEND _zrvk_list "class ${c} ${joined}\n")
  foreach(p ${patterns})
    string(APPEND _zrvk_map "    ${p};\n")
  endforeach()
endforeach()
string(APPEND _zrvk_map "  local:\n    *;\n};\n")
file(CONFIGURE OUTPUT ${ZRVK_SDK_DIR}/ZRVKLiveKit.map CONTENT "${_zrvk_map}")
file(CONFIGURE OUTPUT ${ZRVK_SDK_DIR}/ZRVKLiveKit.exports CONTENT "${_zrvk_list}")

# Public headers, staged as a host sees them: <ZRVKLiveKit/publish.h>.
file(REMOVE_RECURSE ${ZRVK_SDK_INCLUDE_DIR})
set(_zrvk_staged_headers "")
foreach(h ${_zrvk_export_headers})
  get_filename_component(leaf ${h} NAME)
  configure_file(${CMAKE_SOURCE_DIR}/${h} ${ZRVK_SDK_INCLUDE_DIR}/ZRVKLiveKit/${leaf} COPYONLY)
  list(APPEND _zrvk_staged_headers ${ZRVK_SDK_INCLUDE_DIR}/ZRVKLiveKit/${leaf})
endforeach()

# The library has no code of its own: its objects come from the listed
# libraries, each linked in whole so that every interface is present.
file(CONFIGURE OUTPUT ${ZRVK_SDK_DIR}/ZRVKLiveKit.c
  CONTENT "/* libZRVKLiveKit.so: objects from the libraries of cmake/ZRVKLiveKitExports.cmake. */\n")
add_library(ZRVKLiveKit SHARED ${ZRVK_SDK_DIR}/ZRVKLiveKit.c)
add_library(ZRVKLiveKit::ZRVKLiveKit ALIAS ZRVKLiveKit)
set_target_properties(ZRVKLiveKit PROPERTIES
  OUTPUT_NAME ZRVKLiveKit
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME ZRVKLiveKit
  LINKER_LANGUAGE CXX
  LINK_DEPENDS ${ZRVK_SDK_DIR}/ZRVKLiveKit.map
  INSTALL_RPATH "$ORIGIN/ZRVKLiveKit")
target_include_directories(ZRVKLiveKit INTERFACE
  $<BUILD_INTERFACE:${ZRVK_SDK_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_options(ZRVKLiveKit PRIVATE "LINKER:--version-script=${ZRVK_SDK_DIR}/ZRVKLiveKit.map")
foreach(lib ${_zrvk_export_libraries})
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_link_options(ZRVKLiveKit PRIVATE
      "LINKER:--whole-archive" "$<TARGET_FILE:${lib}>" "LINKER:--no-whole-archive")
  endif()
  # Again as a target: its dependencies, in link order, after the archive.
  target_link_libraries(ZRVKLiveKit PRIVATE ${lib})
endforeach()
# A listed function that lives in a dependency's archive is pulled in too.
foreach(f ${_zrvk_export_functions})
  target_link_options(ZRVKLiveKit PRIVATE "LINKER:-u,${f}")
endforeach()
# Every reference resolved at link time, so a host needs nothing but the
# library (the sanitizer runtimes come with the host program instead).
if(NOT ZRVK_SANITIZE AND NOT ZRVK_TSAN)
  target_link_options(ZRVKLiveKit PRIVATE "LINKER:--no-undefined")
endif()

# ---- installation ----------------------------------------------------------
set(ZRVK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZRVKLiveKit)
install(TARGETS ZRVKLiveKit EXPORT ZRVKLiveKitTargets
  RUNTIME_DEPENDENCY_SET ZRVKLiveKitRuntime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Our Caffe (extended schema) goes beside it in a folder of its own, so it
# never shadows a system Caffe for other programs.
install(RUNTIME_DEPENDENCY_SET ZRVKLiveKitRuntime
  PRE_INCLUDE_REGEXES "^libcaffe"
  PRE_EXCLUDE_REGEXES ".*"
  DIRECTORIES ${ZRVK_DEPS_PREFIX}/lib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/ZRVKLiveKit)
install(FILES ${_zrvk_staged_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ZRVKLiveKit)
install(EXPORT ZRVKLiveKitTargets NAMESPACE ZRVKLiveKit:: DESTINATION ${ZRVK_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZRVKLiveKitConfig.cmake.in
  ${ZRVK_SDK_DIR}/ZRVKLiveKitConfig.cmake INSTALL_DESTINATION ${ZRVK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${ZRVK_SDK_DIR}/ZRVKLiveKitConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${ZRVK_SDK_DIR}/ZRVKLiveKitConfig.cmake ${ZRVK_SDK_DIR}/ZRVKLiveKitConfigVersion.cmake
  DESTINATION ${ZRVK_CMAKE_PACKAGE_DIR})

# pkg-config: paths relative to the .pc file, so the prefix can move.
file(RELATIVE_PATH ZRVK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZRVK_PC_TO_PREFIX "${ZRVK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZRVKLiveKit.pc.in ${ZRVK_SDK_DIR}/ZRVKLiveKit.pc @ONLY)
install(FILES ${ZRVK_SDK_DIR}/ZRVKLiveKit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
