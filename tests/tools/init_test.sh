#!/usr/bin/env bash
# bpnet-init: reproducible files in bpnet's own weights layout, read back by
# bpnet unchanged, and one-line refusals of bad arguments.
#   init_test.sh BPNET_INIT BPNET
set -u
init=$(realpath "$1") bpnet=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A pinned file: the generator and its float mapping must not drift, on any
# platform.
expected='0.0665615 0.245782 0.471003 -0.0556408 -0.0557353 0.262894 0.377349 0.0230672 -0.214491 '
[ "$("$init" 2 2 1; echo x)" = "${expected}x" ] || fail "2-2-1 with the default seed: $("$init" 2 2 1)"

# Same seed, same bytes, whichever way the sizes are given; another seed differs.
"$init" --seed 42 --inputs 10 --hidden 3 --outputs 9 -o a.txt
"$init" -s42 10 3 9 > b.txt
cmp -s a.txt b.txt || fail "seed 42 as option and positional sizes differ"
"$init" --seed=43 10 3 9 > c.txt
cmp -s a.txt c.txt && fail "seeds 42 and 43 give the same file"

# Layout of an odd shape (10-3-9): 3*11 + 9*4 = 69 numbers; a line end after
# the 8th value of each hidden unit and after every value of output unit 7.
[ "$(wc -w < a.txt)" = 69 ] || fail "10-3-9 has $(wc -w < a.txt) numbers, not 69"
[ "$(tr -cd '\n' < a.txt | wc -c)" = 7 ] || fail "10-3-9 has $(tr -cd '\n' < a.txt | wc -c) line ends, not 7"
line_ends=$(tr ' \n' 'bn' < <(tr -cd ' \n' < a.txt))
unit=bbbbbbbnbbb                      # one hidden unit: 11 values
want=$unit$unit$unit$(printf "b%.0s" {1..28})nnnnbbbb
[ "$line_ends" = "$want" ] || fail "10-3-9 separators: $line_ends"

# bpnet reads the file and, after no training, saves exactly the same bytes.
printf '1\nres err pat a.txt saved.txt 1 0 10 3 9 0.5 0.9\n' > zero.run
echo '0 1 0 1 0 1 0 1 0 1  1 0 1 0 1 0 1 0 1  7' > pat
"$bpnet" zero.run < /dev/null 2> bpnet.err || fail "bpnet on the initial file: $(cat bpnet.err)"
cmp -s a.txt saved.txt || fail "bpnet saved the initial weights differently"

# Values fill the range: uniform in [-R, R], and per layer with --fan-in.
"$init" --range 2 20 30 40 > wide.txt
awk -v r=2 '{ for (i = 1; i <= NF; ++i) { if ($i < lo) lo = $i; if ($i > hi) hi = $i } }
  END { if (lo < -r || hi > r || lo > -0.99 * r || hi < 0.99 * r) { print "range", lo, hi; exit 1 } }' \
  wide.txt || fail "--range 2 does not fill [-2, 2]"
"$init" --fan-in --range 1 16 4 2 | tr -s ' \n' '\n\n' > fan.txt
awk 'NR <= 68 && ($1 < -0.25 || $1 > 0.25) { bad = 1 } NR > 68 && ($1 < -0.5 || $1 > 0.5) { bad = 1 }
  NR > 68 && ($1 < -0.25 || $1 > 0.25) { wide = 1 }
  END { exit bad || !wide }' fan.txt || fail "--fan-in ranges are not 1/sqrt(16) and 1/sqrt(4)"

# Bad arguments: one line "bpnet-init: ...", nothing written, status 2.
while IFS= read -r args; do
  eval "set -- $args"
  "$init" "$@" > out.txt 2> err.txt
  status=$?
  [ $status = 2 ] || fail "[$args]: status $status, not 2"
  [ -s out.txt ] && fail "[$args]: wrote to standard output"
  [ "$(wc -l < err.txt)" = 1 ] && grep -q '^bpnet-init: ' err.txt || fail "[$args]: message '$(cat err.txt)'"
done <<'CASES'

2 2
2 2 1 1
0 2 1
2 x 1
2 2 32768
32767 2 1
--inputs 2 --hidden 2
--inputs 2 --hidden 2 --outputs 1 3 3 3
2 2 1 --range
2 2 1 --range -1
2 2 1 --range abc
2 2 1 --range=1e39
2 2 1 --seed -5
2 2 1 --seed 18446744073709551616
2 2 1 --fan-in=3
2 2 1 --bogus
2 2 1 -o ''
2 2 1 --many
2 2 1 --many list.txt --seed 3
2 2 1 --many list.txt -o w.txt
CASES

# --many: a file per line of the list, each the bytes of --seed SEED
# --output FILE; a bad line anywhere writes none of them.
printf '42 many a.txt\n7 many b.txt\n18446744073709551615 many c.txt' > list.txt
"$init" 10 3 9 --many list.txt 2> err.txt || fail "--many: status $?, '$(cat err.txt)'"
for seed_file in "42 many a.txt" "7 many b.txt" "18446744073709551615 many c.txt"; do
  "$init" 10 3 9 --seed "${seed_file%% *}" | cmp -s - "${seed_file#* }" ||
    fail "--many: ${seed_file#* } is not seed ${seed_file%% *}'s file"
done
rm -f many*
while IFS='|' read -r list said; do
  printf "$list" | "$init" 2 2 1 --many - 2> err.txt
  status=$?
  [ $status = 2 ] && [ "$(cat err.txt)" = "bpnet-init: (standard input):$said (try --help)" ] &&
    ! ls many* > /dev/null 2>&1 || fail "--many of '$list': status $status, '$(cat err.txt)'"
done <<'CASES'
1 many1\nx many2\n|2: seed must be a whole number from 0 to 2^64-1, not 'x'
1 many1\n18446744073709551616 many2|2: seed must be a whole number from 0 to 2^64-1, not '18446744073709551616'
1 many1\n2\n|2: expected 'SEED FILE'
1 many1\n\n|2: expected 'SEED FILE'
1 many1\n2 \0\n|2: a NUL byte
1 many1\r\n2 many2\r\n|1: the line ends in a carriage return (a list with CRLF line ends?)
CASES
printf '1 many1\n2 no/such/dir/w.txt\n' | "$init" 2 2 1 -m - 2> err.txt
status=$?
[ $status = 1 ] && [ "$(cat err.txt)" = "bpnet-init: can't write file no/such/dir/w.txt" ] ||
  fail "--many with an unwritable file: status $status, '$(cat err.txt)'"

# A list that fails leaves none of the files it made; one that was there
# before holds its new weights, whole. Ended by a signal (held while a file
# is written: here one that waits for a reader of its FIFO), the same.
echo old > kept
printf '1 made\n2 kept\n3 no/such/dir/w.txt\n4 after\n' | "$init" 2 2 1 -m - 2> err.txt
status=$?
[ $status = 1 ] && [ ! -e made ] && [ ! -e after ] && cmp -s kept <("$init" -s2 2 2 1) ||
  fail "a failed --many: status $status, '$(cat err.txt)', left: $(ls)"
rm -f made after kept && mkfifo fifo && echo old > kept
printf '1 made\n2 kept\n3 fifo\n4 after\n' > list.txt
"$init" 2 2 1 --many list.txt 2> err.txt &
pid=$!
for _ in $(seq 200); do [ -e made ] && break; sleep 0.05; done
kill -TERM $pid
sleep 0.2
timeout 10 cat fifo > /dev/null
wait $pid
status=$?
[ $status = 143 ] && [ ! -e made ] && [ ! -e after ] && cmp -s kept <("$init" -s2 2 2 1) ||
  fail "--many ended by SIGTERM: status $status, '$(cat err.txt)', left: $(ls)"
rm -f fifo kept list.txt

# A write beyond the file size limit fails as on a full disk: the message and
# status 1, not the end of the program by SIGXFSZ. (10-30-5: some 4 KB.)
for args in "-o big.txt" "-m list.txt" ""; do
  printf '1 big.txt\n' > list.txt
  err=$( (ulimit -f 1; exec "$init" 10 30 5 $args > out.txt) 2>&1 )
  status=$?
  [ $status = 1 ] && [ ! -e big.txt ] && case "$err" in
    "bpnet-init: can't write file big.txt" | "bpnet-init: can't write file (standard output)") ;;
    *) false ;; esac || fail "beyond the file size limit, '$args': status $status, '$err'"
  rm -f big.txt out.txt list.txt
done

"$init" --help > help.txt 2>&1 || fail "--help status $?"
grep -q -- '--fan-in' help.txt || fail "--help does not explain --fan-in"

"$init" 2 2 1 -o no/such/dir/w.txt 2> err.txt
status=$?
[ $status = 1 ] && [ "$(cat err.txt)" = "bpnet-init: can't write file no/such/dir/w.txt" ] ||
  fail "unwritable output: status $status, '$(cat err.txt)'"

# A network larger than the memory the process may have: one line, status 1,
# before any weight is drawn.
if [ -z "${BPNET_NO_ADDRESS_LIMIT:-}" ]; then
  (ulimit -v 3000000; exec "$init" 20000 20000 1 -o big.txt) > out.txt 2> err.txt
  status=$?
  [ $status = 1 ] && [ "$(cat err.txt)" = "bpnet-init: not enough memory for a network of 20000-20000-1" ] &&
    [ ! -e big.txt ] || fail "20000-20000-1 in 3 GB: status $status, '$(head -c 200 err.txt)'"
fi

[ $failures = 0 ] && echo "all bpnet-init checks passed"
exit $((failures > 0))
