#!/usr/bin/env bash
# The face job, end to end: build zrvk-face and zrvk-face-kit if needed,
# write the generated model folder (enciphered with a fresh random key),
# render the kit's scripted 300-frame 640x480 clip of one synthetic face with
# its truth, encode it to H.264 with Debian's ffmpeg (MP4, and remuxed to FLV
# and MPEG-TS), run the demo on each through the face engine's C interface,
# check what it reports against the truth, and make an annotated video a
# person can watch.
#
# Needs what deps/setup.sh installs and builds. Environment: ZRVK_BUILD_DIR
# (default build/rel), ZRVK_JOBS (build jobs, default all cores), OUT (where
# the annotated video and the report go, default $ZRVK_BUILD_DIR/face-job),
# KEEP_TMP=1 keeps the temporary directory.
set -Eeuo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZRVK_BUILD_DIR:-$top/build/rel}
jobs=${ZRVK_JOBS:-$(nproc 2>/dev/null || echo 4)}
out=${OUT:-$build/face-job}
say() { echo "== [face-job] $*"; }
die() { echo "== [face-job] FAILED: $*" >&2; exit 1; }

for tool in cmake ffmpeg ffprobe /usr/bin/python3; do
    command -v "$tool" >/dev/null || die "$tool not found: run 'bash deps/setup.sh' first"
done

# ---- build ---------------------------------------------------------------------
say "building zrvk-face and zrvk-face-kit in $build"
# Configured every time (quick once done): a configure that failed earlier
# leaves a cache behind but no build files.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || die "configure failed"
cmake --build "$build" --target zrvk-face zrvk-face-kit -j"$jobs" >"$build/face-job-build.log" 2>&1 ||
    { tail -n 30 "$build/face-job-build.log" >&2; die "build failed (log: $build/face-job-build.log)"; }
demo=$build/examples/zrvk-face/zrvk-face
kit=$build/examples/zrvk-face-kit/zrvk-face-kit
[ -x "$demo" ] && [ -x "$kit" ] || die "the tools were not built"

work=$(mktemp -d "${TMPDIR:-/tmp}/zrvk-face-job.XXXXXX")
cleanup() {
    local rc=$?
    if [ "${KEEP_TMP:-0}" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- models ------------------------------------------------------------------------
# A fresh key for this run's bundles, readable by us only, never printed.
(umask 077 && od -An -N36 -tu1 /dev/urandom | tr -s ' \n' '\n\n' | grep -v '^$' |
    awk '{ printf "%d", $1 % 10 } END { print "" }' >"$work/model.key")
export ZRVK_MODEL_KEY_FILE=$work/model.key
say "writing the generated model folder"
"$kit" models --key-file "$work/model.key" "$work/models" >"$work/kit.log" 2>&1 ||
    { cat "$work/kit.log" >&2; die "the model folder could not be written"; }

# ---- clip ------------------------------------------------------------------------
say "rendering the scripted clip (300 frames, 640x480) with its truth"
"$kit" clip --size 640x480 --frames 300 "$work/clip.bgr" "$work/truth.csv" >>"$work/kit.log" 2>&1 ||
    { cat "$work/kit.log" >&2; die "the clip could not be rendered"; }
say "encoding it with ffmpeg (H.264 in MP4; remuxed to FLV and MPEG-TS)"
ffmpeg -hide_banner -nostdin -v error -f rawvideo -pix_fmt bgr24 -s 640x480 -r 25 -i "$work/clip.bgr" \
    -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p -g 50 "$work/clip.mp4" || die "ffmpeg could not encode"
ffmpeg -hide_banner -nostdin -v error -i "$work/clip.mp4" -c copy "$work/clip.flv" || die "ffmpeg could not remux to FLV"
ffmpeg -hide_banner -nostdin -v error -i "$work/clip.mp4" -c copy "$work/clip.ts" || die "ffmpeg could not remux to TS"
ffprobe -v error -show_entries stream=codec_name,width,height,nb_frames -of compact=p=0 "$work/clip.mp4" |
    sed 's/^/   clip: /'

# ---- the demo ------------------------------------------------------------------------
rm -rf "$out"
mkdir -p "$out/frames"
say "running zrvk-face on the MP4 (NV12 frames, annotated pictures)"
"$demo" --models "$work/models" --annotate "$out/frames" "$work/clip.mp4" >"$out/zrvk-face.txt" 2>"$work/demo.log" ||
    { tail -n 20 "$work/demo.log" >&2; tail -n 2 "$out/zrvk-face.txt" >&2; die "zrvk-face reported lost frames"; }
sed -n '1,3p;$p' "$out/zrvk-face.txt" | sed 's/^/   /'
for f in flv:nv21 ts:yuv420p; do
    ext=${f%%:*}
    fmt=${f##*:}
    say "running zrvk-face on the ${ext^^} (${fmt} frames)"
    "$demo" --models "$work/models" --format "$fmt" "$work/clip.$ext" >"$work/demo-$ext.txt" 2>>"$work/demo.log" ||
        die "zrvk-face reported lost frames on the ${ext^^}"
    tail -n 1 "$work/demo-$ext.txt" | sed 's/^/   /'
done

: >"$out/report.txt"
for run in "$out/zrvk-face.txt:MP4, NV12" "$work/demo-flv.txt:FLV, NV21" "$work/demo-ts.txt:MPEG-TS, YV12"; do
    say "checking the ${run#*:} run against the truth"
    echo "-- ${run#*:}" >>"$out/report.txt"
    /usr/bin/python3 "$top/examples/face-job-check.py" "$work/truth.csv" "${run%%:*}" | tee -a "$out/report.txt" |
        sed 's/^/   /'
    [ "${PIPESTATUS[0]}" = 0 ] || die "the ${run#*:} run does not match the truth (report: $out/report.txt)"
done

ffmpeg -hide_banner -nostdin -v error -framerate 25 -i "$out/frames/frame-%05d.png" -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p "$out/annotated.mp4" || die "ffmpeg could not make the annotated video"
rm -rf "$out/frames"
say "annotated video: $out/annotated.mp4 (report: $out/report.txt)"
say "done"
