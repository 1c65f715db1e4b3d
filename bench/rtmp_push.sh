#!/usr/bin/env bash
# Publishing a 60 s 1280x720 H.264 + AAC clip to a local nginx RTMP server:
# `zrvk-push --realtime` (our C interface, FLV writer and RTMP send queue)
# beside `ffmpeg -re -i clip -c copy -f flv URL`, both running at the same
# time to two streams of one server. Prints CPU seconds (user + system), wall
# time and peak memory of each, the frames the server recorded for each, and
# the unpaced throughput of our path (zrvk-push without --realtime).
# Usage: bench/rtmp_push.sh [BUILD_DIR]   (default build/bench)
# Needs /usr/bin/time (package "time") besides what deps/setup.sh installs.
set -Eeuo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found: apt-get install time" >&2; exit 1; }
push=$build/examples/zrvk-push/zrvk-push
if [ ! -x "$push" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZRVK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j3 --target zrvk-push >/dev/null
fi

. "$top/examples/nginx-rtmp.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zrvk-rtmp-bench.XXXXXX")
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

clip=$work/clip.mp4
ffmpeg -hide_banner -nostdin -v error -y \
    -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t 60 -c:v libx264 -preset veryfast -b:v 2500k -g 60 -bf 0 -c:a aac -b:a 128k -ac 2 "$clip"

# run NAME COMMAND...: in the background, timed; results in $work/NAME.time
run() {
    local name=$1
    shift
    /usr/bin/time -f "%U %S %e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 &
    pids+=($!)
}
report() {  # NAME LABEL
    local user sys wall rss frames
    read -r user sys wall rss <"$work/$1.time"
    frames=$(ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 \
        "$work/rec/$1.flv" 2>/dev/null | tr '\n' ' ')
    printf '%-30s %8.2f %8.2f %10d   %s\n' "$2" "$(awk "BEGIN{print $user + $sys}")" "$wall" "$rss" "$frames"
}

echo "60 s 1280x720 30 fps H.264 + AAC, pushed at real time to nginx on loopback (both at once):"
run ours "$push" --realtime "$clip" "$url/ours"
run ffmpeg ffmpeg -hide_banner -nostdin -v error -re -i "$clip" -c copy -f flv "$url/ffmpeg"
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
pids=()
[ "$status" = 0 ] || { tail -n 20 "$work/ours.out" "$work/ffmpeg.out" >&2; exit 1; }
sleep 0.5  # nginx closes the recordings once the publishers are gone
printf '%-30s %8s %8s %10s   %s\n' "" "cpu_s" "wall_s" "peak_kB" "recorded packets (stream,count)"
report ours "zrvk-push --realtime"
report ffmpeg "ffmpeg -re -c copy -f flv"

echo
echo "Unpaced: zrvk-push without --realtime (as fast as the send queue takes it):"
run fast "$push" "$clip" "$url/fast"
wait "${pids[0]}" || { tail -n 20 "$work/fast.out" >&2; exit 1; }
pids=()
read -r user sys wall rss <"$work/fast.time"
grep "frames/s" "$work/fast.out" | sed 's/^/  /'
frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
    "$work/rec/fast.flv" 2>/dev/null || echo 0)
awk -v w="$wall" -v f="$frames" -v u="$user" -v s="$sys" -v r="$rss" 'BEGIN {
    printf "  %d video frames recorded by the server; %.0f video frames/s over %.2f s wall, %.2f cpu_s, %d kB peak\n",
           f, (w > 0 ? f / w : 0), w, u + s, r }'

echo
echo "System calls that write to the server (zrvk-push unpaced, under strace): each RTMP message"
echo "should take one call, whatever its number of 1,024-byte chunks:"
command -v strace >/dev/null || { echo "strace not found: apt-get install strace" >&2; exit 1; }
strace -f -qq -c -o "$work/strace.txt" -e trace=sendto,sendmsg,write,writev "$push" "$clip" "$url/strace" \
    >"$work/strace.out" 2>&1 || { tail -n 20 "$work/strace.out" >&2; exit 1; }
calls=$(awk '$NF ~ /^(sendto|sendmsg|writev)$/ { n += $4 } END { print n + 0 }' "$work/strace.txt")
sleep 0.5
frames=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
    "$work/rec/strace.flv" 2>/dev/null | awk '{ n += $1 } END { print n + 0 }')
awk -v c="$calls" -v f="$frames" 'BEGIN {
    printf "  %d socket writes for %d recorded audio and video frames (%.2f per frame)\n", c, f, (f > 0 ? c / f : 0) }'
