#!/usr/bin/env bash
# The main job, end to end. Part 1: build zrvk-push if needed, start a private nginx
# RTMP server on a free loopback port, make a 10 s H.264 + AAC clip with
# Debian's ffmpeg, publish it in real time with zrvk-push while recording it
# to a local MP4 file, read the stream
# back from the server (live with ffprobe, and from nginx's recording) and
# print what arrived. Part 2: a synthetic camera and microphone (zrvk-live)
# pushed for 10 s in real time through the application facade (ZRVKLive) to
# the same server, read back live and from nginx's recording with ffprobe.
# The server is stopped by its PID on every exit path.
#
# Needs what deps/setup.sh installs and builds (run it first, as root).
# Environment: ZRVK_BUILD_DIR (default build/rel), KEEP_TMP=1 keeps the
# temporary directory (config, logs, clip, recording).
set -Eeuo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZRVK_BUILD_DIR:-$top/build/rel}
jobs=$(nproc 2>/dev/null || echo 4)
say() { echo "== [main-job] $*"; }
die() { echo "== [main-job] FAILED: $*" >&2; exit 1; }

for tool in cmake ffmpeg ffprobe nginx timeout; do
    command -v "$tool" >/dev/null || die "$tool not found: run 'bash deps/setup.sh' first"
done

# ---- build ---------------------------------------------------------------------
say "building zrvk-push and zrvk-live in $build"
# Configured every time (quick once done): a configure that failed earlier
# leaves a cache behind but no build files.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || die "configure failed"
cmake --build "$build" --target zrvk-push zrvk-live -j"$jobs" >"$build/main-job-build.log" 2>&1 ||
    { tail -n 30 "$build/main-job-build.log" >&2; die "build failed (log: $build/main-job-build.log)"; }
push=$build/examples/zrvk-push/zrvk-push
[ -x "$push" ] || die "$push was not built"
live_bin=$build/examples/zrvk-live/zrvk-live
[ -x "$live_bin" ] || die "$live_bin was not built"

# ---- temporary directory, server, clean-up --------------------------------------
. "$top/examples/nginx-rtmp.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zrvk-main-job.XXXXXX")
reader_pid=""
push_pid=""
live_pid=""
cleanup() {
    local rc=$?
    [ -n "$push_pid" ] && stop_pid "$push_pid" TERM
    [ -n "$live_pid" ] && stop_pid "$live_pid" TERM
    [ -n "$reader_pid" ] && stop_pid "$reader_pid" TERM
    if [ -n "$NGINX_PID" ]; then
        local pid=$NGINX_PID
        nginx_rtmp_stop
        say "nginx (pid $pid) stopped"
    fi
    if [ "${KEEP_TMP:-0}" = 1 ]; then
        say "kept $work"
    else
        rm -rf "$work"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nginx_rtmp_start "$work" || { cat "$work/logs/error.log" >&2 2>/dev/null || true; die "nginx did not start"; }
port=$NGINX_PORT
say "nginx (pid $NGINX_PID) listening on 127.0.0.1:$port"

# ---- clip ------------------------------------------------------------------------
clip=$work/clip.mp4
say "making a 10 s 1280x720 H.264 + AAC clip with ffmpeg"
ffmpeg -hide_banner -nostdin -v error \
    -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -b:v 2M -c:a aac -b:a 128k -ac 2 "$clip" ||
    die "ffmpeg could not make the clip"
ffprobe -v error -show_entries stream=codec_name,width,height,nb_frames -of compact=p=0 "$clip" | sed 's/^/   source: /'

# ---- publish -------------------------------------------------------------------------
stream=main-job
url="rtmp://127.0.0.1:$port/live/$stream"
live=$work/live.flv
local_mp4=$work/local.mp4
say "publishing with zrvk-push --realtime --mp4 (server stream live/***, local recording)"
"$push" --realtime --mp4 "$local_mp4" "$clip" "$url" >"$work/push.log" 2>&1 &
push_pid=$!
# A live reader, started once publishing has begun (the server refuses earlier readers).
sleep 2
timeout 30 ffmpeg -hide_banner -nostdin -v error -i "$url" -t 4 -c copy -f flv "$live" >"$work/logs/reader.log" 2>&1 &
reader_pid=$!
push_rc=0
wait "$push_pid" || push_rc=$?
push_pid=""
sed 's/^/   /' "$work/push.log"
[ "$push_rc" = 0 ] || die "zrvk-push exited with $push_rc"
reader_rc=0
wait "$reader_pid" || reader_rc=$?
reader_pid=""

# ---- what the server received ------------------------------------------------------
recorded=$work/rec/$stream.flv
for _ in $(seq 50); do [ -s "$recorded" ] && break; sleep 0.1; done
[ -s "$recorded" ] || die "nginx recorded nothing ($recorded)"
# The stream ends with our end-of-stream NAL unit (a 5-byte video tag), which
# ffprobe mentions as an access unit without picture: not an error here.
probe() {
    ffprobe -v error -count_packets -show_entries \
        stream=codec_type,codec_name,profile,width,height,sample_rate,channels,nb_read_packets:format=duration,size \
        -of compact=p=0 "$1" 2> >(grep -v 'missing picture in access unit with size 5' >&2)
}
say "live read from the server (4 s, ffmpeg exit $reader_rc):"
if [ "$reader_rc" = 0 ] && [ -s "$live" ]; then probe "$live" | sed 's/^/   live: /'; fi
say "nginx's recording of the whole stream:"
probe "$recorded" | sed 's/^/   recorded: /'
say "our own MP4 recording of the same stream:"
[ -s "$local_mp4" ] && probe "$local_mp4" | sed 's/^/   mp4: /'

# ---- checks --------------------------------------------------------------------------
vcount=$(ffprobe -v fatal -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$recorded")
acount=$(ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$recorded")
vcodec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$recorded")
acodec=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 "$recorded")
# Frame-exact: the video the server recorded decodes to the same pictures as the clip.
md5s() { ffmpeg -hide_banner -nostdin -v quiet -i "$1" -map 0:v -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}'; }
md5s "$clip" >"$work/clip.md5"
md5s "$recorded" >"$work/recorded.md5"
same=$(cmp -s "$work/clip.md5" "$work/recorded.md5" && echo yes || echo no)
[ -s "$local_mp4" ] && md5s "$local_mp4" >"$work/local.md5"
local_same=$(cmp -s "$work/clip.md5" "$work/local.md5" 2>/dev/null && echo yes || echo no)
decoded=$(wc -l <"$work/recorded.md5")
ok=1
[ "$vcodec" = "h264,1280,720" ] || { echo "   video is '$vcodec', not h264 1280x720" >&2; ok=0; }
[ "$acodec" = "aac" ] || { echo "   audio is '$acodec', not aac" >&2; ok=0; }
[ "${vcount:-0}" -ge 245 ] || { echo "   only ${vcount:-0} of 250 video frames arrived" >&2; ok=0; }
[ "${acount:-0}" -ge 420 ] || { echo "   only ${acount:-0} of ~431 audio frames arrived" >&2; ok=0; }
[ "$same" = yes ] || { echo "   the recorded video decodes to $decoded pictures that differ from the clip's" >&2; ok=0; }
[ "$reader_rc" = 0 ] && [ -s "$live" ] || { echo "   the live read from the server failed (exit $reader_rc)" >&2; ok=0; }
[ "$local_same" = yes ] || { echo "   the local MP4 recording does not decode to the clip's pictures" >&2; ok=0; }
[ "$ok" = 1 ] || die "the server did not receive the stream intact"
say "OK: the server received H.264 1280x720 + AAC: $decoded pictures, identical to the clip's (framemd5), and $acount audio frames; the local MP4 recording decodes to the same pictures"

# ---- part 2: camera and microphone through the facade ----------------------------
stream2=main-job-live
live2=$work/live2.flv
say "part 2: zrvk-live, 10 s of a synthetic 1280x720 30 fps camera and 44.1 kHz mono microphone through ZRVKLive (server stream live/***)"
# The address goes through the environment, as a stream key would.
# Timed with /usr/bin/time when it is there: CPU per second of camera input.
timer=()
[ -x /usr/bin/time ] && timer=(/usr/bin/time -f "%U %S" -o "$work/zrvk-live.time")
ZRVK_LIVE_URL="rtmp://127.0.0.1:$port/live/$stream2" "${timer[@]}" "$live_bin" --duration 10 --log-dir "$work/live-logs" \
    </dev/null >"$work/zrvk-live.log" 2>&1 &
live_pid=$!
sleep 2
timeout 30 ffmpeg -hide_banner -nostdin -v error -i "rtmp://127.0.0.1:$port/live/$stream2" -t 4 -c copy -f flv "$live2" \
    >"$work/logs/reader2.log" 2>&1 &
reader_pid=$!
live_rc=0
wait "$live_pid" || live_rc=$?
live_pid=""
sed 's/^/   /' "$work/zrvk-live.log"
[ "$live_rc" = 0 ] || die "zrvk-live exited with $live_rc"
reader_rc=0
wait "$reader_pid" || reader_rc=$?
reader_pid=""
recorded2=$work/rec/$stream2.flv
for _ in $(seq 50); do [ -s "$recorded2" ] && break; sleep 0.1; done
[ -s "$recorded2" ] || die "nginx recorded nothing of the facade's stream ($recorded2)"
probe2() {
    ffprobe -v error -count_packets -show_entries \
        stream=codec_type,codec_name,profile,width,height,r_frame_rate,sample_rate,channels,nb_read_packets:format=duration \
        -of compact=p=0 "$1" 2> >(grep -v 'missing picture in access unit with size 5' >&2)
}
say "live read of the facade's stream (4 s, ffmpeg exit $reader_rc):"
if [ "$reader_rc" = 0 ] && [ -s "$live2" ]; then probe2 "$live2" | sed 's/^/   live: /'; fi
say "nginx's recording of the facade's stream:"
probe2 "$recorded2" | sed 's/^/   recorded: /'
v2=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 "$recorded2")
a2=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$recorded2")
vpk2=$(ffprobe -v fatal -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$recorded2")
first_key=$(ffprobe -v fatal -select_streams v:0 -show_entries packet=flags -of csv=p=0 -read_intervals "%+#1" "$recorded2" | head -n 1)
duration2=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$recorded2")
decoded2=$(md5s "$recorded2" | wc -l)
ok=1
[ "$v2" = "h264,1280,720,30/1" ] || { echo "   video is '$v2', not h264 1280x720 30 fps" >&2; ok=0; }
[ "$a2" = "aac,44100,1" ] || { echo "   audio is '$a2', not AAC 44.1 kHz mono" >&2; ok=0; }
case "$first_key" in K*) ;; *) echo "   the first video packet is not a key frame ('$first_key')" >&2; ok=0 ;; esac
[ "${vpk2:-0}" -ge 290 ] || { echo "   only ${vpk2:-0} of 300 pictures arrived" >&2; ok=0; }
# Every video packet but the last (our end-of-stream unit, no picture) decodes.
[ "$decoded2" -ge "$((${vpk2:-1} - 1))" ] || { echo "   $decoded2 of ${vpk2:-0} video packets decode" >&2; ok=0; }
awk -v d="${duration2:-0}" 'BEGIN { exit !(d > 9.5 && d < 10.5) }' || { echo "   duration ${duration2:-?} s, not 10 s" >&2; ok=0; }
[ "$reader_rc" = 0 ] && [ -s "$live2" ] || { echo "   the live read from the server failed (exit $reader_rc)" >&2; ok=0; }
[ "$ok" = 1 ] || die "the server did not receive the facade's stream intact"
if [ -s "$work/zrvk-live.time" ]; then
    read -r cpu_user cpu_sys <"$work/zrvk-live.time"
    say "zrvk-live used $(awk "BEGIN{printf \"%.3f\", ($cpu_user + $cpu_sys) / 10}") CPU s per second of 720p30 camera input (bench/live_push.sh sets it beside ffmpeg's)"
fi
say "OK: the facade's camera and microphone arrived as H.264 1280x720 30 fps + AAC 44.1 kHz mono, $decoded2 pictures decoding from the first (a key frame), ${duration2} s"
