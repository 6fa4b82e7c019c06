"""bpnet: three-layer feed-forward networks of logistic units, trained by
batch back-propagation with momentum, with exactly the bits of the bpnet
program.

The same weights, patterns and settings give the same weights, error log and
results as ``bpnet`` with a run file, bit for bit, on every machine and at
every thread count. Arrays go in and come out as numpy float32.

    >>> import numpy as np, bpnet
    >>> net = bpnet.Network(2, 2, 1, weights=[0.5, -0.4, 0.3, 0.45, 0.6, -0.2, 0.7, -0.6, 0.1])
    >>> x = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=np.float32)
    >>> y = np.array([[0], [1], [1], [0]], dtype=np.float32)
    >>> result = net.train(x, y, iterations=1000, rate=0.5, momentum=0.9)
    >>> result.ending, result.iteration
    ('threshold', 400)

Arrays: one rule for numpy arrays of any real dtype (float64, int64, ...),
Python numbers in lists and tuples, and anything numpy.asarray takes (a
pandas DataFrame, a tensor): every value is rounded to the nearest float32,
the network's numbers, as bpnet's reader rounds a decimal (the same float32
for any decimal of up to 15 significant digits); a float32 array is taken as
it is. A value beyond float32's range (3.4e38) is refused, not made
infinite. With ``strict=True`` (train, predict, the constructor) a numpy
array holding a value that is not a float32 value (0.1 as float64, say) is
refused instead of rounded. Complex, object and text arrays are refused,
and so are infinities and NaN, and masked arrays with masked values. File
names may be str, bytes or path objects (a str stands for the bytes
os.fsencode makes). Errors: ValueError
for shapes, values and sizes, TypeError for types, OSError for files,
MemoryError for memory.
"""

import math as _math
import os as _os
import threading as _threading
import warnings as _warnings

import numpy as _np

from . import _core

__version__ = _core.__version__

__all__ = ["Network", "TrainingResult", "ArithmeticOverflow", "read_patterns", "results_text",
           "run", "train_many", "MOST_UNITS", "MOST_OUTPUTS", "MOST_PATTERNS", "MOST_ITERATIONS"]



def __dir__():
    # The interface, not the module's own helpers.
    return sorted(__all__ + ["__version__", "sklearn"])


MOST_UNITS = _core.MOST_UNITS            # inputs and hidden units of a network
MOST_OUTPUTS = _core.MOST_OUTPUTS
MOST_PATTERNS = _core.MOST_PATTERNS      # patterns of one training
MOST_ITERATIONS = _core.MOST_ITERATIONS  # iterations of one network, all trainings together

# The first line of a checkpoint file (Network.save_state).
_STATE_HEADER = "bpnet checkpoint 1"
# Its longest line, with room: eight numbers of nine significant digits.
_STATE_LONGEST_LINE = 256

# Dtypes every value of which is a float32 value.
_EXACT_KINDS = {"b"}
_EXACT_TYPES = {_np.dtype(t) for t in ("float16", "float32", "int8", "int16", "uint8", "uint16")}


class ArithmeticOverflow(ArithmeticError):
    """A training whose weights or error stopped being finite numbers.

    bpnet ends such a run with "arithmetic overflow in iteration N". The
    network is left with the weights that iteration made, which save() and
    predict() refuse; ``result`` holds the training's result up to there.
    """

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


def _float32(values, what, strict=False):
    """values as a C-contiguous float32 array, every value rounded to the
    nearest float32: numpy arrays of any real dtype, Python numbers in lists
    and tuples, and whatever numpy.asarray takes (a DataFrame, a tensor)
    alike. strict: a numpy array holding a value that is not a float32 value
    is refused instead (Python numbers are still rounded)."""
    given_array = isinstance(values, _np.ndarray)
    if isinstance(values, _np.ma.MaskedArray):
        # (Its values under the mask are no data: taken, they would train.)
        if _np.ma.is_masked(values):
            raise ValueError(f"{what}: a masked array with masked values; fill them "
                             "(.filled(value)) or leave their rows out")
        values = values.data
    a = _np.asarray(values)
    if not given_array and a.dtype == object:
        # Python ints beyond 64 bits are numbers too.
        try:
            a = _np.asarray(values, dtype=_np.float64)
        except OverflowError:
            raise ValueError(f"{what}: a value is beyond float32's range") from None
        except (TypeError, ValueError):
            pass
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{what}: dtype {a.dtype} can't be taken as float32 "
                        "(real numbers are wanted)")
    if a.dtype == _np.float32:
        return _np.ascontiguousarray(a)
    if a.dtype.kind in _EXACT_KINDS or a.dtype in _EXACT_TYPES:
        return _np.ascontiguousarray(a, dtype=_np.float32)
    with _np.errstate(over="ignore", invalid="ignore"):
        f = a.astype(_np.float32)
    if strict and given_array:
        with _np.errstate(over="ignore", invalid="ignore"):
            same = (f.astype(a.dtype) == a) | (_np.isnan(a) if a.dtype.kind == "f" else False)
        if not _np.all(same):
            where = tuple(int(k) for k in _np.argwhere(~same)[0])
            raise ValueError(f"{what}: {a[where]!r} at {list(where)} is not a float32 value "
                             "(strict=True); round it first with .astype(numpy.float32)")
    elif a.dtype.kind == "f":
        beyond = _np.isinf(f) & _np.isfinite(a)
        if _np.any(beyond):
            where = tuple(int(k) for k in _np.argwhere(beyond)[0])
            raise ValueError(f"{what}: {a[where]!r} at {list(where)} is beyond float32's range")
    return _np.ascontiguousarray(f)


def _finite(a, what):
    if not _np.all(_np.isfinite(a)):
        where = [int(k) for k in _np.argwhere(~_np.isfinite(a))[0]]
        raise ValueError(f"{what}: {a[tuple(where)]} at {where} is not a finite number")
    return a


def _rows(values, cols, what, strict=False):
    """values as an (n, cols) float32 array; a 1-D array is n rows when cols is 1."""
    a = _float32(values, what, strict)
    if a.ndim == 1 and cols == 1:
        a = a.reshape(-1, 1)
    if a.ndim != 2 or a.shape[1] != cols:
        raise ValueError(f"{what} must have the shape (n, {cols}), not {a.shape}")
    return _finite(a, what)


def _path(path):
    """A file name as the system takes it: a str (as os.fsencode makes it
    bytes, so that surrogate escapes give back the bytes they stand for),
    bytes, or a path object."""
    return _os.fsencode(path)


def _int(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, _np.integer)):
        raise TypeError(f"{what} must be a whole number, not {value!r}")
    return int(value)


def _count(value, name, what, most):
    """The argument `name`, a size or count from 1 to most (its range said as
    the library says it, beyond 32 bits too)."""
    value = _int(value, name)
    if not 1 <= value <= most:
        raise ValueError(f"{what} must be 1 to {most}, not {value}")
    return value


def _sizes(inputs, hidden, outputs):
    return (_count(inputs, "inputs", "inputs", MOST_UNITS),
            _count(hidden, "hidden", "hidden units", MOST_UNITS),
            _count(outputs, "outputs", "outputs", MOST_OUTPUTS))


def _real(value, what):
    """value as a float32: float32 values exactly, others rounded to the nearest."""
    if isinstance(value, bool) or not isinstance(value, (int, float, _np.integer, _np.floating)):
        raise TypeError(f"{what} must be a number, not {value!r}")
    with _np.errstate(over="ignore"):
        f = _np.float32(value)
    if _math.isinf(f) and not _math.isinf(value):
        raise ValueError(f"{what} {value!r} is beyond float32's range")
    return float(f)


def _threads(threads):
    """A thread count as the core takes it: 1 to MOST_THREADS, 0 for None (chosen)."""
    if threads is None:
        return 0
    if not 1 <= _int(threads, "threads") <= _core.MOST_THREADS:
        raise ValueError(f"threads must be 1 to {_core.MOST_THREADS}, not {threads}")
    return int(threads)


def _callbacks(**callbacks):
    for name, callback in callbacks.items():
        if callback is not None and not callable(callback):
            raise TypeError(f"{name} must be callable")


def _threshold(value, beyond=False):
    """value as a float32 threshold; beyond: a value beyond float32's range is
    an infinity (as bpnet reads its -d option), not refused."""
    if beyond and not isinstance(value, bool) and isinstance(
            value, (int, float, _np.integer, _np.floating)):
        try:
            value = float(value)
        except OverflowError:
            value = _math.inf if value > 0 else -_math.inf
        with _np.errstate(over="ignore"):
            value = float(_np.float32(value))
    value = _real(value, "threshold")
    if _math.isnan(value):
        raise ValueError("the threshold must be a number")
    return value


def _rules(stop_margin, check, update, order):
    """The training rules beyond the classic ones, as the module's core takes
    them: (margin, check, per pattern, shuffled, seed)."""
    margin = 0.0
    if stop_margin is not None:
        margin = _real(stop_margin, "stop_margin")
        if not 0 < margin < _math.inf:
            raise ValueError(f"stop_margin must be a number greater than 0, not {stop_margin!r}")
    if check is None:
        check = 0  # the report interval
    elif not 1 <= _int(check, "check") <= MOST_ITERATIONS:
        raise ValueError(f"check must be 1 to {MOST_ITERATIONS}, not {check}")
    if update not in ("batch", "pattern"):
        raise ValueError(f"update must be 'batch' or 'pattern', not {update!r}")
    seed = None
    if isinstance(order, str) and order.startswith("shuffle:"):
        digits = order[len("shuffle:"):]
        if digits.isascii() and digits.isdigit() and int(digits) <= 0xFFFFFFFF:
            seed = int(digits)
    if order != "fixed" and seed is None:
        raise ValueError("order must be 'fixed' or 'shuffle:SEED' (SEED a whole number from 0 "
                         f"to 4294967295), not {order!r}")
    if seed is not None and update != "pattern":
        raise ValueError("order='shuffle:SEED' needs update='pattern'")
    return margin, check, update == "pattern", seed is not None, seed or 0


class TrainingResult:
    """What a training did.

    ending      how it ended: "limit" (it ran all its iterations),
                "threshold" (a measured error was below the threshold),
                "margin" (every output was within stop_margin of its target)
                or "stopped" (on_report or on_iteration returned False); an overflow raises
                ArithmeticOverflow, Ctrl-C KeyboardInterrupt
    iteration   the iteration at which the loop ended, as the error log's
                closing line names it: the one it stopped in, or the end of
                its iterations
    error       the final error: the squared error summed over the outputs,
                averaged over the patterns, of ``outputs``
    updates     the weight updates this training applied
    exp_overflows  times a unit's exponential met its overflow limit (bpnet
                writes an "exp: OVERFLOW error" line for each; the training
                goes on)
    log         the error log's lines as (iteration, error) pairs, one every
                ``report`` iterations
    outputs     (n, outputs) float32: the outputs of the last forward pass,
                computed before the last update, which the results file lists
    """

    __slots__ = ("ending", "iteration", "error", "updates", "exp_overflows", "log", "outputs",
                 "_log_text")

    def __init__(self, ending, iteration, error, updates, exp_overflows, log, outputs, log_text):
        self.ending = ending
        self.iteration = iteration
        self.error = error
        self.updates = updates
        self.exp_overflows = exp_overflows
        self.log = log
        self.outputs = outputs
        self._log_text = log_text

    def log_text(self):
        """The error log file's text, as bpnet writes it for this training."""
        return self._log_text

    def results_text(self, ids=None):
        """The results file's text of ``outputs``, with the patterns' identifiers
        (default 0 for each), as bpnet writes it."""
        return results_text(self.outputs, ids)

    def __repr__(self):
        return (f"TrainingResult(ending={self.ending!r}, iteration={self.iteration}, "
                f"error={self.error:.6f}, updates={self.updates})")


def _slot_names(cls):
    """The instance attributes a class's __slots__ makes."""
    slots = cls.__dict__.get("__slots__", ())
    slots = (slots,) if isinstance(slots, str) else slots
    # (A name of two leading underscores is kept under the class's name.)
    return [f"_{cls.__name__.lstrip('_')}{name}" if name.startswith("__") and not name.endswith("__") else name
            for name in slots if name not in ("__dict__", "__weakref__")]


class Network:
    """A network of `inputs` input units, `hidden` logistic hidden units and
    `outputs` logistic output units, every hidden and output unit with a bias.

    Network(inputs, hidden, outputs, weights=None, *, strict=False)

    weights: the weights in the weights file's order (for each hidden unit
    its weights from the inputs, then its bias; then for each output unit its
    weights from the hidden units, then its bias), any shape, as many as
    ``Network.weight_count(inputs, hidden, outputs)``; default all 0 (bpnet
    never makes weights up: ``bpnet-init`` writes a file of random ones).
    Sizes are 1 to MOST_UNITS (outputs to MOST_OUTPUTS).
    """

    def __init__(self, inputs, hidden, outputs, weights=None, *, strict=False):
        sizes = _sizes(inputs, hidden, outputs)
        if weights is None:
            core = _core.Network(*sizes)
        else:
            w = _finite(_float32(weights, "weights", strict).reshape(-1), "weights")
            core = _core.Network(*sizes, w)
        self._own(core)

    def _own(self, core):
        self._net = core
        # Held while the network trains, by the thread that trains it.
        self._training = _threading.Lock()
        self._trainer = None
        # Held for a look at the network and for a training's claim of it, so
        # that no training starts between a look's check and the look.
        self._guard = _threading.Lock()

    @classmethod
    def random(cls, inputs, hidden, outputs, seed=1, scale=0.5, fan_in=False):
        """A network of random weights: those of the file ``bpnet-init --inputs
        INPUTS --hidden HIDDEN --outputs OUTPUTS --seed SEED --range SCALE``
        writes (with ``--fan-in`` for fan_in=True), bit for bit as bpnet reads
        that file (its six significant digits), so that a training from them
        is bpnet's training from that file.

        Every weight is drawn uniformly from [-scale, scale] (with fan_in,
        scale / sqrt(inputs) for the weights into the hidden units and
        scale / sqrt(hidden) for those into the outputs) by splitmix64 from
        seed (0 to 2**64 - 1), one 64-bit number per weight in the weights
        file's order."""
        seed = _int(seed, "seed")
        if not 0 <= seed < 1 << 64:
            raise ValueError(f"seed must be 0 to 2**64 - 1, not {seed}")
        if isinstance(scale, bool) or not isinstance(scale, (int, float, _np.integer, _np.floating)):
            raise TypeError(f"scale must be a number, not {scale!r}")
        scale = float(scale)
        if not 0 <= scale <= 3e38:
            raise ValueError(f"scale must be a number from 0 to 3e38, not {scale!r}")
        sizes = [_int(v, name) for v, name in ((inputs, "inputs"), (hidden, "hidden"),
                                               (outputs, "outputs"))]
        net = cls(*sizes)  # the sizes checked before any weight is drawn
        n_in, n_hidden, n_out = sizes
        first = n_hidden * (n_in + 1)
        count = first + n_out * (n_hidden + 1)
        # splitmix64: the state after k calls is seed + k * golden (mod 2**64),
        # so every number can be made at once.
        u64 = _np.uint64
        with _np.errstate(over="ignore"):
            z = u64(seed) + u64(0x9E3779B97F4A7C15) * _np.arange(1, count + 1, dtype=u64)
            z = (z ^ (z >> u64(30))) * u64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> u64(27))) * u64(0x94D049BB133111EB)
            z ^= z >> u64(31)
        # The top 24 bits as an odd multiple of 2**-24 in (-1, 1), exact in
        # double; times the layer's range in double, rounded once to float32.
        k = (z >> u64(40)).astype(_np.int64)
        unit = (2 * k + 1 - (1 << 24)).astype(_np.float64) / 16777216.0
        ranges = _np.empty(count)
        ranges[:first] = scale / _math.sqrt(n_in) if fan_in else scale
        ranges[first:] = scale / _math.sqrt(n_hidden) if fan_in else scale
        net.weights = (ranges * unit).astype(_np.float32)
        # As the file has them: six significant digits, read back as bpnet
        # reads a decimal (to the nearest float32).
        net.weights = _np.array(net.weights_text().split(), dtype=_np.float64).astype(_np.float32)
        return net

    @staticmethod
    def weight_count(inputs, hidden, outputs):
        """The number of weights of a network of these sizes."""
        return hidden * (inputs + 1) + outputs * (hidden + 1)

    @classmethod
    def load(cls, path, inputs, hidden, outputs):
        """Reads a weights file as bpnet does: numbers missing at its end, or
        after a word no number begins with, are 0."""
        net = cls.__new__(cls)
        net._own(_core.Network.load(_path(path), *_sizes(inputs, hidden, outputs)))
        return net

    def save(self, path):
        """Writes the weights file, byte for byte as bpnet writes it (six
        significant digits; a temporary renamed over the old file)."""
        path = _path(path)
        self._read(lambda: self._net.save(path))

    def weights_text(self):
        """The weights file's text."""
        return self._read(self._net.weights_text)

    inputs = property(lambda self: self._net.inputs, doc="Input units.")
    hidden = property(lambda self: self._net.hidden, doc="Hidden units.")
    outputs = property(lambda self: self._net.outputs, doc="Output units.")

    @property
    def weights(self):
        """The weights in the weights file's order: a new 1-D float32 array (a
        copy; changing it changes nothing in the network). Setting them (any
        array of as many values, as the constructor takes them) starts a new
        training, as loading a file does: the changes are cleared and
        ``iteration`` is 0."""
        return self._read(self._net.get_weights)

    @weights.setter
    def weights(self, values):
        self._idle()
        self._net.set_weights(_finite(_float32(values, "weights").reshape(-1), "weights"))

    @property
    def changes(self):
        """Each weight's last change (a copy, in the weights' order): the
        momentum term of the next update; 0 after loading or setting weights."""
        return self._read(self._net.get_changes)

    @property
    def iteration(self):
        """Weight updates applied since the weights were loaded or set. A
        training numbers its iterations from here, so a training continued by
        another train() call goes on exactly as one longer training would."""
        return self._read(lambda: self._net.iteration)

    def train(self, inputs, targets, iterations, rate=0.15, momentum=0.075, threshold=0.04,
              report=100, on_report=None, threads=None, on_iteration=None, stop_margin=None,
              check=None, update="batch", order="fixed", strict=False):
        """Trains by batch back-propagation with momentum; returns a TrainingResult.

        inputs      (n, inputs) array, one pattern a row (n from 1 to MOST_PATTERNS)
        targets     (n, outputs) array (or (n,) for one output)
        iterations  iterations to run at most (0 to MOST_ITERATIONS, less the
                    network's iteration)
        rate        learning rate: it multiplies the error's gradient summed
                    over the patterns, not their mean (bpnet's classic rule),
                    so the same rate takes bigger steps with more patterns; a
                    rate r meant for the mean gradient is r / n here (n the
                    patterns). With update="pattern" each update is from one
                    pattern's gradient.
        momentum    times each weight's last change, added to its change.
                    rate and momentum are float32: a Python float is rounded
                    to the nearest float32 (a run file's decimal gives the
                    same float32 for any decimal of up to 15 digits)
        threshold   the training stops once a measured error is below it (0: never)
        report      every `report` iterations (by the network's iteration
                    count: 0, report, 2 * report, ...) the error is measured,
                    logged and tested against the threshold
        on_report   called as on_report(iteration, error, logged) at each
                    report step; returning False stops the training there
                    (None or True go on). In either callback the network
                    is that of the iteration just done (weights, changes,
                    iteration; predict, save and copies work); changing it
                    or training it again is a RuntimeError
        threads     threads to train on, 1 to 1024; None: chosen from the CPUs
                    and the size of the work. The bits never depend on it.
        on_iteration  called as on_iteration(iteration) after every
                    iteration's update, before its report step: False stops
                    the training there (as bpnet's Escape key does), "report"
                    makes it a report step (as the E key does: measured, given
                    to on_report and tested against the threshold, logged only
                    when due); None or True go on. It costs a call into Python
                    per iteration.

        The rules beyond the classic ones, as bpnet's double-dash options:
        stop_margin the training also stops once every output of every
                    pattern is less than stop_margin from its target (a
                    number greater than 0; None: no such rule)
        check       the threshold and the margin are tested every `check`
                    iterations instead of every `report` (1 to MOST_ITERATIONS)
        update      "batch" (every weight changed once per iteration) or
                    "pattern" (after every pattern, from its terms alone)
        order       with update="pattern": "fixed" (the patterns' order) or
                    "shuffle:SEED" (each iteration's order drawn from SEED, 0
                    to 4294967295, and the iteration's number)
        strict      True: a numpy array (inputs, targets) holding a value that
                    is not a float32 value is refused instead of rounded

        Each iteration presents every pattern (the forward pass stores the
        outputs), then changes every weight once, exactly as bpnet does; the
        weights after the last iteration run stay in the network, also when
        the training is stopped. The interpreter lock is released while
        training, so other Python threads run. Ctrl-C (KeyboardInterrupt)
        ends the training after the iteration in progress and is raised with
        that iteration's weights in the network. An exception raised by
        on_report is raised the same way. If a weight or the error stops
        being a finite number, ArithmeticOverflow is raised.

        Training continued by another call goes on exactly as one longer
        training would, bit for bit: the network keeps each weight's last
        change (the momentum) and its iteration count, so the report steps
        and the updates are those of the longer training.
        """
        return self._train(inputs, targets, iterations, rate, momentum, threshold, report,
                           on_report, threads, on_iteration, stop_margin, check, update, order,
                           strict)

    def _train(self, inputs, targets, iterations, rate, momentum, threshold, report, on_report,
               threads, on_iteration, stop_margin, check, update, order, strict,
               terminate=False):
        # terminate: a run file's training, which SIGTERM and SIGHUP end too
        # (raising _core.Terminated), as they end bpnet's.
        x = _rows(inputs, self.inputs, "inputs", strict)
        y = _rows(targets, self.outputs, "targets", strict)
        if x.shape[0] != y.shape[0]:
            raise ValueError(f"{x.shape[0]} input rows but {y.shape[0]} target rows")
        iterations = _int(iterations, "iterations")
        report = _int(report, "report")
        # Beyond 32 bits here; the library says the rest of each range.
        if not 0 <= iterations <= MOST_ITERATIONS:
            raise ValueError(f"iterations must be 0 to {MOST_ITERATIONS - self.iteration}, "
                             f"not {iterations}")
        if not 1 <= report <= MOST_ITERATIONS:
            raise ValueError(f"the report interval must be 1 to {MOST_ITERATIONS}, not {report}")
        threads = _threads(threads)
        _callbacks(on_report=on_report, on_iteration=on_iteration)
        margin, check_every, per_pattern, shuffled, seed = _rules(stop_margin, check, update, order)
        ids = _np.zeros(x.shape[0], dtype=_np.float32)
        rate, momentum = _real(rate, "rate"), _real(momentum, "momentum")
        threshold = _threshold(threshold)
        settings = dict(iterations=iterations, rate=rate, momentum=momentum, threshold=threshold,
                        report=report, threads=threads, stop_margin=margin, check=check_every,
                        per_pattern=per_pattern, shuffle=shuffled, seed=seed,
                        on_report=on_report, on_iteration=on_iteration, terminate=terminate)
        self._claim()
        try:
            fields = self._net.train(x, y, ids, settings)
        finally:
            self._trainer = None
            self._training.release()
        result = TrainingResult(*fields)
        if result.ending == "overflow":
            raise ArithmeticOverflow(f"arithmetic overflow in iteration {result.iteration}", result)
        return result

    def predict(self, inputs, threads=None, strict=False):
        """The outputs for each row of `inputs` ((n, inputs) array) as an
        (n, outputs) float32 array; no weight changes. The outputs are those
        the next training's forward pass would compute, bit for bit, and are
        made by that same pass (its vector kernels, on `threads` threads, 1
        to 1024; None: chosen as a training chooses), as fast."""
        self._idle()
        x, threads = _rows(inputs, self.inputs, "inputs", strict), _threads(threads)
        # (A copy of its own: other threads may train the network or set its
        # weights while the outputs are made without the interpreter lock.)
        return self._read(self._net.copy).predict(x, threads)

    # Checkpoints: the whole state a training goes on from (weights, each
    # weight's last change, the iteration count), every float exactly.

    def _state(self):
        return self._read(lambda: (self.inputs, self.hidden, self.outputs,
                                   self._net.get_weights(), self._net.get_changes(),
                                   self._net.iteration))

    @classmethod
    def _from_state(cls, inputs, hidden, outputs, weights, changes, iteration):
        # (As load() makes one: a subclass's __init__ may take other arguments.)
        net = cls.__new__(cls)
        net._own(_core.Network(*_sizes(inputs, hidden, outputs)))
        w = _np.ascontiguousarray(weights, dtype=_np.float32).reshape(-1)
        c = _np.ascontiguousarray(changes, dtype=_np.float32).reshape(-1)
        net._net.set_state(w, c, _int(iteration, "iteration"))
        return net

    # The attributes of the network itself, which a copy makes anew.
    _OWN = frozenset(("_net", "_training", "_trainer", "_guard"))

    def __reduce__(self):
        # pickle, copy.copy and copy.deepcopy: a network of its own with the
        # same state, bit for bit (a network in training refuses), of the
        # same class, with the other attributes a subclass gave it (its
        # __getstate__'s, where it has one; the copy's __setstate__ takes
        # them where it has one).
        getstate = getattr(type(self), "__getstate__", None)
        if getstate is not None and getstate is not getattr(object, "__getstate__", None):
            state = self.__getstate__()
            if isinstance(state, dict):  # (made from __dict__, perhaps)
                state = {k: v for k, v in state.items() if k not in Network._OWN}
        else:
            state = {k: v for k, v in self.__dict__.items() if k not in Network._OWN}
            slots = {name: getattr(self, name)
                     for c in type(self).__mro__ for name in _slot_names(c)
                     if hasattr(self, name)}
            state = (state or None, slots) if slots else state or None
        return (type(self)._from_state, self._state(), state)

    def save_state(self, path):
        """Writes a checkpoint file: the sizes, the iteration count, the
        weights and their last changes, every float exactly (nine
        significant digits, which give back the same float32). load_state()
        reads it back into a network whose training goes on bit for bit as
        this one's would (the weights file of save() keeps six digits and no
        momentum). Text, written whole or not at all."""
        inputs, hidden, outputs, weights, changes, iteration = self._state()

        def rows(values):
            return "".join(" ".join("%.9g" % v for v in values[k:k + 8]) + "\n"
                           for k in range(0, len(values), 8))
        text = (f"{_STATE_HEADER}\nsizes {inputs} {hidden} {outputs}\niteration {iteration}\n"
                f"weights\n{rows(weights.tolist())}changes\n{rows(changes.tolist())}end\n")
        _core.write_text_file(_path(path), text)

    @classmethod
    def load_state(cls, path):
        """Reads a checkpoint file that save_state() wrote; a network of its
        sizes, weights, changes and iteration count. A file that is not one
        is a ValueError naming its line."""
        path = _os.fsdecode(path)
        try:
            f = open(path, "rb")
        except OSError as e:
            raise OSError(f"can't open file {path} ({e.strerror})") from None
        with f:
            return cls._read_state(path, f)

    @classmethod
    def _read_state(cls, path, f):
        # Line by line, none longer than save_state writes them, so that a
        # file that is no checkpoint (a device, a pipe that never ends) is
        # refused at its first bad line instead of read whole.
        where, pushed = [0], []

        def line(what):
            if pushed:
                where[0] += 1
                return pushed.pop()
            try:
                raw = f.readline(_STATE_LONGEST_LINE + 1)
            except OSError as e:
                raise OSError(f"can't read file {path} ({e.strerror})") from None
            where[0] += 1
            if not raw:
                raise ValueError(f"{path}: not a bpnet checkpoint (it ends before {what})")
            if len(raw) > _STATE_LONGEST_LINE:
                raise bad("a line longer than a checkpoint's")
            return raw.decode("ascii", errors="replace").rstrip("\n")

        def bad(what):
            return ValueError(f"{path}, line {where[0]}: not a bpnet checkpoint ({what})")
        if line("its first line") != _STATE_HEADER:
            raise bad(f"the first line must be '{_STATE_HEADER}'")
        fields = line("the sizes").split()
        if len(fields) != 4 or fields[0] != "sizes" or not all(f.isdigit() for f in fields[1:]):
            raise bad("'sizes INPUTS HIDDEN OUTPUTS' wanted")
        inputs, hidden, outputs = (int(f) for f in fields[1:])
        fields = line("the iteration").split()
        if len(fields) != 2 or fields[0] != "iteration" or not fields[1].isdigit():
            raise bad("'iteration N' wanted")
        iteration = int(fields[1])
        if iteration > MOST_ITERATIONS:
            raise bad(f"iteration beyond {MOST_ITERATIONS}")
        count = cls.weight_count(inputs, hidden, outputs)

        def block(name, following):
            if line(name) != name:
                raise bad(f"'{name}' wanted")
            values = []
            while True:
                text = line(following)
                if text == following:
                    break
                if not text.strip():
                    raise bad("a number wanted")
                try:
                    values += [float(v) for v in text.split()]
                except ValueError:
                    raise bad("a number wanted") from None
                if len(values) > count:
                    raise bad(f"more than {count} {name}")
            if len(values) != count:
                raise bad(f"{len(values)} {name}, a {inputs}-{hidden}-{outputs} network has {count}")
            with _np.errstate(over="ignore"):
                return _np.array(values, dtype=_np.float64).astype(_np.float32)
        weights = block("weights", "changes")
        where[0] -= 1
        pushed.append("changes")
        changes = block("changes", "end")
        return cls._from_state(inputs, hidden, outputs, weights, changes, iteration)

    def _read(self, read):
        """read(), refused (as _idle refuses) from another thread while the
        network trains, with no training starting meanwhile."""
        with self._guard:
            self._idle()
            return read()

    def _claim(self):
        """The network for a training on this thread: refused while another
        trains it (one training at a time)."""
        with self._guard:
            if not self._training.acquire(blocking=False):
                self._idle()
                raise RuntimeError("this network is training already (one training at a time)")
            self._trainer = _threading.get_ident()

    def _idle(self):
        """Refuses a call from another thread while the network trains. The
        training's own callbacks may use the network: it is that of the
        iteration just done."""
        if self._training.locked() and self._trainer != _threading.get_ident():
            raise RuntimeError("this network is training (in another thread)")

    def __repr__(self):
        try:
            count = f"iteration={self.iteration}"
        except RuntimeError:
            count = "training"
        return f"Network({self.inputs}, {self.hidden}, {self.outputs}, {count})"


def train_many(networks, inputs, targets, iterations, rate=0.15, momentum=0.075,
               threshold=0.04, report=100, stop_margin=None, check=None, threads=None,
               strict=False):
    """Trains many networks at once; returns a list of TrainingResult, one per network.

    Each network trains exactly as ``network.train(inputs, targets,
    iterations, rate=..., ...)`` alone would, bit for bit: the same weights,
    changes, log, error and outputs. Small networks of the same sizes and
    pattern count train side by side, one in each vector lane of the CPU,
    several times faster per network than one after the other; a training
    that ends (its threshold, margin or iterations) leaves its lane to the
    next, and the others go on.

    networks    a list of Network, each given once
    inputs, targets  one (n, inputs) and (n, outputs) pair of arrays for all
                the networks, or two lists of numpy arrays, one per network
                (each inputs array 2-D, as Network.train takes them)
    iterations, rate, momentum, threshold, report, stop_margin, check
                as Network.train takes them: one value for all, or a list
                of values, one per network
    threads     threads to train on, 1 to 1024, each taking a pack of networks
                of one shape at a time; None: the CPUs the process may use.
                The bits never depend on it.
    strict      as Network.train takes it, for every array

    Every network and setting is checked before any network trains; on an
    error no network has changed. A network whose weights or error stopped
    being finite numbers has a result with ending "overflow" (train() raises
    ArithmeticOverflow for it; here it would take the others' results with
    it), and keeps the weights that iteration made. The interpreter lock is
    released while the networks train; Ctrl-C is seen once they are done.
    """
    networks = list(networks)
    n = len(networks)
    if threads is None:
        threads = 0  # the CPUs
    elif not 1 <= _int(threads, "threads") <= _core.MOST_THREADS:
        raise ValueError(f"threads must be 1 to {_core.MOST_THREADS}, not {threads}")
    for k, net in enumerate(networks):
        if not isinstance(net, Network):
            raise TypeError(f"networks[{k}] must be a Network, not {type(net).__name__}")
    if len({id(net) for net in networks}) != n:
        raise ValueError("a network is given more than once")

    def each(value, what):
        if isinstance(value, (list, tuple)):
            if len(value) != n:
                raise ValueError(f"{what}: {len(value)} values for {n} networks")
            return list(value)
        return [value] * n

    # A list of 2-D numpy arrays is one per network (as one array it would
    # be 3-D, which no network takes); anything else is one array for all.
    own = isinstance(inputs, (list, tuple)) and len(inputs) > 0 and all(
        isinstance(x, _np.ndarray) and x.ndim == 2 for x in inputs)
    if own:
        if not isinstance(targets, (list, tuple)):
            raise ValueError("inputs are a list of arrays, one per network: so must targets be")
        xs, ys = each(inputs, "inputs"), each(targets, "targets")
    else:
        xs, ys = [inputs] * n, [targets] * n
    settings = [each(v, w) for v, w in ((iterations, "iterations"), (rate, "rate"),
                                         (momentum, "momentum"), (threshold, "threshold"),
                                         (report, "report"), (stop_margin, "stop_margin"),
                                         (check, "check"))]
    sets, runs, seen = [], [], {}
    for k, net in enumerate(networks):
        key = (id(xs[k]), id(ys[k]), net.inputs, net.outputs)
        if key not in seen:
            x = _rows(xs[k], net.inputs, f"inputs of network {k}", strict)
            y = _rows(ys[k], net.outputs, f"targets of network {k}", strict)
            if x.shape[0] != y.shape[0]:
                raise ValueError(f"network {k}: {x.shape[0]} input rows but {y.shape[0]} target rows")
            seen[key] = len(sets)
            sets.append((x, y))
        its, r, m, t, rep, margin, chk = (s[k] for s in settings)
        its, rep = _int(its, "iterations"), _int(rep, "report")
        if not 0 <= its <= MOST_ITERATIONS:
            raise ValueError(f"iterations must be 0 to {MOST_ITERATIONS - net.iteration}, not {its}")
        if not 1 <= rep <= MOST_ITERATIONS:
            raise ValueError(f"the report interval must be 1 to {MOST_ITERATIONS}, not {rep}")
        margin, chk, _, _, _ = _rules(margin, chk, "batch", "fixed")
        runs.append((net._net, seen[key], its, _real(r, "rate"), _real(m, "momentum"),
                     _real(t, "threshold"), rep, margin, chk))
    held = []
    try:
        for net in networks:
            net._claim()
            held.append(net)
        fields = _core.train_many(sets, runs, threads)
    finally:
        for net in held:
            net._trainer = None
            net._training.release()
    return [TrainingResult(*f) for f in fields]


def read_patterns(path, inputs, outputs, most=MOST_PATTERNS):
    """Reads a pattern file as bpnet reads it; returns (inputs, targets, ids):
    float32 arrays of the shapes (n, inputs), (n, outputs) and (n,).

    Per pattern the file holds its inputs, its targets and an identifier.
    CR bytes are dropped and a Ctrl-Z ends the file; numbers are read as bpnet
    reads them. Reading stops at the first pattern whose inputs are not all
    there, or after `most` patterns; a pattern whose targets or identifier
    are missing counts, with 0 for them. A file without any pattern is an
    OSError.
    """
    return _core.read_patterns(_path(path), _count(inputs, "inputs", "inputs", MOST_UNITS),
                               _count(outputs, "outputs", "outputs", MOST_OUTPUTS),
                               _count(most, "most", "the pattern count", MOST_PATTERNS))


def results_text(outputs, ids=None):
    """The results file's text for (n, outputs) outputs and n identifiers
    (default 0 each): per pattern its number, its outputs in six decimals and
    its identifier rounded to a whole number, as bpnet writes it."""
    o = _finite(_float32(outputs, "outputs"), "outputs")
    if o.ndim != 2:
        raise ValueError(f"outputs must have the shape (n, outputs), not {o.shape}")
    i = (_np.zeros(o.shape[0], _np.float32) if ids is None
         else _finite(_float32(ids, "ids").reshape(-1), "ids"))
    return _core.results_text(o, i, o.shape[1])


def run(path, report=100, threshold=0.04, threads=None, on_iteration=None, stop_margin=None,
        check=None, wide_counts=False, update="batch", order="fixed"):
    """Makes the runs of a run file as ``bpnet`` does, file for file: for each
    record its final weights, error log and results, byte for byte as bpnet
    writes them (report and threshold are bpnet's -e and -d, read as bpnet
    reads them: a threshold beyond float32's range is an infinity; stop_margin,
    check, wide_counts, update and order its --stop-margin, --check,
    --wide-counts, --update and --order, as Network.train takes them).
    Returns a list of TrainingResult, one per run. Nothing is written to the
    console; a short pattern file, and a results file that can't be written
    (bpnet writes those results to the console), give a warning with bpnet's
    message, as bpnet goes on. on_iteration is given to every run's training
    (Network.train): it can do what bpnet's keys do.

    Each record is read when the runs before it are made, and each error log
    is written line by line as the training goes, so that a failing run
    leaves the files bpnet leaves. A failure raises with bpnet's message
    (OSError for files, ValueError for bad counts, ArithmeticOverflow; the
    log keeps its lines); the runs before it keep their files. Final
    weights that can't be written go to a rescue file, and so do the weights
    trained so far when the log can't be written: "can't write file W1;
    the weights were saved in W1.rescued instead". Ctrl-C raises
    KeyboardInterrupt with the weights of the last whole iteration saved in
    WEIGHTSOUT.interrupted: "interrupted at iteration N; the weights were
    saved in W1.interrupted". On the main thread SIGTERM and SIGHUP (where
    the program has set no handler of its own for them) end the training as
    Ctrl-C does and save the same file; then bpnet's line goes to the error
    stream and the signal ends the process, as it ends bpnet.
    """
    # bpnet's interval is a 16-bit count (32-bit with wide counts), and its
    # remainder test is that of the count's absolute value.
    bits = 32 if wide_counts else 16
    report = (_int(report, "report") + (1 << (bits - 1))) % (1 << bits) - (1 << (bits - 1))
    if report == 0:
        raise ValueError("report interval must not be 0")
    report = min(abs(report), MOST_ITERATIONS)
    rules = dict(stop_margin=stop_margin, check=check, update=update, order=order)
    # (Refused before any file is touched, as bpnet refuses its options: a
    # log opened first would be emptied.)
    _rules(**rules)
    _threads(threads)
    _callbacks(on_iteration=on_iteration)
    threshold = _threshold(threshold, beyond=True)
    results = []
    runs = _core.RunFileReader(_path(path), bool(wide_counts))
    for _ in range(runs.count):
        r = runs.next()  # each record when the runs before it are made, as bpnet reads them
        if min(r["pattern_count"], r["inputs"], r["hidden"], r["outputs"]) < 1:
            # A count below 1 (0, or a 16-bit count that wrapped): bpnet makes
            # no arrays of it and says so in these words.
            raise ValueError("Sorry! Not enough memory for nodes")
        try:
            net = Network.load(r["weights"], r["inputs"], r["hidden"], r["outputs"])
        except ValueError as e:
            # Weights beyond float's range (a file's 1e39): bpnet trains from
            # them, and its first update overflows (see _make_run).
            if r["iterations"] <= 0 or not (str(e).startswith("weight ") and
                                            str(e).endswith(" is not a finite number")):
                raise
            net = None
        x, y, ids = read_patterns(r["patterns"], r["inputs"], r["outputs"], r["pattern_count"])
        if len(ids) < r["pattern_count"]:
            _warnings.warn(f"bpnet:  {len(ids)} out of {r['pattern_count']} patterns read",
                          stacklevel=2)
        # An output that is an input is refused before anything is written.
        _core.check_outputs_are_not_inputs(r, _path(path))
        settings = dict(rate=r["rate"], momentum=r["momentum"], threshold=threshold,
                        report=report, threads=threads, on_iteration=on_iteration, **rules)
        results.append(_make_run(net, x, y, ids, r, settings))
    return results


def _end_by_signal(signum, message):
    """Ends the process as signal signum does by default, after saying why on
    the error stream (bpnet's line: the process has no exception to carry
    it), as bpnet ends after a SIGTERM or SIGHUP while it trains."""
    import signal
    import sys
    try:
        sys.stderr.write(f"bpnet: {message}\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        pass  # (no error stream to say it on: the files say it)
    signal.signal(signum, signal.SIG_DFL)
    signal.raise_signal(signum)
    # (Only a signal the thread blocks comes back here.)
    raise SystemExit(128 + signum)


def _make_run(net, x, y, ids, r, settings):
    """One run's training and files, as bpnet makes them: the error log
    opened first and written as the training goes, then the final weights
    and the results. The weights are kept on every way a run fails:
    WEIGHTSOUT.interrupted after Ctrl-C, a rescue file when the log or the
    final weights can't be written; an overflow keeps the log's lines and no
    weights, which are not numbers."""
    weights_out = r["weights_out"]
    log = _core.ErrorLogFile(r["error_log"])
    if r["iterations"] > 0 and (net is None or not (
            _math.isfinite(r["rate"]) and _math.isfinite(r["momentum"]) and
            _np.all(_np.isfinite(x)) and _np.all(_np.isfinite(y)))):
        # A weight, an input, a target, the rate or the momentum beyond
        # float's range (a file's 1e39) makes the first update's weights
        # infinite or NaN, which ends bpnet's run there with an empty log; a
        # training (the library) refuses such numbers.
        log.abandon()
        result = TrainingResult("overflow", 0, 0.0, 1, 0, [],
                                _np.zeros((len(ids), r["outputs"]), _np.float32),
                                "\n0  0.000000\n")
        raise ArithmeticOverflow("arithmetic overflow in iteration 0", result)
    log_failed = []

    def report(q, error, logged):
        try:
            return log.report(q, error, logged)
        except OSError:
            log_failed.append(True)
            raise

    try:
        try:
            st = settings
            result = net._train(x, y, max(r["iterations"], 0), st["rate"], st["momentum"],
                                st["threshold"], st["report"], report, st["threads"],
                                st["on_iteration"], st["stop_margin"], st["check"], st["update"],
                                st["order"], False, terminate=True)
            margin = settings["stop_margin"] if result.ending == "margin" else 0.0
            try:
                log.close(result.iteration, result.error, margin)
            except OSError:
                log_failed.append(True)
                raise
        except (KeyboardInterrupt, _core.Terminated) as e:
            log.abandon()  # the lines it has, with no closing line: the run did not end
            kept = _core.save_interrupted_weights(net._net, weights_out)
            where = (f"the weights were saved in {_os.fsdecode(kept)}" if kept
                     else "the weights could not be saved")
            message = f"interrupted at iteration {max(net.iteration - 1, 0)}; {where}"
            if isinstance(e, KeyboardInterrupt):
                e.args = (message,)
                raise
            _end_by_signal(e.args[0], message)
        except OSError:
            if not log_failed:
                raise
            log.abandon()
            rescued = _core.rescue_run_weights(net._net, weights_out)
            message = f"can't write file {_os.fsdecode(r['error_log'])}"
            if rescued:
                message += f"; the weights were saved in {_os.fsdecode(rescued)} instead"
            raise OSError(message) from None
    finally:
        log.abandon()
    rescued = _core.save_run_weights(net._net, weights_out)
    if rescued:
        raise OSError(f"can't write file {_os.fsdecode(weights_out)}; the weights were saved in "
                      f"{_os.fsdecode(rescued)} instead")
    try:
        # (Identifiers as the file had them: bpnet writes infinite ones too.)
        _core.write_text_file(r["results"], _core.results_text(result.outputs, ids, r["outputs"]))
    except OSError:
        # bpnet writes the results to the console instead and goes on; here
        # they are the result's results_text().
        _warnings.warn(f"bpnet: can't write file {_os.fsdecode(r['results'])}", stacklevel=3)
    return result
