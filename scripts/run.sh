#!/usr/bin/env bash
# Installs what is missing, builds the zarc tool and runs it on its default job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zarc
exec build/release/tools/zarc/zarc "$@"
