#!/usr/bin/env bash
# Counts the instructions of the two lowering stages per tile-program step with callgrind: the
# exchange stage (building the allocation index and lower_exchanges_with_index) and the tile
# programs (assemble_tile_programs). A count that stays flat from 1024^3 to 8192^3 means the stage
# is linear in its output. One iteration per workload; the 8192^3 ones take minutes each.
# Usage:
#   bench/instructions.sh [build-dir] [workload-regex]   (defaults: build/release, the S_gemm family)
# Needs valgrind and jq. Build first: /work/wt/zbuild zar_bench
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
only="${2:-^S_gemm_}"
bin="$build/bench/zar_bench"
[ -x "$bin" ] || { echo "instructions.sh: $bin not found; build the zar_bench target first" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $bin"
printf '%-22s %10s %14s %10s %14s %10s\n' workload steps exch_instr per_step tiles_instr per_step
for w in $("$bin" --benchmark_list_tests | sed 's,/.*,,' | grep -E "$only"); do
  valgrind --tool=callgrind --callgrind-out-file="$out/$w.cg" \
    --toggle-collect='zar::AllocationIndex::AllocationIndex*' \
    --toggle-collect='zar::Schedule::lower_exchanges_with_index*' \
    --toggle-collect='zar::assemble_tile_programs*' \
    "$bin" --benchmark_filter="^${w}/" --benchmark_min_time=0 --benchmark_format=json \
    >"$out/$w.json" 2>/dev/null
  steps=$(jq '.benchmarks[0].steps' "$out/$w.json")
  iterations=$(jq '.benchmarks[0].iterations' "$out/$w.json")
  inclusive() {
    callgrind_annotate --inclusive=yes "$out/$w.cg" 2>/dev/null |
      awk -v f="$1" 'index($0, f) && $1 ~ /^[0-9,]+$/ { gsub(",", "", $1); s += $1 } END { print s + 0 }'
  }
  exch=$(( $(inclusive 'zar::AllocationIndex::AllocationIndex(') + $(inclusive 'zar::Schedule::lower_exchanges_with_index(') ))
  tiles=$(inclusive 'zar::assemble_tile_programs(')
  printf '%-22s %10d %14d %10d %14d %10d\n' "$w" "$steps" "$exch" $(( exch / (steps * iterations) )) \
    "$tiles" $(( tiles / (steps * iterations) ))
done
