#!/usr/bin/env bash
# scan_once against its floor and its peers, over the same ~500 processes in one run:
#   in process:    ours (process_scan_bench: snapshot and scan_once), the floor (readdir of
#                  /proc + openat/read of comm), psutil (Debian's python3-psutil, timed inside
#                  /usr/bin/python3 so that interpreter start-up is not counted);
#   whole command: `ps -e -o pid=,comm=`, `process_scan_bench --print-snapshot`,
#                  `--print-floor` and a psutil one-liner, under hyperfine.
# When fewer than 500 processes run, copies of sleep are started (one in eight with a name
# longer than 15 bytes) and killed at the end. Prints a Markdown table with the ratios.
# Usage: bench/process_scan_peers.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-lockdown}
reps=${2:-15}
wanted=500

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMEDRIX_BUILD_SHELL=OFF >/dev/null
fi
cmake --build "$build" --target process_scan_bench >/dev/null
bench="$build/bench/process_scan_bench"

work=$(mktemp -d)
crowd=()
cleanup() {
  for pid in "${crowd[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${crowd[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

have=$(find /proc -maxdepth 1 -name '[0-9]*' | wc -l)
for ((i = 0; i < wanted - have; i++)); do
  if ((i % 8 == 0)); then name="bench-helper-with-a-long-name-$((i % 7))"; else name="bsleep$((i % 7))"; fi
  [ -x "$work/$name" ] || cp /bin/sleep "$work/$name"
  "$work/$name" 3600 &
  crowd+=($!)
done
echo "processes: $(find /proc -maxdepth 1 -name '[0-9]*' | wc -l) (started ${#crowd[@]})" >&2

echo "ours + floor ($reps repetitions)..." >&2
"$bench" --processes=0 --benchmark_repetitions="$reps" --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null

echo "psutil in process..." >&2
/usr/bin/python3 - "$reps" >"$work/psutil.json" <<'PY'
import json, statistics, sys, time
import psutil

def snapshot():
    names = []
    for pid in psutil.pids():
        try:
            names.append((pid, psutil.Process(pid).name()))
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            pass
    return names

snapshot()
samples = []
for _ in range(int(sys.argv[1])):
    loops, start = 0, time.perf_counter()
    while time.perf_counter() - start < 0.2:
        snapshot()
        loops += 1
    samples.append((time.perf_counter() - start) / loops * 1e6)
print(json.dumps({"median_us": statistics.median(samples), "processes": len(snapshot()),
                  "version": psutil.__version__}))
PY

echo "whole commands (hyperfine)..." >&2
psutil_cmd="/usr/bin/python3 -c 'import psutil; [p.info for p in psutil.process_iter([\"pid\", \"name\"])]'"
hyperfine -N --warmup 3 --runs $((reps * 3)) --export-json "$work/commands.json" \
  -n "ps -e -o pid=,comm=" "ps -e -o pid=,comm=" \
  -n "ours --print-snapshot" "$bench --print-snapshot" \
  -n "floor --print-floor" "$bench --print-floor" \
  -n "psutil one-liner" "$psutil_cmd" >/dev/null

/usr/bin/python3 - "$work/ours.json" "$work/psutil.json" "$work/commands.json" <<'PY'
import json, sys

ours = json.load(open(sys.argv[1]))
median = {b["run_name"]: b for b in ours["benchmarks"] if b.get("aggregate_name") == "median"}
psutil = json.load(open(sys.argv[2]))
commands = {r["command"]: r for r in json.load(open(sys.argv[3]))["results"]}

floor = median["BM_floor_readdir_comm"]["real_time"]
print(f"Processes: {int(median['BM_scan_once']['processes'])}; psutil {psutil['version']}\n")
print("| In process (median) | µs per listing | × floor |")
print("|---|---:|---:|")
rows = [("floor: readdir + openat/read of comm", floor),
        ("ours: snapshot (full names)", median["BM_snapshot"]["real_time"]),
        ("ours: scan_once (snapshot + lower-case + match, 10 entries)", median["BM_scan_once"]["real_time"]),
        ("psutil: pids() + Process(pid).name()", psutil["median_us"])]
for name, us in rows:
    print(f"| {name} | {us:,.0f} | {us / floor:.2f} |")
print(f"\npsutil / scan_once: {psutil['median_us'] / median['BM_scan_once']['real_time']:.1f}×\n")

ps = commands["ps -e -o pid=,comm="]["mean"]
print("| Whole command (hyperfine mean ± σ) | ms | × ps |")
print("|---|---:|---:|")
for name, r in commands.items():
    print(f"| `{name}` | {r['mean'] * 1e3:.2f} ± {r['stddev'] * 1e3:.2f} | {r['mean'] / ps:.2f} |")
PY
