#!/usr/bin/env bash
# Runs every workload of zar_bench in its own process (so each peak RSS is that workload's own)
# and prints two tables of the fastest figures: stage times against their floors, and output sizes.
# Usage:
#   bench/run.sh [build-dir] [repetitions] [workload-regex]     (defaults: build/h-bench, 3, all)
# Needs jq. Build first:
#   cmake -S . -B build/h-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAR_BUILD_BENCH=ON
#   cmake --build build/h-bench --target zar_bench
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/h-bench}"
reps="${2:-3}"
only="${3:-.}"
bin="$build/bench/zar_bench"
[ -x "$bin" ] || { echo "run.sh: $bin not found; build the zar_bench target first" >&2; exit 1; }
command -v jq >/dev/null || { echo "run.sh: jq is needed" >&2; exit 1; }

workloads=(W1_encoder_default W2_encoder_bert_large W3_gemm_4096 W3m_gemm_4096_profile
           X1_pairs X2_ring X3_multicast R1_reference_bert_base P1_plan_100k_inputs P2_plan_100k_sum_chain)

records=$(mktemp)
trap 'rm -f "$records"' EXIT
echo "# $(date -u '+%Y-%m-%d %H:%M UTC')  $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cpus"
echo "# load before: $(cut -d' ' -f1-3 /proc/loadavg); each figure the fastest of $reps runs; times in ms"
for w in "${workloads[@]}"; do
  [[ "$w" =~ $only ]] || continue
  "$bin" --benchmark_filter="^${w}(/|\$)" --benchmark_repetitions="$reps" --benchmark_format=json 2>/dev/null |
    jq -c --arg w "$w" '
      # The "min" aggregate when there are repetitions, else the single run.
      ((.benchmarks | map(select(.aggregate_name == "min")) | .[0])
        // (.benchmarks | map(select(.run_type == "iteration")) | .[0]))
      | . + {workload: $w}' >>"$records"
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
jq -rs '
  def f: if . == null then "-" elif . >= 100 then (. | round | tostring)
         elif . >= 1 then ((. * 10 | round) / 10 | tostring) else ((. * 1000 | round) / 1000 | tostring) end;
  def ratio(a; b): if a == null or b == null or b == 0 then null else a / b end;
  ["workload", "plan", "floor", "x", "exch", "floor", "x", "lower", "floor", "x", "plan+lower", "release", "rss_MiB"],
  (.[] | (.compile_ms // .plan_ms // .build_ms // .eval_ms) as $p
       | (.compile_floor_ms // .plan_floor_ms // .build_floor_ms // .eval_floor_ms) as $pf
       | [ .workload, ($p | f), ($pf | f), (ratio($p; $pf) | f),
           (.exchanges_ms | f), (.exchanges_floor_ms | f), (ratio(.exchanges_ms; .exchanges_floor_ms) | f),
           (.lower_ms | f), (.lower_floor_ms | f), (ratio(.lower_ms; .lower_floor_ms) | f),
           (.total_ms | f), (.release_ms | f), (.peak_rss_MiB | f) ])
  | @tsv' "$records" | column -t -s $'\t'
echo
jq -rs '
  def n: if . == null then "-" else (. | round | tostring) end;
  ["workload", "phases", "allocations", "transfers", "commands", "groups", "steps", "exchange_words",
   "plan_heap", "lower_heap", "floor_heap"],
  (.[] | [ .workload, (.phases | n), (.allocations | n), (.transfers | n), (.commands | n), (.groups | n),
           (.steps | n), (.exchange_words | n),
           ((.compile_allocs // .plan_allocs // .build_allocs // .eval_allocs) | n), (.lower_allocs | n),
           (.lower_floor_allocs | n) ])
  | @tsv' "$records" | column -t -s $'\t'
