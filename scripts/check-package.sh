#!/usr/bin/env bash
# Installs the libraries into a temporary prefix and builds the example consumer twice: against the
# installed package (find_package) and against the source tree (add_subdirectory).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$work/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZAR_BUILD_TESTS=OFF -DZAR_BUILD_BENCH=OFF -DZAR_BUILD_TOOLS=OFF >/dev/null
cmake --build "$work/lib"
cmake --install "$work/lib" --prefix "$work/prefix" >/dev/null

cmake -S examples/consumer -B "$work/installed" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/installed"
"$work/installed/consumer"

cmake -S examples/consumer -B "$work/subdir" -G Ninja -DZAR21_SOURCE_DIR="$PWD" >/dev/null
cmake --build "$work/subdir"
"$work/subdir/consumer"
echo "package: find_package and add_subdirectory consumers built and ran"
