import os

import pytest
from hypothesis import HealthCheck, settings

import kelvaroth.drummelin.qez._primitive_walk as _pw

# "ci" is the default; HYPOTHESIS_PROFILE=long runs the property tests for much
# longer (see `make fuzz`). No deadlines: sanitizer builds are slow.
settings.register_profile("ci", max_examples=200, deadline=None)
settings.register_profile(
    "long", max_examples=25_000, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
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
