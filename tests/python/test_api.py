"""The module's interface: what it takes, what it refuses and how, and how
a training is stopped."""
import copy
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import bpnet
from classic import BPNET

XOR_WEIGHTS = [0.5, -0.4, 0.3, 0.45, 0.6, -0.2, 0.7, -0.6, 0.1]
XOR_PATTERNS = "0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n"
X = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=np.float32)
Y = np.array([[0], [1], [1], [0]], dtype=np.float32)


def xor():
    return bpnet.Network(2, 2, 1, weights=XOR_WEIGHTS)


def big_case(seed=3, n_pat=300, shape=(40, 30, 8)):
    rng = np.random.default_rng(seed)
    weights = rng.uniform(-0.5, 0.5, bpnet.Network.weight_count(*shape)).astype(np.float32)
    x = rng.integers(0, 2, (n_pat, shape[0])).astype(np.float32)
    y = rng.integers(0, 2, (n_pat, shape[2])).astype(np.float32)
    return weights, x, y


@pytest.mark.parametrize("inputs,accepted", [
    (X, True),
    (X.astype(np.float64), True),           # every value a float32 value
    (X.astype(np.int64), True),
    (X.astype(bool), True),
    (X.astype(np.float16), True),
    ([[0, 0], [0, 1], [1, 0], [1, 1]], True),
    ([[0.1, 0], [0, 1], [1, 0], [1, 1]], True),   # Python floats: rounded as a decimal is
    (X.astype(np.float64) + 0.1, True),           # rounded, as lists are
    (np.array([[2**25 + 1, 0]] * 4, dtype=np.int64), True),
    (X.astype(np.float64) * 1e39, ValueError),    # beyond float32's range
    ([[2**25 + 1, 0]] * 4, True),
    ([[2**70, 0]] * 4, True),                     # Python ints beyond 64 bits
    ([[10**400, 0]] * 4, ValueError),             # beyond float32's range
    (np.ma.masked_array(X, mask=X == 1), ValueError),  # masked values are no data
    (np.ma.masked_array(X), True),
    (X.astype(np.complex64), TypeError),
    (np.array([["0", "1"]] * 4), TypeError),
    (X.reshape(4, 2, 1), ValueError),
    (X[:, :1], ValueError),
    (np.where(X == 1, np.inf, 0).astype(np.float32), ValueError),
    (np.where(X == 1, np.nan, 0).astype(np.float32), ValueError),
])
def test_what_inputs_are_taken(inputs, accepted):
    net = xor()
    if accepted is True:
        assert net.predict(inputs).dtype == np.float32
        assert net.train(inputs, Y, 10).updates == 10
    else:
        with pytest.raises(accepted):
            net.predict(inputs)
        with pytest.raises(accepted):
            net.train(inputs, Y, 10)
        assert net.iteration == 0


class ArrayLike:
    """What a DataFrame or a tensor is to numpy: something with __array__."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None):
        return np.asarray(self.a, dtype)


def test_one_rounding_rule_for_arrays_lists_and_array_likes():
    values = [[0.1, 2**25 + 1], [1 / 3, -1e-40], [3.4e38, 16777217.0]]
    nearest = np.array([[np.float32(v) for v in row] for row in values], np.float32)
    net = bpnet.Network(2, 3, 1, weights=np.linspace(-1, 1, 13))
    expected = net.predict(nearest)
    for given in (values, np.array(values), ArrayLike(np.array(values)),
                  np.array([[0, 2**25 + 1]] * 3, np.int64), np.array(values, np.longdouble)):
        wanted = expected if not isinstance(given, np.ndarray) or given.dtype != np.int64 else \
            net.predict(np.array([[0, 2**25]] * 3, np.float32))
        assert np.array_equal(net.predict(given).view(np.uint32), wanted.view(np.uint32))
    # strict: a numpy array of values that are not float32 values is refused
    # (Python numbers are still rounded).
    net.predict(values, strict=True)
    net.predict(nearest.astype(np.float64), strict=True)
    for given in (np.array(values), np.array([[0, 2**25 + 1]], np.int64)):
        with pytest.raises(ValueError, match="not a float32 value"):
            net.predict(given, strict=True)
        with pytest.raises(ValueError, match="not a float32 value"):
            net.train(given, np.zeros(len(given)), 1, strict=True)
    with pytest.raises(ValueError, match="not a float32 value"):
        bpnet.Network(2, 3, 1, weights=np.full(13, 0.1), strict=True)


@pytest.mark.parametrize("call,error,message", [
    (lambda: bpnet.Network(0, 2, 1), ValueError, "inputs must be 1 to 2147483646, not 0"),
    (lambda: bpnet.Network(2, 2, -1), ValueError, "outputs must be 1 to 2147483647"),
    (lambda: bpnet.Network(2, 2, 1, weights=[1, 2]), ValueError, "has 9 weights, not 2"),
    (lambda: bpnet.Network(2.5, 2, 1), TypeError, "inputs must be a whole number"),
    (lambda: xor().train(X, Y[:3], 5), ValueError, "4 input rows but 3 target rows"),
    (lambda: xor().train(X, Y, -1), ValueError, "iterations must be 0 to"),
    (lambda: xor().train(X, Y, 2**31), ValueError, "iterations must be 0 to"),
    (lambda: xor().train(X, Y, 5, report=0), ValueError, "report interval must be 1 to"),
    (lambda: xor().train(X, Y, 5, threads=0), ValueError, "threads must be 1 to 1024"),
    (lambda: xor().train(X, Y, 5, rate=1e39), ValueError, "beyond float32's range"),
    (lambda: xor().train(X, Y, 5, rate=float("nan")), ValueError, "learning rate must be"),
    (lambda: bpnet.Network.load("no/such/file", 2, 2, 1), OSError, "can't open file no/such/file"),
    (lambda: xor().save("no/such/folder/w.txt"), OSError, "can't write file"),
    (lambda: bpnet.read_patterns("no/such/file", 2, 1), OSError, "can't open file"),
    (lambda: bpnet.run("no/such/file.run"), OSError, "can't open file"),
    # Sizes beyond 32 bits, as those within.
    (lambda: bpnet.Network(2**32, 2, 1), ValueError, "^inputs must be 1 to 2147483646, not 4294967296$"),
    (lambda: bpnet.Network.load("w.txt", 2, 2**40, 1), ValueError, "^hidden units must be 1 to"),
    (lambda: bpnet.read_patterns("p.txt", 2, 1, most=2**31), ValueError,
     "^the pattern count must be 1 to 2147483647, not 2147483648$"),
    # Results of no number.
    (lambda: bpnet.results_text([[np.nan]]), ValueError, "outputs: nan at .0, 0. is not a finite"),
    (lambda: bpnet.results_text([[0.5]], [np.inf]), ValueError, "ids: inf at .0. is not a finite"),
    # Callbacks' answers that are neither true nor false.
    (lambda: xor().train(X, Y, 5, on_iteration=lambda q: "stop\udcff"), TypeError,
     r"^on_iteration must return None, True, False or 'report', not 'stop\\udcff'$"),
    (lambda: xor().train(X, Y, 5, on_report=lambda q, e, logged: np.arange(3)), TypeError,
     r"^on_report must return None, True or False, not array\(\[0, 1, 2\]\)$"),
    (lambda: xor().train(X, Y, 5, on_report=lambda q, e, logged: "report"), TypeError,
     "^on_report must return None, True or False, not 'report'$"),
    (lambda: xor().train(X, Y, 5, on_iteration=lambda q: b"report"), TypeError,
     "^on_iteration must return None, True, False or 'report', not b'report'$"),
])
def test_bad_arguments_raise_a_clear_error(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_python_ints_are_rounded_as_python_floats():
    net = xor()
    assert net.predict([[2**25 + 1, 3]]).tobytes() == \
        net.predict(np.array([[float(2**25 + 1), 3]]).astype(np.float32)).tobytes()


@pytest.mark.skipif(os.name != "posix", reason="file names as bytes")
def test_file_names_as_bytes_and_undecodable_names(tmp_path, monkeypatch):
    # bytes name the file they spell; a str with surrogate escapes (as
    # os.fsdecode makes of bytes that aren't UTF-8) the bytes it stands for.
    monkeypatch.chdir(tmp_path)
    odd = b"w\xff1.txt"
    net = xor()
    net.save(b"w1.txt")
    net.save(os.fsdecode(odd))
    assert sorted(os.listdir(b".")) == [b"w1.txt", odd]
    assert bpnet.Network.load(odd, 2, 2, 1).weights.tobytes() == net.weights.tobytes()
    assert bpnet.Network.load(pathlib.Path(os.fsdecode(odd)), 2, 2, 1).iteration == 0
    with pytest.raises(OSError, match="^can't open file no\udcff$"):
        bpnet.Network.load(b"no\xff", 2, 2, 1)
    # A run file's names as the file has them, as bpnet takes them.
    made = {}
    for name in ("program", "module"):
        folder = tmp_path / name
        folder.mkdir()
        (folder / os.fsdecode(b"p\xff.pat")).write_text(XOR_PATTERNS)
        (folder / os.fsdecode(odd)).write_text(" ".join(map(str, XOR_WEIGHTS)))
        (folder / "runs").write_bytes(b"1\nr\xfe.txt e\xfe.txt p\xff.pat w\xff1.txt w\xfe.txt 4 "
                                      b"100 2 2 1 0.5 0.9\n")
        monkeypatch.chdir(folder)
        if name == "program":
            subprocess.run([BPNET, "runs"], stdin=subprocess.DEVNULL, capture_output=True,
                           check=True)
        else:
            bpnet.run(b"runs")
        made[name] = {f: open(f, "rb").read() for f in os.listdir(b".")}
    assert made["module"] == made["program"] and b"w\xfe.txt" in made["module"]


def test_memory_that_cant_be_had_is_a_memory_error():
    # An address-space limit makes the arrays of a large training unobtainable.
    # The limit is set a little above what the process already uses, measured
    # after the imports: what numpy's libraries reserve when they load (a BLAS
    # reserves room per CPU it sees) must not decide the outcome. The BLAS is
    # also kept to one thread, so it reserves little in the first place.
    pytest.importorskip("resource")
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc/self/status to measure the process's own use")
    code = ("import resource, numpy as np, bpnet\n"
            "net = bpnet.Network(2000, 2000, 1)\n"
            "x = np.zeros((30000, 2000), np.float32)\n"
            "y = np.zeros((30000, 1), np.float32)\n"
            "used = next(int(line.split()[1]) * 1024 for line in open('/proc/self/status')\n"
            "            if line.startswith('VmSize:'))\n"
            "limit = used + (128 << 20)\n"
            "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
            "try:\n"
            "    net.train(x, y, 1)\n"
            "except MemoryError as e:\n"
            "    print('MemoryError', e)\n")
    import subprocess, sys
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    # (The library's words, not the allocator's "std::bad_alloc".)
    assert out.stdout.startswith("MemoryError not enough memory"), out.stdout + out.stderr


def test_overflow_raises_and_the_weights_are_not_saved(tmp_path):
    net = bpnet.Network(1, 1, 1)
    with pytest.raises(bpnet.ArithmeticOverflow, match="arithmetic overflow in iteration 0") as e:
        net.train([[1]], [[1e30]], 10, rate=3e38)
    assert e.value.result.ending == "overflow"
    with pytest.raises(ValueError, match="not all finite"):
        net.save(tmp_path / "w.txt")
    assert not (tmp_path / "w.txt").exists()


def test_on_report_sees_each_report_and_may_stop():
    seen = []
    result = xor().train(X, Y, 1000, rate=0.5, momentum=0.9, report=50, threshold=0,
                         on_report=lambda q, error, logged: seen.append((q, error)) or q < 200)
    assert result.ending == "stopped" and result.iteration == 200 and result.updates == 201
    assert seen == result.log == [(q, e) for q, e in result.log]
    assert [q for q, _ in seen] == [0, 50, 100, 150, 200]


def test_an_exception_in_on_report_keeps_the_whole_iterations():
    net = xor()

    def fail_at_100(q, error, logged):
        if q == 100:
            raise LookupError("from the callback")

    with pytest.raises(LookupError, match="from the callback"):
        net.train(X, Y, 1000, rate=0.5, momentum=0.9, report=50, threshold=0, on_report=fail_at_100)
    again = xor()
    again.train(X, Y, 101, rate=0.5, momentum=0.9, threshold=0)
    assert net.iteration == 101
    assert net.weights.tobytes() == again.weights.tobytes()


def test_ctrl_c_ends_after_the_iteration_in_progress():
    weights, x, y = big_case()
    net = bpnet.Network(40, 30, 8, weights=weights)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            net.train(x, y, bpnet.MOST_ITERATIONS, rate=0.1, momentum=0.9, threshold=0)
    finally:
        timer.cancel()
    done = net.iteration
    assert 0 < done < bpnet.MOST_ITERATIONS
    again = bpnet.Network(40, 30, 8, weights=weights)
    again.train(x, y, done, rate=0.1, momentum=0.9, threshold=0)
    assert net.weights.tobytes() == again.weights.tobytes()
    assert net.changes.tobytes() == again.changes.tobytes()


def test_other_threads_run_while_training():
    weights, x, y = big_case()
    net = bpnet.Network(40, 30, 8, weights=weights)
    reports, ticks = [], []
    trainer = threading.Thread(target=lambda: net.train(
        x, y, 400, rate=0.1, momentum=0.9, threshold=0, report=100,
        on_report=lambda q, e, logged: reports.append(time.monotonic())))
    trainer.start()
    refused = []
    while trainer.is_alive():
        ticks.append(time.monotonic())
        if reports:
            try:
                net.predict(x[:1])
            except RuntimeError as e:
                refused.append(str(e))
        time.sleep(0.001)
    trainer.join()
    assert len(reports) == 4
    assert any(reports[0] < t < reports[-1] for t in ticks)
    assert refused and refused[0] == "this network is training (in another thread)"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_fork_from_a_callback_trains_on_in_the_child():
    # The child has none of the training's threads: it goes on alone, to the
    # same bits, and ends; the parent goes on with its threads.
    weights, x, y = big_case()
    training = dict(rate=0.1, momentum=0.9, threshold=0, report=10, threads=4)
    whole = bpnet.Network(40, 30, 8, weights=weights)
    whole.train(x, y, 40, **training)
    net = bpnet.Network(40, 30, 8, weights=weights)
    forks = []

    def fork_at_20(q, error, logged):
        if q == 20:
            forks.append(os.fork())

    try:
        net.train(x, y, 40, on_report=fork_at_20, **training)
    finally:
        if forks == [0]:
            os._exit(0 if net.weights.tobytes() == whole.weights.tobytes() else 1)
    for wait in range(6000):  # (a child stuck joining threads it doesn't have never ends)
        pid, status = os.waitpid(forks[0], os.WNOHANG)
        if pid:
            break
        time.sleep(0.01)
    else:
        os.kill(forks[0], signal.SIGKILL)
        os.waitpid(forks[0], 0)
        pytest.fail("the child of the fork did not end")
    assert os.waitstatus_to_exitcode(status) == 0
    assert net.weights.tobytes() == whole.weights.tobytes()


def test_early_stopping_on_a_validation_set_from_the_callback(tmp_path):
    # The callback sees the network of the iteration just done: it predicts
    # a validation set with it, keeps the best copy and file, and stops once
    # the validation error has not improved for a while.
    weights, x, y = big_case(seed=7, n_pat=400)
    train, valid = slice(0, 300), slice(300, 400)
    training = dict(rate=0.2, momentum=0.9, threshold=0, report=10, threads=3)
    net = bpnet.Network(40, 30, 8, weights=weights)
    best = {"error": np.inf}

    def on_report(q, error, logged):
        assert net.iteration == q + 1
        e = float(np.mean((net.predict(x[valid]) - y[valid]) ** 2))
        if e < best["error"]:
            best.update(error=e, q=q, net=copy.copy(net), changes=net.changes)
            net.save(tmp_path / "best.txt")
        return q - best["q"] < 50

    result = net.train(x[train], y[train], 5000, on_report=on_report, **training)
    assert result.ending == "stopped" and 0 < best["q"] < result.iteration < 5000
    alone = bpnet.Network(40, 30, 8, weights=weights)
    alone.train(x[train], y[train], best["q"] + 1, **training)
    assert best["net"].weights.tobytes() == alone.weights.tobytes()
    assert best["changes"].tobytes() == alone.changes.tobytes()
    assert best["net"].iteration == alone.iteration
    assert float(np.mean((alone.predict(x[valid]) - y[valid]) ** 2)) == best["error"]
    assert (tmp_path / "best.txt").read_text() == alone.weights_text()
    # The copy trains on as the original would have.
    best["net"].train(x[train], y[train], result.iteration - best["q"], **training)
    assert best["net"].weights.tobytes() == net.weights.tobytes()


def test_a_callback_may_not_change_the_network_it_trains():
    net = xor()
    refused = []

    def on_iteration(q):
        if q == 3:
            for change in (lambda: setattr(net, "weights", XOR_WEIGHTS),
                           lambda: net.train(X, Y, 10)):
                with pytest.raises(RuntimeError, match="this network is training") as e:
                    change()
                refused.append(str(e.value))

    net.train(X, Y, 20, rate=0.5, momentum=0.9, threshold=0, on_iteration=on_iteration)
    assert refused == ["this network is training: its weights can't be set",
                       "this network is training already (one training at a time)"]
    again = xor()
    again.train(X, Y, 20, rate=0.5, momentum=0.9, threshold=0)
    assert net.weights.tobytes() == again.weights.tobytes()


def test_other_threads_are_refused_while_the_network_trains(tmp_path):
    net = xor()
    started, done = threading.Event(), threading.Event()

    def hold(q, error, logged):
        started.set()
        done.wait(60)

    trainer = threading.Thread(target=lambda: net.train(X, Y, 10, threshold=0, on_report=hold))
    trainer.start()
    try:
        assert started.wait(60)
        for call in (lambda: net.weights, lambda: net.changes, lambda: net.iteration,
                     lambda: net.predict(X), lambda: net.save(tmp_path / "w.txt"),
                     lambda: net.weights_text(), lambda: copy.copy(net),
                     lambda: setattr(net, "weights", XOR_WEIGHTS), lambda: net.train(X, Y, 5)):
            with pytest.raises(RuntimeError, match=r"^this network is training \(in another thread\)$"):
                call()
        assert repr(net) == "Network(2, 2, 1, training)"
    finally:
        done.set()
        trainer.join()
    assert net.iteration == 10 and not (tmp_path / "w.txt").exists()


def test_three_threads_training_one_network_make_one_training():
    # The first to start trains; the two others are refused while it does
    # (it waits in its first report until they are), not run alongside.
    net = xor()
    start, refused, results = threading.Barrier(3), [], []

    def hold(q, error, logged):
        if q == 0:
            for wait in range(6000):
                if len(refused) == 2:
                    break
                time.sleep(0.01)

    def train():
        start.wait()
        try:
            results.append(net.train(X, Y, 200, threshold=0, on_report=hold))
        except RuntimeError as e:
            refused.append(str(e))

    threads = [threading.Thread(target=train) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert refused == ["this network is training (in another thread)"] * 2
    assert len(results) == 1 and results[0].updates == 200 and net.iteration == 200


def test_a_prediction_is_of_one_set_of_weights():
    # Another thread trains the network and sets its weights while a long
    # prediction runs on its threads without the interpreter lock: every row's outputs are
    # still of the one set of weights the network had as the call began
    # (they were a mixture of the weights the network went through, and a
    # prediction could begin as a training did).
    rng = np.random.default_rng(5)
    net = bpnet.Network.random(30, 40, 5)
    x = rng.random((300000, 30)).astype(np.float32)
    y = rng.random((200, 5)).astype(np.float32)
    started, outputs, states = threading.Event(), [], [net.weights]

    def predict():
        started.set()
        while not outputs:
            try:
                outputs.append(net.predict(x))
            except RuntimeError:
                pass  # (refused while the network trains: tried again between two trainings)
    thread = threading.Thread(target=predict)
    thread.start()
    started.wait()
    while thread.is_alive():
        net.train(x[:200], y, 5, rate=2.0, report=1, on_report=lambda q, e, logged: None)
        states.append(net.weights)
        net.weights = net.weights * 0.5
        states.append(net.weights)
        time.sleep(0.001)  # (a moment between trainings for the prediction to begin in)
    thread.join()
    first = [k for k, w in enumerate(states)
             if np.array_equal(bpnet.Network(30, 40, 5, w).predict(x[:1]), outputs[0][:1])]
    assert len(states) > 1 and first
    assert np.array_equal(bpnet.Network(30, 40, 5, states[first[0]]).predict(x, threads=1),
                          outputs[0])


@pytest.mark.parametrize("callback", ["", "on_report=lambda q, e, logged: None",
                                      "on_iteration=lambda q: None"])
def test_a_training_on_a_daemon_thread_ends_with_the_interpreter(callback):
    # The interpreter ends a daemon thread that wants its lock back as it
    # exits, by unwinding it: through the training, whose threads are joined.
    code = ("import threading, time, numpy as np, bpnet\n"
            "rng = np.random.default_rng(3)\n"
            "w = rng.uniform(-0.5, 0.5, bpnet.Network.weight_count(40, 30, 8))\n"
            "net = bpnet.Network(40, 30, 8, weights=w.astype(np.float32))\n"
            "x = rng.integers(0, 2, (300, 40)).astype(np.float32)\n"
            "y = rng.integers(0, 2, (300, 8)).astype(np.float32)\n"
            "train = lambda: net.train(x, y, bpnet.MOST_ITERATIONS, threshold=0, threads=4, "
            f"{callback})\n"
            "threading.Thread(target=train, daemon=True).start()\n"
            "time.sleep(0.2)\n"
            "print('exit')\n")
    # Without a callback the training takes the lock back only now and then,
    # and may first want it after the interpreter has forgotten its threads:
    # a narrow window, so that case runs many times (at once).
    runs = 3 if callback else 16
    children = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(runs)]
    for child in children:
        stdout, stderr = child.communicate()
        assert (child.returncode, stdout, stderr) == (0, "exit\n", "")


def test_files_as_the_program_reads_and_writes_them(tmp_path):
    net = xor()
    net.save(tmp_path / "w.txt")
    assert (tmp_path / "w.txt").read_bytes() == b"0.5 -0.4 0.3 0.45 0.6 -0.2 0.7 -0.6 0.1 "
    loaded = bpnet.Network.load(tmp_path / "w.txt", 2, 2, 1)
    assert loaded.weights.tobytes() == net.weights.tobytes()
    # CR dropped wherever it stands, a Ctrl-Z ends the file, the last pattern without its id.
    (tmp_path / "p.txt").write_bytes(b"0 0 0 1\r\n0 1\r 1 2\n1 0 1\x1a 3\n1 1 0 4\n")
    x, y, ids = bpnet.read_patterns(tmp_path / "p.txt", 2, 1)
    assert x.dtype == y.dtype == ids.dtype == np.float32
    assert x.tolist() == [[0, 0], [0, 1], [1, 0]] and ids.tolist() == [1, 2, 0]
    assert bpnet.results_text([[0.5], [0.25]], [2.5, 3.5]) == \
        "0    0.500000  2     \n1    0.250000  4     \n"


def test_weights_are_a_copy_and_setting_them_starts_anew():
    net = xor()
    net.train(X, Y, 10, rate=0.5, momentum=0.9)
    w = net.weights
    w[0] = 99
    assert net.weights[0] != 99
    assert net.changes.any() and net.iteration == 10
    net.weights = XOR_WEIGHTS
    assert not net.changes.any() and net.iteration == 0


def test_help_tells_the_training():
    doc = bpnet.Network.train.__doc__
    for word in ("iterations", "rate", "momentum", "threshold", "report", "on_report", "threads",
                 "KeyboardInterrupt", "ArithmeticOverflow", "longer training"):
        assert word in doc


def test_the_iris_example_trains_as_the_program():
    import subprocess, sys
    script = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python" / "iris.py"
    out = subprocess.run([sys.executable, str(script), "--no-plot"], capture_output=True,
                         text=True, check=True).stdout
    assert out == ("training: threshold at iteration 60, error 0.034898\n"
                   "test: 47 of 50 flowers right (94%)\n")


def test_trainings_side_by_side_keep_their_own_bits():
    cases = [big_case(seed) for seed in (4, 5, 6)]
    training = dict(rate=0.1, momentum=0.9, threshold=0, report=10)
    alone = []
    for weights, x, y in cases:
        net = bpnet.Network(40, 30, 8, weights=weights)
        alone.append((net.train(x, y, 30, **training).log, net.weights.tobytes()))
    together = [None] * len(cases)

    def train(k):
        weights, x, y = cases[k]
        net = bpnet.Network(40, 30, 8, weights=weights)
        together[k] = (net.train(x, y, 30, **training).log, net.weights.tobytes())

    threads = [threading.Thread(target=train, args=(k,)) for k in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone


def test_weights_files_with_infinities_are_refused(tmp_path):
    (tmp_path / "w.txt").write_text("0 +INF 0 0")
    with pytest.raises(ValueError, match="weight 1 in .* is not a finite number"):
        bpnet.Network.load(tmp_path / "w.txt", 1, 1, 1)


@pytest.mark.parametrize("names, refused", [
    ("res.txt xor.pat xor.pat w0.txt w1.txt", "xor.pat"),  # the error log over the patterns
    ("w0.txt err.txt xor.pat w0.txt w1.txt", "w0.txt"),    # the results over the weights
    ("res.txt runs xor.pat w0.txt w1.txt", "runs"),        # the error log over the run file
])
def test_run_refuses_an_output_that_is_an_input_as_the_program_does(tmp_path, monkeypatch, names,
                                                                    refused):
    (tmp_path / "xor.pat").write_text("0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n")
    (tmp_path / "w0.txt").write_text(" ".join(map(str, XOR_WEIGHTS)))
    (tmp_path / "runs").write_text(f"1\n{names} 4 100 2 2 1 0.5 0.9\n")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError, match=f"^can't write file {refused}$"):
        bpnet.run("runs")
    program = subprocess.run([BPNET, "runs"], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True)
    assert (program.returncode, program.stderr.endswith(f": can't write file {refused}\n")) == \
        (1, True)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
