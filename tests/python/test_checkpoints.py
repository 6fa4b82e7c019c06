"""Seeded initial weights (bpnet-init's) and checkpoints: pickle, copies and
checkpoint files give back a network whose training goes on bit for bit, in
this process or another."""
import copy
import os
import pathlib
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import bpnet
from classic import BPNET

BPNET_INIT = os.path.join(os.path.dirname(BPNET), "bpnet-init") if os.sep in BPNET else "bpnet-init"


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


@pytest.mark.parametrize("sizes,seed,scale,fan_in", [
    ((4, 5, 3), 1, 0.5, False),                   # bpnet-init's defaults
    ((64, 32, 10), 0, 1.0, True),
    ((3, 7, 2), 2**64 - 1, 0.37, False),
    ((9, 1, 4), 123456789, 2.5, True),
    ((2, 2, 1), 5, 0.0, False),
])
def test_random_weights_are_bpnet_init_s(tmp_path, sizes, seed, scale, fan_in):
    args = [BPNET_INIT, "--inputs", str(sizes[0]), "--hidden", str(sizes[1]), "--outputs",
            str(sizes[2]), "--seed", str(seed), "--range", repr(scale), "-o", str(tmp_path / "w")]
    subprocess.run(args + (["--fan-in"] if fan_in else []), check=True)
    made = bpnet.Network.random(*sizes, seed=seed, scale=scale, fan_in=fan_in)
    read = bpnet.Network.load(tmp_path / "w", *sizes)
    assert np.array_equal(bits(made.weights), bits(read.weights))
    assert made.iteration == 0 and not made.changes.any()


@pytest.mark.parametrize("kwargs,error", [
    (dict(seed=-1), ValueError), (dict(seed=2**64), ValueError), (dict(seed=1.5), TypeError),
    (dict(scale=-0.1), ValueError), (dict(scale=1e39), ValueError), (dict(scale="1"), TypeError),
])
def test_random_refusals(kwargs, error):
    with pytest.raises(error):
        bpnet.Network.random(2, 2, 1, **kwargs)


def case():
    rng = np.random.default_rng(4)
    x = rng.uniform(size=(40, 6)).astype(np.float32)
    y = (x[:, :3] > 0.5).astype(np.float32)
    return x, y


# Per-pattern updates in a shuffled order: the order depends on the
# iteration's number, so a lost count would show as well as lost momentum.
SETTINGS = dict(rate=0.4, momentum=0.9, threshold=0, update="pattern", order="shuffle:11")


def trained(iterations):
    x, y = case()
    net = bpnet.Network.random(6, 5, 3, seed=9)
    net.train(x, y, iterations, **SETTINGS)
    return net


def state_file(net, tmp_path):
    net.save_state(tmp_path / "state")
    return bpnet.Network.load_state(tmp_path / "state")


@pytest.mark.parametrize("restore", [
    lambda net, _: pickle.loads(pickle.dumps(net)),
    lambda net, _: copy.deepcopy(net),
    lambda net, _: copy.copy(net),
    state_file,
], ids=["pickle", "deepcopy", "copy", "state file"])
def test_a_restored_network_goes_on_bit_for_bit(tmp_path, restore):
    x, y = case()
    net = trained(30)
    again = restore(net, tmp_path)
    assert again is not net and again.iteration == 30
    again.train(x, y, 20, **SETTINGS)
    net.train(x, y, 5, **SETTINGS)  # the original is a network of its own
    whole = trained(50)
    assert np.array_equal(bits(again.weights), bits(whole.weights))
    assert np.array_equal(bits(again.changes), bits(whole.changes))


class Labelled(bpnet.Network):
    """A subclass as a user writes one: an __init__ of its own, attributes."""

    def __init__(self, label):
        super().__init__(6, 5, 3)
        self.label, self.history = label, [1, 2]


class Slotted(Labelled):
    __slots__ = ("tag", "__secret")


class Kept(Labelled):
    def __getstate__(self):  # (one made from __dict__, less what it won't keep)
        state = self.__dict__.copy()
        del state["history"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state, history=["set"])


@pytest.mark.parametrize("cls", [Labelled, Slotted, Kept])
@pytest.mark.parametrize("restore", [pickle.loads, copy.deepcopy, copy.copy],
                         ids=["pickle", "deepcopy", "copy"])
def test_a_subclass_copies_as_itself(cls, restore):
    x, y = case()
    net = cls("mine")
    net.weights = trained(30).weights
    if cls is Slotted:
        net.tag, net._Slotted__secret = "t", "s"
    again = restore(pickle.dumps(net) if restore is pickle.loads else net)
    assert type(again) is cls and again.label == "mine"
    assert again.history == (["set"] if cls is Kept else [1, 2])
    if cls is Slotted:
        assert (again.tag, again._Slotted__secret) == ("t", "s")
    if restore is copy.deepcopy and cls is Labelled:
        assert again.history is not net.history
    again.train(x, y, 5, **SETTINGS)  # a network of its own
    assert np.array_equal(bits(net.weights), bits(trained(30).weights))
    assert not np.array_equal(bits(again.weights), bits(net.weights))


def test_a_checkpoint_goes_on_in_another_process(tmp_path):
    net = trained(30)
    net.save_state(tmp_path / "state")
    (tmp_path / "net.pickle").write_bytes(pickle.dumps(net))
    code = f"""
import pickle, sys, numpy as np, bpnet
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from test_checkpoints import case, SETTINGS
x, y = case()
for name, net in (("state", bpnet.Network.load_state(sys.argv[1] + "/state")),
                  ("pickle", pickle.load(open(sys.argv[1] + "/net.pickle", "rb")))):
    net.train(x, y, 20, **SETTINGS)
    np.save(sys.argv[1] + "/" + name + ".npy", np.concatenate([net.weights, net.changes]))
"""
    subprocess.run([sys.executable, "-c", code, str(tmp_path)], check=True)
    whole = trained(50)
    expected = bits(np.concatenate([whole.weights, whole.changes]))
    for name in ("state", "pickle"):
        assert np.array_equal(bits(np.load(tmp_path / f"{name}.npy")), expected)


GOOD = "bpnet checkpoint 1\nsizes 1 1 1\niteration 3\nweights\n0.5 -1\n1e-45 2\nchanges\n0 0 0 -0\nend\n"


@pytest.mark.parametrize("text,message", [
    (GOOD.replace("checkpoint 1", "checkpoint 2"), "line 1"),
    (GOOD.replace("sizes 1 1 1", "sizes 1 1"), "line 2"),
    (GOOD.replace("iteration 3", "iteration -3"), "line 3"),
    (GOOD.replace("0.5 -1", "0.5 x"), "line 5"),
    (GOOD.replace("1e-45 2", "1e-45"), "3 weights"),
    (GOOD.replace("1e-45 2", "1e-45 2 7"), "more than 4"),
    (GOOD.replace("0 0 0 -0", "0 0 0 nan"), "not a finite"),
    (GOOD.replace("end\n", ""), "ends before"),
    (GOOD.replace("0.5 -1\n", "\n0.5 -1\n"), "line 5.*a number wanted"),
    (GOOD.replace("0.5 -1", "0.5 -1" + " 0" * 200), "line 5.*longer"),
])
def test_damaged_checkpoints_are_refused(tmp_path, text, message):
    (tmp_path / "state").write_text(GOOD)
    net = bpnet.Network.load_state(tmp_path / "state")
    assert net.iteration == 3 and list(net.weights) == [0.5, -1, np.float32(1e-45), 2]
    (tmp_path / "state").write_text(text)
    with pytest.raises(ValueError, match=message):
        bpnet.Network.load_state(tmp_path / "state")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes")
def test_a_checkpoint_that_never_ends_is_refused_at_its_first_bad_line(tmp_path):
    # (Read whole, a pipe or a device that never ends took memory without end.)
    fifo = tmp_path / "state"
    os.mkfifo(fifo)

    def write():
        try:
            with open(fifo, "wb") as f:
                f.write(GOOD.split("0.5")[0].encode())
                while True:
                    f.write(b"0 " * 65536)
        except BrokenPipeError:
            pass
    writer = threading.Thread(target=write)
    writer.start()
    try:
        with pytest.raises(ValueError, match="line 5.*longer"):
            bpnet.Network.load_state(fifo)
    finally:
        writer.join()
    with pytest.raises(OSError, match="^can't open file .*missing"):
        bpnet.Network.load_state(tmp_path / "missing")
