#!/usr/bin/env python3
"""bpnet-plot's pictures of a network, read back from the SVG: the Hinton
diagram holds a square per weight of the file (area by magnitude on one scale
over a series, fill by sign, the value as the file has it); the hidden
outputs grid and bpnet-predict --hidden-outputs agree with each other and
with the forward pass worked out here; each cell and mark of the output
surface holds what bpnet-predict prints for its inputs. Bad arguments and
files are refused with one line and the documented status.

    picture_test.py BPNET BPNET_PLOT BPNET_PREDICT EXAMPLES
"""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

BPNET, PLOT, PREDICT = (os.path.abspath(p) for p in sys.argv[1:4])
EXAMPLES = os.path.abspath(sys.argv[4])
NS = {"s": "http://www.w3.org/2000/svg"}
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True)


def svg_of(*args):
    """The root of the SVG bpnet-plot writes to standard output (None on failure)."""
    result = run(PLOT, *args)
    if not check(result.returncode == 0 and result.stderr == "", f"bpnet-plot {args}: {result}"):
        return None
    return ET.fromstring(result.stdout)  # raises on malformed XML


def titled(root, kind):
    """(element, title text) of every element of class `kind`."""
    return [(e, e.find("s:title", NS).text) for e in root.iter() if e.get("class") == kind]


def predicted(*args):
    result = run(PREDICT, *args)
    check(result.returncode == 0, f"bpnet-predict {args}: {result}")
    return [line.split() for line in result.stdout.splitlines()]


with tempfile.TemporaryDirectory() as work:
    os.chdir(work)
    shutil.copytree(os.path.join(EXAMPLES, "xor"), "xor")
    os.chdir("xor")
    subprocess.run([BPNET, "xor.run"], capture_output=True, check=True)  # w1.txt: trained
    tokens = {name: open(name).read().split() for name in ("w0.txt", "w1.txt")}
    weights = {name: [float(t) for t in tokens[name]] for name in tokens}

    # Hinton diagrams: a series of two files on one scale, the weights in the
    # file's order (hidden units' rows, each bias last, then the output's).
    root = svg_of("--weights", "w0.txt", "w1.txt", "--shape", "2", "2", "1", "--title", "x & y")
    if root is not None:
        panels = [p for p in root.iter() if p.get("class") == "panel"]
        check(len(panels) == 2, f"{len(panels)} panels for two weights files")
        largest = max(abs(float(w)) for name in weights for w in weights[name])
        order = ["hidden 1 from input 1", "hidden 1 from input 2", "hidden 1 from bias",
                 "hidden 2 from input 1", "hidden 2 from input 2", "hidden 2 from bias",
                 "output 1 from hidden 1", "output 1 from hidden 2", "output 1 from bias"]
        for panel, name in zip(panels, ("w0.txt", "w1.txt")):
            squares = titled(panel, "weight")
            check([t.rsplit(": ", 1)[0] for _, t in squares] == order,
                  f"{name}: squares {[t for _, t in squares]}")
            check([t.rsplit(": ", 1)[1] for _, t in squares] == tokens[name],
                  f"{name}: values {[t for _, t in squares]} against the file's {tokens[name]}")
            for (e, t), w in zip(squares, weights[name]):
                area = (float(e.get("width")) / (28 * 0.92)) ** 2
                check(abs(area - abs(w) / largest) < 1e-4, f"{name}: {t}: area {area}")
                check(e.get("fill") == ("#000000" if w < 0 else "#ffffff"), f"{name}: {t}: fill")
            check(name in "".join(panel.itertext()), f"{name}: its panel does not name it")

    # Hidden outputs: bpnet-predict's lines, the grid's cells and the forward
    # pass in single precision agree.
    patterns = [[float(v) for v in line.split()] for line in open("xor.pat")]
    w = weights["w1.txt"]
    expected = [[1 / (1 + math.exp(-(w[3 * h] * x[0] + w[3 * h + 1] * x[1] + w[3 * h + 2])))
                 for h in range(2)] for x in patterns]
    lines = predicted("--hidden-outputs", "--inputs", "2", "--hidden", "2", "--outputs", "1",
                      "w1.txt", "xor.pat")
    check([line[0] for line in lines] == ["0", "1", "2", "3"] and
          [line[-1] for line in lines] == ["1", "2", "3", "4"], f"hidden outputs' lines {lines}")
    values = [[float(v) for v in line[1:-1]] for line in lines]
    check(len(values) == 4 and all(len(row) == 2 and all(abs(a - b) < 2e-6 for a, b in zip(row, want))
                                   for row, want in zip(values, expected)),
          f"hidden outputs {values}, worked out {expected}")
    root = svg_of("--weights", "w1.txt", "--shape", "2-2-1", "--activations", "--patterns",
                  "xor.pat")
    if root is not None:
        cells = [t for _, t in titled(root, "activation")]
        want = [f"pattern {p} ({p + 1}), hidden {h + 1}: {lines[p][1 + h]}"
                for p in range(4) for h in range(2)]
        check(cells == want, f"activation cells {cells}, expected {want}")

    # The output surface: every cell's output is bpnet-predict's for the
    # cell's inputs, the marks' outputs its outputs for the patterns, and the
    # colour's side of white is the output's side of 0.5.
    root = svg_of("--weights", "w1.txt", "--shape", "2", "2", "1", "--surface", "--patterns",
                  "xor.pat")
    if root is not None:
        cells = [(e, re.fullmatch(r"(\S+) (\S+): (\S+)", t).groups()) for e, t in titled(root, "cell")]
        check(len(cells) == 2500, f"{len(cells)} cells")
        with open("cells.pat", "w") as f:
            for k, (_, (x1, x2, _)) in enumerate(cells):
                f.write(f"{x1} {x2} 0 {k}\n")
        outputs = predicted("--inputs", "2", "--hidden", "2", "--outputs", "1", "w1.txt", "cells.pat")
        check([o[1] for o in outputs] == [c[2] for _, c in cells], "cells' outputs differ from bpnet-predict's")
        for e, (x1, x2, out) in cells:
            red, blue = int(e.get("fill")[1:3], 16), int(e.get("fill")[5:7], 16)
            if abs(float(out) - 0.5) > 0.01 and not check((red > blue) == (float(out) > 0.5),
                                                          f"cell {x1} {x2}: {out} drawn {e.get('fill')}"):
                break
        check({(c[0], c[1]) for _, c in cells} >= {("0.01", "0.01"), ("0.99", "0.99")},
              "the cells don't span the input square")
        marks = [t for _, t in titled(root, "pattern")]
        results = predicted("--inputs", "2", "--hidden", "2", "--outputs", "1", "w1.txt", "xor.pat")
        want = [f"pattern {p} ({p + 1}): inputs {a} {b}, target {t}, output {results[p][1]}"
                for p, (a, b, t) in enumerate([("0", "0", "0"), ("0", "1", "1"), ("1", "0", "1"),
                                               ("1", "1", "0")])]
        check(marks == want, f"pattern marks {marks}, expected {want}")
        boundary = [e for e in root.iter() if e.get("class") == "boundary"]
        check(len(boundary) == 1 and boundary[0].get("d").count("M") > 20, "no line where the output is 0.5")

    # --unit draws the output it names: the second of a 2-3-2 network.
    subprocess.run([os.path.join(os.path.dirname(PLOT), "bpnet-init"), "--seed", "5", "2", "3", "2", "-o",
                    "w232.txt"], capture_output=True)
    if check(os.path.exists("w232.txt"), "bpnet-init made no 2-3-2 weights"):
        root = svg_of("--weights", "w232.txt", "--shape", "2-3-2", "--surface", "--unit", "2")
        if root is not None:
            cells = [re.fullmatch(r"(\S+) (\S+): (\S+)", t).groups() for _, t in titled(root, "cell")][:50]
            with open("row.pat", "w") as f:
                f.writelines(f"{a} {b} 0 0 {k}\n" for k, (a, b, _) in enumerate(cells))
            outputs = predicted("--inputs", "2", "--hidden", "3", "--outputs", "2", "w232.txt", "row.pat")
            check([o[2] for o in outputs] == [c[2] for c in cells] and
                  [o[1] for o in outputs] != [c[2] for c in cells], "--unit 2 does not draw the second output")

    # Patterns beyond [0, 1] widen the square to hold them.
    with open("wide.pat", "w") as f:
        f.write("-1 0 0 1\n2 1.5 1 2\n")
    root = svg_of("--weights", "w1.txt", "--shape", "2", "2", "1", "--surface", "--patterns", "wide.pat")
    if root is not None:
        ticks = [float(t.text) for t in root.iter() if t.get("class") == "xtick"]
        check(ticks[0] <= -1 and ticks[-1] >= 2, f"square of ticks {ticks} doesn't hold the patterns")

    # A weights file of another network is drawn as bpnet reads it, with a
    # note that the layer sizes may be wrong.
    for shape, note in (("2-3-1", "w1.txt holds 9 numbers, but a 2-3-1 network has 13 weights: the last 4 "
                                  "are drawn as 0, as bpnet reads them (are the layer sizes right?)"),
                        ("1-2-1", "w1.txt holds more numbers than the 7 weights of a 1-2-1 network: the "
                                  "rest are not drawn, as bpnet doesn't read them (are the layer sizes right?)")):
        result = run(PLOT, "--weights", "w1.txt", "--shape", shape)
        check(result.returncode == 0 and result.stderr == f"bpnet-plot: note: {note}\n" and
              len(titled(ET.fromstring(result.stdout), "weight")) == (13 if shape == "2-3-1" else 7),
              f"--shape {shape}: {result.returncode} {result.stderr!r}")

    # Refusals: status and the message's start; nothing written.
    with open("bad.txt", "w") as f:
        f.write("+INF 1 2 3 4 5 6 7 8\n")
    open("empty.pat", "w").close()
    with open("infinite.pat", "w") as f:
        f.write("0 0 0 1\n1 +INF 1 2\n")
    before = open("w1.txt").read()
    for status, message, args in [
        (2, "--weights needs the layer sizes: --shape I H O", ["--weights", "w1.txt"]),
        (2, "option --shape needs three layer sizes I H O", ["--weights", "w1.txt", "--shape", "2", "2"]),
        (2, "--shape: hidden units must be a whole number from 1 to 2147483646, not 'x'",
         ["--weights", "w1.txt", "--shape", "2-x-1"]),
        (2, "--shape 2-2: the layer sizes are wanted as I-H-O", ["--weights", "w1.txt", "--shape", "2-2"]),
        (2, "--activations needs the patterns: --patterns FILE",
         ["--weights", "w1.txt", "--shape", "2-2-1", "--activations"]),
        (2, "--surface draws networks of 2 inputs, not 3", ["--weights", "w1.txt", "--shape", "3-2-1", "--surface"]),
        (2, "--unit 2: the network has 1 output", ["--weights", "w1.txt", "--shape", "2-2-1", "--surface", "--unit", "2"]),
        (2, "--unit is for --surface", ["--weights", "w1.txt", "--shape", "2-2-1", "--unit", "1"]),
        (2, "--activations and --surface are different pictures", ["--activations", "--surface"]),
        (2, "--surface draws a network: it needs --weights FILE", ["--surface", "err.txt"]),
        (2, "--log is for error logs, not for --weights", ["--weights", "w1.txt", "--shape", "2-2-1", "-l"]),
        (2, "--patterns is for --activations and --surface",
         ["--weights", "w1.txt", "--shape", "2-2-1", "--patterns", "xor.pat"]),
        (2, "a 1000-1000-1000 network's 2002000 weights in 1 picture are too many to draw",
         ["--weights", "w1.txt", "--shape", "1000-1000-1000"]),
        (2, "can't open file none.txt", ["--weights", "none.txt", "--shape", "2-2-1"]),
        (2, "weight 0 in bad.txt is not a finite number", ["--weights", "bad.txt", "--shape", "2-2-1"]),
        (2, "infinite.pat: input 1 of pattern 1 is not a finite number",
         ["--weights", "w1.txt", "--shape", "2-2-1", "--surface", "--patterns", "infinite.pat"]),
        (2, "no patterns in file empty.pat",
         ["--weights", "w1.txt", "--shape", "2-2-1", "--activations", "--patterns", "empty.pat"]),
        (1, "can't write file w1.txt", ["--weights", "w0.txt", "w1.txt", "--shape", "2-2-1", "-o", "w1.txt"]),
    ]:
        result = run(PLOT, *args)
        check(result.returncode == status and result.stdout == "" and
              result.stderr.startswith("bpnet-plot: " + message) and result.stderr.count("\n") == 1,
              f"{args}: status {result.returncode}, message {result.stderr!r}")
    check(open("w1.txt").read() == before, "a refused picture changed the weights file")
    result = run(PREDICT, "--hidden-outputs=1", "--inputs", "2", "--hidden", "2", "--outputs", "1",
                 "w1.txt", "xor.pat")
    check(result.returncode == 2 and "--hidden-outputs takes no value" in result.stderr,
          f"--hidden-outputs=1: {result}")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("bpnet-plot's network pictures hold the weights, hidden outputs and outputs bpnet computes")
sys.exit(1 if failures else 0)
