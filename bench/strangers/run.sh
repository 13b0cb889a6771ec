#!/usr/bin/env bash
# The stranger end-to-end test with the full figures: 20,000 announcements
# (the CI run sends 2,000). Prints the same table.
#   bench/strangers/run.sh [install dir, default build/install] [announcements, default 20000]
top=$(cd "$(dirname "$0")/../.." && pwd)
export KV_SOURCE_DIR=$top KV_INSTALL_DIR=${1:-$top/build/install}
export KV_STRANGER_FLOOD=${2:-20000}
exec bash "$top/tests/e2e/test_strangers.sh"
