#!/usr/bin/env bash
# Runs the request fuzzer for a bounded time from the seed corpus, keeping what it finds
# in a work folder of the build tree (never in the sources).
# Usage: run_fuzzer.sh <fuzzer> <seed corpus> <work folder> <seconds>
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work"
cp -n "$seeds"/* "$work"/ 2>/dev/null || true
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$work/" "$work"
