#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing the project (run as root):
#   - adds the project's apt sources (source packages, non-free for FDK AAC),
#   - installs the Debian packages the build and the tests use,
#   - fetches and builds what is not packaged the way we need it:
#     FFmpeg 4.3 (static, minimal; with our additions, instrumented for
#     fuzzing, and stock as a test peer), Caffe (CPU core library); fetches the
#     rtmpdump source whose librtmp CMake compiles itself (cmake/Dependencies.cmake).
# Everything built lands in build/deps/ of this checkout (or $ZRVK_DEPS_DIR).
# Re-running is cheap: a step whose inputs did not change is skipped.
set -Eeuo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "== [deps] FAILED: check: run as root (it installs Debian packages)" >&2
    exit 1
fi

SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
REPO_DIR=$(cd "$SCRIPT_DIR/.." && pwd)
DEPS_DIR=${ZRVK_DEPS_DIR:-$REPO_DIR/build/deps}
mkdir -p "$DEPS_DIR"
DEPS_DIR=$(cd "$DEPS_DIR" && pwd)
SRC_DIR=$DEPS_DIR/src
DOWNLOAD_DIR=$SRC_DIR/_download
BUILD_DIR=$DEPS_DIR/build
PREFIX=$DEPS_DIR/prefix
STAMP_DIR=$DEPS_DIR/stamps
LOG_DIR=$DEPS_DIR/logs
JOBS=${ZRVK_DEPS_JOBS:-$(nproc)}

export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C
shopt -s nullglob

# ---------------------------------------------------------------------------
# Step bookkeeping: every step prints its name and time; any failure names it.

STEP=start
STEP_LOG=
STEP_START=$SECONDS
TOTAL_START=$SECONDS

step() {
    STEP=$1
    STEP_LOG=
    STEP_START=$SECONDS
    echo "== [deps] $STEP"
}

step_done() {
    echo "== [deps] $STEP: done in $((SECONDS - STEP_START)) s"
}

step_skip() {
    echo "== [deps] $STEP: up to date, skipped${1:+ ($1)}"
}

fail() {
    echo "== [deps] FAILED: $STEP: $*" >&2
    if [ -n "$STEP_LOG" ] && [ -f "$STEP_LOG" ]; then
        echo "---- last lines of $STEP_LOG" >&2
        tail -n 40 "$STEP_LOG" >&2
    fi
    exit 1
}

on_error() {
    local rc=$?
    # Subshells inherit the trap; report once, from the top-level shell.
    if [ "$BASH_SUBSHELL" -eq 0 ]; then
        fail "command failed with exit code $rc (line ${BASH_LINENO[0]})"
    fi
    exit "$rc"
}
trap on_error ERR

# run_logged NAME CMD...: runs CMD with its output in logs/NAME.log.
run_logged() {
    STEP_LOG=$LOG_DIR/$1.log
    shift
    if ! "$@" >"$STEP_LOG" 2>&1; then
        fail "'$*' failed"
    fi
}

# Stamps record a hash of everything a step's result depends on.
hash_stdin() {
    sha256sum | cut -c1-16
}

# hash_files FILE...: hash of names and contents (missing files hash as absent).
hash_files() {
    local f
    for f in "$@"; do
        if [ -f "$f" ]; then
            printf '%s %s\n' "${f#"$REPO_DIR"/}" "$(sha256sum <"$f" | cut -c1-64)"
        fi
    done | hash_stdin
}

stamp_matches() {
    [ -f "$STAMP_DIR/$1" ] && [ "$(cat "$STAMP_DIR/$1")" = "$2" ]
}

stamp_write() {
    mkdir -p "$STAMP_DIR"
    printf '%s\n' "$2" >"$STAMP_DIR/$1"
}

# Two runs at once would build into the same trees.
mkdir -p "$DEPS_DIR" "$LOG_DIR" "$STAMP_DIR"
exec 9>"$DEPS_DIR/.setup.lock"
if ! flock -n 9; then
    echo "== [deps] another setup.sh is running on $DEPS_DIR, waiting"
    flock 9
fi

# ---------------------------------------------------------------------------
# Debian packages

APT_SOURCES_FILE=/etc/apt/sources.list.d/zrvk.sources

APT_PACKAGES=(
    # toolchain
    build-essential cmake pkg-config dpkg-dev git perl xz-utils nasm
    # clang with libFuzzer and the sanitizer runtimes (libclang_rt.fuzzer)
    clang libclang-rt-14-dev llvm
    # test and benchmark frameworks
    libgtest-dev libgmock-dev libbenchmark-dev
    # benchmarks: CPU time and system-call counts (bench/*.sh)
    time strace
    # codecs and media helpers
    libfdk-aac-dev libx264-dev libx265-dev libopus-dev libyuv-dev zlib1g-dev
    # data formats and maths
    libjson-c-dev libeigen3-dev libprotobuf-dev protobuf-compiler libopenblas-dev
    libopencv-core-dev libopencv-imgproc-dev libopencv-calib3d-dev libopencv-video-dev
    # Caffe's own dependencies
    libboost-filesystem-dev libboost-system-dev libboost-thread-dev
    libgoogle-glog-dev libgflags-dev
    # the facade: scheduling over HTTP(S), request signing
    libcurl4-openssl-dev libssl-dev openssl
    # face analysis: image files for the tools (the rest of OpenCV is above)
    libopencv-imgcodecs-dev
    # test peers: fixtures and read-back, a real RTMP server
    ffmpeg nginx libnginx-mod-rtmp
    # test and benchmark peers: a scheduling server, OpenCV's own networks,
    # gradients and trackers, an RTSP server and its packetisers
    libcpp-httplib-dev libopencv-dnn-dev libopencv-objdetect-dev libopencv-contrib-dev
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    libgstrtspserver-1.0-dev gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0 python3-gi
    # scripted key presses for the interactive demos
    tmux
    # benchmarks: CPU seconds and peak memory of whole programs
    time
)

# Same mirror and keyring as the machine's own Debian sources.
apt_field() {
    local value=
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        value=$(awk -v key="$1:" '$1 == key { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
    fi
    printf '%s' "${value:-$2}"
}

apt_sources_text() {
    local uri keyring
    uri=$(apt_field URIs http://deb.debian.org/debian)
    keyring=$(apt_field Signed-By /usr/share/keyrings/debian-archive-keyring.gpg)
    cat <<EOF
# Written by the project's deps/setup.sh.
# Source packages the dependency build fetches (FFmpeg 4.3, Caffe, rtmpdump).
Types: deb-src
URIs: $uri
Suites: bookworm bullseye
Components: main
Signed-By: $keyring

# FDK AAC.
Types: deb deb-src
URIs: $uri
Suites: bookworm
Components: non-free
Signed-By: $keyring
EOF
}

missing_packages() {
    local installed p
    installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }')
    for p in "${APT_PACKAGES[@]}"; do
        grep -qxF "$p" <<<"$installed" || echo "$p"
    done
}

source_lists_present() {
    local a=(/var/lib/apt/lists/*_dists_bullseye_main_source_Sources*)
    local b=(/var/lib/apt/lists/*_dists_bookworm_main_source_Sources*)
    local c=(/var/lib/apt/lists/*_dists_bookworm_non-free_binary-*_Packages*)
    [ "${#a[@]}" -gt 0 ] && [ "${#b[@]}" -gt 0 ] && [ "${#c[@]}" -gt 0 ]
}

# Package scripts must not start services (nginx) while we install.
POLICY_RC=/usr/sbin/policy-rc.d
POLICY_RC_OURS=
remove_policy_rc() {
    if [ -n "$POLICY_RC_OURS" ]; then
        rm -f "$POLICY_RC"
        POLICY_RC_OURS=
    fi
}
trap remove_policy_rc EXIT

stop_system_nginx() {
    local pid
    [ -s /run/nginx.pid ] || return 0
    pid=$(cat /run/nginx.pid)
    kill -0 "$pid" 2>/dev/null || return 0
    echo "== [deps] stopping the system nginx (pid $pid): tests start their own"
    if [ -d /run/systemd/system ]; then
        systemctl stop nginx || true
    else
        service nginx stop || true
    fi
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid" || true
    fi
}

step "apt: sources"
if [ -f "$APT_SOURCES_FILE" ] && [ "$(cat "$APT_SOURCES_FILE")" = "$(apt_sources_text)" ]; then
    sources_changed=
    step_skip "$APT_SOURCES_FILE"
else
    apt_sources_text >"$APT_SOURCES_FILE"
    sources_changed=1
    step_done
fi

step "apt: install"
mapfile -t missing < <(missing_packages)
if [ -z "$sources_changed" ] && [ "${#missing[@]}" -eq 0 ] && source_lists_present; then
    step_skip "${#APT_PACKAGES[@]} packages installed"
else
    run_logged apt-update apt-get update
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "   installing: ${missing[*]}"
        nginx_was_installed=$(dpkg-query -W -f='${db:Status-Abbrev}' nginx 2>/dev/null || true)
        if [ ! -e "$POLICY_RC" ]; then
            printf '#!/bin/sh\n# Temporary, from deps/setup.sh: no services started by package scripts.\nexit 101\n' >"$POLICY_RC"
            chmod 755 "$POLICY_RC"
            POLICY_RC_OURS=1
        fi
        run_logged apt-install apt-get install -y --no-install-recommends "${APT_PACKAGES[@]}"
        remove_policy_rc
        # nginx came with this install: tests run their own, so keep the
        # system service from starting at boot too.
        if [ "${nginx_was_installed#ii}" = "$nginx_was_installed" ] && [ -d /run/systemd/system ]; then
            systemctl disable nginx >/dev/null 2>&1 || true
        fi
    fi
    mapfile -t missing < <(missing_packages)
    [ "${#missing[@]}" -eq 0 ] || fail "still not installed: ${missing[*]}"
    step_done
fi
stop_system_nginx

# ---------------------------------------------------------------------------
# Source packages: downloaded once into src/_download/NAME, unpacked afresh
# into src/NAME whenever a build's inputs change (so our edits start clean).

# dsc_of NAME: the one downloaded .dsc of NAME (empty if none).
dsc_of() {
    local d=("$DOWNLOAD_DIR/$1"/*.dsc)
    [ "${#d[@]}" -eq 1 ] && printf '%s' "${d[0]}"
    return 0
}

# fetch_source NAME SPEC (SPEC as for apt-get source, e.g. ffmpeg/bullseye)
fetch_source() {
    local name=$1 spec=$2 dl=$DOWNLOAD_DIR/$1
    step "$name: fetch"
    if [ -n "$(dsc_of "$name")" ] && stamp_matches "$name.fetch" "$spec"; then
        step_skip "$(source_id "$name")"
        return 0
    fi
    rm -rf "$dl"
    mkdir -p "$dl"
    cd "$dl"
    # As root, apt's download sandbox user (_apt) cannot write here; download as root.
    run_logged "$name-fetch" apt-get source --download-only -o APT::Sandbox::User=root "$spec"
    cd "$REPO_DIR"
    [ -n "$(dsc_of "$name")" ] || fail "expected exactly one .dsc in $dl"
    stamp_write "$name.fetch" "$spec"
    step_done
}

# unpack_source NAME [DIR]: fresh tree in src/DIR (default NAME; Debian's
# patches applied). apt checked the downloaded files against the signed
# archive index; --no-check only skips the .dsc's own signature, which needs
# keyrings we do not install.
unpack_source() {
    local name=$1 dir=${2:-$1} dsc
    dsc=$(dsc_of "$name")
    rm -rf "${SRC_DIR:?}/$dir"
    run_logged "$dir-unpack" dpkg-source --no-check --no-copy -x "$dsc" "$SRC_DIR/$dir"
}

source_id() {
    basename "$(dsc_of "$1")" .dsc
}

# ---------------------------------------------------------------------------
# FFmpeg 4.3: static, position independent, only the parts the project uses.
# Three flavours from the same fetched source, each with its own prefix:
#   ffmpeg          our additions attached; what the project links (prefix/)
#   ffmpeg-fuzz     the same tree built with clang, ASan+UBSan and libFuzzer
#                   coverage, for the fuzz build (prefix-fuzz/)
#   ffmpeg-pristine the stock source, a peer for tests and benchmarks (prefix-pristine/)

FFMPEG_CONFIGURE_FLAGS=(
    --enable-static --disable-shared --enable-pic
    --disable-programs --disable-doc --disable-autodetect --enable-zlib
    --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc
    --disable-everything
    --enable-demuxer=flv,live_flv,mov,mpegts,hls,rtsp,rtp,sdp,h264,hevc,aac
    --enable-muxer=flv,mp4,mpegts,adts
    --enable-parser=h264,hevc,aac
    --enable-decoder=h264,hevc,aac
    --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,extract_extradata,aac_adtstoasc
    --enable-protocol=file,tcp,udp,rtp,http,hls,crypto,rtmp
)
FFMPEG_FUZZ_FLAGS=(
    --cc=clang --cxx=clang++
    --extra-cflags="-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer -g"
    --extra-ldflags="-fsanitize=address,undefined"
)
FFMPEG_FUZZ_PREFIX=$DEPS_DIR/prefix-fuzz
FFMPEG_PRISTINE_PREFIX=$DEPS_DIR/prefix-pristine

# Hook for our own additions to the media library. They live in the repo
# under ffmpeg/libavformat/ and ffmpeg/libavcodec/ (new source files, copied
# into the same folders of the unpacked tree) and deps/patches/ffmpeg/*.patch
# (the small hooks, one per upstream file, that call into our files and
# register them with FFmpeg's Makefiles). With none present it changes nothing.
FFMPEG_ADDITION_DIRS=(libavformat libavcodec)

ffmpeg_addition_files() {
    local d
    for d in "${FFMPEG_ADDITION_DIRS[@]}"; do
        if [ -d "$REPO_DIR/ffmpeg/$d" ]; then
            find "$REPO_DIR/ffmpeg/$d" -type f | sort
        fi
    done
}

ffmpeg_patches() {
    printf '%s\n' "$SCRIPT_DIR"/patches/ffmpeg/*.patch
}

# Copies our files into the tree, only those whose content differs, so that
# make rebuilds just what they touch.
copy_ffmpeg_files() {
    local tree=$1 f rel
    while IFS= read -r f; do
        [ -n "$f" ] || continue
        rel=${f#"$REPO_DIR"/ffmpeg/}
        if ! cmp -s "$f" "$tree/$rel"; then
            mkdir -p "$(dirname "$tree/$rel")"
            cp "$f" "$tree/$rel"
        fi
    done < <(ffmpeg_addition_files)
}

attach_ffmpeg_additions() {
    local tree=$1 p
    copy_ffmpeg_files "$tree"
    STEP_LOG=$LOG_DIR/ffmpeg-patch.log
    : >"$STEP_LOG"
    while IFS= read -r p; do
        [ -n "$p" ] || continue
        echo "-- $p" >>"$STEP_LOG"
        patch -d "$tree" -p1 --forward --fuzz=0 <"$p" >>"$STEP_LOG" 2>&1 || fail "patch $p does not apply"
    done < <(ffmpeg_patches)
}

# prepare_ffmpeg_tree NAME ADDITIONS(0|1): src/NAME, unpacked afresh when the
# source or the patches change; otherwise only our changed files are copied.
prepare_ffmpeg_tree() {
    local name=$1 additions=$2 tree=$SRC_DIR/$1 key
    key=$( {
        source_id ffmpeg
        echo "additions=$additions"
        if [ "$additions" = 1 ]; then
            mapfile -t patches < <(ffmpeg_patches)
            hash_files "${patches[@]}"
        fi
    } | hash_stdin)
    step "$name: source tree"
    if stamp_matches "$name.tree" "$key" && [ -f "$tree/configure" ]; then
        [ "$additions" = 1 ] && copy_ffmpeg_files "$tree"
        step_skip "$(source_id ffmpeg)"
        return 0
    fi
    unpack_source ffmpeg "$name"
    [ "$additions" = 1 ] && attach_ffmpeg_additions "$tree"
    stamp_write "$name.tree" "$key"
    step_done
}

# build_ffmpeg_flavour NAME TREE PREFIX [CONFIGURE FLAGS...]: configured
# afresh when the tree or the flags change, else rebuilt incrementally when
# our files changed.
build_ffmpeg_flavour() {
    local name=$1 tree=$SRC_DIR/$2 prefix=$3 bdir=$BUILD_DIR/$1 conf_key key lib
    shift 3
    conf_key=$( {
        cat "$STAMP_DIR/$(basename "$tree").tree"
        printf '%s\n' "--prefix=$prefix" "${FFMPEG_CONFIGURE_FLAGS[@]}" "$@"
    } | hash_stdin)
    key=$( {
        echo "$conf_key"
        if [ "$(basename "$tree")" = ffmpeg ]; then
            mapfile -t files < <(ffmpeg_addition_files)
            hash_files "${files[@]}"
        fi
    } | hash_stdin)

    step "$name: check"
    if stamp_matches "$name" "$key" && [ -f "$prefix/lib/libavformat.a" ]; then
        step_skip "$(source_id ffmpeg)"
        return 0
    fi

    if stamp_matches "$name.configure" "$conf_key" && [ -f "$bdir/ffbuild/config.mak" ]; then
        echo "   our files changed: incremental rebuild"
    else
        echo "   inputs changed or not built yet: configuring afresh"
        step "$name: configure"
        rm -rf "$bdir"
        mkdir -p "$bdir"
        cd "$bdir"
        run_logged "$name-configure" "$tree/configure" "--prefix=$prefix" "${FFMPEG_CONFIGURE_FLAGS[@]}" "$@"
        cd "$REPO_DIR"
        stamp_write "$name.configure" "$conf_key"
        step_done
    fi

    step "$name: make"
    cd "$bdir"
    run_logged "$name-make" make -j"$JOBS"
    step_done

    step "$name: install"
    for lib in avformat avcodec swresample avutil; do
        rm -rf "$prefix/include/lib$lib" "$prefix/lib/lib$lib.a"
    done
    run_logged "$name-install" make install
    for lib in avformat avcodec swresample avutil; do
        [ -f "$prefix/lib/lib$lib.a" ] || fail "lib$lib.a was not installed"
    done
    cd "$REPO_DIR"
    stamp_write "$name" "$key"
    step_done
}

build_ffmpeg() {
    prepare_ffmpeg_tree ffmpeg 1
    build_ffmpeg_flavour ffmpeg ffmpeg "$PREFIX"
    build_ffmpeg_flavour ffmpeg-fuzz ffmpeg "$FFMPEG_FUZZ_PREFIX" "${FFMPEG_FUZZ_FLAGS[@]}"
    prepare_ffmpeg_tree ffmpeg-pristine 0
    build_ffmpeg_flavour ffmpeg-pristine ffmpeg-pristine "$FFMPEG_PRISTINE_PREFIX"
}

# ---------------------------------------------------------------------------
# librtmp (rtmpdump): only the source; CMake compiles it without crypto, with
# some functions of rtmp.c replaced by ours (publisher/librtmp/).

unpack_rtmpdump() {
    local key
    key=$(source_id rtmpdump)
    step "rtmpdump: unpack"
    if stamp_matches rtmpdump "$key" && [ -f "$SRC_DIR/rtmpdump/librtmp/rtmp.c" ]; then
        step_skip "$key"
        return 0
    fi
    unpack_source rtmpdump
    [ -f "$SRC_DIR/rtmpdump/librtmp/rtmp.c" ] || fail "no librtmp/rtmp.c in $(source_id rtmpdump)"
    stamp_write rtmpdump "$key"
    step_done
}

# ---------------------------------------------------------------------------
# Caffe, CPU core library only (shared, so its layer registry survives linking).
# deps/patches/caffe/*.patch are our build fixes and hooks, applied in order to
# a fresh tree. Our own sources of the runtime (caffe/src/caffe/, laid out as
# Caffe's src/caffe/) are copied into the tree, where Caffe's build compiles
# them into libcaffe beside its own. Then the network schema: the snapshot's own caffe.proto (as the
# patches left it) with our additions (caffe/src/proto/caffe_additions.proto)
# merged in by deps/merge-proto.pl, so libcaffe's generated schema code knows
# the extended fields. Both schemas are installed: the extended one beside
# caffe.pb.h, the snapshot's under share/zrvk/ (tests compare the two).

CAFFE_CMAKE_FLAGS=(
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$PREFIX"
    -DCMAKE_INSTALL_LIBDIR=lib
    -DBUILD_SHARED_LIBS=ON
    -DCPU_ONLY=ON -DBLAS=Open
    -DBUILD_python=OFF -DBUILD_python_layer=OFF -DBUILD_docs=OFF -DBUILD_matlab=OFF
    -DUSE_OPENCV=OFF -DUSE_LEVELDB=OFF -DUSE_LMDB=OFF -DUSE_HDF5=OFF
    -DBUILD_tools=OFF
)
CAFFE_SOURCE_ADDITIONS=$REPO_DIR/caffe/src/caffe
CAFFE_SCHEMA_ADDITIONS=$REPO_DIR/caffe/src/proto/caffe_additions.proto
CAFFE_SCHEMA_MERGE=$SCRIPT_DIR/merge-proto.pl

build_caffe() {
    local key tree=$SRC_DIR/caffe bdir=$BUILD_DIR/caffe p patches schema sources
    patches=("$SCRIPT_DIR"/patches/caffe/*.patch)
    sources=()
    if [ -d "$CAFFE_SOURCE_ADDITIONS" ]; then
        mapfile -t sources < <(find "$CAFFE_SOURCE_ADDITIONS" -type f | sort)
    fi
    key=$( {
        source_id caffe
        printf '%s\n' "${CAFFE_CMAKE_FLAGS[@]}"
        hash_files "${patches[@]}" "${sources[@]}" "$CAFFE_SCHEMA_ADDITIONS" "$CAFFE_SCHEMA_MERGE"
    } | hash_stdin)

    step "caffe: check"
    if stamp_matches caffe "$key" && [ -f "$PREFIX/lib/libcaffe.so" ]; then
        step_skip "$(source_id caffe)"
        return 0
    fi
    echo "   inputs changed or not built yet: rebuilding"

    step "caffe: unpack and patch"
    unpack_source caffe
    STEP_LOG=$LOG_DIR/caffe-patch.log
    : >"$STEP_LOG"
    for p in "${patches[@]}"; do
        echo "-- $p" >>"$STEP_LOG"
        patch -d "$tree" -p1 --forward --fuzz=0 <"$p" >>"$STEP_LOG" 2>&1 || fail "patch $p does not apply"
    done
    if [ "${#sources[@]}" -gt 0 ]; then
        cp -r "$CAFFE_SOURCE_ADDITIONS/." "$tree/src/caffe/"
    fi
    schema=$tree/src/caffe/proto/caffe.proto
    [ -f "$CAFFE_SCHEMA_ADDITIONS" ] || fail "missing ${CAFFE_SCHEMA_ADDITIONS#"$REPO_DIR"/}"
    echo "   network schema: the snapshot's with ${CAFFE_SCHEMA_ADDITIONS#"$REPO_DIR"/}"
    cp "$schema" "$tree/caffe.snapshot.proto"
    STEP_LOG=$LOG_DIR/caffe-schema.log
    perl "$CAFFE_SCHEMA_MERGE" --base "$tree/caffe.snapshot.proto" \
        --additions "$CAFFE_SCHEMA_ADDITIONS" --out "$schema" >"$STEP_LOG" 2>&1 \
        || fail "merging the schema additions failed"
    step_done

    step "caffe: configure"
    rm -rf "$bdir"
    mkdir -p "$bdir"
    run_logged caffe-configure cmake -S "$tree" -B "$bdir" "${CAFFE_CMAKE_FLAGS[@]}"
    step_done

    step "caffe: make"
    run_logged caffe-make cmake --build "$bdir" -j "$JOBS"
    step_done

    step "caffe: install"
    rm -rf "$PREFIX/include/caffe" "$PREFIX"/lib/libcaffe* "$PREFIX/share/Caffe" "$PREFIX/share/zrvk/caffe.snapshot.proto"
    run_logged caffe-install cmake --install "$bdir"
    [ -f "$PREFIX/lib/libcaffe.so" ] || fail "libcaffe.so was not installed"
    [ -f "$PREFIX/include/caffe/proto/caffe.pb.h" ] || fail "caffe.pb.h was not installed"
    install -m 644 "$tree/src/caffe/proto/caffe.proto" "$PREFIX/include/caffe/proto/caffe.proto"
    mkdir -p "$PREFIX/share/zrvk"
    install -m 644 "$tree/caffe.snapshot.proto" "$PREFIX/share/zrvk/caffe.snapshot.proto"
    stamp_write caffe "$key"
    step_done
}

# ---------------------------------------------------------------------------

fetch_source ffmpeg ffmpeg/bullseye
build_ffmpeg

fetch_source rtmpdump rtmpdump/bookworm
unpack_rtmpdump

fetch_source caffe caffe/bullseye
build_caffe

echo "== [deps] all done in $((SECONDS - TOTAL_START)) s: prefix $PREFIX"
