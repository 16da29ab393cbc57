#!/usr/bin/env bash
# Runs every workload of zar_bench in its own processes (so each peak RSS is that workload's own)
# and prints the tables of the fastest figures: stage times against their floors, output sizes, and
# verify_schedule against the exchange lowering of the same plan.
# Usage:
#   bench/run.sh [build-dir] [repetitions] [workload-regex]     (defaults: build/bench, 3, all)
# Needs jq. Build first:
#   cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/bench}"
reps="${2:-3}"
only="${3:-.}"
bin="$build/bench/zar_bench"
[ -x "$bin" ] || { echo "run.sh: $bin not found; build the zar_bench target first" >&2; exit 1; }
command -v jq >/dev/null || { echo "run.sh: jq is needed" >&2; exit 1; }

workloads=(W1_encoder_default W2_encoder_bert_large W3_gemm_4096 W3m_gemm_4096_profile W3f8_gemm_4096_f8
           W4_mlp_2048x8 W5_flash_attention W8_gemm_8192 V3_verify_gemm_4096 V8_verify_gemm_8192 X1_pairs X2_ring X3_multicast R1_reference_bert_base
           P1_plan_100k_inputs P2_plan_100k_sum_chain)

records=$(mktemp)
trap 'rm -f "$records"' EXIT
echo "# $(date -u '+%Y-%m-%d %H:%M UTC')  $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cpus"
echo "# load before: $(cut -d' ' -f1-3 /proc/loadavg); each figure the fastest of $reps runs; times in ms"
for w in "${workloads[@]}"; do
  [[ "$w" =~ $only ]] || continue
  # One iteration in a fresh process, as a tool run pays it (page faults and all): its total and
  # its peak memory. Later iterations of one process reuse the heap of earlier ones, which lowers
  # their times and can raise or lower their peak.
  first=$("$bin" --benchmark_filter="^${w}(/|\$)" --benchmark_min_time=0 --benchmark_format=json 2>/dev/null |
    jq -c '.benchmarks[0] | {first_ms: (.total_ms // .eval_ms), first_rss_MiB: .peak_rss_MiB}')
  "$bin" --benchmark_filter="^${w}(/|\$)" --benchmark_repetitions="$reps" --benchmark_format=json 2>/dev/null |
    jq -c --arg w "$w" --argjson first "$first" '
      # The "min" aggregate when there are repetitions, else the single run.
      ((.benchmarks | map(select(.aggregate_name == "min")) | .[0])
        // (.benchmarks | map(select(.run_type == "iteration")) | .[0]))
      | . + {workload: $w} + $first' >>"$records"
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
jq -rs '
  def f: if . == null then "-" elif . >= 100 then (. | round | tostring)
         elif . >= 1 then ((. * 10 | round) / 10 | tostring) else ((. * 1000 | round) / 1000 | tostring) end;
  def ratio(a; b): if a == null or b == null or b == 0 then null else a / b end;
  ["workload", "plan", "floor", "x", "exch", "floor", "x", "copy", "tiles", "floor", "x", "total", "first", "release", "rss_MiB"],
  (.[] | (.compile_ms // .plan_ms // .build_ms // .eval_ms) as $p
       | (.compile_floor_ms // .plan_floor_ms // .build_floor_ms // .eval_floor_ms) as $pf
       | [ .workload, ($p | f), ($pf | f), (ratio($p; $pf) | f),
           (.exchanges_ms | f), (.exchanges_floor_ms | f), (ratio(.exchanges_ms; .exchanges_floor_ms) | f), (.exchanges_copy_ms | f),
           (.tiles_ms | f), (.tiles_floor_ms | f), (ratio(.tiles_ms; .tiles_floor_ms) | f),
           (.total_ms | f), (.first_ms | f), (.release_ms | f), (.first_rss_MiB | f) ])
  | @tsv' "$records" | column -t -s $'\t'
echo
jq -rs '
  def n: if . == null then "-" else (. | round | tostring) end;
  ["workload", "phases", "allocations", "transfers", "commands", "groups", "steps", "exchange_words",
   "plan_heap", "exch_heap", "tiles_heap", "floor_heap"],
  (.[] | [ .workload, (.phases | n), (.allocations | n), (.transfers | n), (.commands | n), (.groups | n),
           (.steps | n), (.exchange_words | n),
           ((.compile_allocs // .plan_allocs // .build_allocs // .eval_allocs) | n), (.exchanges_allocs | n),
           (.tiles_allocs | n), (.tiles_floor_allocs | n) ])
  | @tsv' "$records" | column -t -s $'\t'
echo
jq -rs '
  def f: if . == null then "-" elif . >= 100 then (. | round | tostring)
         elif . >= 1 then ((. * 10 | round) / 10 | tostring) else ((. * 1000 | round) / 1000 | tostring) end;
  ["workload", "verify", "exch", "verify/exch", "verify_heap", "allocations", "rss_MiB"],
  (.[] | select(.verify_ms != null)
       | [ .workload, (.verify_ms | f), (.exchanges_ms | f), (.verify_x_exch | f), (.verify_allocs | f),
           (.allocations | f), (.first_rss_MiB | f) ])
  | @tsv' "$records" | column -t -s $'\t'
