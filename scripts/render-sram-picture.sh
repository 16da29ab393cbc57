#!/usr/bin/env bash
# Renders the SRAM picture (`zarc ... --emit svg`) of a plan to PNG with rsvg-convert
# (Debian package librsvg2-bin). Without zarc arguments it draws the default blocked GEMM on
# 1,472 tiles, the picture in docs/. Needs a built zarc (scripts/run.sh builds it).
#
#   scripts/render-sram-picture.sh docs/gemm-1472-sram.png
#   scripts/render-sram-picture.sh encoder.png encoder --phase 8
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: $0 OUT.png [zarc subcommand and flags]" >&2
  exit 2
fi
out="$1"
shift
[ $# -eq 0 ] && set -- gemm
zarc="${ZARC:-build/release/tools/zarc/zarc}"
if [ ! -x "$zarc" ]; then
  echo "$0: no zarc at $zarc; build it first (scripts/run.sh) or set ZARC" >&2
  exit 1
fi
command -v rsvg-convert > /dev/null || { echo "$0: rsvg-convert missing; run scripts/setup.sh" >&2; exit 1; }
svg="$(mktemp --suffix=.svg)"
trap 'rm -f "$svg"' EXIT
"$zarc" "$@" --emit svg -o "$svg" > /dev/null
rsvg-convert "$svg" -o "$out"
echo "$out"
