import contextlib
import signal

import numpy as np
import pytest


class Blocked(Exception):
    """Raised by the alarm of ``no_blocking`` (not an OSError, so nothing swallows it)."""


@pytest.fixture
def no_blocking():
    """A context manager that fails the test with Blocked if its body waits for more than
    ten seconds, for code that must not wait on a FIFO."""

    @contextlib.contextmanager
    def limit(seconds=10):
        def alarm(signum, frame):
            raise Blocked(f"still waiting after {seconds} s")

        previous = signal.signal(signal.SIGALRM, alarm)
        signal.setitimer(signal.ITIMER_REAL, seconds)
        try:
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)

    return limit


@pytest.fixture(scope="session")
def regression_data():
    """y = 3 x0 - 2 x1 plus small noise, 400 training and 200 validation rows."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(600, 5))
    y = 3.0 * X[:, 0] - 2.0 * X[:, 1] + 0.1 * rng.normal(size=600)
    return X[:400], y[:400], X[400:], y[400:]


@pytest.fixture(scope="session")
def blobs():
    """Three well-separated classes in four features, 300 training and 150 validation rows."""
    rng = np.random.default_rng(11)
    centers = np.array([[0.0, 0.0, 0.0, 0.0], [4.0, 4.0, 0.0, 0.0], [0.0, 4.0, 4.0, 0.0]])
    y = rng.integers(0, 3, size=450)
    X = centers[y] + rng.normal(size=(450, 4))
    return X[:300], y[:300].astype(np.int64), X[300:], y[300:].astype(np.int64)
