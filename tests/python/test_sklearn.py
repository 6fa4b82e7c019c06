"""The scikit-learn estimators: scikit-learn's own checks, the accuracy of
the defaults, the training they run (exactly Network.train's), their
stopping rules and warnings, and the module without scikit-learn."""
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
from sklearn.datasets import load_digits, load_iris  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.model_selection import GridSearchCV, train_test_split  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import MinMaxScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import bpnet  # noqa: E402
from bpnet.sklearn import BPNetClassifier, BPNetRegressor, StuckTrainingWarning  # noqa: E402


# Every check passes; those on pandas objects are skipped where pandas is
# not installed.
@parametrize_with_checks([BPNetClassifier(), BPNetRegressor()])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def iris():
    X, y = load_iris(return_X_y=True)
    return X / 8, y


def test_digits_with_the_defaults():
    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X / 16, y, stratify=y, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # converges without a warning
        clf = BPNetClassifier(random_state=0).fit(X_train, y_train)
    assert clf.score(X_test, y_test) >= 0.95
    assert clf.n_iter_ == len(clf.loss_curve_) < clf.max_iter
    assert list(clf.classes_) == list(range(10)) and clf.network_.outputs == 10


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_the_training_is_network_train_bit_for_bit():
    # The initial weights are bpnet-init's of random_state as seed (with
    # --fan-in --range init_scale), the rate learning_rate / n.
    X, y = iris()
    clf = BPNetClassifier(hidden_units=5, random_state=7, learning_rate=0.3, momentum=0.8,
                          tol=0, max_iter=300).fit(X, y)
    net = bpnet.Network.random(4, 5, 3, seed=7, scale=1.0, fan_in=True)
    targets = np.eye(3, dtype=np.float32)[y]
    result = net.train(X.astype(np.float32), targets, 300, rate=0.3 / len(X), momentum=0.8,
                       threshold=0, report=1)
    assert np.array_equal(clf.network_.weights.view(np.uint32), net.weights.view(np.uint32))
    assert clf.loss_curve_ == [e for _, e in result.log]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("way", ["partial_fit", "warm_start", "pickle"])
def test_training_goes_on_as_one_longer_training(way):
    X, y = iris()
    settings = dict(hidden_units=4, random_state=3, tol=0, update="pattern")
    whole = BPNetClassifier(max_iter=40, **settings).fit(X, y)
    if way == "partial_fit":
        clf = BPNetClassifier(**settings)
        for _ in range(40):
            clf.partial_fit(X, y, classes=[0, 1, 2])
    else:
        clf = BPNetClassifier(max_iter=25, warm_start=True, **settings).fit(X, y)
        if way == "pickle":
            clf = pickle.loads(pickle.dumps(clf))
        clf.set_params(max_iter=15).fit(X, y)
    assert clf.n_iter_ == 40
    assert np.array_equal(clf.network_.weights, whole.network_.weights)
    assert clf.loss_curve_ == whole.loss_curve_


@pytest.mark.parametrize("settings,warning", [
    (dict(max_iter=30), ConvergenceWarning),
    # Outputs saturated on one class: the error stays the same to the last
    # bit, which is said rather than taken for convergence.
    (dict(learning_rate=100), StuckTrainingWarning),
    (dict(), None),
])
def test_warnings(settings, warning):
    X, y = iris()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        BPNetClassifier(random_state=0, **settings).fit(X, y)
    assert [w.category for w in seen] == ([warning] if warning else [])


def test_early_stopping_stops_on_the_validation_error():
    # Labels that can't be learnt: the held-out error stops improving soon.
    rng = np.random.default_rng(1)
    X, y = rng.uniform(size=(200, 5)), rng.integers(0, 2, 200)
    clf = BPNetClassifier(random_state=0, early_stopping=True, n_iter_no_change=50).fit(X, y)
    assert clf.n_iter_ < clf.max_iter
    assert clf.best_validation_score_ in clf.validation_scores_
    assert len(clf.validation_scores_) == clf.n_iter_ // 10
    # The network is the one of the least validation error, at one of the
    # checks, with its whole state (its iteration count too, not a new start).
    assert 0 < clf.network_.iteration <= clf.n_iter_ and clf.network_.iteration % 10 == 0
    with pytest.raises(ValueError, match="validation"):
        BPNetClassifier(early_stopping=True).fit(X[:3], [0, 1, 0])  # too few to hold out


def test_regressor():
    x = np.linspace(-2, 2, 200).reshape(-1, 1)
    y = np.hstack([np.sin(x), 100 + 10 * x ** 2])
    reg = BPNetRegressor(random_state=0, max_iter=3000).fit(x, y)
    assert reg.score(x, y) > 0.95
    assert reg.predict(x).shape == (200, 2)
    assert BPNetRegressor(random_state=0, max_iter=10).fit(x, y[:, 0]).predict(x).shape == (200,)


def test_pipeline_and_grid_search_on_processes():
    X, y = load_iris(return_X_y=True)
    search = GridSearchCV(make_pipeline(MinMaxScaler(), BPNetClassifier(random_state=0)),
                          {"bpnetclassifier__hidden_units": [3, 8]}, cv=3, n_jobs=2)
    search.fit(X, y)
    assert search.best_score_ > 0.9
    assert search.best_estimator_.predict(X).shape == (150,)


@pytest.mark.parametrize("estimator,message", [
    (BPNetClassifier(hidden_units=0), "hidden_units"),
    (BPNetClassifier(learning_rate=0), "learning_rate"),
    (BPNetClassifier(update="online"), "update"),
    (BPNetClassifier(validation_fraction=1.0), "validation_fraction"),
    (BPNetClassifier(threads=0), "threads"),
    (BPNetClassifier(learning_rate=1e300), "^learning_rate 1e\\+300 gives a rate"),
    (BPNetClassifier(early_stopping="no"), "early_stopping must be True or False"),
    (BPNetClassifier(shuffle="no"), "shuffle must be True or False"),
    (BPNetRegressor(warm_start="no"), "warm_start must be True or False"),
])
def test_bad_parameters(estimator, message):
    X, y = iris()
    with pytest.raises(ValueError, match=message):
        estimator.fit(X, y)


def test_regressor_refusals():
    X, _ = iris()
    y = np.resize([-1e308, 1e308], len(X))
    with pytest.raises(ValueError, match="^y's range .* is too wide"):
        BPNetRegressor(max_iter=2).fit(X, y)


def test_classifier_refusals():
    X, y = iris()
    with pytest.raises(ValueError, match="two classes"):
        BPNetClassifier().fit(X, np.zeros(len(X)))
    with pytest.raises(ValueError, match="classes"):
        BPNetClassifier().partial_fit(X, y)
    clf = BPNetClassifier(max_iter=2).partial_fit(X[y < 2], y[y < 2], classes=[0, 1, 2])
    with pytest.raises(ValueError, match="not in classes_"):
        clf.partial_fit(X, y + 1)


def test_a_fit_that_ends_by_an_exception_counts_what_it_trained():
    # (n_iter_ stayed as before the fit while the network had trained on.)
    X, y = iris()
    for fit in (lambda clf: clf.fit(X, y),
                lambda clf: [clf.partial_fit(X, y, classes=[0, 1, 2]) for _ in range(300)]):
        clf = BPNetClassifier(learning_rate=1e3, momentum=100, random_state=0)
        with pytest.raises(bpnet.ArithmeticOverflow):
            fit(clf)
        assert clf.n_iter_ == clf.network_.iteration > 1


def test_the_module_without_scikit_learn():
    code = ("import sys; sys.modules['sklearn'] = None\n"
            "import bpnet\n"
            "assert 'bpnet.sklearn' not in sys.modules\n"
            "bpnet.Network(2, 2, 1).predict([[0, 1]])\n"
            "try:\n"
            "    import bpnet.sklearn\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "needs scikit-learn" in out.stdout


def test_the_module_s_example():
    import doctest
    import bpnet.sklearn
    assert doctest.testmod(bpnet.sklearn).failed == 0
