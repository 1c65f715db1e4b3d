# Third-party libraries, each as a zrvk::<name> target:
#   zrvk::ffmpeg (in a fuzz build the instrumented flavour) zrvk::ffmpeg_pristine
#   (stock FFmpeg, a peer for tests and benchmarks; not in a fuzz build)
#   zrvk::rtmp zrvk::caffe zrvk::fdkaac zrvk::opus zrvk::x264
#   zrvk::x265 zrvk::yuv zrvk::jsonc zrvk::opencv zrvk::eigen zrvk::protobuf
#   zrvk::opencv_{imgcodecs,dnn,objdetect,tracking} zrvk::curl zrvk::crypto
#   zrvk::httplib
#   (and zrvk::glog, zrvk::gflags, which Caffe needs)
# FFmpeg 4.3, Caffe and the librtmp source are built or fetched by
# deps/setup.sh into ZRVK_DEPS_DIR; the rest are Debian packages that the same
# script installs.
include_guard(GLOBAL)

get_filename_component(ZRVK_REPO_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(DEFINED ENV{ZRVK_DEPS_DIR} AND NOT "$ENV{ZRVK_DEPS_DIR}" STREQUAL "")
  set(_zrvk_deps_default "$ENV{ZRVK_DEPS_DIR}")
else()
  set(_zrvk_deps_default "${ZRVK_REPO_DIR}/build/deps")
endif()
set(ZRVK_DEPS_DIR "${_zrvk_deps_default}" CACHE PATH "Where deps/setup.sh put the dependencies it builds")
set(ZRVK_DEPS_PREFIX "${ZRVK_DEPS_DIR}/prefix")
set(ZRVK_RTMPDUMP_DIR "${ZRVK_DEPS_DIR}/src/rtmpdump")
# FFmpeg flavours (deps/setup.sh builds all three): with our additions; the
# same instrumented for libFuzzer (clang, ASan+UBSan); stock.
if(ZRVK_FUZZ)
  set(_zrvk_ffmpeg_flavour prefix-fuzz)
  set(_zrvk_ffmpeg_extra "")
else()
  set(_zrvk_ffmpeg_flavour prefix)
  set(_zrvk_ffmpeg_extra prefix-pristine/lib/libavformat.a prefix-pristine/include/libavformat/avformat.h)
endif()
set(ZRVK_FFMPEG_PREFIX "${ZRVK_DEPS_DIR}/${_zrvk_ffmpeg_flavour}")

set(_zrvk_missing "")
foreach(f
    ${_zrvk_ffmpeg_flavour}/lib/libavformat.a ${_zrvk_ffmpeg_flavour}/lib/libavcodec.a
    ${_zrvk_ffmpeg_flavour}/lib/libswresample.a ${_zrvk_ffmpeg_flavour}/lib/libavutil.a
    ${_zrvk_ffmpeg_flavour}/include/libavformat/avformat.h
    ${_zrvk_ffmpeg_flavour}/include/libavformat/zrvk_avformat.h
    ${_zrvk_ffmpeg_extra}
    prefix/lib/libcaffe.so prefix/include/caffe/caffe.hpp prefix/include/caffe/proto/caffe.pb.h
    src/rtmpdump/librtmp/rtmp.c)
  if(NOT EXISTS "${ZRVK_DEPS_DIR}/${f}")
    list(APPEND _zrvk_missing "${f}")
  endif()
endforeach()
if(_zrvk_missing)
  list(JOIN _zrvk_missing ", " _zrvk_missing)
  message(FATAL_ERROR
    "Dependencies not found in ${ZRVK_DEPS_DIR} (missing: ${_zrvk_missing}): "
    "run deps/setup.sh first (as root, e.g. 'sudo bash deps/setup.sh'), "
    "or point ZRVK_DEPS_DIR at where it put them.")
endif()

# ZRVK_<NAME>_VERSION: Debian version of the source package setup.sh fetched.
foreach(_zrvk_pkg ffmpeg rtmpdump caffe)
  string(TOUPPER "${_zrvk_pkg}" _zrvk_up)
  file(GLOB _zrvk_dsc "${ZRVK_DEPS_DIR}/src/_download/${_zrvk_pkg}/*.dsc")
  set(ZRVK_${_zrvk_up}_VERSION "unknown")
  if(_zrvk_dsc)
    string(REGEX REPLACE "^.*/${_zrvk_pkg}_(.*)\\.dsc$" "\\1" ZRVK_${_zrvk_up}_VERSION "${_zrvk_dsc}")
  endif()
endforeach()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

# pkg-config module as an imported target with our name.
function(_zrvk_pkg_target target module)
  string(MAKE_C_IDENTIFIER "zrvk_pc_${module}" prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::${prefix})
endfunction()

# --- FFmpeg 4.3, static; link order matters.
# Its x86 assembly addresses its own tables directly, which a shared object
# accepts only when those symbols cannot be preempted. A shared library that
# takes FFmpeg in therefore keeps FFmpeg's symbols to itself (--exclude-libs),
# which also keeps them from clashing with the system's FFmpeg.
# Our additions (ffmpeg/) are compiled into these archives by deps/setup.sh;
# their header is <libavformat/zrvk_avformat.h>.
set(_zrvk_ffmpeg_archives libavformat.a libavcodec.a libswresample.a libavutil.a)
list(JOIN _zrvk_ffmpeg_archives ":" _zrvk_ffmpeg_exclude)
set(_zrvk_is_shared "$<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>")
function(_zrvk_ffmpeg_target target prefix)
  list(TRANSFORM _zrvk_ffmpeg_archives PREPEND "${prefix}/lib/" OUTPUT_VARIABLE libs)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
    INTERFACE_LINK_LIBRARIES "${libs};ZLIB::ZLIB;m;Threads::Threads"
    INTERFACE_LINK_OPTIONS "$<${_zrvk_is_shared}:LINKER:--exclude-libs$<COMMA>${_zrvk_ffmpeg_exclude}>")
endfunction()
_zrvk_ffmpeg_target(zrvk::ffmpeg "${ZRVK_FFMPEG_PREFIX}")
# Stock FFmpeg: link it only into programs that take nothing else of FFmpeg
# (the same symbols as zrvk::ffmpeg).
if(NOT ZRVK_FUZZ)
  _zrvk_ffmpeg_target(zrvk::ffmpeg_pristine "${ZRVK_DEPS_DIR}/prefix-pristine")
endif()

# --- librtmp without encryption, compiled from the fetched rtmpdump source.
# rtmp.c is first rewritten with the functions named in
# publisher/librtmp/replaced_functions.txt taken from our publisher/librtmp/*.c.
find_package(Perl REQUIRED)
set(_zrvk_rtmp_src "${ZRVK_RTMPDUMP_DIR}/librtmp")
set(ZRVK_RTMP_REPLACEMENTS_DIR "${ZRVK_REPO_DIR}/publisher/librtmp" CACHE PATH
    "Folder with replaced_functions.txt and our definitions of those librtmp functions")
set(_zrvk_rtmp_list "${ZRVK_RTMP_REPLACEMENTS_DIR}/replaced_functions.txt")
set(_zrvk_rtmp_tool "${ZRVK_REPO_DIR}/deps/replace-functions.pl")
set(_zrvk_rtmp_gen_dir "${CMAKE_BINARY_DIR}/deps/librtmp")
file(GLOB _zrvk_rtmp_ours CONFIGURE_DEPENDS "${ZRVK_RTMP_REPLACEMENTS_DIR}/*.c")
list(SORT _zrvk_rtmp_ours)
add_custom_command(
  OUTPUT "${_zrvk_rtmp_gen_dir}/rtmp.c"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_zrvk_rtmp_gen_dir}"
  COMMAND ${PERL_EXECUTABLE} "${_zrvk_rtmp_tool}" --list "${_zrvk_rtmp_list}"
          --out "${_zrvk_rtmp_gen_dir}/rtmp.c" "${_zrvk_rtmp_src}/rtmp.c" ${_zrvk_rtmp_ours}
  DEPENDS "${_zrvk_rtmp_tool}" "${_zrvk_rtmp_list}" "${_zrvk_rtmp_src}/rtmp.c" ${_zrvk_rtmp_ours}
  COMMENT "librtmp: rtmp.c with our replaced functions"
  VERBATIM)
# Public headers under include/librtmp/, so consumers write <librtmp/rtmp.h>
# and see nothing else of the rtmpdump tree.
foreach(h rtmp.h amf.h log.h http.h)
  configure_file("${_zrvk_rtmp_src}/${h}" "${CMAKE_BINARY_DIR}/deps/include/librtmp/${h}" COPYONLY)
endforeach()
# amf.c likewise, from amf/replaced_functions.txt and our amf/*.c.
set(_zrvk_amf_list "${ZRVK_RTMP_REPLACEMENTS_DIR}/amf/replaced_functions.txt")
file(GLOB _zrvk_amf_ours CONFIGURE_DEPENDS "${ZRVK_RTMP_REPLACEMENTS_DIR}/amf/*.c")
list(SORT _zrvk_amf_ours)
add_custom_command(
  OUTPUT "${_zrvk_rtmp_gen_dir}/amf.c"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_zrvk_rtmp_gen_dir}"
  COMMAND ${PERL_EXECUTABLE} "${_zrvk_rtmp_tool}" --list "${_zrvk_amf_list}"
          --out "${_zrvk_rtmp_gen_dir}/amf.c" "${_zrvk_rtmp_src}/amf.c" ${_zrvk_amf_ours}
  DEPENDS "${_zrvk_rtmp_tool}" "${_zrvk_amf_list}" "${_zrvk_rtmp_src}/amf.c" ${_zrvk_amf_ours}
  COMMENT "librtmp: amf.c with our replaced functions"
  VERBATIM)
add_library(zrvk_rtmp STATIC
  "${_zrvk_rtmp_gen_dir}/rtmp.c"
  "${_zrvk_rtmp_gen_dir}/amf.c" "${_zrvk_rtmp_src}/log.c"
  "${_zrvk_rtmp_src}/hashswf.c" "${_zrvk_rtmp_src}/parseurl.c")
add_library(zrvk::rtmp ALIAS zrvk_rtmp)
set_target_properties(zrvk_rtmp PROPERTIES POSITION_INDEPENDENT_CODE ON OUTPUT_NAME zrvk_rtmp)
target_compile_definitions(zrvk_rtmp PUBLIC NO_CRYPTO PRIVATE RTMPDUMP_VERSION="v2.4")
target_include_directories(zrvk_rtmp SYSTEM PUBLIC "${CMAKE_BINARY_DIR}/deps/include")
target_include_directories(zrvk_rtmp PRIVATE "${_zrvk_rtmp_src}")
# Our client header beside them: "librtmp/rtmp_client.h" from a root that
# holds nothing but the folder of our librtmp functions.
set(_zrvk_rtmp_ours_include "${CMAKE_BINARY_DIR}/include/zrvk_rtmp")
file(REMOVE_RECURSE "${_zrvk_rtmp_ours_include}")
file(MAKE_DIRECTORY "${_zrvk_rtmp_ours_include}")
file(CREATE_LINK "${ZRVK_RTMP_REPLACEMENTS_DIR}" "${_zrvk_rtmp_ours_include}/librtmp" SYMBOLIC)
target_include_directories(zrvk_rtmp PUBLIC "${_zrvk_rtmp_ours_include}")
# Warnings for our replacement functions; the stock code's known ones are off.
target_compile_options(zrvk_rtmp PRIVATE -Wall -Wno-unused-but-set-variable
  $<$<C_COMPILER_ID:Clang>:-Wno-tautological-constant-out-of-range-compare -Wno-unused-const-variable>)

# --- Caffe, CPU only, shared (keeps its layer registry).
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem)
find_package(Protobuf REQUIRED)
find_library(ZRVK_OPENBLAS_LIBRARY NAMES openblas REQUIRED)
_zrvk_pkg_target(zrvk::glog libglog)
_zrvk_pkg_target(zrvk::gflags gflags)
file(REAL_PATH "${ZRVK_DEPS_PREFIX}/lib/libcaffe.so" _zrvk_caffe_lib)
get_filename_component(_zrvk_caffe_soname "${_zrvk_caffe_lib}" NAME)
add_library(zrvk::caffe SHARED IMPORTED GLOBAL)
set_target_properties(zrvk::caffe PROPERTIES
  IMPORTED_LOCATION "${_zrvk_caffe_lib}"
  IMPORTED_SONAME "${_zrvk_caffe_soname}"
  INTERFACE_INCLUDE_DIRECTORIES "${ZRVK_DEPS_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CPU_ONLY
  INTERFACE_LINK_LIBRARIES
    "Boost::system;Boost::thread;Boost::filesystem;zrvk::glog;zrvk::gflags;protobuf::libprotobuf;${ZRVK_OPENBLAS_LIBRARY};Threads::Threads")

# --- Codecs.
_zrvk_pkg_target(zrvk::fdkaac fdk-aac)
_zrvk_pkg_target(zrvk::opus opus)
_zrvk_pkg_target(zrvk::x264 x264)
_zrvk_pkg_target(zrvk::x265 x265)

# --- libyuv: Debian ships neither a pkg-config file nor a CMake config.
find_path(ZRVK_YUV_INCLUDE_DIR NAMES libyuv.h REQUIRED)
find_library(ZRVK_YUV_LIBRARY NAMES yuv REQUIRED)
add_library(zrvk::yuv UNKNOWN IMPORTED GLOBAL)
set_target_properties(zrvk::yuv PROPERTIES
  IMPORTED_LOCATION "${ZRVK_YUV_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ZRVK_YUV_INCLUDE_DIR}")

# --- json-c, Eigen, Protocol Buffers.
_zrvk_pkg_target(zrvk::jsonc json-c)
_zrvk_pkg_target(zrvk::eigen eigen3)
add_library(zrvk::protobuf INTERFACE IMPORTED GLOBAL)
set_target_properties(zrvk::protobuf PROPERTIES INTERFACE_LINK_LIBRARIES protobuf::libprotobuf)

# --- OpenCV core, imgproc, calib3d, video (Debian's split packages carry no
# CMake config or pkg-config file, so find them by hand).
find_path(ZRVK_OPENCV_INCLUDE_DIR NAMES opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
set(_zrvk_opencv_libs "")
foreach(m core imgproc calib3d video)
  find_library(ZRVK_OPENCV_${m}_LIBRARY NAMES opencv_${m} REQUIRED)
  list(APPEND _zrvk_opencv_libs "${ZRVK_OPENCV_${m}_LIBRARY}")
endforeach()
add_library(zrvk::opencv INTERFACE IMPORTED GLOBAL)
set_target_properties(zrvk::opencv PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ZRVK_OPENCV_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${_zrvk_opencv_libs}")

# More OpenCV modules: image files for the tools; and, for tests and
# benchmarks only, OpenCV's own networks (dnn), gradients (objdetect) and
# trackers (contrib's tracking) as independent peers.
foreach(m imgcodecs dnn objdetect tracking)
  find_library(ZRVK_OPENCV_${m}_LIBRARY NAMES opencv_${m} REQUIRED)
  add_library(zrvk::opencv_${m} INTERFACE IMPORTED GLOBAL)
  set_target_properties(zrvk::opencv_${m} PROPERTIES
    INTERFACE_LINK_LIBRARIES "zrvk::opencv;${ZRVK_OPENCV_${m}_LIBRARY}")
endforeach()

# --- HTTP client (libcurl) and libcrypto for the facade's scheduling stand-in;
# cpp-httplib (header only) as a test server.
_zrvk_pkg_target(zrvk::curl libcurl)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
add_library(zrvk::crypto INTERFACE IMPORTED GLOBAL)
set_target_properties(zrvk::crypto PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
find_path(ZRVK_HTTPLIB_INCLUDE_DIR NAMES httplib.h REQUIRED)
add_library(zrvk::httplib INTERFACE IMPORTED GLOBAL)
set_target_properties(zrvk::httplib PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ZRVK_HTTPLIB_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")

message(STATUS "zrvk dependencies in ${ZRVK_DEPS_DIR}: FFmpeg ${ZRVK_FFMPEG_VERSION}, "
               "rtmpdump ${ZRVK_RTMPDUMP_VERSION}, Caffe ${ZRVK_CAFFE_VERSION}")
