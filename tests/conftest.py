import os
from pathlib import Path

import pytest
from hypothesis import settings

import _ondra_core
import ondra._native

# Under the sanitizer pass the tests must exercise the instrumented build of
# both native modules.
_expected = os.environ.get("ONDRA_EXPECT_CORE")
if _expected:
    for _module, _folder in ((_ondra_core, Path(_expected)), (ondra._native, Path(_expected) / "ondra")):
        if Path(str(_module.__file__)).resolve().parent != _folder.resolve():
            raise RuntimeError(f"expected {_module.__name__} from {_folder}, got {_module.__file__}")

settings.register_profile("default", deadline=None, max_examples=150)
settings.register_profile("sanitize", deadline=None, max_examples=60)
settings.load_profile("sanitize" if _expected else "default")


@pytest.fixture
def memory_limits():
    """For tests that run a process under RLIMIT_AS or RLIMIT_DATA: the
    sanitizer build's runtime cannot start under such a limit (it maps its
    shadow memory first), so they run in the normal pass only."""
    if _expected:
        pytest.skip("AddressSanitizer cannot run under an address-space limit")


@pytest.fixture
def rng():
    import numpy as np

    return np.random.default_rng(20261215)


# The float32 references overflow and produce NaN on purpose.
import numpy as _np  # noqa: E402

_np.seterr(all="ignore")
