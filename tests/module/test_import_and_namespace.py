"""The native module's import and namespace: what a fresh import binds, reimport
and reload, module objects made from specs, a second interpreter, a failed
import, another Python's version warning, the import hook."""

import importlib
import sys

import pytest

import kelvaroth.drummelin.qez._primitive_walk as _pw
from support import NAME, TAG, python313, run_python_report

WALKERS = ["independent_primitive_graph", "whole_body_digest"]


def test_namespace_after_a_fresh_import():
    got = run_python_report(
        """
        import builtins, importlib, sys
        module = importlib.import_module(NAME)
        space = vars(module)
        report({
            "names": list(space),
            "values": {
                "__name__": space["__name__"],
                "__package__": space["__package__"],
                "__file__": space["__file__"] == module.__spec__.origin,
                "__loader__": space["__loader__"] is module.__spec__.loader,
                "__builtins__": space["__builtins__"] is builtins,
                "modules": all(space[m] is sys.modules[m] for m in ("math", "json", "hashlib", "sys")),
            },
        })
        """
    )
    expected = [
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "__builtins__",
        "JsonBuffer",
        "math",
        "json",
        "hashlib",
        "sys",
        "FALLBACK",
        "independent_primitive_graph",
        "whole_body_digest",
        "compiled_abi",
        "__test__",
    ]
    assert got["names"] == expected
    assert got["values"] == {
        "__name__": NAME,
        "__package__": "kelvaroth.drummelin.qez",
        "__file__": True,
        "__loader__": True,
        "__builtins__": True,
        "modules": True,
    }


def test_namespace_constants():
    assert _pw.__doc__ is None
    assert _pw.__test__ == {}
    assert type(_pw.FALLBACK) is object
    for name in ("LIMIT", "DEPTH", "budget", "__path__"):
        assert not hasattr(_pw, name)


def test_reimport_and_reload_keep_the_module():
    before = dict(vars(_pw))
    own = ["FALLBACK", "math", "json", "hashlib", "sys", "__test__", *WALKERS, "compiled_abi"]
    del sys.modules[NAME]
    try:
        again = importlib.import_module(NAME)
    finally:
        sys.modules[NAME] = _pw
    assert again is _pw
    assert importlib.reload(_pw) is _pw
    for name in own:
        assert vars(_pw)[name] is before[name], name


# ---------------------------------------------------------------------------
# Fresh interpreters


def test_two_module_objects_from_specs():
    got = run_python_report(
        """
        import importlib, importlib.util, sys
        spec = importlib.util.spec_from_file_location(NAME, EXTENSION)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            error = None
        except RuntimeError as exc:
            error = [str(exc), entries(exc)]
        third = importlib.util.module_from_spec(spec)
        imported = importlib.import_module(NAME)
        report({
            "distinct": first is not second,
            "error": error,
            "registered": sys.modules[NAME] is first,
            "recreated": third is first,
            "imported": imported is first,
        })
        """
    )
    assert got["error"][0] == (
        "Module '_primitive_walk' has already been imported. Re-initialisation is not supported."
    )
    assert not [e for e in got["error"][1] if e.startswith("init ")]
    assert {k: v for k, v in got.items() if k != "error"} == dict.fromkeys(
        ["distinct", "registered", "recreated", "imported"], True
    )


@pytest.mark.parametrize("spec_name", ["_primitive_walk", "elsewhere._primitive_walk"])
@pytest.mark.parametrize("occupied", [False, True])
def test_spec_with_another_name(spec_name, occupied):
    got = run_python_report(
        f"""
        import importlib.util, sys
        placeholder = object()
        if {occupied!r}:
            sys.modules[NAME] = placeholder
        spec = importlib.util.spec_from_file_location({spec_name!r}, EXTENSION)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        report({{
            "name": module.__name__,
            "package": module.__package__,
            "full": "module" if sys.modules[NAME] is module else
                    "placeholder" if sys.modules[NAME] is placeholder else "other",
            "own": sys.modules.get({spec_name!r}) is module,
            "abi": list(module.compiled_abi()),
            "functions": sorted({{f.__module__ for f in (module.compiled_abi, module.whole_body_digest)}}),
        }})
        """
    )
    assert got == {
        "functions": [NAME],
        "name": spec_name,
        "package": spec_name.rpartition(".")[0],
        "full": "placeholder" if occupied else "module",
        "own": False,  # module_from_spec registers nothing itself
        "abi": [3, 12, 64, TAG],
    }


def test_creation_copies_spec_attributes():
    got = run_python_report(
        """
        import _imp, importlib.util, types

        def made(spec):
            module = _imp.create_dynamic(spec)  # the creation slot alone, nothing executed
            space = vars(module)
            return [list(space), {k: repr(v) for k, v in space.items() if k != "__loader__"},
                    space["__loader__"] is getattr(spec, "loader", None)]

        plain = importlib.util.spec_from_file_location(NAME, EXTENSION)
        package = importlib.util.spec_from_file_location(NAME, EXTENSION, submodule_search_locations=["here"])
        bare = types.SimpleNamespace(name="bare._primitive_walk", origin=EXTENSION)

        class Faulty:
            name, origin = "faulty._primitive_walk", EXTENSION
            loader = None
            @property
            def parent(self):
                raise RuntimeError("no parent")

        try:
            _imp.create_dynamic(Faulty())
            faulty = None
        except RuntimeError as exc:
            faulty = str(exc)

        class Logged:
            # Reads are logged; once the loader has been read (only the
            # creation slot reads it) the origin is None.
            def __init__(self):
                self.log = []

            def __getattribute__(self, name):
                log = object.__getattribute__(self, "log")
                if name != "log":
                    log.append(name)
                if name == "name":
                    return "logged._primitive_walk"
                if name == "origin":
                    return None if "loader" in log else EXTENSION
                if name in ("loader", "parent", "submodule_search_locations"):
                    return None
                return object.__getattribute__(self, name)

        logged = Logged()
        result = made(logged)
        report({"plain": made(plain), "package": made(package), "bare": made(bare), "faulty": faulty,
                "logged": [result[0], result[1]["__file__"], logged.log]})
        """
    )
    standard = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
    names, values, loader = got["plain"]
    assert names == standard and loader
    assert values == {
        "__name__": repr(NAME),
        "__doc__": "None",
        "__package__": repr("kelvaroth.drummelin.qez"),
        "__spec__": "None",
        "__file__": repr(_pw.__file__),
    }
    names, values, loader = got["package"]
    assert names == [*standard, "__path__"] and loader
    assert values["__path__"] == repr(["here"])
    names, values, loader = got["bare"]
    assert names == standard and loader  # loader: None stays, the missing attribute is skipped
    assert values["__package__"] == "None" and values["__name__"] == repr("bare._primitive_walk")
    assert got["faulty"] == "no parent"
    names, file, reads = got["logged"]
    assert names == standard and file == "None"  # stored even when None
    start = len(reads) - 1 - reads[::-1].index("name")  # the creation slot reads the name last
    assert reads[start : start + 5] == ["name", "loader", "origin", "parent", "submodule_search_locations"]


def test_keys_of_other_types_are_never_compared_by_the_module_itself():
    # A key that hashes as a name the module reads, in place of that name,
    # and raises when compared: the reads at the end of the import
    # (math.isfinite) and the traceback entry's frame (which looks up
    # __builtins__ in the namespace) leave it alone, rather than run its
    # __eq__ and clear what it raises. Each comparison is recorded with the
    # Python frame it came from: the module's own native code runs under the
    # import machinery's frames or the snippet's, whereas Python code the
    # interpreter may run meanwhile (an import of its own) shows its file.
    got = run_python_report(
        """
        import importlib, math, sys
        calls = []
        armed = False  # not while the key is put in place, which compares it

        class Colliding:
            def __init__(self, name):
                self.name = name
            def __hash__(self):
                return hash(self.name)
            def __eq__(self, other):
                if not armed:
                    return False
                caller = sys._getframe(1).f_code.co_filename
                if caller == "<string>" or caller.startswith("<frozen importlib"):
                    calls.append(self.name)
                raise ValueError("compared")

        del math.isfinite
        math.__dict__[Colliding("isfinite")] = None
        bare_package()
        armed = True
        module = importlib.import_module(NAME)
        at_import = list(calls)
        armed = False
        del vars(module)["__builtins__"]
        vars(module)[Colliding("__builtins__")] = None
        armed = True
        try:
            module.whole_body_digest()
        except TypeError as exc:
            error = [str(exc), entries(exc)]
        armed = False
        report({"at_import": at_import, "calls": calls, "error": error})
        """
    )
    assert got["at_import"] == [] and got["calls"] == []
    message, names = got["error"]
    assert "whole_body_digest()" in message
    assert names[-1] == NAME + ".whole_body_digest"


SUBINTERPRETER = """
import sys
sys.path.insert(0, {root!r})
try:
    import kelvaroth.drummelin.qez._primitive_walk as module
    outcome = "imported"
except ImportError as exc:
    outcome = str(exc)
with open({out!r}, "w") as channel:
    channel.write(outcome)
"""


@pytest.mark.parametrize("first", ["main", "subinterpreter"])
def test_second_interpreter_is_refused(first):
    pytest.importorskip("_testcapi", reason="needs _testcapi.run_in_subinterp")
    got = run_python_report(
        f"""
        import _testcapi, os, sys, tempfile
        out = os.path.join(tempfile.mkdtemp(), "outcome")
        code = {SUBINTERPRETER!r}.format(root=sys.path[0] or os.getcwd(), out=out)

        def in_main():
            try:
                import kelvaroth.drummelin.qez._primitive_walk
                return "imported"
            except ImportError as exc:
                return str(exc)

        def in_sub():
            assert _testcapi.run_in_subinterp(code) == 0
            with open(out) as channel:
                return channel.read()

        order = [in_main, in_sub] if {first!r} == "main" else [in_sub, in_main]
        report([load() for load in order])
        """
    )
    assert got == [
        "imported",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]


# Setups that make the import fail, each undone before the next attempt, and
# what the failed module had bound by then (None: no "init" traceback entry).
FAILED_IMPORTS = [
    pytest.param(
        "sys.modules['json'] = None",
        "del sys.modules['json']",
        "ModuleNotFoundError",
        "import of json halted; None in sys.modules",
        ["math"],
        id="json-none",
    ),
    pytest.param(
        "sys.path.insert(0, shadow)",
        "sys.path.remove(shadow); sys.modules.pop('json', None)",
        "ImportError",
        "this json is broken",
        ["math"],
        id="json-raises",
    ),
    pytest.param(
        "import math, json, hashlib; saved = builtins.id; del builtins.id",
        "builtins.id = saved",
        "NameError",
        "name 'id' is not defined",
        [],
        id="no-builtin-id",
    ),
    pytest.param(
        "import math, json, hashlib; saved = builtins.object; builtins.object = lambda: 1 / 0",
        "builtins.object = saved",
        "ZeroDivisionError",
        "division by zero",
        ["math", "json", "hashlib", "sys"],
        id="object-raises",
    ),
    pytest.param(
        "saved = sys.modules['builtins']; sys.modules['builtins'] = 5",
        "sys.modules['builtins'] = saved",
        "SystemError",
        None,
        None,  # fails before the constants exist: no init entry
        id="builtins-not-a-module",
    ),
]


@pytest.mark.parametrize("setup, undo, error, text, bound", FAILED_IMPORTS)
def test_failed_import_starts_afresh(setup, undo, error, text, bound):
    got = run_python_report(
        f"""
        import builtins, importlib, os, sys, tempfile, traceback
        failed = []
        shadow = tempfile.mkdtemp()
        with open(os.path.join(shadow, "json.py"), "w") as channel:
            channel.write("raise ImportError('this json is broken')")
        bare_package()
        {setup}
        try:
            importlib.import_module(NAME)
            failure = None
        except BaseException as exc:
            {undo}
            failure = [type(exc).__name__, str(exc), entries(exc)]
            frames = [frame for frame, _ in traceback.walk_tb(exc.__traceback__)]
            failed = [f.f_globals for f in frames if f.f_code.co_name.startswith("init ")]
        module = importlib.import_module(NAME)
        report({{
            "failure": failure,
            "bound": [[k for k in space if k in ("math", "json", "hashlib", "sys", "FALLBACK")]
                      for space in failed],
            "fresh": all(space is not vars(module) for space in failed),
            "fallback": type(module.FALLBACK).__name__,
            "abi": list(module.compiled_abi()),
        }})
        """
    )
    kind, message, names = got["failure"]
    assert kind == error
    if text is not None:
        assert message == text
    assert names.count(f"init {NAME}") == (bound is not None)
    assert got["bound"] == ([] if bound is None else [bound])
    assert got["fresh"] and got["fallback"] == "object" and got["abi"] == [3, 12, 64, TAG]


def test_version_warning_under_another_python():
    python = python313()
    if python is None:
        pytest.skip("no CPython 3.13 on this machine to load the 3.12 build under")
    got = run_python_report(
        """
        import importlib.machinery, importlib.util, sys, warnings

        def load():
            loader = importlib.machinery.ExtensionFileLoader(NAME, EXTENSION)
            module = importlib.util.module_from_spec(importlib.util.spec_from_loader(NAME, loader))
            loader.exec_module(module)
            return module

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                load()
                strict = None
            except RuntimeWarning as exc:
                strict = [str(exc), entries(exc)]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module = load()
        report({
            "runtime": list(sys.version_info[:2]),
            "strict": strict,
            "warnings": [[w.category.__name__, str(w.message)] for w in caught],
            "abi": list(module.compiled_abi()),
        })
        """,
        executable=python,
    )
    text = (
        f"compile time Python version 3.12 of module '{NAME}' does not match runtime version "
        f"{got['runtime'][0]}.{got['runtime'][1]}"
    )
    assert got["runtime"] == [3, 13]
    assert got["strict"][0] == text
    assert not [e for e in got["strict"][1] if e.startswith("init ")]  # before the constants exist
    assert got["warnings"] == [["RuntimeWarning", text]]
    assert got["abi"] == [3, 12, 64, TAG]  # fixed when built, not read from the running Python


def test_import_does_not_go_through_the_import_hook():
    got = run_python_report(
        """
        import builtins, math, json, hashlib, sys
        real, seen = builtins.__import__, []

        def hook(name, *args, **kwargs):
            seen.append(name)
            return real(name, *args, **kwargs)

        bare_package()
        builtins.__import__ = hook
        import kelvaroth.drummelin.qez._primitive_walk
        builtins.__import__ = real
        report(seen)
        """
    )
    assert got[0] == NAME
    assert not {"builtins", "math", "json", "hashlib", "sys"} & set(got)
