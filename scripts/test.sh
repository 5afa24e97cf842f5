#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests under AddressSanitizer
# and UBSan first, then the whole suite (unit, bridge script, end to end under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
OV_BUILD_DIR=build-sanitize scripts/build.sh -DOV_BUILD_GTK=OFF -DOV_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize -L unit -j "$jobs" --output-on-failure

echo "== The MCP client of the end-to-end tests (npm ci)"
(cd tests/e2e/mcp && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)

echo "== All tests"
scripts/build.sh
ctest --test-dir build -j "$jobs" --output-on-failure
