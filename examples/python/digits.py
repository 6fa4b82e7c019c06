#!/usr/bin/env python3
# %% [markdown]
# # Digits with bpnet's scikit-learn estimator
#
# scikit-learn's digits (1797 images of 8 x 8 pixels, 0 to 16, which ship
# with scikit-learn: nothing is downloaded), a stratified train/test split,
# `BPNetClassifier` with early stopping, its loss curve, and scikit-learn's
# own `MLPClassifier` beside it. Run it as a script or cell by cell (the
# `# %%` marks are cells for editors that read them).
#
#     python3 examples/python/digits.py [--no-plot]
#
# With --no-plot (or without matplotlib) no picture is drawn.

# %%
import sys
import time

from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier

from bpnet.sklearn import BPNetClassifier

X, y = load_digits(return_X_y=True)
X = X / 16  # the pixels in [0, 1], the scale the defaults assume
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, stratify=y,
                                                    random_state=0)

# %% [markdown]
# ## bpnet: 64 inputs, 32 hidden units, 10 outputs
#
# `learning_rate` is a rate for the mean gradient over the patterns; the
# network itself trains with `learning_rate / n` (bpnet's rate multiplies the
# gradient summed over the patterns). Early stopping holds a tenth of the
# training set out and keeps the weights of its least error; the held-out
# error goes on falling slowly for long, so it is given more iterations than
# the default 2000.

# %%
start = time.perf_counter()
clf = BPNetClassifier(early_stopping=True, max_iter=5000, random_state=0).fit(X_train, y_train)
seconds = time.perf_counter() - start
print(f"bpnet: test accuracy {clf.score(X_test, y_test):.3f} after {clf.n_iter_} iterations "
      f"({seconds:.2f} s); best validation accuracy {clf.best_validation_score_:.3f}")

# %% [markdown]
# ## scikit-learn's MLPClassifier on the same split

# %%
start = time.perf_counter()
mlp = MLPClassifier(hidden_layer_sizes=(32,), early_stopping=True, max_iter=1000,
                    random_state=0).fit(X_train, y_train)
seconds = time.perf_counter() - start
print(f"MLPClassifier: test accuracy {mlp.score(X_test, y_test):.3f} after {mlp.n_iter_} epochs "
      f"({seconds:.2f} s)")

# %% [markdown]
# ## The loss curve
#
# `loss_curve_` is the error of every iteration as bpnet's error log
# measures it: the squared error summed over the outputs, averaged over the
# patterns.

# %%
if "--no-plot" not in sys.argv[1:]:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        plt = None
        print("no matplotlib: no picture")
    if plt is not None:
        plt.plot(clf.loss_curve_)
        plt.xlabel("iteration")
        plt.ylabel("error")
        plt.yscale("log")
        plt.title("BPNetClassifier on digits")
        plt.savefig("digits-curve.png")
        print("the loss curve: digits-curve.png")
