#!/usr/bin/env bash
# The screen-image pipeline against its floor and its peers, on the same pixels in one run:
#   ours (capture_bench: threads and 1 thread), the floor (memcpy + TurboJPEG of the output),
#   Pillow (Debian's python3-pil) and libvips (libvips-dev), then one capture_all_screens
#   under Xvfb. Prints a Markdown table with the ratios.
# Usage: bench/capture_peers.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-capture}
reps=${2:-15}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMEDRIX_BUILD_SHELL=OFF >/dev/null
fi
cmake --build "$build" --target capture_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -Wextra -Werror "$root/bench/peers/vips_peer.c" $(pkg-config --cflags --libs vips) -o "$work/vips_peer"

echo "ours + floor + Xvfb capture ($reps repetitions each)..." >&2
"$build/bench/capture_bench" --fixture-dir="$work" --benchmark_repetitions="$reps" \
  --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null

fixtures=("$work"/screen_3024x1964.rgba "$work"/screen_1920x1080.rgba "$work"/screen_5120x2880.rgba)
echo "libvips..." >&2
"$work/vips_peer" "$reps" "${fixtures[@]}" >"$work/peers.jsonl"
VIPS_CONCURRENCY=1 "$work/vips_peer" "$reps" "${fixtures[@]}" >>"$work/peers.jsonl"
echo "Pillow..." >&2
/usr/bin/python3 "$root/bench/peers/pillow_peer.py" "$reps" "${fixtures[@]}" >>"$work/peers.jsonl"

/usr/bin/python3 - "$work/ours.json" "$work/peers.jsonl" <<'PY'
import json, sys

ours = json.load(open(sys.argv[1]))
median = {}
threads = {}
for b in ours["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    median[b["run_name"]] = b["real_time"]
    if "threads" in b:
        threads[b["run_name"]] = int(b["threads"])
peers = [json.loads(line) for line in open(sys.argv[2])]

def peer(name, w, h, single=None):
    for p in peers:
        if p["peer"] == name and p["width"] == w and p["height"] == h:
            if single is None or (p.get("threads") == 1) == single:
                return p
    return None

print("| input | floor | ours (%d thr) | ours (1 thr) | ours thr / floor | ours 1 / floor | Pillow | Pillow / ours | libvips (%d thr) | libvips (1 thr) | libvips / ours |"
      % (threads.get("BM_pipeline/w:3024/h:1964/threads:0/real_time", 0),
         (peer("libvips", 3024, 1964, False) or {}).get("threads", 0)))
print("|---|---|---|---|---|---|---|---|---|---|---|")
for w, h in [(3024, 1964), (1920, 1080), (5120, 2880)]:
    floor = median[f"BM_floor/w:{w}/h:{h}/real_time"]
    mt = median[f"BM_pipeline/w:{w}/h:{h}/threads:0/real_time"]
    st = median[f"BM_pipeline/w:{w}/h:{h}/threads:1/real_time"]
    pil = peer("pillow", w, h)["median_ms"]
    vm = peer("libvips", w, h, False)["median_ms"]
    vs = peer("libvips", w, h, True)["median_ms"]
    print(f"| {w}x{h} | {floor:.2f} ms | {mt:.2f} ms | {st:.2f} ms | {mt/floor:.2f}x | {st/floor:.2f}x | "
          f"{pil:.1f} ms | {pil/mt:.1f}x | {vm:.1f} ms | {vs:.1f} ms | {vm/mt:.1f}x |")
xvfb = median.get("BM_capture_all_screens_xvfb/w:3024/h:1964/real_time")
if xvfb is not None:
    print(f"\nOne capture_all_screens under Xvfb at 3024x1964 (list, XShm, convert, scale, encode, Base64): {xvfb:.2f} ms (median)")
for w, h in [(3024, 1964), (1920, 1080), (5120, 2880)]:
    r1 = median.get(f"BM_resample_only/w:{w}/h:{h}/threads:1/real_time")
    rt = median.get(f"BM_resample_only/w:{w}/h:{h}/threads:0/real_time")
    print(f"resample alone {w}x{h}: {rt:.2f} ms threaded, {r1:.2f} ms on 1 thread")
PY
