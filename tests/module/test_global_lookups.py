"""Lookups of globals and attributes that run Python code.

A dict holding a key of another type than exact str runs that key's __eq__
whenever a name with its hash is looked up, so every lookup the module makes
can run code. Each case plays, in a child interpreter, the whole table of
changes for one colliding key (see colliding_keys.py).
"""

import pytest

from colliding_keys import PLACES
from support import run_python


@pytest.mark.parametrize("where, name", PLACES, ids=[f"{w}-{n}" for w, n in PLACES])
def test_colliding_key_in_a_dict_the_module_reads(where, name):
    proc = run_python(f"import colliding_keys; colliding_keys.run({where!r}, {name!r})")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("ok "), proc.stdout + proc.stderr
