# Type stubs of the package bpnet (the interface of __init__.py).
import os
from typing import Any, Callable, List, Literal, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
__all__: List[str]

MOST_UNITS: int
MOST_OUTPUTS: int
MOST_PATTERNS: int
MOST_ITERATIONS: int

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Numbers = npt.ArrayLike
Float32Array = npt.NDArray[np.float32]
OnReport = Callable[[int, float, bool], Optional[bool]]
OnIteration = Callable[[int], Union[None, bool, Literal["report"]]]


class ArithmeticOverflow(ArithmeticError):
    result: TrainingResult
    def __init__(self, message: str, result: TrainingResult) -> None: ...


class TrainingResult:
    ending: Literal["limit", "threshold", "margin", "stopped", "overflow"]  # overflow: train_many
    iteration: int
    error: float
    updates: int
    exp_overflows: int
    log: List[Tuple[int, float]]
    outputs: Float32Array
    def log_text(self) -> str: ...
    def results_text(self, ids: Optional[Numbers] = None) -> str: ...


class Network:
    def __init__(self, inputs: int, hidden: int, outputs: int,
                 weights: Optional[Numbers] = None, *, strict: bool = False) -> None: ...
    @classmethod
    def random(cls, inputs: int, hidden: int, outputs: int, seed: int = 1, scale: float = 0.5,
               fan_in: bool = False) -> Network: ...
    @staticmethod
    def weight_count(inputs: int, hidden: int, outputs: int) -> int: ...
    @classmethod
    def load(cls, path: Path, inputs: int, hidden: int, outputs: int) -> Network: ...
    def save(self, path: Path) -> None: ...
    def weights_text(self) -> str: ...
    @property
    def inputs(self) -> int: ...
    @property
    def hidden(self) -> int: ...
    @property
    def outputs(self) -> int: ...
    @property
    def weights(self) -> Float32Array: ...
    @weights.setter
    def weights(self, values: Numbers) -> None: ...
    @property
    def changes(self) -> Float32Array: ...
    @property
    def iteration(self) -> int: ...
    def train(self, inputs: Numbers, targets: Numbers, iterations: int, rate: float = 0.15,
              momentum: float = 0.075, threshold: float = 0.04, report: int = 100,
              on_report: Optional[OnReport] = None, threads: Optional[int] = None,
              on_iteration: Optional[OnIteration] = None, stop_margin: Optional[float] = None,
              check: Optional[int] = None, update: Literal["batch", "pattern"] = "batch",
              order: str = "fixed", strict: bool = False) -> TrainingResult: ...
    def predict(self, inputs: Numbers, threads: Optional[int] = None,
                strict: bool = False) -> Float32Array: ...
    def save_state(self, path: Path) -> None: ...
    @classmethod
    def load_state(cls, path: Path) -> Network: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...


def read_patterns(path: Path, inputs: int, outputs: int,
                  most: int = ...) -> Tuple[Float32Array, Float32Array, Float32Array]: ...
def results_text(outputs: Numbers, ids: Optional[Numbers] = None) -> str: ...
def train_many(networks: Sequence[Network], inputs: Union[Numbers, Sequence[Numbers]],
               targets: Union[Numbers, Sequence[Numbers]], iterations: Union[int, Sequence[int]],
               rate: Union[float, Sequence[float]] = 0.15,
               momentum: Union[float, Sequence[float]] = 0.075,
               threshold: Union[float, Sequence[float]] = 0.04,
               report: Union[int, Sequence[int]] = 100,
               stop_margin: Union[Optional[float], Sequence[Optional[float]]] = None,
               check: Union[Optional[int], Sequence[Optional[int]]] = None,
               threads: Optional[int] = None,
               strict: bool = False) -> List[TrainingResult]: ...
def run(path: Path, report: int = 100, threshold: float = 0.04, threads: Optional[int] = None,
        on_iteration: Optional[OnIteration] = None, stop_margin: Optional[float] = None,
        check: Optional[int] = None, wide_counts: bool = False,
        update: Literal["batch", "pattern"] = "batch",
        order: str = "fixed") -> List[TrainingResult]: ...
