"""Import-time behaviour of the extension, each case in a fresh interpreter.

Every test builds a private package tree: stand-ins for the sibling modules
`zelmic`, `zelmic.plugins`, `zelmic.core` and `zelmic.core.errors` that record
what happens to them, plus a copy of the built extension. The interpreter runs
with PYTHONPATH set to that tree only and without site-packages (-S), so no
other `zelmic` can be picked up.

The stand-ins hand out their names through a module-level __getattr__, so the
moment each name is fetched shows in the trace, and a name can be withheld by
adding it to the `omit` set.
"""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from support import (MODULE_NAMES, NEWEST_VERIFIED_MINOR_OF_BUILD, has_subinterpreters,
                     import_notes)

import zelmic.core.pluginmanager as pm_module

EXTENSION = Path(pm_module.__file__)
MODULE = "zelmic.core.pluginmanager"

_STANDIN_HEAD = '''\
import builtins
_cfg = builtins.__dict__.setdefault("standin", {})
_trace = _cfg.setdefault("trace", [])
_omit = _cfg.setdefault("omit", set())
_trace.append("exec " + __name__)
'''

_STANDIN_GETATTR = '''
def __getattr__(name):
    if name in _values and name not in _omit:
        _trace.append("get " + name)
        return _values[name]
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
'''

STANDINS = {
    "zelmic/__init__.py": _STANDIN_HEAD + '''
class Log:
    def __init__(self):
        self.messages = []

    def debug(self, message):
        self.messages.append(message)


_values = {"log": Log()}
''' + _STANDIN_GETATTR,
    "zelmic/plugins/__init__.py": _STANDIN_HEAD + '''
if _cfg.get("plugins_raise"):
    raise LookupError("zelmic.plugins failed while loading")
if _cfg.get("capture"):
    # plugin code that reaches for the manager module while it is imported
    import zelmic.core.pluginmanager as _pm
    _cfg["partial"] = _pm
    _cfg["partial_names"] = [k for k in vars(_pm) if not k.startswith("__")]

_values = {
    "supported_chassis": ["single_rp", "dual_rp", "stack"],
    "supported_os": ["alphaos", "linux"],
}
''' + _STANDIN_GETATTR,
    "zelmic/core/__init__.py": _STANDIN_HEAD,
    "zelmic/core/errors.py": _STANDIN_HEAD + '''
_values = {"ConnectionInfraError": type("ConnectionInfraError", (Exception,), {})}
''' + _STANDIN_GETATTR,
}

# Head of every script: argv[1] is the tree root.
PRELUDE = '''\
import builtins, sys
ROOT = sys.argv[1]
MODULE = "zelmic.core.pluginmanager"
cfg = builtins.standin = {"trace": [], "omit": set()}
'''

SUPPLIED_NAMES = [
    "__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__", "__builtins__",
]
ALL_GETS = {"get log", "get supported_chassis", "get supported_os", "get ConnectionInfraError"}


def build_tree(root):
    for relative, text in STANDINS.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    shutil.copy2(EXTENSION, root / "zelmic" / "core" / EXTENSION.name)
    return root


def run(root, script, *options):
    """Runs the script in a fresh interpreter; returns the JSON of its last line."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    env["PYTHONPATH"] = str(root)
    proc = subprocess.run(
        [sys.executable, "-S", *options, "-c", textwrap.dedent(script), str(root)],
        cwd=root, env=env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def first_occurrences(items):
    seen = []
    for item in items:
        if item not in seen:
            seen.append(item)
    return seen


@pytest.fixture
def tree(tmp_path):
    return build_tree(tmp_path / "tree")


# ---------------------------------------------------------------------------
# The import-time sequence

SEQUENCE_SCRIPT = PRELUDE + '''
WATCHED = ("os", "pkgutil", "importlib", "inspect", "importlib.metadata")
preloaded = [name for name in WATCHED if name in sys.modules]


class Recorder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        cfg["trace"].append("import " + name)
        return None


sys.meta_path.insert(0, Recorder)
cfg["capture"] = True
import zelmic.core.pluginmanager as m
sys.meta_path.remove(Recorder)

import json
print(json.dumps({
    "preloaded": preloaded,
    "trace": cfg["trace"],
    "partial_names": cfg["partial_names"],
    "partial_is_module": cfg["partial"] is m,
    "names": list(vars(m)),
    "log": m.log is sys.modules["zelmic"]._values["log"],
    "supported_chassis":
        m.supported_chassis is sys.modules["zelmic.plugins"]._values["supported_chassis"],
    "supported_os": m.supported_os is sys.modules["zelmic.plugins"]._values["supported_os"],
    "error": m.ConnectionInfraError
        is sys.modules["zelmic.core.errors"]._values["ConnectionInfraError"],
}))
'''

EXPECTED_SEQUENCE = [
    "import zelmic", "exec zelmic",
    "import zelmic.core", "exec zelmic.core",
    "import zelmic.core.pluginmanager",
    "import os",
    "import pkgutil",
    "import importlib",
    "get log",
    "import zelmic.plugins", "exec zelmic.plugins",
    "get supported_chassis", "get supported_os",
    "import inspect",
    "import zelmic.core.errors", "exec zelmic.core.errors", "get ConnectionInfraError",
    "import importlib.metadata",
]


@pytest.fixture(scope="module")
def fresh_import(tmp_path_factory):
    return run(build_tree(tmp_path_factory.mktemp("sequence")), SEQUENCE_SCRIPT)


def test_imports_run_in_order(fresh_import):
    preloaded = {"import " + name for name in fresh_import["preloaded"]}
    expected = [step for step in EXPECTED_SEQUENCE if step not in preloaded]
    seen = [step for step in first_occurrences(fresh_import["trace"]) if step in expected]
    assert seen == expected


def test_plugin_package_sees_the_partly_initialised_module(fresh_import):
    assert fresh_import["partial_names"] == ["os", "pkgutil", "importlib", "log"]
    assert fresh_import["partial_is_module"]


def test_namespace_holds_the_bound_names_in_order(fresh_import):
    names = fresh_import["names"]
    assert [name for name in names if name in MODULE_NAMES] == MODULE_NAMES
    assert sorted(names) == sorted(MODULE_NAMES + SUPPLIED_NAMES)


def test_names_are_the_objects_of_the_source_modules(fresh_import):
    for key in ("log", "supported_chassis", "supported_os", "error"):
        assert fresh_import[key], key


# ---------------------------------------------------------------------------
# A failing step ends the import; a later attempt runs the whole sequence again

FAILURE_SCRIPT = PRELUDE + '''
import importlib, json, os
ERRORS = os.path.join(ROOT, "zelmic", "core", "errors.py")
cfg["capture"] = True
@SETUP@
try:
    import zelmic.core.pluginmanager
except Exception as exc:
    failure = {"type": type(exc).__name__, "args": [str(a) for a in exc.args],
               "name": getattr(exc, "name", None)}
else:
    failure = None
dropped = MODULE not in sys.modules
partial = cfg.get("partial")
left_behind = None if partial is None else [k for k in vars(partial) if not k.startswith("__")]
@FIX@
cfg["trace"].clear()
m = importlib.import_module(MODULE)
print(json.dumps({
    "failure": failure,
    "dropped": dropped,
    "left_behind": left_behind,
    "retry_trace": cfg["trace"],
    "retry_new_module": m is not partial,
    "retry_complete": m.__test__ == {} and m.PluginManager.__name__ == "PluginManager",
}))
'''

BOUND_TO_LOG = ["os", "pkgutil", "importlib", "log"]
BOUND_TO_GETFILE = BOUND_TO_LOG + ["supported_chassis", "supported_os", "getfile"]


def _name_missing(name, bound):
    """A stand-in module that lacks `name`; `bound`: the names bound before."""
    return pytest.param(f'cfg["omit"].add("{name}")', 'cfg["omit"].clear()',
                        "ImportError", [f"cannot import name {name}"], bound,
                        id=f"{name}-missing")


FAILURES = [
    _name_missing("log", None),
    _name_missing("supported_chassis", BOUND_TO_LOG),
    _name_missing("supported_os", None),
    _name_missing("ConnectionInfraError", BOUND_TO_GETFILE),
    pytest.param('cfg["plugins_raise"] = True', 'cfg["plugins_raise"] = False',
                 "LookupError", ["zelmic.plugins failed while loading"], None,
                 id="plugins-raises"),
    pytest.param('os.rename(ERRORS, ERRORS + ".off")',
                 'os.rename(ERRORS + ".off", ERRORS); importlib.invalidate_caches()',
                 "ModuleNotFoundError", None, BOUND_TO_GETFILE, id="errors-module-missing"),
]


@pytest.mark.parametrize("setup, fix, exc_type, exc_args, left_behind", FAILURES)
def test_failing_step_ends_import_and_retry_succeeds(tree, setup, fix, exc_type, exc_args,
                                                     left_behind):
    script = FAILURE_SCRIPT.replace("@SETUP@", setup).replace("@FIX@", fix)
    result = run(tree, script)
    failure = result["failure"]
    assert failure is not None
    assert failure["type"] == exc_type
    if exc_args is not None:
        assert failure["args"] == exc_args
    else:
        assert failure["name"] == "zelmic.core.errors"
    assert result["dropped"]
    if left_behind is not None:
        assert result["left_behind"] == left_behind
    assert result["retry_new_module"]
    assert result["retry_complete"]
    assert ALL_GETS <= set(result["retry_trace"])


SUBMODULE_SCRIPT = PRELUDE + '''
import importlib, json, types
source, name = "@SOURCE@", "@NAME@"
cfg["omit"].add(name)
stand_in = types.ModuleType(source + "." + name)
sys.modules[source + "." + name] = stand_in
m = importlib.import_module(MODULE)
print(json.dumps({"used": getattr(m, name) is stand_in,
                  "complete": m.PluginManager.__name__ == "PluginManager"}))
'''


@pytest.mark.parametrize("source, name", [
    ("zelmic", "log"),
    ("zelmic.plugins", "supported_chassis"),
    ("zelmic.plugins", "supported_os"),
    ("zelmic.core.errors", "ConnectionInfraError"),
])
def test_name_missing_on_source_is_taken_from_loaded_submodule(tree, source, name):
    script = SUBMODULE_SCRIPT.replace("@SOURCE@", source).replace("@NAME@", name)
    result = run(tree, script)
    assert result == {"used": True, "complete": True}


# ---------------------------------------------------------------------------
# Once per process

REIMPORT_SCRIPT = PRELUDE + '''
import importlib, json
m = importlib.import_module(MODULE)
cls = m.PluginManager
m.ENTRYPOINT_GROUP = "changed"
cfg["trace"].clear()


def state(module):
    return {"same_module": module is m, "same_class": module.PluginManager is cls,
            "group": module.ENTRYPOINT_GROUP, "registered": sys.modules[MODULE] is m,
            "trace": list(cfg["trace"])}


after_reload = state(importlib.reload(m))
del sys.modules[MODULE]
after_reimport = state(importlib.import_module(MODULE))
print(json.dumps({"reimport": after_reimport, "reload": after_reload}))
'''


@pytest.mark.parametrize("how", ["reimport", "reload"])
def test_second_import_returns_the_same_module_untouched(tree, how):
    result = run(tree, REIMPORT_SCRIPT)[how]
    assert result == {"same_module": True, "same_class": True, "group": "changed",
                      "registered": True, "trace": []}


SUBINTERPRETER_SCRIPT = PRELUDE + '''
import importlib, json, os
m = importlib.import_module(MODULE)
out = os.path.join(ROOT, "subinterpreter.json")
code = """
import json
try:
    import zelmic.core.pluginmanager
except BaseException as exc:
    result = {"type": type(exc).__name__, "args": [str(a) for a in exc.args]}
else:
    result = None
with open(%r, "w") as f:
    json.dump(result, f)
""" % out
try:
    # a legacy sub-interpreter (shared GIL) on every version, so that the
    # module's own check is what refuses it
    from _testcapi import run_in_subinterp
except ImportError:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
else:
    run_in_subinterp(code)
with open(out) as f:
    inner = json.load(f)
manager = m.PluginManager()
print(json.dumps({
    "inner": inner,
    "main_survives": importlib.import_module(MODULE) is m
        and list(vars(manager)) == ["_plugins", "chassis_type_list", "supported_os"],
}))
'''


@pytest.mark.skipif(not has_subinterpreters(), reason="no sub-interpreter API")
def test_second_interpreter_is_refused(tree):
    result = run(tree, SUBINTERPRETER_SCRIPT)
    assert result["inner"] == {
        "type": "ImportError",
        "args": ["Interpreter change detected - this module can only be loaded into one "
                 "interpreter per process."],
    }
    assert result["main_survives"]


REINIT = ("Module 'pluginmanager' has already been imported. "
          "Re-initialisation is not supported.")

SECOND_OBJECT_SCRIPT = PRELUDE + '''
import ctypes, importlib, json, types
m = importlib.import_module(MODULE)
# Hand the module's exec step a module object other than the initialised one.
init = ctypes.PyDLL(m.__file__).PyInit_pluginmanager
init.restype = ctypes.c_void_p
exec_def = ctypes.pythonapi.PyModule_ExecDef
exec_def.argtypes = (ctypes.py_object, ctypes.c_void_p)
exec_def.restype = ctypes.c_int
other = types.ModuleType(MODULE)
cfg["trace"].clear()
try:
    exec_def(other, init())
except BaseException as exc:
    failure = {"type": type(exc).__name__, "args": [str(a) for a in exc.args]}
else:
    failure = None
print(json.dumps({"failure": failure, "trace": cfg["trace"],
                  "other_names": sorted(k for k in vars(other) if not k.startswith("__")),
                  "intact": sys.modules[MODULE] is m and m.ENTRYPOINT_GROUP == "zelmic.plugins"}))
'''


def test_exec_on_a_second_module_object_is_refused(tree):
    result = run(tree, SECOND_OBJECT_SCRIPT)
    assert result["failure"] == {"type": "RuntimeError", "args": [REINIT]}
    assert result["trace"] == []
    assert result["other_names"] == []
    assert result["intact"]


FROM_FILE_SCRIPT = PRELUDE + '''
import glob, json, os, types, _imp
path = glob.glob(os.path.join(ROOT, "zelmic", "core", "pluginmanager*"))[0]
# The create and exec steps of the extension loader, on what the import
# system would hand to it.
located = types.SimpleNamespace(name=MODULE, origin=path)
m1 = _imp.create_dynamic(located)
m2 = _imp.create_dynamic(located)
_imp.exec_dynamic(m1)
try:
    _imp.exec_dynamic(m2)
except BaseException as exc:
    failure = {"type": type(exc).__name__, "args": [str(a) for a in exc.args]}
else:
    failure = None
print(json.dumps({"same": m1 is m2, "failure": failure,
                  "executed": "get log" in cfg["trace"] and "PluginManager" in vars(m1)}))
'''


def test_exec_of_two_modules_created_from_the_file(tree):
    result = run(tree, FROM_FILE_SCRIPT)
    assert result["executed"]
    if result["same"]:
        # the create step handed back the module it had already made
        assert result["failure"] is None
    else:
        assert result["failure"] == {"type": "RuntimeError", "args": [REINIT]}


def test_import_raises_no_version_warning(tree):
    # the extension was built for the interpreter that runs it
    script = PRELUDE + '''
import importlib, json
m = importlib.import_module(MODULE)
print(json.dumps(m.ENTRYPOINT_GROUP))
'''
    assert run(tree, script, "-W", "error::RuntimeWarning") == "zelmic.plugins"


def test_import_says_once_when_it_reads_no_internals():
    """Built for a CPython newer than those whose internals are verified (or
    asked to build as for one, PM_EXPECT_PUBLIC_API_ONLY=1 in the run of
    such a build), the module says so once at import, in a debug line; else
    it says nothing."""
    expected = (sys.version_info[:2] > (3, NEWEST_VERIFIED_MINOR_OF_BUILD)
                or os.environ.get("PM_EXPECT_PUBLIC_API_ONLY") == "1")
    kind = " free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
    notes = [line for line in import_notes() if "public API only" in line]
    assert notes == ([f"zelmic.core.pluginmanager: CPython {sys.version_info[0]}."
                      f"{sys.version_info[1]}{kind}, public API only (internals verified "
                      f"up to 3.{NEWEST_VERIFIED_MINOR_OF_BUILD}{kind}): every call takes the "
                      "general path"] if expected else [])


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="a build with the interpreter lock")
def test_import_keeps_the_interpreter_lock_off():
    """On a free-threaded build the module declares that it runs without
    the interpreter lock: importing it turns nothing back on and warns of
    nothing, even with every warning an error."""
    code = ("import sys, zelmic.core.pluginmanager; "
            "print(sys._is_gil_enabled())")
    env = dict(os.environ)
    env.pop("PYTHON_GIL", None)
    child = subprocess.run([sys.executable, "-W", "error", "-c", code],
                           capture_output=True, text=True, env=env)
    assert (child.returncode, child.stdout, child.stderr) == (0, "False\n", "")
