#!/usr/bin/env bash
# 60 s of 1280x720 NV12 at 30 fps (lavfi testsrc2, made once into a pipe for
# each side) through the facade's routing centre and hardware-encoder
# stand-in, beside `ffmpeg -f rawvideo -pix_fmt nv12 ... -c:v libx264` with
# the same preset (veryfast), tune (zerolatency), profile (baseline), rate
# (2,000 x 1,024 bit/s, VBV of one second at twice that) and GOP (60, no
# scene cuts, no B-frames). Prints CPU ms per picture and peak memory of each
# encoder process (the picture generator is not counted).
# Usage: bench/hard_encode.sh [BUILD_DIR]   (default build/bench)
# Needs /usr/bin/time (package "time") besides what deps/setup.sh installs.
set -Eeuo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found: apt-get install time" >&2; exit 1; }
bench=$build/bench/hard_encode_bench
if [ ! -x "$bench" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZRVK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j3 --target hard_encode_bench >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zrvk-hardenc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
frames=1800
gen() {
    ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v $frames \
        -pix_fmt nv12 -f rawvideo -
}
report() {  # NAME TIMEFILE
    awk -v name="$1" -v n=$frames -F': ' '
        /User time/ {u=$2} /System time/ {s=$2} /Maximum resident/ {m=$2}
        END {printf "%-8s CPU %.2f ms/picture, peak %.1f MB\n", name, (u+s)*1000/n, m/1024}' "$2"
}
gen | /usr/bin/time -v -o "$work/ours.time" "$bench" 1280 720 30 2000 2
gen | /usr/bin/time -v -o "$work/ffmpeg.time" ffmpeg -hide_banner -nostdin -v error -y \
    -f rawvideo -pix_fmt nv12 -s 1280x720 -r 30 -i - \
    -c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline \
    -b:v 2048000 -maxrate 4096000 -bufsize 4096000 -g 60 -keyint_min 60 -sc_threshold 0 -bf 0 \
    -f h264 "$work/ffmpeg.h264"
echo "ffmpeg output: $(( $(stat -c %s "$work/ffmpeg.h264") * 8 / 60 / 1000 )) kbit/s"
report ours "$work/ours.time"
report ffmpeg "$work/ffmpeg.time"
