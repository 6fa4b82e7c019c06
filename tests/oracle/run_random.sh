#!/bin/sh
# Fifty random cases with a fixed seed through the program and through the
# reference reading in oracle.py; skipped (status 77) where python3 is missing.
command -v python3 >/dev/null 2>&1 || { echo "python3 not found: skipped"; exit 77; }
# Arguments after the program's path go to fuzz.py (--threads 1,4, say).
bpnet=$1
shift
exec python3 "$(dirname "$0")/fuzz.py" "$bpnet" --seed 20261220 --count 50 --jobs 2 "$@"
