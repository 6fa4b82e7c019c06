#!/usr/bin/env python3
"""The links of the README and its pages: every relative link names a file
that is there, and every #anchor a heading of its page. The README's links
must also hold where it is installed (share/doc/bpnet), beside docs/ and
examples/ only.

    docs_links_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys

source = os.path.abspath(sys.argv[1])
pages = [os.path.join(source, "README.md"), os.path.join(source, "examples", "README.md")]
pages += sorted(glob.glob(os.path.join(source, "docs", "*.md")))
failures = []


def anchors(path):
    """The anchors of a page's headings, as the usual Markdown renderers make them."""
    found = set()
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                title = line.lstrip("#").strip().lower()
                found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


for page in pages:
    with open(page) as f:
        text = f.read()
    # Links outside code: indented blocks and `code` are not links.
    prose = "\n".join(line for line in text.splitlines() if not line.startswith("    "))
    prose = re.sub(r"`[^`]*`", "", prose)
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        name = os.path.relpath(page, source)
        if not os.path.exists(resolved):
            failures.append("%s: %s is not there" % (name, target))
        elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
            failures.append("%s: %s has no heading #%s" % (name, path or name, anchor))
        elif page.endswith(os.path.join(source, "README.md")) and path and \
                not re.match(r"(docs|examples)/", path):
            failures.append("README.md: %s is not installed beside the README" % target)

for f in failures:
    print("FAIL " + f)
print("links: %s" % ("ok" if not failures else "%d failures" % len(failures)))
sys.exit(1 if failures else 0)
