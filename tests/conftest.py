import os
from pathlib import Path

import pytest
from hypothesis import settings

import _ondra_core

# Under the sanitizer pass the tests must exercise the instrumented build.
_expected = os.environ.get("ONDRA_EXPECT_CORE")
if _expected and Path(_ondra_core.__file__).resolve().parent != Path(_expected).resolve():
    raise RuntimeError(f"expected _ondra_core from {_expected}, got {_ondra_core.__file__}")

settings.register_profile("default", deadline=None, max_examples=150)
settings.register_profile("sanitize", deadline=None, max_examples=60)
settings.load_profile("sanitize" if _expected else "default")


@pytest.fixture
def rng():
    import numpy as np

    return np.random.default_rng(20261215)


# The float32 references overflow and produce NaN on purpose.
import numpy as _np  # noqa: E402

_np.seterr(all="ignore")
