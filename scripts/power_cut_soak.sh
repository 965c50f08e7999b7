#!/usr/bin/env bash
# A long run of power cuts on the storage plug-in's files, too long for the test suite: two
# writers on one store with its message file, the power gone at a random change and back with a
# random subset of what was not synced, checked at the next start. Usage:
#   scripts/power_cut_soak.sh [cuts, 10000 by default] [first seed, 1 by default]
# A failure names its seed and cut; rerun that one with: scripts/power_cut_soak.sh 1 <seed>.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" -j3 --target storage_plugin_power_cut_tests
TARVEX_POWER_CUTS=${1:-10000} TARVEX_POWER_CUT_SEED=${2:-1} \
  "$BUILD/tests/storage_plugin/storage_plugin_power_cut_tests" --gtest_filter='TwoWriters.*'
