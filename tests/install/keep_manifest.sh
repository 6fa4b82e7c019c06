# Sourced by the tests that install from the build (`cmake --install`,
# cpack): each installation writes BUILD_DIR/install_manifest.txt, which is
# the user's record of their own `cmake --install` (what
# `xargs rm < build/install_manifest.txt` removes). The test keeps the
# user's and puts it back when it ends, however it ends; where there was
# none, it leaves none.
#   keep_manifest BUILD_DIR SCRATCH   (and restore_manifest in the EXIT trap)
manifest_state=
keep_manifest() {
  manifest=$1/install_manifest.txt
  kept=$2/install_manifest.kept
  if [ -e "$manifest" ]; then
    cp -p "$manifest" "$kept" || { echo "FAIL: can't keep $manifest"; exit 1; }
    manifest_state=kept
  else
    manifest_state=none
  fi
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
restore_manifest() {
  case $manifest_state in
    kept) cp -p "$kept" "$manifest" ;;
    none) rm -f "$manifest" ;;
  esac
}
