#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR="${ORVELLA_BUILD_DIR:-build}"
if [ -x "$BUILD_DIR/app/orvella" ]; then
  exec "$BUILD_DIR/app/orvella" "$@"
fi
echo "Built: $(find "$BUILD_DIR" -maxdepth 3 -type f -executable -name '*_tests' | sort | tr '\n' ' ')"
