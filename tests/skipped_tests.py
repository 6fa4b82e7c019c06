#!/usr/bin/env python3
"""After ctest: the tests that were skipped, each with the reason it gave,
read from the log of the test run that has just ended (ctest itself lists
them without a reason). Prints nothing when none was skipped.

    skipped_tests.py BUILD_DIR

A GoogleTest test gives its reason on the line after "Skipped". A script
test skips with its skip status (SKIP_RETURN_CODE) and says why on its last
line, which ctest's log keeps but doesn't mark: a test with a skip status
whose last line says "skip" or "skipped" is taken as skipped.
"""
import os
import re
import sys

build = sys.argv[1]
# While ctest runs this, its log is still under its temporary name.
logs = [os.path.join(build, "Testing", "Temporary", name)
        for name in ("LastTest.log.tmp", "LastTest.log")]
try:
    with open(next((p for p in logs if os.path.exists(p)), logs[-1]), errors="replace") as f:
        log = f.read()
    # The tests with a skip status, from the test files ctest reads, folder
    # by folder as they name each other (asking ctest itself would run this
    # script again; a walk of the whole build folder would go through what
    # else is in it, a wine prefix's link to / say).
    with_skip_status = set()
    folders = [build]
    while folders:
        path = os.path.join(folders.pop(), "CTestTestfile.cmake")
        if not os.path.isfile(path):
            continue
        with open(path, errors="replace") as f:
            text = f.read()
        folders += [os.path.join(os.path.dirname(path), d)
                    for d in re.findall(r'^subdirs\("(.*)"\)$', text, re.M)]
        for name, properties in re.findall(
                r"^set_tests_properties\(\[=\[(.*?)\]=\] PROPERTIES (.*)$", text, re.M):
            if " SKIP_RETURN_CODE " in properties:
                with_skip_status.add(name)
except OSError:
    sys.exit(0)

skipped = []
# Each test's block: its name, its output, and how ctest judged it.
for block in re.split(r"^\d+/\d+ Testing: ", log, flags=re.M)[1:]:
    name = block.split("\n", 1)[0]
    if "\nOutput:\n" not in block or "<end of output>\n" not in block:
        continue
    output, verdict = block.split("\nOutput:\n", 1)[1].split("<end of output>\n", 1)
    lines = [line.strip() for line in output.splitlines()[1:] if line.strip()]
    if "Skip regular expression found" in verdict:
        reason = next((lines[i + 1] for i, line in enumerate(lines[:-1])
                       if line.endswith(": Skipped") and not lines[i + 1].startswith("[")), "")
        skipped.append((name, reason or "skipped, no reason given"))
    elif name in with_skip_status and lines and re.search(r"\bskip(ped)?\b", lines[-1], re.I):
        skipped.append((name, lines[-1]))

if skipped:
    print("\nSkipped, and why:")
    for name, reason in skipped:
        print("  %s: %s" % (name, reason))
