#!/usr/bin/env python3
"""Checks that every file under SRC/ includes only its own layer and the
layers below it, so the dependencies between the layer libraries run one way,
and that only the program's own layer, cli/, ends the process: the layers
below return what failed (cli/fail.h holds the program's ends).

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

# The calls that end the process. raise() ends it but for SIGTSTP, which
# stops it (the console's Ctrl-Z).
ENDS = re.compile(r"(?<![\w.>:])(?:std::|::)?(?:exit|_exit|_Exit|quick_exit|abort|terminate"
                  r"|ExitProcess|TerminateProcess|raise(?!\s*\(\s*SIGTSTP\b))\s*\(")
# Comments, and string and character literals, which may name them freely.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.DOTALL)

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
    text = path.read_text(errors="replace")
    if layer != "cli":
        code = NOT_CODE.sub(lambda m: "\n" * m.group(0).count("\n") or " ", text)
        for end in ENDS.finditer(code):
            line = code.count("\n", 0, end.start()) + 1
            problems.append(f"{path}:{line}: {layer} ends the process ({end.group(0)}...): "
                            "only cli/ may")
    for name in include.findall(text):
        target = name.split("/")[0] if "/" in name else None
        if target is None:
            problems.append(f"{path}: include \"{name}\" does not name its layer")
        elif target != layer and target not in ALLOWED[layer]:
            problems.append(f"{path}: {layer} may not include \"{name}\"")
for p in problems:
    print(p)
print(f"layers: {'ok' if not problems else str(len(problems)) + ' wrong includes or ends'}")
sys.exit(1 if problems else 0)
