#!/usr/bin/env python3
"""bpnet-plot: the SVG of known logs is well-formed and its curves pass
through the logged points, read back through the axis tick labels; bad logs
are refused with one line naming the file and line.

    plot_test.py BPNET_PLOT
"""
import math
import os
import resource
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

PLOT = os.path.abspath(sys.argv[1])
NS = {"s": "http://www.w3.org/2000/svg"}
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(*args):
    return subprocess.run([PLOT, *args], capture_output=True, text=True)


def axis_map(texts, attribute, log_scale):
    """Pixel position as a linear function of the tick value (or its log10)."""
    ticks = [(float(t.text), float(t.get(attribute))) for t in texts]
    (v0, p0), (v1, p1) = ticks[0], ticks[-1]
    if log_scale:
        v0, v1 = math.log10(v0), math.log10(v1)
    return lambda v: p0 + (p1 - p0) * ((math.log10(v) if log_scale else v) - v0) / (v1 - v0)


def curves(svg_text, log_scale):
    root = ET.fromstring(svg_text)  # raises on malformed XML
    to_x = axis_map(root.findall(".//s:text[@class='xtick']", NS), "x", False)
    to_y = axis_map(root.findall(".//s:text[@class='ytick']", NS), "y", log_scale)
    lines = [[tuple(map(float, p.split(","))) for p in line.get("points").split()]
             for line in root.findall(".//s:polyline[@class='curve']", NS)]
    finals = [(float(c.get("cx")), float(c.get("cy")))
              for c in root.findall(".//s:circle[@class='final']", NS)]
    labels = ["".join(t.itertext()) for t in root.findall(".//s:text[@class='label']", NS)]
    return root, to_x, to_y, lines, finals, labels


def near(a, b):
    return abs(a[0] - b[0]) <= 0.02 and abs(a[1] - b[1]) <= 0.02


def check_curve(name, line, expected, final, to_x, to_y, floor_y=None):
    want = [(to_x(i), to_y(e) if e > 0 or floor_y is None else floor_y) for i, e in expected]
    check(len(line) == len(want) and all(near(a, b) for a, b in zip(line, want)),
          f"{name}: points {line}, expected {want}")
    check(near(final, want[-1]), f"{name}: final mark {final}, expected {want[-1]}")


with tempfile.TemporaryDirectory() as work:
    os.chdir(work)
    # A run of 250 iterations with reports every 100, and one stopped by the
    # threshold at 100 (its closing line repeats the last report), under a
    # name that needs escaping in XML.
    with open("long.err", "w") as f:
        f.write("0  0.500000\n100  0.250000\n200  0.125000\n\n250  0.100000\n")
    odd = "a&b<c>.err"
    with open(odd, "w", newline="") as f:
        f.write("0  0.300000\r\n100  0.050000\r\n\r\n100  0.050000\r\n")
    long_points = [(0, 0.5), (100, 0.25), (200, 0.125), (250, 0.1)]
    odd_points = [(0, 0.3), (100, 0.05)]

    result = run("-o", "plot.svg", "--title", "two <runs>", "long.err", odd)
    if check(result.returncode == 0 and result.stderr == "", f"plot: {result}"):
        text = open("plot.svg").read()
        root, to_x, to_y, lines, finals, labels = curves(text, False)
        check(root.tag == "{http://www.w3.org/2000/svg}svg", "root is not an svg element")
        if check(len(lines) == 2 and len(finals) == 2, f"{len(lines)} curves, {len(finals)} marks"):
            check_curve("long.err", lines[0], long_points, finals[0], to_x, to_y)
            check_curve(odd, lines[1], odd_points, finals[1], to_x, to_y)
        check(labels == ["long.err  (final 0.100000 at 250)", odd + "  (final 0.050000 at 100)"],
              f"legend {labels}")
        check("two <runs>" in "".join(root.itertext()), "title missing")
        texts = ["".join(t.itertext()) for t in root.iter("{http://www.w3.org/2000/svg}text")]
        check("iteration" in texts and "error" in texts, f"axis labels missing: {texts}")

    # Log scale; a zero error (below the log's six decimals) sits on the bottom edge.
    with open("zero.err", "w") as f:
        f.write("0  0.250000\n10  0.001000\n20  0.000000\n\n25  0.000002\n")
    result = run("--log", "zero.err")
    if check(result.returncode == 0, f"--log: {result}"):
        root, to_x, to_y, lines, finals, labels = curves(result.stdout, True)
        ys = [float(t.get("y")) for t in root.findall(".//s:text[@class='ytick']", NS)]
        check_curve("zero.err --log", lines[0], [(0, 0.25), (10, 0.001), (20, 0), (25, 2e-6)],
                    finals[0], to_x, to_y, floor_y=max(ys))

    # A training the margin rule ended: its closing line names the margin.
    with open("margin.err", "w") as f:
        f.write("0  0.252748\n100  0.249964\n\n130  0.118692  margin 0.4\n")
    result = run("margin.err")
    if check(result.returncode == 0, f"margin closing line: {result}"):
        root, to_x, to_y, lines, finals, labels = curves(result.stdout, False)
        check_curve("margin.err", lines[0], [(0, 0.252748), (100, 0.249964), (130, 0.118692)],
                    finals[0], to_x, to_y)
        check(labels == ["margin.err  (final 0.118692 at 130, every output within 0.4)"],
              f"margin legend {labels}")

    # A zero-iteration run's log is only its closing line.
    with open("test.err", "w") as f:
        f.write("\n0  0.031250\n")
    result = run("test.err")
    if check(result.returncode == 0, f"closing line only: {result}"):
        root, to_x, to_y, lines, finals, labels = curves(result.stdout, False)
        check_curve("test.err", lines[0], [(0, 0.03125)], finals[0], to_x, to_y)

    # Logs that are not error logs: status 2, one line naming file and line.
    bad = [
        ("empty.err", "", "empty.err: empty error log"),
        ("words.err", "0  0.5\nIteration 100\n\n100  0.4\n", "words.err:2: "),
        ("noclose.err", "0  0.5\n100  0.4\n", "noclose.err:3: no closing line"),
        ("cut.err", "0  0.5\n\n", "cut.err:3: no closing line"),
        ("badclose.err", "0  0.5\n\n100\n", "badclose.err:3: not a closing line"),
        ("badmargin.err", "0  0.5\n\n100  0.4  margin\n", "badmargin.err:3: not a closing line"),
        ("after.err", "0  0.5\n\n100  0.4\n7  0.1\n", "after.err:4: text after the closing line"),
        ("order.err", "0  0.5\n100  0.4\n50  0.3\n\n50  0.3\n", "order.err:3: iteration 50 does not follow 100"),
        ("back.err", "0  0.5\n100  0.4\n\n50  0.3\n", "back.err:4: closing iteration 50"),
        ("word.err", "0  0.5\n10  lots\n\n10  0.4\n", "word.err:2: "),
        ("hex.err", "0  0x1p-2\n\n0  0.5\n", "hex.err:1: "),
    ]
    for name, content, message in bad:
        with open(name, "w") as f:
            f.write(content)
        result = run("-o", "out.svg", "long.err", name)
        check(result.returncode == 2 and result.stderr.startswith("bpnet-plot: " + message)
              and result.stderr.count("\n") == 1 and not os.path.exists("out.svg"),
              f"{name}: status {result.returncode}, message {result.stderr!r}")
    for args, message in [((), "no error log given"), (("missing.err",), "can't open file missing.err"),
                          (("--bogus", "long.err"), "unknown option '--bogus'"),
                          (("long.err", "-o"), "option -o needs a value"),
                          (("--log=yes", "long.err"), "option --log takes no value")]:
        result = run(*args)
        check(result.returncode == 2 and result.stderr.startswith("bpnet-plot: " + message)
              and result.stderr.count("\n") == 1, f"{args}: {result.returncode} {result.stderr!r}")
    # An SVG that would replace one of the logs it is drawn from, by any name.
    with open("long.err") as f:
        log = f.read()
    result = run("-o", "./long.err", "long.err")
    check(result.returncode == 1 and result.stderr == "bpnet-plot: can't write file ./long.err\n"
          and open("long.err").read() == log, f"-o one of its logs: {result}")
    # Values no curve can show (bpnet's errors are reals of single precision,
    # at or above 0) are left out, and the legend says how many; a closing
    # value that can't be drawn gets no mark.
    with open("odd.err", "w") as f:
        f.write("0  0.500000\n10  inf\n20  -nan\n30  1.7e308\n40  -0.5\n50  0.200000\n\n60  nan\n")
    result = run("odd.err")
    if check(result.returncode == 0, f"values left out: {result}"):
        root, to_x, to_y, lines, finals, labels = curves(result.stdout, False)
        check(len(lines) == 1 and len(lines[0]) == 2 and not finals and
              all(near(p, q) for p, q in zip(lines[0], [(to_x(0), to_y(0.5)), (to_x(50), to_y(0.2))])),
              f"odd.err: points {lines}, marks {finals}")
        check(labels == ["odd.err  (final nan at 60, not drawn; 5 values not drawn: not finite or out "
                         "of range)"], f"odd.err: legend {labels}")

    # Any bytes in a title or a log's name give well-formed UTF-8: a byte
    # that is not UTF-8 (a lone byte, a cut or overlong sequence, a
    # surrogate) and a control character show as U+FFFD.
    bad_name = b"log\xff\x01.err"
    with open(bad_name, "w") as f:
        f.write("0  0.5\n\n10  0.25\n")
    title = b"\xc3\xa9t\xe9 \xe2\x82 \xc0\xaf \xed\xa0\x80 \x1b \xf0\x9f\x99\x82 \xe2\x82\xac"
    done = subprocess.run([PLOT, b"--title", title, bad_name], capture_output=True)
    if check(done.returncode == 0, f"odd bytes: {done}"):
        try:
            root = ET.fromstring(done.stdout)
            shown = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")]
            check("\u00e9t\ufffd \ufffd \ufffd\ufffd \ufffd \ufffd \U0001f642 \u20ac" in shown,
                  f"title shown as {shown[:1]}")
            check(any(t.startswith("log\ufffd\ufffd.err") for t in shown if t), f"log name: {shown}")
        except ET.ParseError as error:
            check(False, f"odd bytes: not well-formed XML: {error}")

    # Up to 64 curves are each drawn in a style of their own (colour, dashes).
    names = []
    for k in range(12):
        names.append("run%d.err" % k)
        with open(names[-1], "w") as f:
            f.write("0  0.5\n\n10  %f\n" % (0.01 * (k + 1)))
    result = run(*names)
    if check(result.returncode == 0, f"twelve logs: {result}"):
        root = ET.fromstring(result.stdout)
        styles = {(p.get("stroke"), p.get("stroke-dasharray"))
                  for p in root.findall(".//s:polyline[@class='curve']", NS)}
        check(len(styles) == 12, f"twelve curves in {len(styles)} styles")

    # A huge log is drawn from a few thousand points with the same outline:
    # its first and last points, its highest and lowest are all there.
    with open("huge.err", "w") as f:
        rows = [(i, 0.5 / (1 + i / 1000) + (0.1 if i % 997 == 0 else 0)) for i in range(300000)]
        f.write("".join("%d  %f\n" % (i, e) for i, e in rows) + "\n300000  0.001000\n")
    result = run("huge.err")
    if check(result.returncode == 0, f"huge log: {result.returncode} {result.stderr!r}"):
        root, to_x, to_y, lines, finals, labels = curves(result.stdout, False)
        ys = [y for _, y in lines[0]]
        check(len(lines[0]) <= 5000, f"huge log: {len(lines[0])} points drawn")
        check(near(lines[0][0], (to_x(0), to_y(0.5 + 0.1))) and
              near(lines[0][-1], (to_x(300000), to_y(0.001))), "huge log: the ends moved")
        check(abs(min(ys) - to_y(max(float("%f" % e) for _, e in rows))) <= 0.02 and
              abs(max(ys) - to_y(0.001)) <= 0.02, "huge log: the highest or lowest point is lost")

    # Endless or huge input in bounded memory: a message, never an abort.
    if not os.environ.get("BPNET_NO_ADDRESS_LIMIT"):
        def small_memory():
            resource.setrlimit(resource.RLIMIT_AS, (64 << 20, 64 << 20))
        for name in ("/dev/zero", "huge.err"):
            done = subprocess.run([PLOT, "-o", "limited.svg", name], capture_output=True, text=True,
                                  preexec_fn=small_memory)
            want = (0, "") if name == "huge.err" else (2, "bpnet-plot: /dev/zero:1: not an error log line")
            check((done.returncode, done.stderr[:len(want[1])]) == want,
                  f"{name} in 64 MB: status {done.returncode}, {done.stderr[:100]!r}")

    result = run("long.err", "-o", "no/such/dir/plot.svg")
    check(result.returncode == 1 and "can't write file no/such/dir/plot.svg" in result.stderr,
          f"unwritable output: {result.returncode} {result.stderr!r}")

for failure in failures:
    print("FAIL:", failure)
print("all bpnet-plot checks passed" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
