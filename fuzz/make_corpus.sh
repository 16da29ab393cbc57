#!/usr/bin/env bash
# Writes the seed corpus with zarc: small encoder layers, a blocked GEMM with 16-bit and with 8-bit
# weights, and a graph that uses every operation kind, each as the document zarc reads. The
# hand-written regression cases (regress_*.json) are kept as they are.
# Usage: fuzz/make_corpus.sh [path/to/zarc]   (default build/release/tools/zarc/zarc)
set -euo pipefail
cd "$(dirname "$0")"
zarc="${1:-../build/release/tools/zarc/zarc}"
graph=corpus/graph
schedule=corpus/schedule
small="--sequence 8 --hidden 16 --heads 2 --feed-forward 32"

"$zarc" encoder --emit graph -o "$graph/encoder_default.json" >/dev/null
"$zarc" encoder $small --tiles 8 --emit graph -o "$graph/encoder_small.json" >/dev/null
"$zarc" compile "$graph/every_operation.json" --emit graph -o "$graph/every_operation_written.json" >/dev/null
"$zarc" encoder $small --tiles 8 --emit schedule -o "$schedule/encoder_small.json" >/dev/null
"$zarc" compile "$graph/every_operation.json" --tiles 4 --emit schedule -o "$schedule/every_operation.json" >/dev/null
"$zarc" gemm --rows 64 --inner 64 --columns 64 --tiles 4 --emit schedule -o "$schedule/gemm_f16.json" >/dev/null
"$zarc" gemm --rows 128 --inner 64 --columns 128 --tiles 8 --type f16-f8:-3 --emit schedule \
  -o "$schedule/gemm_f8.json" >/dev/null
echo "corpus written to $(pwd)/corpus"
