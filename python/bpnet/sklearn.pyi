# Type stubs of bpnet.sklearn.
from typing import List, Optional, Union

import numpy as np
import numpy.typing as npt

import bpnet

RandomState = Union[int, np.random.RandomState, None]


class StuckTrainingWarning(UserWarning): ...


class _BPNetBase:
    hidden_units: int
    learning_rate: float
    momentum: float
    max_iter: int
    tol: float
    n_iter_no_change: int
    update: str
    shuffle: bool
    init_scale: float
    random_state: RandomState
    early_stopping: bool
    validation_fraction: float
    warm_start: bool
    threads: Optional[int]
    network_: bpnet.Network
    n_features_in_: int
    n_iter_: int
    loss_: float
    loss_curve_: List[float]
    best_loss_: Optional[float]
    validation_scores_: Optional[List[float]]
    best_validation_score_: Optional[float]
    def __init__(self, hidden_units: int = 32, learning_rate: float = 0.2, momentum: float = 0.9,
                 max_iter: int = 2000, tol: float = 1e-4, n_iter_no_change: int = 200,
                 update: str = "batch", shuffle: bool = True, init_scale: float = 1.0,
                 random_state: RandomState = None, early_stopping: bool = False,
                 validation_fraction: float = 0.1, warm_start: bool = False,
                 threads: Optional[int] = None) -> None: ...


class BPNetClassifier(_BPNetBase):
    classes_: np.ndarray
    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> "BPNetClassifier": ...
    def partial_fit(self, X: npt.ArrayLike, y: npt.ArrayLike,
                    classes: Optional[npt.ArrayLike] = None) -> "BPNetClassifier": ...
    def predict(self, X: npt.ArrayLike) -> np.ndarray: ...
    def predict_proba(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def score(self, X: npt.ArrayLike, y: npt.ArrayLike,
              sample_weight: Optional[npt.ArrayLike] = None) -> float: ...


class BPNetRegressor(_BPNetBase):
    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> "BPNetRegressor": ...
    def partial_fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> "BPNetRegressor": ...
    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def score(self, X: npt.ArrayLike, y: npt.ArrayLike,
              sample_weight: Optional[npt.ArrayLike] = None) -> float: ...
