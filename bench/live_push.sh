#!/usr/bin/env bash
# Live push of raw camera and microphone input: the same 60 s of 1280x720
# NV12 at 30 fps and 44.1 kHz mono 16-bit PCM, pushed in real time to a
# local nginx RTMP server by zrvk-live (through ZRVKLive: the hardware
# encoder stand-ins, the publisher and the publishing core) and by
#   ffmpeg -re -f rawvideo ... -c:v libx264 (veryfast, zerolatency, Baseline,
#   the same rate and GOP, no B-frames) -c:a aac -f flv
# both at the same time, to two streams of one server. Prints CPU seconds
# (user + system) and CPU per second of camera input, peak memory, the
# frames nginx recorded for each, and zrvk-live's latency from a buffer
# handed in to publish_send_frame returning (p50/p99).
# Usage: bench/live_push.sh [BUILD_DIR] [SECONDS]  (defaults build/bench, 60)
# Needs /usr/bin/time (package "time") besides what deps/setup.sh installs,
# and about 2.5 GB of temporary disk for the raw pictures.
set -Eeuo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
seconds=${2:-60}
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found: apt-get install time" >&2; exit 1; }
live=$build/examples/zrvk-live/zrvk-live
if [ ! -x "$live" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZRVK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j3 --target zrvk-live >/dev/null
fi

. "$top/examples/nginx-rtmp.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zrvk-live-bench.XXXXXX")
pids=()
cleanup() {
    local rc=$? p
    for p in "${pids[@]}"; do stop_pid "$p" TERM; done
    nginx_rtmp_stop
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
nginx_rtmp_start "$work" || { cat "$work/logs/error.log" >&2; exit 1; }
url=rtmp://127.0.0.1:$NGINX_PORT/live

# The raw input, made once (both read the same files).
ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" -t "$seconds" \
    -pix_fmt nv12 -f rawvideo "$work/camera.nv12"
ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$seconds" \
    -ac 1 -f s16le "$work/mic.s16"

# Same encoder settings on both sides: x264 veryfast/zerolatency Baseline,
# 1,500 kbit/s (peak twice that over 1 s), key frame every 2 s (60 frames).
run() {  # NAME COMMAND...: in the background, timed; results in $work/NAME.time
    local name=$1
    shift
    /usr/bin/time -f "%U %S %e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 &
    pids+=($!)
}
echo "${seconds} s of raw 1280x720 NV12 30 fps + 44.1 kHz mono PCM pushed in real time to nginx on loopback (both at once):"
run ours env ZRVK_LIVE_URL="$url/ours" "$live" --duration "$((seconds + 5))" --bitrate 1500 --gop 2 \
    --video-raw "$work/camera.nv12" --audio-raw "$work/mic.s16" --log-dir "$work/live-logs"
run ffmpeg ffmpeg -hide_banner -nostdin -v error \
    -re -f rawvideo -pix_fmt nv12 -s 1280x720 -framerate 30 -i "$work/camera.nv12" \
    -re -f s16le -ar 44100 -ac 1 -i "$work/mic.s16" \
    -c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -b:v 1500k -maxrate 3000k -bufsize 3000k \
    -g 60 -keyint_min 60 -sc_threshold 0 -bf 0 -c:a aac -b:a 64k -f flv "$url/ffmpeg"
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
pids=()
[ "$status" = 0 ] || { tail -n 20 "$work/ours.out" "$work/ffmpeg.out" >&2; exit 1; }
sleep 0.5  # nginx closes the recordings once the publishers are gone

report() {  # NAME LABEL
    local user sys wall rss frames
    read -r user sys wall rss <"$work/$1.time"
    frames=$(ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 \
        "$work/rec/$1.flv" 2>/dev/null | tr '\n' ' ')
    printf '%-34s %8.2f %10.3f %8.2f %10d   %s\n' "$2" "$(awk "BEGIN{print $user + $sys}")" \
        "$(awk "BEGIN{print ($user + $sys) / $seconds}")" "$wall" "$rss" "$frames"
}
printf '%-34s %8s %10s %8s %10s   %s\n' "" "cpu_s" "cpu_s/s" "wall_s" "peak_kB" "recorded packets (stream,count)"
report ours "zrvk-live (ZRVKLive)"
report ffmpeg "ffmpeg -re rawvideo libx264 aac"
echo
grep -E "buffer handed in|^zrvk-live: (sent|LOST|OK)" "$work/ours.out" | sed 's/^/  /'
