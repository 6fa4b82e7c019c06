#!/bin/sh
# Every manual page in a folder, checked by mandoc: any warning or error
# fails (style remarks, such as a page referred to that isn't installed,
# do not).
#   man_lint.sh MANDOC MAN_DIR
mandoc=$1 dir=$2
status=0 pages=0
for page in "$dir"/*.[1-9]; do
  [ -f "$page" ] || continue
  pages=$((pages + 1))
  out=$("$mandoc" -Tlint -W warning "$page" 2>&1) || status=1
  [ -z "$out" ] || { printf '%s\n' "$out"; status=1; }
done
[ "$pages" -gt 0 ] || { echo "no manual pages in $dir"; exit 1; }
echo "manual pages: $pages checked, $([ $status = 0 ] && echo clean || echo 'see above')"
exit $status
