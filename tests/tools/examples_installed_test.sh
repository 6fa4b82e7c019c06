#!/usr/bin/env bash
# The commands of examples/README.md for the installed examples, each in an
# empty folder of its own, as the README writes them: every one must end
# with status 0, and every SVG file in its folder afterwards (those it drew
# and those copied with the example) must be well-formed XML (and, with
# --render, turn into a PNG image under rsvg-convert).
#   examples_installed_test.sh [--render] README                      installed programs and examples
#   examples_installed_test.sh [--render] README BUILD_DIR EXAMPLES   the build's programs, the source's examples
set -u
render=
if [ "${1:-}" = --render ]; then render=1; shift; fi
readme=$(realpath "$1")
installed_examples=/usr/share/doc/bpnet/examples
examples=$installed_examples
if [ $# -ge 3 ]; then
  PATH=$(realpath "$2"):$PATH
  examples=$(realpath "$3")
fi
python=$(command -v python3)
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 count=0 drawn=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The indented lines of the sections "From the installed programs" and
# "Pictures of a network": a command a line, or on the lines after one that
# ends in "&&" (indented further), as a shell pasted them takes it.
mapfile -t commands < <(awk '/^## / { inside = /^## (From the installed programs|Pictures of a network)$/; next }
    inside && /^    / { line = $0; sub(/^ +/, "", line); command = command (command == "" ? "" : " ") line
                        if (line !~ /&&$/) { print command; command = "" } }' "$readme")
[ ${#commands[@]} -ge 5 ] || fail "only ${#commands[@]} commands for the installed examples in $readme"

for command in "${commands[@]}"; do
  count=$((count + 1))
  dir=$work/$count
  mkdir "$dir"
  (cd "$dir" && eval "${command//$installed_examples/$examples}") > "$work/out.txt" 2>&1 < /dev/null ||
    { fail "$command: $(tail -3 "$work/out.txt")"; continue; }
  while IFS= read -r svg; do
    drawn=$((drawn + 1))
    "$python" -c 'import sys, xml.etree.ElementTree as ET; ET.parse(sys.argv[1])' "$svg" 2> "$work/xml.txt" ||
      fail "$command: ${svg#"$dir"/} is not well-formed: $(tail -1 "$work/xml.txt")"
    if [ -n "$render" ]; then
      rsvg-convert -o "$svg.png" "$svg" 2> "$work/render.txt" && [ -s "$svg.png" ] ||
        fail "$command: rsvg-convert can't render ${svg#"$dir"/}: $(tail -1 "$work/render.txt")"
    fi
  done < <(find "$dir" -name '*.svg' | sort)
done
[ $failures = 0 ] && echo "examples/README.md: $count commands for the installed examples ran, $drawn SVG files well-formed${render:+ and rendered}"
exit $((failures > 0))
