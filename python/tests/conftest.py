"""The package under test is the build tree's (PYTHONPATH=<build>/python, set
by the ctest entry), which opens that build's kernels."""
import numpy as np
import pytest

import kernelpack


@pytest.fixture(scope="session")
def pack():
    return kernelpack.Pack()


@pytest.fixture(autouse=True)
def _quiet_numpy():
    with np.errstate(all="ignore"):
        yield
