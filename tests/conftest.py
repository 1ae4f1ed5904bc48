import os
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# The tests of threads start from the default; they set the cap themselves.
os.environ.pop("QEZ_NUM_THREADS", None)

import kelvaroth.drummelin.qez._primitive_walk as _pw  # noqa: E402

# The tests' shared helpers (support, vectors, digest_paths, the case tables)
# are plain modules, imported by name from every folder of tests and from the
# child interpreters support.py starts (it puts the same folder on their
# PYTHONPATH).
HELPERS = str(Path(__file__).resolve().parent / "helpers")
if HELPERS not in sys.path:
    sys.path.insert(0, HELPERS)

# "ci" is the default; HYPOTHESIS_PROFILE=long runs the property tests for much
# longer (see `make fuzz`). No deadlines: sanitizer builds are slow.
settings.register_profile("ci", max_examples=200, deadline=None)
settings.register_profile("long", max_examples=25_000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


@pytest.fixture
def pw():
    """The module, with every global the tests may rebind restored afterwards."""
    saved = dict(vars(_pw))
    yield _pw
    for name in list(vars(_pw)):
        if name not in saved:
            delattr(_pw, name)
    for name, value in saved.items():
        if vars(_pw).get(name, _pw) is not value:
            setattr(_pw, name, value)
