#!/usr/bin/env bash
# The private RTP jitter queue on a 60 s, 8 Mbit/s H.264 + AAC stream from
# GStreamer's RTSP server over UDP, use_private_jitter on and off, clean and
# with 1 % loss (whole payloader pushes, i.e. mostly whole frames, dropped
# at random with a fixed seed inside the served pipeline): CPU seconds, peak
# RSS, packets read, the reorder warnings, and the private queue's
# high-water marks.
# Usage: bench/rtsp_jitter.sh [BUILD_DIR] [SECONDS]   (default build/bench, 60)
set -Eeuo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
seconds=${2:-60}
tool=$build/bench/rtsp_jitter_bench
if [ ! -x "$tool" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZRVK_BUILD_TESTS=OFF -DZRVK_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j3 --target rtsp_jitter_bench >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zrvk-rtsp-bench.XXXXXX")
server=
cleanup() {
    local rc=$?
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

clip=$work/clip.mp4
ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=44100 -t "$((seconds + 5))" \
    -c:v libx264 -preset veryfast -g 50 -bf 0 -b:v 8M -maxrate 8M -bufsize 8M -pix_fmt yuv420p \
    -c:a aac -b:a 128k "$clip"
launch="( filesrc location=$clip ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )"

# run LOSS OPTION...: one session against a fresh server.
run() {
    local loss=$1 port out
    shift
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    /usr/bin/python3 "$top/tests/support/gst_rtsp_server.py" "$port" "$launch" 0 "" "$loss" >"$work/server.log" 2>&1 &
    server=$!
    for _ in $(seq 100); do grep -q ready "$work/server.log" && break; sleep 0.1; done
    out=$(/usr/bin/time -f 'cpu_s=%U+%S peak_rss_kb=%M' "$tool" "rtsp://127.0.0.1:$port/test" "$seconds" "$@" 2>&1)
    kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true
    server=
    echo "$out" | tr '\n' ' '
    echo
}

echo "${seconds} s of 1280x720 25 fps H.264 at 8 Mbit/s + AAC over RTSP/UDP:"
for loss in 0 0.01; do
    printf 'loss %-5s option off: %s\n' "$loss" "$(run "$loss")"
    printf 'loss %-5s option on:  %s\n' "$loss" "$(run "$loss" --private-jitter)"
done
