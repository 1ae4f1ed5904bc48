import pytest

import kelvaroth.drummelin.qez._primitive_walk as _pw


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
