#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR="${ORVELLA_BUILD_DIR:-build}"
JOBS="${ORVELLA_JOBS:-$(nproc)}"

export QT_QPA_PLATFORM=offscreen
source scripts/test-env.sh
trap test_env_stop EXIT
test_env_start

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
