#!/usr/bin/env bash
# Counts the instructions of the two lowering stages per tile-program step with callgrind: the
# exchange stage (building the allocation index and lower_exchanges_with_index) and the tile
# programs (assemble_tile_programs), per step and, for the exchange stage, per transfer. A count
# that stays flat from 1024^3 to 8192^3 means the stage is linear in its output. One iteration per
# workload; the 8192^3 ones take minutes each.
# Usage:
#   bench/instructions.sh [build-dir] [workload-regex]   (defaults: build/bench, the S_gemm family)
# Needs valgrind and jq. Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/bench}"
only="${2:-^S_gemm_}"
bin="$build/bench/zar_bench"
[ -x "$bin" ] || { echo "instructions.sh: $bin not found; build the zar_bench target first" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $bin"
printf '%-22s %10s %10s %14s %9s %9s %14s %9s\n' workload steps transfers exch_instr per_step per_xfer \
  tiles_instr per_step
for w in $("$bin" --benchmark_list_tests | sed 's,/.*,,' | grep -E "$only"); do
  valgrind --tool=callgrind --callgrind-out-file="$out/$w.cg" \
    --toggle-collect='zar::AllocationIndex::AllocationIndex*' \
    --toggle-collect='zar::Schedule::lower_exchanges_with_index*' \
    --toggle-collect='zar::assemble_tile_programs*' \
    "$bin" --benchmark_filter="^${w}/" --benchmark_min_time=0 --benchmark_format=json \
    >"$out/$w.json" 2>/dev/null
  steps=$(jq '.benchmarks[0].steps // 0' "$out/$w.json")
  iterations=$(jq '.benchmarks[0].iterations // 0' "$out/$w.json")
  transfers=$(jq '.benchmarks[0].transfers // 0' "$out/$w.json")
  if [ "$steps" = 0 ]; then
    printf '%-22s %s\n' "$w" "skipped: $(jq -r '.benchmarks[0].error_message // "no result"' "$out/$w.json")"
    continue
  fi
  # The toggled functions do not nest, so the collected total is the exchange stage (index and
  # exchange lowering) plus the tile programs; the largest entry of a function is its inclusive
  # cost (the others are its inlined parts, listed per header).
  table=$(callgrind_annotate --auto=no --inclusive=yes "$out/$w.cg" 2>/dev/null)
  total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); printf "%.0f", $1 }' <<<"$table")
  tiles=$(awk 'index($0, ":zar::assemble_tile_programs(") { gsub(",", "", $1); if ($1 + 0 > m) m = $1 + 0 }
               END { printf "%.0f", m }' <<<"$table")
  exch=$(( total - tiles ))
  printf '%-22s %10d %10d %14d %9d %9d %14d %9d\n' "$w" "$steps" "$transfers" "$exch" \
    $(( exch / (steps * iterations) )) $(( exch / (transfers * iterations) )) "$tiles" $(( tiles / (steps * iterations) ))
done
