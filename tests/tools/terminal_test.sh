#!/usr/bin/env bash
# bpnet at a real terminal (a tmux pane): E shows the error of the iteration
# in progress at once, Escape ends the training early with the final line
# naming that iteration, and the terminal's settings after the run equal
# those before. Status 77 (skipped) when tmux is missing.
#   terminal_test.sh BPNET PATTERNS WEIGHTS
# (a 64-16-10 network's weights and at least 1198 patterns for it)
set -u
command -v tmux > /dev/null || { echo "tmux not found: test skipped"; exit 77; }
bpnet=$(realpath "$1") patterns=$(realpath "$2") weights=$(realpath "$3")
work=$(mktemp -d)
socket=bpnet-terminal-test-$$
tm() { env -u TMUX tmux -L "$socket" -f /dev/null "$@"; }
trap 'tm kill-server > /dev/null 2>&1; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- screen:"; tm capture-pane -p -t bpnet 2> /dev/null; exit 1; }

# A run far too long to finish during the test: every iteration takes some
# milliseconds, the threshold of 0 never stops it, and only iteration 0
# reports on the interval.
cd "$work"
cp "$patterns" train.pat
cp "$weights" w0.txt
printf '1\nres.txt err.txt train.pat w0.txt w1.txt 1198 32767 64 16 10 0.005 0.5\n' > long.run
cat > pane.sh <<SCRIPT
cd "$work"
stty -a > before.txt
"$bpnet" -e30000 -d0 long.run
echo \$? > status.txt
stty -a > after.txt
echo finished
exec sleep 300
SCRIPT

screen() { tm capture-pane -p -t bpnet; }
# Polls the pane until the extended regular expression shows, for at most
# $2 seconds; prints the matching text.
wait_for() {
  local deadline=$((SECONDS + $2)) found
  while [ $SECONDS -le $deadline ]; do
    found=$(screen | grep -E -o "$1" | tail -1)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.05
  done
  return 1
}

tm new-session -d -s bpnet -x 100 -y 20 "sh $work/pane.sh" || fail "tmux would not start"
wait_for 'Iteration +0/32767 +Error [0-9.]+' 30 > /dev/null || fail "no report for iteration 0"

tm send-keys -t bpnet -l e
line=$(wait_for 'Iteration +[1-9][0-9]*/32767 +Error [0-9.]+' 30) || fail "E showed no report"
reported=$(echo "$line" | sed -E 's/Iteration +([0-9]+).*/\1/')

tm send-keys -t bpnet Escape
wait_for '^finished' 60 > /dev/null || fail "Escape did not end the run"
[ "$(cat status.txt)" = 0 ] || fail "bpnet ended with status $(cat status.txt)"

# The log: the report line for 0, then the closing line for the iteration
# in which Escape was read; the screen's final line names the same one.
read -r stopped finalError < <(tail -1 err.txt)
[ "$(head -1 err.txt | cut -d' ' -f1)" = 0 ] && [ "$(wc -l < err.txt)" = 3 ] ||
  fail "error log: $(tr '\n' '|' < err.txt)"
[ "$stopped" -ge "$reported" ] && [ "$stopped" -lt 32767 ] ||
  fail "stopped at $stopped after the E report for $reported"
screen | grep -q -E "Iteration +$stopped/32767  Error $finalError\$" ||
  fail "the final line does not name iteration $stopped with error $finalError"
[ -s w1.txt ] && [ -s res.txt ] || fail "the run saved no weights or results"

diff before.txt after.txt > /dev/null || fail "terminal settings changed: $(diff before.txt after.txt)"
echo "E report at iteration $reported, Escape ended the run at iteration $stopped; terminal settings restored"
