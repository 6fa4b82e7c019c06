#!/usr/bin/env python3
"""The training work of one bpnet iteration done by PyTorch in float32, for
comparison: every pattern forward with its error terms, then one batch
update with momentum, written by hand with mm/addmm on preallocated tensors.
Random networks of the given sizes; each thread count is set for PyTorch's
own pool and for any BLAS library it loaded (threadpoolctl), one at a time.

  torch_peer.py [--quick] [--sizes 200x30-20-5,...] [--threads 1,2,4,8,15]

Prints one line per size and thread count: "torch SIZE THREADS MS", the
median milliseconds per iteration. Without PyTorch it prints one line
saying so and exits with status 0."""
import os
import sys
import time

try:
    import torch
except ImportError:
    print("torch not installed: PyTorch peer skipped")
    sys.exit(0)
try:
    from threadpoolctl import threadpool_limits
except ImportError:  # PyTorch's own setting still holds its pool
    threadpool_limits = None


def parse_sizes(text):
    sizes = []
    for item in text.split(","):
        patterns, layers = item.split("x")
        sizes.append((int(patterns),) + tuple(int(n) for n in layers.split("-")))
    return sizes


def iteration_fn(n_pat, n_in, n_hid, n_out, seed=42):
    g = torch.Generator().manual_seed(seed)
    x = torch.rand(n_pat, n_in, generator=g)
    t = (torch.rand(n_pat, n_out, generator=g) < 0.5).float()
    w1 = (torch.rand(n_hid, n_in, generator=g) - 0.5) * 0.6
    b1 = (torch.rand(n_hid, generator=g) - 0.5) * 0.6
    w2 = (torch.rand(n_out, n_hid, generator=g) - 0.5) * 0.6
    b2 = (torch.rand(n_out, generator=g) - 0.5) * 0.6
    dw1, db1, dw2, db2 = (torch.zeros_like(a) for a in (w1, b1, w2, b2))
    g1, gb1, g2, gb2 = (torch.empty_like(a) for a in (w1, b1, w2, b2))
    o1 = torch.empty(n_pat, n_hid)
    o2 = torch.empty(n_pat, n_out)
    d1 = torch.empty(n_pat, n_hid)
    d2 = torch.empty(n_pat, n_out)
    tmp1 = torch.empty(n_pat, n_hid)
    tmp2 = torch.empty(n_pat, n_out)
    eta, alpha = 0.7 / n_pat, 0.5

    def step():
        # Forward: o1 = sigmoid(x w1' + b1), o2 = sigmoid(o1 w2' + b2).
        torch.addmm(b1, x, w1.t(), out=o1)
        torch.sigmoid(o1, out=o1)
        torch.addmm(b2, o1, w2.t(), out=o2)
        torch.sigmoid(o2, out=o2)
        # Error terms: d2 = (t - o2) o2 (1 - o2), d1 = o1 (1 - o1) (d2 w2).
        torch.sub(t, o2, out=d2)
        d2.mul_(o2)
        d2.sub_(torch.mul(d2, o2, out=tmp2))  # times (1 - o2)
        torch.mm(d2, w2, out=d1)
        d1.mul_(o1)
        d1.sub_(torch.mul(d1, o1, out=tmp1))  # times (1 - o1)
        # Gradient sums over the patterns, then the changes with momentum.
        torch.mm(d2.t(), o1, out=g2)
        torch.sum(d2, 0, out=gb2)
        torch.mm(d1.t(), x, out=g1)
        torch.sum(d1, 0, out=gb1)
        for w, dw, grad in ((w1, dw1, g1), (b1, db1, gb1), (w2, dw2, g2), (b2, db2, gb2)):
            dw.mul_(alpha).add_(grad, alpha=eta)
            w.add_(dw)

    return step


def median_ms(step, budget):
    step()  # warm up
    t0 = time.perf_counter()
    step()
    once = max(time.perf_counter() - t0, 1e-9)
    per_batch = max(1, int(2e-3 / once))
    times = []
    start = time.perf_counter()
    while len(times) < 3 or (time.perf_counter() - start < budget and len(times) < 31):
        b0 = time.perf_counter()
        for _ in range(per_batch):
            step()
        times.append((time.perf_counter() - b0) / per_batch)
    times.sort()
    return times[len(times) // 2] * 1e3


def main(argv):
    quick = "--quick" in argv
    sizes = parse_sizes("4x2-2-1,200x30-20-5,1198x64-16-10,1797x64-32-10,32767x256-128-32")
    threads = [1, 2, 4, 8, os.cpu_count() or 1]
    for k, arg in enumerate(argv):
        if arg == "--sizes" and k + 1 < len(argv):
            sizes = parse_sizes(argv[k + 1])
        if arg == "--threads" and k + 1 < len(argv):
            threads = [int(n) for n in argv[k + 1].split(",")]
    torch.set_num_interop_threads(1)
    for size in sizes:
        label = "%dx%d-%d-%d" % size
        budget = 0.3 if quick else (3.0 if size[0] * size[1] > 1e6 else 1.0)
        for n in threads:
            torch.set_num_threads(n)
            step = iteration_fn(*size)
            if threadpool_limits is not None:
                with threadpool_limits(limits=n):
                    ms = median_ms(step, budget)
            else:
                ms = median_ms(step, budget)
            print("torch %s %d %.6g" % (label, n, ms), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
