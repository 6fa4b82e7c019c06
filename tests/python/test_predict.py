"""predict runs the training's own forward pass (its vector kernels and
threads): its outputs are those of a training's forward pass and of the
reference pass, bit for bit, at every size and thread count."""
import numpy as np
import pytest

import bpnet


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


@pytest.mark.parametrize("rows,shape,kind,threads", [
    (2**14 + 77, (30, 20, 5), "real", None),      # more than one block, a short last one
    (5000, (64, 32, 10), "sixteenths", 3),        # narrow inputs (float lanes)
    (3000, (12, 9, 4), "binary", 1),
    (500, (3, 2, 1), "real", None),               # a small network
    (63, (30, 20, 5), "real", 2),                 # few rows: the reference pass alone
])
def test_predict_is_the_training_s_forward_pass(rows, shape, kind, threads):
    rng = np.random.default_rng(rows)
    n_in, n_hid, n_out = shape
    x = {"real": lambda: rng.uniform(-2, 2, (rows, n_in)),
         "sixteenths": lambda: rng.integers(0, 17, (rows, n_in)) / 16,
         "binary": lambda: rng.integers(0, 2, (rows, n_in))}[kind]().astype(np.float32)
    y = rng.uniform(size=(rows, n_out)).astype(np.float32)
    net = bpnet.Network.random(n_in, n_hid, n_out, seed=rows, scale=1.5)
    predicted = net.predict(x, threads=threads)
    # The reference pass, a few rows at a time.
    reference = np.vstack([net.predict(x[k:k + 40]) for k in range(0, rows, 40)])
    assert np.array_equal(bits(predicted), bits(reference))
    # The outputs a training's first forward pass computes (before its update).
    result = net.train(x, y, 1, threshold=0, threads=threads)
    assert np.array_equal(bits(result.outputs), bits(predicted))


def test_predict_refusals():
    net = bpnet.Network(2, 2, 1)
    with pytest.raises(ValueError, match="threads"):
        net.predict(np.zeros((100, 2)), threads=0)
    with pytest.raises(ValueError, match="finite"):
        net.predict(np.full((100, 2), np.nan, np.float32))
