#!/usr/bin/env bash
# Builds the linux preset and runs the sample application, which records a
# failure and prints the thread's error record back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh linux
cmake --preset linux >/dev/null
cmake --build --preset linux --target trq_sample
echo "[demo] running the sample application"
./build/linux/bin/trq_sample
