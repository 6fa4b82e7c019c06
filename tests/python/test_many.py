"""bpnet.train_many trains each network exactly as Network.train alone does."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import bpnet


def same_training(many, alone, net_many, net_alone):
    assert (many.ending, many.iteration, many.updates, many.exp_overflows) == \
        (alone.ending, alone.iteration, alone.updates, alone.exp_overflows)
    assert np.float32(many.error).tobytes() == np.float32(alone.error).tobytes()
    assert many.log_text() == alone.log_text()
    assert many.outputs.tobytes() == alone.outputs.tobytes()
    assert net_many.iteration == net_alone.iteration
    assert net_many.weights.tobytes() == net_alone.weights.tobytes()
    assert net_many.changes.tobytes() == net_alone.changes.tobytes()


@st.composite
def trainings(draw):
    """Networks of one or two shapes, each its own weights and settings."""
    shapes = draw(st.lists(st.tuples(st.integers(1, 4), st.integers(1, 4), st.integers(1, 3),
                                     st.integers(1, 6)), min_size=1, max_size=2))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    data = [(rng.choice([0.0, 0.5, 1.0], size=(p, i)).astype(np.float32),
             rng.integers(0, 2, size=(p, o)).astype(np.float32)) for i, _, o, p in shapes]
    runs = []
    for _ in range(draw(st.integers(1, 40))):
        s = draw(st.integers(0, len(shapes) - 1))
        i, h, o, p = shapes[s]
        w = rng.uniform(-1, 1, bpnet.Network.weight_count(i, h, o)).astype(np.float32)
        runs.append(dict(net=bpnet.Network(i, h, o, w), data=data[s],
                         iterations=int(rng.integers(0, 120)),
                         rate=float(rng.uniform(0.05, 2.0)), momentum=float(rng.uniform(0, 0.9)),
                         threshold=float(rng.choice([0.0, 0.05, 0.2])),
                         report=int(rng.choice([1, 3, 10, 100])),
                         stop_margin=rng.choice([None, 0.4]), check=rng.choice([None, 1, 4])))
    return runs


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(trainings())
def test_each_network_as_trained_alone(runs):
    alone = [bpnet.Network(r["net"].inputs, r["net"].hidden, r["net"].outputs, r["net"].weights)
             for r in runs]
    keys = ("iterations", "rate", "momentum", "threshold", "report", "stop_margin", "check")
    many = bpnet.train_many([r["net"] for r in runs], [r["data"][0] for r in runs],
                            [r["data"][1] for r in runs], **{k: [r[k] for r in runs] for k in keys})
    for r, net, result in zip(runs, alone, many):
        one = net.train(*r["data"], **{k: r[k] for k in keys})
        same_training(result, one, r["net"], net)


def test_shared_patterns_and_settings():
    x = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=np.float32)
    y = np.array([0, 1, 1, 0], dtype=np.float32)
    rng = np.random.default_rng(5)
    nets = [bpnet.Network(2, 2, 1, rng.uniform(-1, 1, 9).astype(np.float32)) for _ in range(20)]
    alone = [bpnet.Network(2, 2, 1, n.weights) for n in nets]
    many = bpnet.train_many(nets, x, y, 500, rate=0.5, momentum=0.9, threads=3)
    for net, one_net, result in zip(nets, alone, many):
        same_training(result, one_net.train(x, y, 500, rate=0.5, momentum=0.9), net, one_net)


def test_refused_before_any_trains():
    x = np.zeros((2, 1), dtype=np.float32)
    a, b = bpnet.Network(1, 1, 1), bpnet.Network(1, 1, 1)
    for call, error in [
            (lambda: bpnet.train_many([a, a], x, x, 5), ValueError),       # a network twice
            (lambda: bpnet.train_many([a, b], x, x, [5, -1]), ValueError),
            (lambda: bpnet.train_many([a, b], x, x, [5, 5, 5]), ValueError),
            (lambda: bpnet.train_many([a, b], [x, x], x, 5), ValueError),
            (lambda: bpnet.train_many([a, b], [x, x, x], [x, x, x], 5), ValueError),
            (lambda: bpnet.train_many([a, b], [[0.0], [1.0]], [0.0, 1.0, 1.0], 5), ValueError),
            (lambda: bpnet.train_many([a, "b"], x, x, 5), TypeError),
            (lambda: bpnet.train_many([a, b], x, x, 5, threads=0), ValueError),
            (lambda: bpnet.train_many([a, b], x, np.zeros((3, 1)), 5), ValueError)]:
        with pytest.raises(error):
            call()
        assert a.iteration == 0 and b.iteration == 0
