#!/usr/bin/env bash
# Quick probe (`zrvk-media probe --quick --probesize 1234 --fpsprobesize 1`)
# beside the library's probe (`zrvk-media probe`, FFmpeg's defaults): median
# wall time of the probe and the bytes it read (pb->bytes_read), on local
# FLV, MPEG-TS and MP4 files and on live FLV (nginx-rtmp, pushed by Debian's
# ffmpeg) and RTSP (GStreamer's RTSP server; RTSP has no byte stream of its
# own, so its bytes read show 0).
# Usage: bench/quick_probe.sh [BUILD_DIR] [RUNS]   (default build/bench, 9)
set -Eeuo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
runs=${2:-9}
tool=$build/examples/zrvk-media/zrvk-media
if [ ! -x "$tool" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZRVK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j3 --target zrvk-media >/dev/null
fi

. "$top/examples/nginx-rtmp.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zrvk-probe-bench.XXXXXX")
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

src="-f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100"
enc="-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k"
for ext in flv ts mp4; do
    ffmpeg -hide_banner -nostdin -v error -y $src -t 10 $enc "$work/clip.$ext"
done

# measure LABEL URL ARGS...: median probe_ms and bytes_read of RUNS probes.
measure() {
    local label=$1 url=$2 i out ms=() bytes=()
    shift 2
    for i in $(seq "$runs"); do
        out=$("$tool" probe "$@" "$url" 2>/dev/null | grep '^probe=')
        ms+=("$(sed -E 's/.*probe_ms=([0-9.]+).*/\1/' <<<"$out")")
        bytes+=("$(sed -E 's/.*bytes_read=([0-9]+).*/\1/' <<<"$out")")
    done
    printf '%-34s %10.2f ms %12d bytes\n' "$label" \
        "$(printf '%s\n' "${ms[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")" \
        "$(printf '%s\n' "${bytes[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")"
}
both() {  # NAME URL
    measure "$1 library" "$2"
    measure "$1 quick 1234/fps 1" "$2" --quick --probesize 1234 --fpsprobesize 1
}

echo "1280x720 30 fps H.264 + AAC; median of $runs probes:"
for ext in flv ts mp4; do both "$ext file" "$work/clip.$ext"; done

nginx_rtmp_start "$work" || { cat "$work/logs/error.log" >&2; exit 1; }
ffmpeg -hide_banner -nostdin -v error -re -stream_loop -1 -i "$work/clip.flv" -c copy -f flv \
    "rtmp://127.0.0.1:$NGINX_PORT/live/bench" &
pids+=($!)
sleep 3
both "live FLV (rtmp)" "rtmp://127.0.0.1:$NGINX_PORT/live/bench"

port=$(( (RANDOM % 20000) + 30000 ))
/usr/bin/python3 - "$port" <<'PY' >"$work/rtsp.log" 2>&1 &
import sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
s = GstRtspServer.RTSPServer(); s.set_address('127.0.0.1'); s.set_service(sys.argv[1])
f = GstRtspServer.RTSPMediaFactory()
f.set_launch('( videotestsrc is-live=true ! video/x-raw,width=1280,height=720,framerate=30/1 ! openh264enc gop-size=60 ! rtph264pay name=pay0 pt=96 )')
f.set_shared(True)
s.get_mount_points().add_factory('/bench', f)
s.attach(None)
GLib.MainLoop().run()
PY
pids+=($!)
sleep 2
both "live RTSP (GStreamer)" "rtsp://127.0.0.1:$port/bench"
