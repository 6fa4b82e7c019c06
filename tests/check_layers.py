#!/usr/bin/env python3
"""Checks that every file under SRC/ includes only its own layer and the
layers below it, so the dependencies between the layer libraries run one way.

    check_layers.py SRC_DIR
"""
import pathlib
import re
import sys

# Each layer and the layers it may include ("bpnet" is the library's public
# header, include/bpnet/bpnet.h).
ALLOWED = {
    "sys": set(),
    "arith": {"sys"},
    "net": {"arith", "sys"},
    "fast": {"net", "arith", "sys"},
    "io": {"net", "arith", "sys"},
    "lib": {"bpnet", "io", "fast", "net", "arith", "sys"},
    "cli": {"bpnet", "lib", "io", "fast", "net", "arith", "sys"},
}

src = pathlib.Path(sys.argv[1])
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
problems = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp", ".inc") or path.parent == src:
        continue
    layer = path.relative_to(src).parts[0]
    if layer not in ALLOWED:
        problems.append(f"{path}: folder {layer} is not a known layer")
        continue
    for name in include.findall(path.read_text(errors="replace")):
        target = name.split("/")[0] if "/" in name else None
        if target is None:
            problems.append(f"{path}: include \"{name}\" does not name its layer")
        elif target != layer and target not in ALLOWED[layer]:
            problems.append(f"{path}: {layer} may not include \"{name}\"")
for p in problems:
    print(p)
print(f"layers: {'ok' if not problems else str(len(problems)) + ' wrong includes'}")
sys.exit(1 if problems else 0)
