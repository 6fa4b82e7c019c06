"""scikit-learn estimators of bpnet networks: BPNetClassifier and
BPNetRegressor, for Pipeline, GridSearchCV, cross_val_score and the rest.

    >>> from sklearn.datasets import load_digits
    >>> from sklearn.model_selection import train_test_split
    >>> from bpnet.sklearn import BPNetClassifier
    >>> X, y = load_digits(return_X_y=True)
    >>> X_train, X_test, y_train, y_test = train_test_split(X / 16, y, stratify=y, random_state=0)
    >>> clf = BPNetClassifier(random_state=1).fit(X_train, y_train)
    >>> clf.score(X_test, y_test) > 0.95
    True

Each is a three-layer network of logistic units (``network_``, a
bpnet.Network) trained by batch back-propagation with momentum, exactly as
``bpnet`` trains. The defaults assume inputs of about unit size: scaled to
[0, 1] (MinMaxScaler, or digits' pixels divided by 16) or standardized
(StandardScaler). Arrays of any real dtype are taken and rounded to the
nearest float32, the network's numbers.

Needs scikit-learn; ``import bpnet`` itself doesn't.
"""

import copy
import math
import numbers
import warnings

import numpy as np

try:
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.metrics import accuracy_score, r2_score
    from sklearn.model_selection import train_test_split
    from sklearn.preprocessing import LabelBinarizer
    from sklearn.utils import check_random_state, column_or_1d
    from sklearn.utils.multiclass import check_classification_targets, unique_labels
    from sklearn.utils.validation import check_is_fitted
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("bpnet.sklearn needs scikit-learn (Debian: python3-sklearn; "
                      "pip: pip install scikit-learn)") from e

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:
    def _validate_data(estimator, *args, **kwargs):
        return estimator._validate_data(*args, **kwargs)

import bpnet

__all__ = ["BPNetClassifier", "BPNetRegressor", "StuckTrainingWarning"]

# Iterations trained per call of the network's train(): the stopping rules
# of a validation set are looked at between calls.
_CHUNK = 10


class StuckTrainingWarning(UserWarning):
    """A training whose error stayed the same to the last bit: its outputs
    are saturated (at 0 or 1, where the logistic's slope is 0) and no
    weight changes any more. A smaller learning_rate usually helps."""


_PARAMS_DOC = """
    hidden_units : int, default 32
        Hidden units of the network (one hidden layer).
    learning_rate : float, default 0.2
        The step of each iteration for the mean of the error's gradient
        over the training patterns. bpnet's own rate (a run file's, and
        ``Network.train``'s ``rate``) multiplies the gradient summed over
        the patterns, not their mean, so the estimator trains with
        ``rate = learning_rate / n_samples``: a rate meant for a mean is
        that rate / n in bpnet's terms. With ``update="pattern"`` each
        update is from one pattern's gradient and ``rate = learning_rate``.
    momentum : float, default 0.9
        Times each weight's last change, added to its next change.
    max_iter : int, default 2000
        Iterations at most (each presents every training pattern once).
    tol : float, default 1e-4
        The training stops once the error (or, with early_stopping, the
        validation score) has not improved by tol for n_iter_no_change
        iterations.
    n_iter_no_change : int, default 200
        See tol.
    update : {"batch", "pattern"}, default "batch"
        "batch": every weight changed once per iteration, from all the
        patterns; "pattern": after every pattern, from its terms alone.
    shuffle : bool, default True
        With update="pattern": each iteration presents the patterns in an
        order drawn from random_state (the batch update has no order).
    init_scale : float, default 1.0
        Initial weights uniform in [-s, s] with s = init_scale / sqrt(fan-in)
        (the units feeding a layer), as ``bpnet-init --fan-in --range``.
    random_state : int, RandomState instance or None, default None
        An int N is the initial weights' seed (``bpnet-init --seed N`` gives
        the same weights) and seeds the validation split and the shuffled
        order; None draws them from numpy's global generator.
    early_stopping : bool, default False
        Holds validation_fraction of the training data out (stratified for
        the classifier) and stops once its error (as loss_) has not improved
        by tol for n_iter_no_change iterations (it is measured every 10
        iterations); the network keeps the weights of its least error.
    validation_fraction : float, default 0.1
        See early_stopping.
    warm_start : bool, default False
        fit goes on from the fitted network (its weights and momentum)
        instead of starting anew.
    threads : int or None, default None
        Threads to train on; None: chosen from the CPUs and the work. The
        numbers never depend on it.
"""

_ATTRS_DOC = """
    network_ : bpnet.Network
        The trained network.
    n_features_in_ : int
        Inputs of the network.
    n_iter_ : int
        Iterations trained (all fits together with warm_start).
    loss_ : float
        The error of the last iteration: the squared error summed over
        the outputs, averaged over the patterns (of the targets as the
        network sees them), as bpnet's error log gives it.
    loss_curve_ : list of float
        That error at every iteration.
    best_loss_ : float or None
        The least error seen (None with early_stopping).
    validation_scores_ : list of float or None
        With early_stopping: the validation set's score (accuracy, or R²
        for the regressor) at each check.
    best_validation_score_ : float or None
        With early_stopping: the score of the weights kept.
"""


class _BPNetBase(BaseEstimator):

    def __init__(self, hidden_units=32, learning_rate=0.2, momentum=0.9, max_iter=2000,
                 tol=1e-4, n_iter_no_change=200, update="batch", shuffle=True, init_scale=1.0,
                 random_state=None, early_stopping=False, validation_fraction=0.1,
                 warm_start=False, threads=None):
        self.hidden_units = hidden_units
        self.learning_rate = learning_rate
        self.momentum = momentum
        self.max_iter = max_iter
        self.tol = tol
        self.n_iter_no_change = n_iter_no_change
        self.update = update
        self.shuffle = shuffle
        self.init_scale = init_scale
        self.random_state = random_state
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.warm_start = warm_start
        self.threads = threads

    # What a subclass says: targets to outputs and back, and the score.
    def _targets(self, y, first, classes=None):
        raise NotImplementedError

    def _validation_score(self, X, y):
        raise NotImplementedError

    def _check_params(self):
        def whole(name, least):
            v = getattr(self, name)
            if isinstance(v, bool) or not isinstance(v, numbers.Integral) or v < least:
                raise ValueError(f"{name} must be a whole number of at least {least}, not {v!r}")

        def real(name, low, high, low_open=False):
            v = getattr(self, name)
            if isinstance(v, bool) or not isinstance(v, numbers.Real) or not (
                    (low < v if low_open else low <= v) and v <= high):
                raise ValueError(f"{name} must be a number in {'(' if low_open else '['}{low}, "
                                 f"{high}], not {v!r}")
        whole("hidden_units", 1)
        whole("max_iter", 1)
        whole("n_iter_no_change", 1)
        real("learning_rate", 0, math.inf, low_open=True)
        real("momentum", 0, math.inf)
        real("tol", 0, math.inf)
        real("init_scale", 0, 3e38)
        real("validation_fraction", 0, 1, low_open=True)
        if self.validation_fraction >= 1:
            raise ValueError(f"validation_fraction must be less than 1, not {self.validation_fraction!r}")
        for name in ("shuffle", "early_stopping", "warm_start"):
            # (Not any value's truth: early_stopping="no" would hold data out.)
            if not isinstance(getattr(self, name), (bool, np.bool_)):
                raise ValueError(f"{name} must be True or False, not {getattr(self, name)!r}")
        if self.update not in ("batch", "pattern"):
            raise ValueError(f"update must be 'batch' or 'pattern', not {self.update!r}")
        if self.threads is not None:
            whole("threads", 1)

    def _new_network(self, rng, outputs):
        if isinstance(self.random_state, numbers.Integral) and not isinstance(
                self.random_state, bool) and 0 <= self.random_state < 2**64:
            seed = int(self.random_state)
        else:
            seed = int(rng.randint(0, 2**63 - 1, dtype=np.int64))
        return bpnet.Network.random(self.n_features_in_, self.hidden_units, outputs, seed=seed,
                                    scale=float(self.init_scale), fan_in=True)

    def _fit(self, X, y, incremental, classes=None):
        self._check_params()
        first = not (incremental or self.warm_start) or not hasattr(self, "network_")
        regressor = isinstance(self, RegressorMixin)
        X, y = _validate_data(self, X, y, reset=first, dtype="numeric", multi_output=regressor,
                              y_numeric=regressor)
        X = _float32_values(X)
        if first:
            for name in ("validation_scores_", "best_validation_score_", "best_loss_"):
                setattr(self, name, None)
            self.loss_curve_ = []
            self.n_iter_ = 0
        Y = self._targets(y, first, classes)
        rng = check_random_state(self.random_state)
        if first:
            self.network_ = self._new_network(rng, Y.shape[1])
        elif self.network_.outputs != Y.shape[1]:
            raise ValueError(f"the targets need {Y.shape[1]} outputs, the fitted network has "
                             f"{self.network_.outputs}")

        X_val = y_val = None
        if self.early_stopping and not incremental:
            stratify = y if isinstance(self, ClassifierMixin) else None
            try:
                X, X_val, Y, Y_val, y, y_val = train_test_split(
                    X, Y, y, test_size=self.validation_fraction, stratify=stratify,
                    random_state=np.random.RandomState(rng.randint(0, 2**31 - 1)))
            except ValueError as e:
                raise ValueError(f"early_stopping: no validation set of {self.validation_fraction} "
                                 f"of {len(X)} samples can be held out ({e})") from None
        order = "fixed"
        if self.update == "pattern" and self.shuffle:
            order = f"shuffle:{int(rng.randint(0, 2**32 - 1, dtype=np.int64))}"
        rate = self.learning_rate / (len(X) if self.update == "batch" else 1)
        if not rate <= np.finfo(np.float32).max:
            raise ValueError(f"learning_rate {self.learning_rate!r} gives a rate "
                             f"(learning_rate / n_samples) of {rate:g}, beyond float32's range")
        settings = dict(rate=float(rate), momentum=float(self.momentum), threshold=0, report=1,
                        threads=self.threads, update=self.update, order=order)

        if incremental:
            start = self.network_.iteration
            try:
                result = self.network_.train(X, Y, 1, **settings)
            finally:
                self.n_iter_ += self.network_.iteration - start
            self.loss_curve_.extend(e for _, e in result.log)
            self.loss_ = self.loss_curve_[-1]
            if self.best_loss_ is None or self.loss_ < self.best_loss_:
                self.best_loss_ = self.loss_
            return self

        stop = _NoImprovement(self.tol, self.n_iter_no_change)
        val = None
        if X_val is not None:
            # The validation set's error decides (it changes smoothly, where
            # a score such as the accuracy stays put for long); its score is
            # kept beside it.
            val = _NoImprovement(self.tol, self.n_iter_no_change)
            self.validation_scores_ = []
            best = best_score = None
        if X_val is None:
            stop.best = self.best_loss_ if self.best_loss_ is not None else math.inf

        def on_report(iteration, error, logged):
            self.loss_curve_.append(error)
            return X_val is not None or not stop.seen(error, 1)

        done, reason = 0, "limit"
        left = bpnet.MOST_ITERATIONS - self.network_.iteration
        budget = min(self.max_iter, left)
        if budget == 0:
            raise ValueError(f"the network has trained {bpnet.MOST_ITERATIONS} iterations, "
                             "the most a network trains")
        start = self.network_.iteration
        try:
            while done < budget:
                n = min(_CHUNK if X_val is not None else budget, budget - done)
                before = self.network_.iteration
                result = self.network_.train(X, Y, n, on_report=on_report, **settings)
                done += self.network_.iteration - before
                if result.ending == "stopped":
                    reason = "no improvement"
                    break
                if X_val is not None:
                    outputs = self.network_.predict(X_val, threads=self.threads)
                    error = float(np.mean(np.sum((outputs.astype(np.float64) - Y_val) ** 2,
                                                 axis=1)))
                    score = self._validation_score(X_val, y_val)
                    self.validation_scores_.append(score)
                    if val.best is None or error < val.best:
                        # The whole state (weights, momentum, iteration count), so
                        # that a warm start goes on from it as from any fit.
                        best, best_score = copy.copy(self.network_), score
                    if val.seen(error, n):
                        reason = "no improvement"
                        break
        finally:
            # (Also when the training ends by an exception, Ctrl-C or an
            # overflow: the iterations the network has trained are counted.)
            self.n_iter_ += self.network_.iteration - start
            if self.loss_curve_:
                self.loss_ = self.loss_curve_[-1]
        if X_val is not None:
            self.best_validation_score_ = best_score
            if best is not None:
                self.network_ = best
        else:
            self.best_loss_ = stop.best

        # Stuck: the error the same to the last bit for half the patience,
        # and not that of a fit (saturated outputs give no weight a change).
        wanted = max(2, self.n_iter_no_change // 2)
        tail = self.loss_curve_[-wanted:]
        if len(tail) == wanted and len(set(tail)) == 1 and tail[0] > 1e-3:
            warnings.warn(f"{type(self).__name__}: the training is stuck: its error has been "
                          f"{tail[0]:.9g} for the last {len(tail)} iterations, every output "
                          "saturated; try a smaller learning_rate (or smaller initial weights)",
                          StuckTrainingWarning, stacklevel=3)
        elif reason == "limit" and done == self.max_iter:
            warnings.warn(f"{type(self).__name__}: max_iter ({self.max_iter}) iterations reached "
                          "and the training has not converged yet", ConvergenceWarning,
                          stacklevel=3)
        return self

    def _outputs(self, X):
        check_is_fitted(self, "network_")
        X = _validate_data(self, X, reset=False, dtype="numeric")
        return self.network_.predict(_float32_values(X), threads=self.threads).astype(np.float64)

    def fit(self, X, y):
        """Trains a new network on X (n_samples, n_features) and y (or, with
        warm_start, goes on training the fitted one); returns self."""
        return self._fit(X, y, incremental=False)



class _NoImprovement:
    """Counts iterations without an improvement of more than tol."""

    def __init__(self, tol, patience, higher_is_better=False):
        self.tol, self.patience, self.sign = tol, patience, -1 if higher_is_better else 1
        self.best = None
        self.without = 0

    def seen(self, value, iterations):
        """True once patience iterations have passed without improvement."""
        if self.best is None or self.sign * value < self.sign * self.best - self.tol:
            self.without = 0
        else:
            self.without += iterations
        if self.best is None or self.sign * value < self.sign * self.best:
            self.best = value
        return self.without >= self.patience


def _float32_values(X):
    """X as float32, every value rounded to the nearest; values beyond
    float32's range are an error, not infinities."""
    with np.errstate(over="ignore"):
        f = np.asarray(X).astype(np.float32)
    if not np.all(np.isfinite(f)):
        raise ValueError("X holds values beyond float32's range (3.4e38)")
    return f


class BPNetClassifier(ClassifierMixin, _BPNetBase):
    __doc__ = """A classifier: a three-layer network of logistic units, one output
    per class (one output for two classes), trained on the classes' one-hot
    codes by batch back-propagation with momentum, exactly as bpnet trains.

    predict gives the class of the largest output, predict_proba the
    outputs scaled to sum to 1.

    Parameters
    ----------""" + _PARAMS_DOC + """
    Attributes
    ----------
    classes_ : ndarray
        The class labels.""" + _ATTRS_DOC

    def _targets(self, y, first, classes=None):
        y = column_or_1d(y, warn=True)
        check_classification_targets(y)
        if first:
            labels = unique_labels(y) if classes is None else unique_labels(classes)
            if len(labels) < 2:
                raise ValueError(f"{type(self).__name__} needs at least two classes in y, "
                                 f"found one class: {labels[0]!r}")
            self.classes_ = labels
            self._binarizer = LabelBinarizer().fit(labels)
        elif classes is not None and not np.array_equal(unique_labels(classes), self.classes_):
            raise ValueError(f"classes {list(classes)} are not those of the first fit "
                             f"({list(self.classes_)})")
        unknown = np.setdiff1d(unique_labels(y), self.classes_)
        if len(unknown):
            raise ValueError(f"y holds labels not in classes_: {list(unknown)}")
        return self._binarizer.transform(y).astype(np.float32)

    def _validation_score(self, X, y):
        return accuracy_score(y, self.predict(X))

    def partial_fit(self, X, y, classes=None):
        """One more iteration (one batch update) on X and y; the first call
        needs ``classes``, every class there will be."""
        if not hasattr(self, "network_") and classes is None:
            raise ValueError("the first partial_fit needs classes (all the classes of y)")
        return self._fit(X, y, incremental=True, classes=classes)

    def predict_proba(self, X):
        """(n_samples, n_classes): the outputs scaled to sum to 1 (with one
        output o for two classes: 1 - o and o)."""
        o = self._outputs(X)
        if o.shape[1] == 1:
            return np.hstack([1 - o, o])
        total = o.sum(axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            p = np.where(total > 0, o / total, 1.0 / o.shape[1])
        return p

    def predict(self, X):
        """The class of the largest output of each row of X."""
        o = self._outputs(X)
        if o.shape[1] == 1:
            return self.classes_[(o[:, 0] > 0.5).astype(int)]
        return self.classes_[np.argmax(o, axis=1)]


class BPNetRegressor(RegressorMixin, _BPNetBase):
    __doc__ = """A regressor: a three-layer network of logistic units, one output per
    target, trained by batch back-propagation with momentum, exactly as bpnet
    trains. The logistic outputs lie in (0, 1), so each target is mapped
    linearly from its training range onto [0.1, 0.9] and predictions are
    mapped back: they stay within about the training targets' range.

    Parameters
    ----------""" + _PARAMS_DOC + """
    Attributes
    ----------""" + _ATTRS_DOC

    def _targets(self, y, first, classes=None):
        y = np.asarray(y, dtype=np.float64)
        two_d = y.ndim == 2
        y2 = y if two_d else y.reshape(-1, 1)
        if first:
            low, high = y2.min(axis=0), y2.max(axis=0)
            with np.errstate(over="ignore"):
                span = np.where(high > low, high - low, 1.0)
            if not np.all(np.isfinite(1.25 * span)):
                k = int(np.argmin(np.isfinite(1.25 * span)))
                raise ValueError(f"y's range ({low[k]:g} to {high[k]:g}) is too wide to map onto "
                                 "the network's outputs")
            self._y_low, self._y_span, self._y_2d = low - 0.125 * span, 1.25 * span, two_d
        elif y2.shape[1] != len(self._y_low):
            raise ValueError(f"y has {y2.shape[1]} targets, the fitted network {len(self._y_low)}")
        return ((y2 - self._y_low) / self._y_span).astype(np.float32)

    def _validation_score(self, X, y):
        return r2_score(y, self.predict(X))

    def partial_fit(self, X, y):
        """One more iteration (one batch update) on X and y; the first call
        takes the targets' range from this y."""
        return self._fit(X, y, incremental=True)

    def predict(self, X):
        """The targets of each row of X: (n_samples,) or, when fitted on 2-D
        targets, (n_samples, n_targets)."""
        o = self._outputs(X) * self._y_span + self._y_low
        return o if self._y_2d else o[:, 0]

    def _more_tags(self):
        return {"multioutput": True}

    def __sklearn_tags__(self):  # scikit-learn 1.6 and later
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags
