#!/usr/bin/env bash
# Demuxing a 60 s 1920x1080 30 fps H.264 (about 6 Mbit/s) + AAC clip in FLV,
# MP4 and MPEG-TS: the stock FFmpeg and ours without keys, then ours with the
# per-NAL key, the frame key and both (MP4 carries only the per-NAL scheme).
# Prints MB/s of payload per CPU second and CPU seconds for N passes; then
# the cipher core beside `openssl speed -evp chacha20` for scale.
# Usage: bench/demux_crypt.sh [BUILD_DIR] [PASSES]   (default build/bench, 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
passes=${2:-3}
if [ ! -x "$build/bench/demux_crypt_bench" ] || [ ! -x "$build/tests/tools/stream_encrypt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j3 --target demux_crypt_bench demux_crypt_bench_pristine stream_encrypt >/dev/null
fi
ours=$build/bench/demux_crypt_bench
stock=$build/bench/demux_crypt_bench_pristine
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

ffmpeg -hide_banner -nostdin -v error -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 60 -threads 3 -c:v libx264 -preset ultrafast -b:v 6M -maxrate 6M -bufsize 12M -g 60 -bf 0 -pix_fmt yuv420p \
  -c:a aac -b:a 128k "$work/clip.mp4"
ffmpeg -hide_banner -nostdin -v error -y -i "$work/clip.mp4" -c copy "$work/clip.flv"
ffmpeg -hide_banner -nostdin -v error -y -i "$work/clip.mp4" -c copy "$work/clip.ts"

# Benchmark keys only (never real secrets), in key files.
vesk=bench-vesk-0123456789abcdef0123456789abcdef0123456789abcdef01234
parin=bench-parin-0123456789abcdef0123456789abcdef
printf 'decryption_key_parin=%s\n' "$parin" >"$work/parin.keys"
printf 'decryption_key_vesk=%s\n' "$vesk" >"$work/vesk.keys"
printf 'decryption_key_vesk=%s\ndecryption_key_parin=%s\n' "$vesk" "$parin" >"$work/both.keys"

row() {  # label, program, [key file], input
  local label=$1 prog=$2 keys=$3 input=$4 out
  if [ -n "$keys" ]; then
    out=$("$prog" --repeat "$passes" --key-file "$keys" "$input")
  else
    out=$("$prog" --repeat "$passes" "$input")
  fi
  read -r _ bytes _ cpu _ rate <<<"$out"
  printf '%-28s %10s %8s %12s\n' "$label" "$rate" "$cpu" "$bytes"
}

printf '%-28s %10s %8s %12s\n' "$passes passes of 60 s 1080p30" "MB/s" "cpu_s" "bytes"
for ext in flv mp4 ts; do
  row "$ext stock, clear" "$stock" "" "$work/clip.$ext"
  row "$ext ours, clear" "$ours" "" "$work/clip.$ext"
  for scheme in parin vesk both; do
    [ "$ext" = mp4 ] && [ "$scheme" != parin ] && continue
    # (its read-back check decodes encrypted audio: decoder complaints are expected)
    "$build/tests/tools/stream_encrypt" --key-file "$work/$scheme.keys" "$work/clip.$ext" "$work/enc-$scheme.$ext" \
      2>"$work/encrypt.log" || { cat "$work/encrypt.log"; exit 1; }
    row "$ext ours, $scheme" "$ours" "$work/$scheme.keys" "$work/enc-$scheme.$ext"
  done
done
"$ours" --chacha 512
openssl speed -evp chacha20 -seconds 2 2>/dev/null | tail -n 2
