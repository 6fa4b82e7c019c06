#!/usr/bin/env bash
# Runs a test command with every kernel pinned to one vector level:
#
#   at_level.sh SIMD_LEVEL_HERE LEVEL COMMAND...
#
# SIMD_LEVEL_HERE is the simd_level_here program: a level of the build that
# this machine's CPU lacks ends the test as skipped (status 77), saying so.
set -u
here=$1 level=$2
shift 2
"$here" "$level" || exit $?
BPNET_SIMD=$level exec "$@"
