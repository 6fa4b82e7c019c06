#!/usr/bin/env python3
"""How bpnet's fast form scales with threads, in one sitting: for each size,
the time of one iteration at 1, 2, 4, 8 and all threads and at the count the
program picks itself, with the parallel efficiency and the CPU time per
iteration; the same under `taskset -c 0` and `taskset -c 0-3`; whole runs of
the digits example as a user runs them (also on four CPUs of which other
processes keep three busy); and PyTorch on the same work where
it is installed. Every configuration is timed once per round, the rounds
alternate, and the tables show the median over the rounds.

  threads.py BUILD_DIR [--rounds N] [--quick] [--sizes 200x30-20-5,...] [--no-torch]

BUILD_DIR holds bench/bench_train and bpnet. Prints markdown."""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = "4x2-2-1,200x30-20-5,1198x64-16-10,1797x64-32-10,32767x256-128-32"


def cpus_allowed_of(cpuset):
    return len(os.sched_getaffinity(0)) if cpuset is None else len(parse_cpuset(cpuset))


def parse_cpuset(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def taskset(cpuset):
    return [] if cpuset is None else ["taskset", "-c", cpuset]


def bench_threads(build, cpuset, counts, sizes, quick):
    """{(size, count): (threads used, wall ms, cpu ms)} from one bench_train run."""
    cmd = taskset(cpuset) + [os.path.join(build, "bench", "bench_train"), "--threads",
                             ",".join(counts), "--sizes", sizes] + (["--quick"] if quick else [])
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    got = {}
    for line in out.splitlines():
        w = line.split()
        if len(w) == 6 and w[0] == "threads":
            got[(w[1], w[2])] = (int(w[3]), float(w[4]), float(w[5]))
    return got


def ceiling_times(build, counts):
    """{(kind, count): ms} on that many threads at once, kind "ceiling" for
    the register-only loop, "kernel" for the chain kernel on cached jobs."""
    cmd = [os.path.join(build, "bench", "bench_train"), "--ceiling", ",".join(counts)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return {(w[0], w[1]): float(w[2]) for w in (l.split() for l in out.splitlines())
            if len(w) == 3 and w[0] in ("ceiling", "kernel")}


def torch_python():
    for python in ("python3", "/usr/bin/python3"):
        try:
            if subprocess.run([python, "-c", "import torch"], capture_output=True).returncode == 0:
                return python
        except OSError:
            pass
    return None


def torch_times(python, counts, sizes, quick):
    cmd = [python, os.path.join(HERE, "torch_peer.py"), "--threads", ",".join(map(str, counts)),
           "--sizes", sizes] + (["--quick"] if quick else [])
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    got = {}
    for line in out.splitlines():
        w = line.split()
        if len(w) == 4 and w[0] == "torch":
            got[(w[1], int(w[2]))] = float(w[3])
    return got


BUSY = "0-3, 1-3 busy"  # taskset -c 0-3, with a busy loop on each of CPUs 1, 2 and 3


def whole_run(bpnet, folder, cpuset, threads):
    """Wall and CPU seconds of one run of the digits example's training;
    for BUSY, while other processes keep three of its four CPUs busy."""
    if cpuset == BUSY:
        loops = [subprocess.Popen(["taskset", "-c", str(c), "sh", "-c", "while :; do :; done"])
                 for c in (1, 2, 3)]
        try:
            return whole_run(bpnet, folder, "0-3", threads)
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()
    env = dict(os.environ)
    env.pop("BPNET_THREADS", None)
    if threads is not None:
        env["BPNET_THREADS"] = str(threads)
    start = time.perf_counter()
    proc = subprocess.Popen(taskset(cpuset) + [bpnet, "-d0", "train.run"], cwd=folder, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise RuntimeError("bpnet failed on the digits example")
    return wall, usage.ru_utime + usage.ru_stime


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(x, digits=4):
    return "%.*g" % (digits, x) if x == x else "-"


def main(argv):
    build = os.path.abspath(argv[0])
    rounds, quick, sizes, use_torch = 3, False, SIZES, True
    for k, arg in enumerate(argv):
        if arg == "--rounds":
            rounds = int(argv[k + 1])
        if arg == "--quick":
            quick = True
        if arg == "--sizes":
            sizes = argv[k + 1]
        if arg == "--no-torch":
            use_torch = False
    labels = sizes.split(",")
    all_cpus = cpus_allowed_of(None)
    cpusets = {None: ["1", "auto", "2", "4", "8", "all"], "0": ["1", "auto"],
               "0-3": ["1", "4", "auto"]}
    # Each count the program picks is timed right after the count it is compared with.
    cpusets = {c: v for c, v in cpusets.items() if c is None or max(parse_cpuset(c)) < all_cpus}
    python = torch_python() if use_torch else None
    torch_counts = sorted({1, 2, 4, 8, all_cpus})

    # The digits example's training as a user runs it, 1500 iterations.
    digits = tempfile.mkdtemp(prefix="bpnet-bench-digits-")
    shutil.copytree(os.path.join(HERE, "..", "examples", "digits"), digits, dirs_exist_ok=True)
    with open(os.path.join(digits, "train.run"), "w") as f:
        f.write("1\ntrain.res train.err digits-train.pat w0.txt w1.txt 1198 1500 64 16 10 0.005 0.5\n")
    bpnet = os.path.join(build, "bpnet")
    run_configs = [(c, t) for c in cpusets for t in ([1, None] if c != "0-3" else [1, 4, None])]
    if "0-3" in cpusets:
        run_configs += [(BUSY, t) for t in (1, 4, None)]

    times = {}   # (cpuset, size, count) -> [(used, wall, cpu)]
    ceiling = {}  # (kind, count) -> [ms]
    torch = {}   # (size, threads) -> [ms]
    runs = {}    # (cpuset, threads) -> [(wall, cpu)]
    load = [os.getloadavg()]
    for r in range(rounds):
        print("round %d of %d" % (r + 1, rounds), file=sys.stderr, flush=True)
        for cpuset, counts in cpusets.items():
            for key, value in bench_threads(build, cpuset, counts, sizes, quick).items():
                times.setdefault((cpuset,) + key, []).append(value)
        for key, value in ceiling_times(build, ["1", "2", "4", "8", "all"]).items():
            ceiling.setdefault(key, []).append(value)
        if python:
            for key, value in torch_times(python, torch_counts, sizes, quick).items():
                torch.setdefault(key, []).append(value)
        for cpuset, threads in run_configs:
            runs.setdefault((cpuset, threads), []).append(whole_run(bpnet, digits, cpuset, threads))
        load.append(os.getloadavg())
    shutil.rmtree(digits, ignore_errors=True)

    def t(cpuset, size, count, field=1):
        return median([v[field] for v in times.get((cpuset, size, count), [])])

    def used(cpuset, size, count):
        got = times.get((cpuset, size, count))
        return got[0][0] if got else 0

    print("Load average (1, 5, 15 min) at the start and after each round: %s." %
          "; ".join("%.2f %.2f %.2f" % l for l in load))
    print()
    print("### All %d CPUs" % all_cpus)
    print()
    print("Median ms per iteration (random networks, one iteration: every pattern forward with "
          "its error terms, then one batch update); efficiency = time at 1 thread / (n x time at "
          "n threads); \"as run\" is the count the program picks itself; CPU ms: the process's CPU "
          "time per iteration, all threads together.")
    print()
    print("| size | 1 | 2 | 4 | 8 | %d | as run (threads) | efficiency 2 / 4 / 8 / %d | "
          "as run / 1 thread, time | CPU ms 1 thread | CPU ms as run | CPU as run / 1 thread |"
          % (all_cpus, all_cpus))
    print("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|")
    for size in labels:
        one = t(None, size, "1")
        cells = [fmt(t(None, size, c)) for c in ("1", "2", "4", "8", "all")]
        eff = []
        for c, n in (("2", 2), ("4", 4), ("8", 8), ("all", all_cpus)):
            eff.append("%.0f%%" % (100 * one / (n * t(None, size, c))) if t(None, size, c) > 0 else "-")
        auto = t(None, size, "auto")
        cpu1, cpuA = t(None, size, "1", 2), t(None, size, "auto", 2)
        print("| %s | %s | %s (%d) | %s | %.3g | %s | %s | %.3g |" % (
            size, " | ".join(cells), fmt(auto), used(None, size, "auto"), " / ".join(eff),
            auto / one, fmt(cpu1), fmt(cpuA), cpuA / cpu1))
    def ceiling_eff(kind):
        one = median(ceiling.get((kind, "1"), []))
        return " / ".join("%.0f%%" % (100 * one / median(ceiling[(kind, c)]))
                          if ceiling.get((kind, c)) else "-" for c in ("2", "4", "8", "all"))
    print()
    print("The machine's own ceiling in these minutes: n threads at once, each running the same "
          "register-only loop of multiply-adds (no memory, nothing shared; `bench_train "
          "--ceiling`), take time on 1 / time on n = %s at 2 / 4 / 8 / %d threads; each running "
          "the chain kernel alone on a job of its own in its caches (the training's vector work "
          "without its memory traffic or its phases), %s. No work scales better than the first "
          "here, nor the training better than the second." % (ceiling_eff("ceiling"), all_cpus,
                                                            ceiling_eff("kernel")))
    for cpuset, ref in (("0", "1"), ("0-3", "4")):
        if cpuset not in cpusets:
            continue
        print()
        print("### taskset -c %s" % cpuset)
        print()
        print("| size | 1 thread | %s threads | as run (threads) | as run / %s threads | "
              "CPU ms %s threads | CPU ms as run |" % (ref, ref, ref) if ref != "1" else
              "| size | 1 thread | as run (threads) | as run / 1 thread | CPU ms 1 thread | "
              "CPU ms as run |")
        print("|---|---:|---:|---:|---:|---:|---:|" if ref != "1" else "|---|---:|---:|---:|---:|---:|")
        for size in labels:
            auto, base = t(cpuset, size, "auto"), t(cpuset, size, ref)
            row = [size, fmt(t(cpuset, size, "1"))]
            if ref != "1":
                row.append(fmt(base))
            row += ["%s (%d)" % (fmt(auto), used(cpuset, size, "auto")), "%.3g" % (auto / base),
                    fmt(t(cpuset, size, ref, 2)), fmt(t(cpuset, size, "auto", 2))]
            print("| " + " | ".join(row) + " |")
    print()
    print("### Whole runs: the digits example's training, 1500 iterations, -d0")
    print()
    print("| CPUs | BPNET_THREADS | wall s | CPU s |")
    print("|---|---|---:|---:|")
    for cpuset, threads in run_configs:
        got = runs[(cpuset, threads)]
        print("| %s | %s | %.3f | %.3f |" % ("all %d" % all_cpus if cpuset is None else
                                            "taskset -c " + cpuset.replace(", ", " (") + ")"
                                            if cpuset == BUSY else "taskset -c " + cpuset,
                                            "unset" if threads is None else threads,
                                            median([g[0] for g in got]), median([g[1] for g in got])))
    print()
    if not python:
        print("PyTorch: not installed (python3-torch), not timed.")
        return 0
    print("### PyTorch (float32, mm/addmm by hand, its threads and its BLAS's limited to n)")
    print()
    print("| size | " + " | ".join("%d" % n for n in torch_counts) +
          " | best | bpnet as run / PyTorch best |")
    print("|---|" + "---:|" * (len(torch_counts) + 2))
    for size in labels:
        ms = [median(torch.get((size, n), [])) for n in torch_counts]
        best = min(m for m in ms if m == m)
        print("| %s | %s | %s | %.3g |" % (size, " | ".join(fmt(m) for m in ms), fmt(best),
                                          t(None, size, "auto") / best))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
