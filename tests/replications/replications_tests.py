#!/usr/bin/env python3
"""The replications of examples/replications: their READMEs against the
summaries committed beside them, tables.py against bpnet-sweep's own
summary of the same sweeps, run cut down, and the pictures of trained
networks made again by the READMEs' own commands.

  replications_tests.py readmes SOURCE
  replications_tests.py tables BUILD SOURCE
  replications_tests.py pictures BUILD SOURCE
"""

import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


class TestFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailed(message)


def table_rows(text):
    """The numbered rows of a summary table, each as its list of cells."""
    return [[c.strip() for c in line.strip("|").split("|")]
            for line in text.split("\n") if re.match(r"^\| \d+ \|", line)]


def summary_table(path):
    """The header, rule and rows of a summary.md, as lines."""
    return [l for l in open(path).read().split("\n") if l.startswith("|")]


def summary_rows(path):
    """Each row of a summary.md as a dict by column name."""
    lines = summary_table(path)
    names = [c.strip() for c in lines[0].strip("|").split("|")]
    return [dict(zip(names, row)) for row in table_rows("\n".join(lines))]


def case_readmes(source):
    """Every figure the READMEs show is one the commands printed: the
    replications' own READMEs hold their summary tables verbatim and the
    scaling table agrees with the sizes' summaries; every row of the
    overview's table agrees with its sweep's summary."""
    root = os.path.join(source, "examples", "replications")
    for name in ("symmetry", "encoder-10-5-10-momentum-0"):
        readme = open(os.path.join(root, name, "README.md")).read()
        for line in summary_table(os.path.join(root, name, "summary.md")):
            check(line in readme.split("\n"), "%s/README.md lacks the summary line %s" % (name, line))

    # The scaling table: one row per size, from the summaries of parity-N.
    readme = open(os.path.join(root, "parity-scaling", "README.md")).read()
    scaled = [r for r in (l.strip("|").split("|") for l in readme.split("\n")
                          if re.match(r"^\| \d \| \d+-\d+-1 \|", l))]
    check(len(scaled) == 5, "parity-scaling/README.md: %d rows of sizes" % len(scaled))
    previous = None
    for cells in scaled:
        n, network, patterns, runs, converged, iterations, presentations, growth, restart = \
            [c.strip() for c in cells]
        (row,) = summary_rows(os.path.join(root, "parity-scaling", "parity-" + n, "summary.md"))
        check((runs, converged, iterations) == (row["runs"], row["converged"], row["median"]),
              "parity-%s: README says %s, summary.md %s" % (n, cells, row))
        check(int(patterns) == 2 ** int(n) and network == "%s-%d-1" % (n, 2 * int(n)),
              "parity-%s: %s patterns on %s" % (n, patterns, network))
        check(int(presentations) == int(iterations) * int(patterns),
              "parity-%s: %s presentations" % (n, presentations))
        # The summary's restart figure has one decimal: the presentations
        # agree to within its rounding.
        check(abs(int(restart) - float(row["restart"]) * int(patterns)) <= 0.05 * int(patterns) + 0.5,
              "parity-%s: restart %s against %s" % (n, restart, row["restart"]))
        if previous:
            check(growth == "%.2f" % (int(presentations) / previous), "parity-%s: growth %s" % (n, growth))
        previous = int(presentations)

    # The overview: a row per combination, the sweep named in its first row.
    overview = open(os.path.join(root, "README.md")).read()
    folders = {}
    for top, dirs, files in os.walk(root):
        if "summary.md" in files:
            folders.setdefault(os.path.relpath(top, root).split(os.sep)[0], []).append(
                os.path.join(top, "summary.md"))
    name, shown = None, {}
    for cells in (l.strip("|").split("|") for l in overview.split("\n") if l.startswith("| ")):
        cells = [c.strip() for c in cells]
        if cells[0] == "sweep":
            continue
        name = cells[0] or name
        shown.setdefault(name, []).append(cells)
    check(sorted(shown) == sorted(folders), "the overview's sweeps %s, the folders %s"
          % (sorted(shown), sorted(folders)))
    for name, lines in shown.items():
        rows = [r for path in sorted(folders[name]) for r in summary_rows(path)]
        check(len(rows) == len(lines), "%s: %d rows in the overview, %d in its summaries"
              % (name, len(lines), len(rows)))
        for cells, row in zip(lines, rows):
            said = (cells[2], cells[3], cells[4], cells[5], cells[6])
            made = (row["runs"], row["converged"], "%s ± %s" % (row["iterations mean"], row["sd"]),
                    row["median"], row["restart"])
            check(said == made, "%s: the overview says %s, its summary %s" % (name, said, made))


def run(command, status=0):
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace")
    check(done.returncode == status, "%s: status %d, not %d\n%s%s"
          % (" ".join(command), done.returncode, status, done.stdout, done.stderr))
    return done.stdout, done.stderr


def cut_sweep(build, work, folder, name, seeds):
    """The sweep of `folder` with fewer seeds, planned, run and summed up in
    work/name; returns the folder and the summary's rows."""
    (sweep_file,) = [f for f in os.listdir(folder) if f.endswith(".sweep")]
    lines = []
    for line in open(os.path.join(folder, sweep_file)).read().split("\n"):
        key, _, value = line.partition("=")
        if key.strip() == "train":
            line = "train = " + os.path.normpath(os.path.join(folder, value.strip()))
        elif key.strip() == "seed":
            line = "seed = 1..%d" % seeds
        lines.append(line)
    small = os.path.join(work, name + ".sweep")
    with open(small, "w") as f:
        f.write("\n".join(lines))
    planned = os.path.join(work, name)
    tool = os.path.join(build, "bpnet-sweep")
    run([tool, "plan", small, "-o", planned])
    run([tool, "run", planned])
    out, _ = run([tool, "summary", planned])
    names = [c.strip() for c in [l for l in out.split("\n") if l.startswith("| # ")][0].strip("|").split("|")]
    return planned, [dict(zip(names, row)) for row in table_rows(out)]


def case_tables(build, source, work):
    """tables.py counts as bpnet-sweep's summary counts: `within` the median
    holds half the runs and one less does not; `scaling` gives the summaries'
    medians times the pattern counts; a folder without a summary is one
    line and status 1."""
    root = os.path.join(source, "examples", "replications")
    tables = [sys.executable, os.path.join(root, "tables.py")]
    folder, (row,) = cut_sweep(build, work, os.path.join(root, "symmetry"), "symmetry", 30)
    median, runs = int(row["median"]), int(row["runs"])
    counted = {}
    for limit in (median - 1, median, 100000):
        out, _ = run(tables + ["within", str(limit), folder])
        (cells,) = table_rows(out)
        check(cells[1:3] == [row["runs"], row["converged"]], "within %d: %s" % (limit, cells))
        counted[limit] = int(cells[3])
        check(cells[4] == "%.1f%%" % (100.0 * counted[limit] / runs), "within %d: %s" % (limit, cells))
    half = math.ceil(int(row["converged"]) / 2)
    check(counted[median - 1] < half <= counted[median] and counted[100000] == int(row["converged"]),
          "within: %s for a median of %d over %s runs" % (counted, median, row["converged"]))

    # A grid of rates: one row per rate, in the summary's order.
    folder, rows = cut_sweep(build, work, os.path.join(root, "encoder-10-5-10-momentum-0"), "encoder", 3)
    out, _ = run(tables + ["within", "10000", folder])
    check([c[:4] for c in table_rows(out)] == [[r["#"], r["rate"], r["runs"], r["converged"]] for r in rows],
          "within over rates:\n%s" % out)

    sizes = []
    for n in (2, 3, 4):
        folder, (row,) = cut_sweep(build, work, os.path.join(root, "parity-scaling", "parity-%d" % n),
                                   "parity-%d" % n, 6)
        sizes.append((folder, row))
    out, _ = run(tables + ["scaling"] + [f for f, _ in sizes])
    rows = [l.strip("|").split("|") for l in out.split("\n") if re.match(r"^\| \d \|", l)]
    check(len(rows) == 3, "scaling:\n%s" % out)
    for n, cells, (_, row) in zip((2, 3, 4), rows, sizes):
        cells = [c.strip() for c in cells]
        check(cells[:6] == [str(n), "%d-%d-1" % (n, 2 * n), str(2 ** n), row["runs"], row["converged"],
                            row["median"]] and cells[6] == str(int(row["median"]) * 2 ** n),
              "scaling, %d inputs: %s against %s" % (n, cells, row))
    first, last = int(rows[0][6]), int(rows[2][6])
    check("growth per input from 2 to 4 inputs: %.2f (median presentations %d to %d)"
          % ((last / first) ** 0.5, first, last) in out, "scaling:\n%s" % out)

    # Runs that stop at iteration 0 (initial weights that already solve the
    # problem): a median of 0 presentations, no growth to or from it, and no
    # division by it.
    solved = os.path.join(work, "solved")
    shutil.copytree(sizes[0][0], solved)
    path = os.path.join(solved, "summary.csv")
    text = open(path).read()
    with open(path, "w") as f:
        f.write(re.sub(r",done,\d+,([^,]*),[a-z]+,", r",done,0,\1,yes,", text))
    out, _ = run(tables + ["scaling", solved, sizes[1][0]])
    rows = [[c.strip() for c in l.strip("|").split("|")] for l in out.split("\n")
            if re.match(r"^\| \d \|", l)]
    check([r[5:8] for r in rows] == [["0", "0", "-"], [sizes[1][1]["median"],
                                                      str(int(sizes[1][1]["median"]) * 8), "-"]]
          and "growth per input" not in out, "scaling from a solved start:\n%s" % out)

    # A folder that is no finished sweep, or whose summary is damaged: one
    # line and status 1, before any table is begun.
    damaged = os.path.join(work, "damaged")
    os.mkdir(damaged)
    shutil.copy(os.path.join(folder, "sweep.txt"), damaged)
    lines = open(os.path.join(folder, "summary.csv")).read().split("\n")
    for contents, said in (
            (None, "can't read "),
            ("\n".join([lines[0], re.sub(r",done,\d+,", ",done,many,", lines[1])]) + "\n", "damaged"),
            ("\n".join([lines[0], re.sub(r",done,\d+,", ",done,4\u00b2,", lines[1])]) + "\n", "damaged"),
            ("\n".join([lines[0], lines[1] + ",more", lines[2]]) + "\n", "more fields"),
            ("\n".join([lines[0], lines[1], lines[2].rsplit(",", 3)[0]]) + "\n", "fewer fields"),
            (lines[0] + "\n", "not a sweep summary"),
            (b"\xff\xfe\n", "not a sweep summary")):
        if contents is not None:
            with open(os.path.join(damaged, "summary.csv"), "wb") as f:
                f.write(contents if isinstance(contents, bytes) else contents.encode())
        for command in (["within", "10", damaged], ["scaling", sizes[0][0], damaged]):
            out, err = run(tables + command, status=1)
            check(out == "" and err.startswith("tables.py: ") and said in err and err.count("\n") == 1,
                  "%s with %r: %r %r" % (command[0], contents, out, err))
    run(tables + ["within", "ten", folder], status=2)
    run(tables + ["within", "\u00b2", folder], status=2)
    # Ctrl-C while the summary is read (a FIFO that no one writes holds it
    # there): status 130, and no traceback.
    waiting = os.path.join(work, "waiting")
    os.mkdir(waiting)
    os.mkfifo(os.path.join(waiting, "summary.csv"))
    reading = subprocess.Popen(tables + ["within", "10", waiting], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for _ in range(200):  # until it waits in the FIFO's open (where the kernel says)
        try:
            with open("/proc/%d/wchan" % reading.pid) as f:
                if f.read() in ("wait_for_partner", "fifo_open"):
                    break
        except OSError:
            pass
        time.sleep(0.05)
    reading.send_signal(signal.SIGINT)
    try:
        out, err = reading.communicate(timeout=30)
        check(reading.returncode == 130 and out == "" and err == "",
              "Ctrl-C while the summary is read: %d %r" % (reading.returncode, err[-300:]))
    except subprocess.TimeoutExpired:
        reading.kill()
        check(False, "Ctrl-C while the summary is read: tables.py did not end")
    # A table that can't be written (a full disk, a closed output): one line
    # and status 1, not a traceback or a success.
    for output in ("/dev/full", None):
        done = subprocess.run(tables + ["scaling", sizes[0][0]], stdin=subprocess.DEVNULL,
                              stdout=open(output, "w") if output else None, stderr=subprocess.PIPE,
                              text=True, close_fds=True,
                              preexec_fn=None if output else lambda: os.close(1))
        check(done.returncode == 1 and done.stderr.startswith("tables.py: can't write the table")
              and done.stderr.count("\n") == 1, "scaling to %s: %d %r"
              % (output or "a closed output", done.returncode, done.stderr))


def picture_blocks(text):
    """The READMEs' command blocks that draw a picture with bpnet-plot."""
    blocks, block = [], []
    for line in text.split("\n") + [""]:
        if line.startswith("    "):
            block.append(line[4:])
            continue
        if any('bpnet-plot" --weights' in l for l in block):
            blocks.append("\n".join(block) + "\n")
        block = []
    return blocks


def case_pictures(build, source, work):
    """Each picture of a trained network in the READMEs is what its commands
    make, byte for byte, from the first point of its sweep (the sweep run
    with that point's seed alone gives the same point)."""
    root = os.path.join(source, "examples", "replications")
    blocks = []
    for readme in ("README.md", os.path.join("symmetry", "README.md")):
        blocks += picture_blocks(open(os.path.join(root, readme)).read())
    check(len(blocks) == 3, "%d picture commands in the READMEs" % len(blocks))
    for number, block in enumerate(blocks, 1):
        point = re.search(r"^cd build/examples/replications/([^/]+)/points/0001$", block, re.M)
        made = re.search(r'-o "\$top/(examples/replications/[^"]+\.svg)"', block)
        check(point and made, "a picture's commands:\n%s" % block)
        top = os.path.join(work, "top%d" % number)
        os.makedirs(os.path.join(top, "build", "examples", "replications"))
        os.makedirs(os.path.dirname(os.path.join(top, made.group(1))))
        os.symlink(os.path.join(build, "bpnet-plot"), os.path.join(top, "build", "bpnet-plot"))
        cut_sweep(build, os.path.join(top, "build", "examples", "replications"),
                  os.path.join(root, point.group(1)), point.group(1), 1)
        done = subprocess.run(["bash", "-e"], input=block, cwd=top, capture_output=True, text=True)
        check(done.returncode == 0, "status %d of\n%s%s" % (done.returncode, block, done.stderr))
        with open(os.path.join(top, made.group(1)), "rb") as f, \
                open(os.path.join(source, made.group(1)), "rb") as g:
            check(f.read() == g.read(), "%s is not what its commands make" % made.group(1))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "readmes":
        cases = lambda: case_readmes(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] in ("tables", "pictures"):
        work = tempfile.mkdtemp(prefix="replications.")
        case = case_tables if sys.argv[1] == "tables" else case_pictures
        cases = lambda: case(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), work)
    else:
        sys.exit(__doc__)
    try:
        cases()
    except TestFailed as failure:
        print("FAILED: %s" % failure)
        return 1
    if sys.argv[1] != "readmes":
        shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
