#!/bin/sh
# Fifty random cases with a fixed seed through the program and through the
# reference reading in oracle.py; skipped (status 77) where python3 is missing.
command -v python3 >/dev/null 2>&1 || { echo "python3 not found: skipped"; exit 77; }
exec python3 "$(dirname "$0")/fuzz.py" "$1" --seed 20261220 --count 50 --jobs 2
