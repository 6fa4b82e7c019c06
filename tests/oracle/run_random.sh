#!/bin/sh
# Fifty random cases with a fixed seed through the program and through the
# reference reading in oracle.py; skipped (status 77) where python3 is missing.
#
#   run_random.sh --make-reference DIR   the cases and the reference's outputs into DIR
#   run_random.sh BPNET DIR [ARG...]     the program on the cases of DIR against them
#
# The reference's outputs are the same whatever the program, its vector
# level or its thread count, so they are made once and read by every run of
# the program. Arguments after DIR go to fuzz.py (--threads 1,4, say).
command -v python3 >/dev/null 2>&1 || { echo "python3 not found: skipped"; exit 77; }
fuzz="$(dirname "$0")/fuzz.py"
if [ "$1" = --make-reference ]; then
  exec python3 "$fuzz" --make-reference "$2" --seed 20261220 --count 50 --jobs 4
fi
bpnet=$1 reference=$2
shift 2
exec python3 "$fuzz" "$bpnet" --reference "$reference" --jobs 2 "$@"
