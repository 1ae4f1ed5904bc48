"""Running a snippet in a fresh interpreter, for what one import per process allows only once."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import kelvaroth.drummelin.qez._primitive_walk as _pw

ROOT = Path(__file__).resolve().parents[1]
NAME = "kelvaroth.drummelin.qez._primitive_walk"
EXTENSION = _pw.__file__

# Available to every snippet: the module's names, `entries(exc)` (the names
# in an exception's traceback), `report(obj)`, which hands a JSON-able
# result back to the test, and `bare_package()`.
# The prelude imports nothing at module level, so that a snippet decides
# what is in sys.modules when it imports the extension.
PRELUDE = """
NAME = {name!r}
EXTENSION = {extension!r}

def entries(exc):
    import traceback
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]

def report(obj):
    import json
    with open({report!r}, "w") as channel:
        json.dump(obj, channel)

def bare_package():
    # The package's __init__ imports the extension; this puts the package in
    # sys.modules unexecuted, so the snippet decides when the extension loads.
    import importlib.util, sys
    import kelvaroth.drummelin
    spec = importlib.util.find_spec("kelvaroth.drummelin.qez")
    sys.modules[spec.name] = importlib.util.module_from_spec(spec)
"""


def run_python(code, python=sys.executable):
    """Runs `code` in a new interpreter and returns what it reported."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "report.json")
        prelude = PRELUDE.format(name=NAME, extension=EXTENSION, report=path)
        proc = subprocess.run(
            [python, "-c", prelude + textwrap.dedent(code)],
            cwd=ROOT,
            env=dict(os.environ, PYTHONPATH=str(ROOT)),
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
        assert os.path.exists(path), f"nothing reported\n{proc.stdout}\n{proc.stderr}"
        with open(path) as channel:
            return json.load(channel)
