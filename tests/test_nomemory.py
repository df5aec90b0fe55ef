"""Allocation failures: every operation, with allocation number k failing.

For k = 1, 2, ... the interpreter's allocator is made to fail (through
`_testcapi.set_nomemory`) once at allocation k, and again from allocation k on,
until the call completes without meeting a failure. Each call must then either
give its usual outcome (result or expected exception, tree and debug lines) or
raise MemoryError; a failed registration or unregistration leaves the tree as
it was; no reference to an argument is left behind and no memory block is
kept.
"""
import gc
import json
import subprocess
import sys
import types

import pytest

from support import (PLUGINS_PACKAGE, AlphaConn, BetaConn, FakeEntryPoint, GlueLeaf,
                     RecordingLog, freeze, frozen_heap, install_plugins_module, snapshot)

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter cannot make allocations fail", allow_module_level=True)
# From 3.11 on the interpreter can lose an exception itself when an
# allocation fails while it unwinds a Python frame: a plain Python function
# that raises then "returned NULL without setting an exception", and the
# harness's own frames end in "error return without exception set", whatever
# the extension did. The module's set-up has not met that loss on any of
# them and is swept on every interpreter (but one, see there).
loses_exceptions = pytest.mark.skipif(
    sys.version_info >= (3, 11),
    reason="the interpreter loses exceptions under failing allocations")

# A call that needs more allocations than this is not swept to its end.
MAX_ALLOCATIONS = 3000


def run_failing(call, start, stop):
    """Runs call() with allocations start..stop-1 failing (stop 0: all from start).

    Returns ("ok", value) or ("raised", type, message); the exception itself is
    dropped, so that its traceback holds nothing.
    """
    gc.disable()
    _testcapi.set_nomemory(start, stop)
    try:
        value = call()
    except BaseException as exc:  # any exception is an outcome
        _testcapi.remove_mem_hooks()
        outcome = ("raised", type(exc), str(exc))
    else:
        _testcapi.remove_mem_hooks()
        outcome = ("ok", value)
    finally:
        _testcapi.remove_mem_hooks()
        gc.enable()
    return outcome


class Setting:
    """One prepared call: the state it works on and what to compare after it."""

    def __init__(self, call, manager=None, log=None, record=None, watched=()):
        self.call = call
        self.manager = manager
        self.log = log
        self.record = record if record is not None else []
        self.watched = watched

    def freeze(self):
        """A check that the tree is exactly as it is now."""
        return freeze(self.manager) if self.manager is not None else lambda: None

    def state(self):
        """What a call that completed must leave as the usual call does."""
        tree = (snapshot(self.manager._plugins, by_identity=False)
                if self.manager is not None else None)
        messages = list(self.log.messages) if self.log is not None else None
        return tree, messages, list(self.record)

    def refcounts(self):
        return [sys.getrefcount(obj) for obj in self.watched]


# --- the operations --------------------------------------------------------
# Each builds fresh state from (pm, log) and returns a Setting.


def _manager(pm, log, *registrations):
    m = pm.PluginManager()
    for cls, kwargs in registrations:
        m.register_plugin(cls, **kwargs)
    log.messages.clear()
    return m


DEEP = dict(os="alphaos", platform="p1", model="m1", submodel="s1", os_flavor="f1")


def construct(pm, log):
    def call():
        m = pm.PluginManager()
        return type(m), m._plugins, m.supported_os is pm.supported_os
    return Setting(call, log=log)


def register_new_levels(pm, log):
    m = _manager(pm, log)
    return Setting(lambda: m.register_plugin(AlphaConn, chassis_type="dual_rp", **DEEP),
                   m, log, watched=(AlphaConn,))


def register_below_existing_levels(pm, log):
    m = _manager(pm, log, (AlphaConn, dict(os="alphaos", platform="p1")))
    return Setting(lambda: m.register_plugin(BetaConn, **DEEP), m, log, watched=(BetaConn,))


def register_over_a_record(pm, log):
    m = _manager(pm, log, (AlphaConn, DEEP))
    return Setting(lambda: m.register_plugin(BetaConn, **DEEP), m, log,
                   watched=(AlphaConn, BetaConn))


def register_refused(pm, log):
    m = _manager(pm, log)
    return Setting(lambda: m.register_plugin(AlphaConn, os="alphaos", chassis_type="quad"),
                   m, log, watched=(AlphaConn,))


def unregister_one_chassis_type(pm, log):
    m = _manager(pm, log, (AlphaConn, DEEP), (BetaConn, dict(DEEP, chassis_type="stack")))
    return Setting(lambda: m.unregister_plugin(chassis_type="stack", **DEEP), m, log,
                   watched=(AlphaConn, BetaConn))


def unregister_all_chassis_types(pm, log):
    m = _manager(pm, log, (AlphaConn, DEEP), (BetaConn, dict(DEEP, chassis_type="stack")))
    return Setting(lambda: m.unregister_plugin(**DEEP), m, log, watched=(AlphaConn, BetaConn))


def unregister_missing(pm, log):
    m = _manager(pm, log, (AlphaConn, DEEP))
    return Setting(lambda: m.unregister_plugin(chassis_type="stack", **DEEP), m, log,
                   watched=(AlphaConn,))


def lookup_exact(pm, log):
    m = _manager(pm, log, (AlphaConn, DEEP))
    return Setting(lambda: m.get_plugin(**DEEP), m, log, watched=(AlphaConn,))


def lookup_falls_through(pm, log):
    m = _manager(pm, log, (AlphaConn, dict(os="alphaos", platform="p1")))
    return Setting(lambda: m.get_plugin(**DEEP), m, log, watched=(AlphaConn,))


def lookup_miss(pm, log):
    m = _manager(pm, log, (AlphaConn, dict(os="alphaos")))
    return Setting(lambda: m.get_plugin(chassis_type="stack", **DEEP), m, log)


def lookup_unsupported_os(pm, log):
    m = _manager(pm, log, (AlphaConn, dict(os="betaos")))
    return Setting(lambda: m.get_plugin(os="betaos", platform="p1"), m, log)


def validate_valid(pm, log):
    m = _manager(pm, log)
    return Setting(lambda: m.validate_arguments("alphaos", "p1", "m1", "stack", "s1"), m, log)


def validate_linux(pm, log):
    m = _manager(pm, log)
    return Setting(lambda: m.validate_arguments("linux", "p1", None, "any"), m, log)


def _validator_refusal(args):
    def prepare(pm, log):
        m = _manager(pm, log)
        return Setting(lambda: m.validate_arguments(*args), m, log)
    return prepare


VALIDATION_REFUSALS = {
    "model_without_platform": ("alphaos", None, "m1", "single_rp", None),
    "model_not_str": ("alphaos", "p1", 5, "single_rp", None),
    "model_upper": ("alphaos", "p1", "M1", "single_rp", None),
    "submodel_without_model": ("alphaos", "p1", None, "single_rp", "s1"),
    "submodel_not_str": ("alphaos", "p1", "m1", "single_rp", 5),
    "submodel_upper": ("alphaos", "p1", "m1", "single_rp", "S1"),
    "platform_without_os": (None, "p1", None, "single_rp", None),
    "platform_not_str": ("alphaos", 5, None, "single_rp", None),
    "platform_upper": ("alphaos", "P1", None, "single_rp", None),
    "os_missing": (None, None, None, "single_rp", None),
    "os_unsupported_chassis_unknown": ("betaos", None, None, "quad", None),
}


def builtin_discovery(pm, log, package_path=True):
    record = []

    def walk_packages(path, prefix):
        # A tuple, not a list: on 3.10, list(path) that meets a failed
        # allocation can keep a reference to `path` for good (plain Python
        # code does the same), which would read as a leak of the module.
        record.append(("walk", tuple(path), prefix))
        return iter([(None, prefix + "plugins.one", False),
                     [None, prefix + "plugins.tests.two", True],
                     (None, prefix + "plugins.three_tests", False),
                     (None, prefix + "other", False),
                     (None, prefix + "plugins.four", True)])

    # The `quiet` fixture puts back what these replace.
    pm.pkgutil = types.SimpleNamespace(walk_packages=walk_packages)
    pm.importlib = types.SimpleNamespace(import_module=record.append)
    if not package_path:
        install_plugins_module(__file__="/opt/zelmic/plugins/__init__.py")
    return Setting(pm.PluginManager.discover_builtin_plugins, log=log, record=record)


def builtin_discovery_from_file(pm, log):
    return builtin_discovery(pm, log, package_path=False)


def external_discovery(pm, log, groups=True):
    record = []
    eps = [FakeEntryPoint("one", "pkg.one", record), FakeEntryPoint("two", "pkg.two", record)]

    def entry_points(**kwargs):
        record.append(("query", dict(kwargs)))
        if groups:
            return eps
        if kwargs:
            raise TypeError("no groups")
        return {pm.ENTRYPOINT_GROUP: eps}

    pm.entry_points = entry_points
    return Setting(pm.PluginManager.discover_external_plugins, log=log, record=record)


def external_discovery_without_groups(pm, log):
    return external_discovery(pm, log, groups=False)


def print_tree(pm, log):
    m = _manager(pm, log, (AlphaConn, DEEP), (BetaConn, dict(os="alphaos", chassis_type="stack")),
                 (BetaConn, dict(os="linux", platform="p2")))
    data = {"b": {"x": 1, "y": [2]}, "a": "leaf", "c": {}}
    return Setting(lambda: (m.print_tree(m._plugins), m.print_tree(data, output="root")),
                   m, log)


def print_tree_empty(pm, log):
    m = _manager(pm, log)
    return Setting(lambda: m.print_tree({}), m, log)


def manager_repr(pm, log):
    m = _manager(pm, log, (AlphaConn, DEEP), (BetaConn, dict(os="linux")))
    # Without the address, which differs from manager to manager.
    return Setting(lambda: repr(m).replace(hex(id(m)), "ADDRESS"), m, log)


# The general paths: nodes that are dict subclasses, details and outputs that
# are str subclasses, supported values in tuples.
class Node(dict):
    pass


class Detail(str):
    pass


GENERAL = {key: Detail(value) for key, value in DEEP.items()}


def _general_manager(pm, log, *registrations):
    m = _manager(pm, log, *registrations)

    def nodes(node):
        return Node({k: nodes(v) for k, v in node.items()}) if isinstance(node, dict) else node
    m._plugins = nodes(m._plugins)
    m.supported_os = tuple(m.supported_os)
    m.chassis_type_list = tuple(m.chassis_type_list)
    return m


def general_lookup(pm, log):
    m = _general_manager(pm, log, (AlphaConn, dict(os="alphaos", platform="p1")))
    return Setting(lambda: (m.get_plugin(**GENERAL),
                            m.get_plugin(os=Detail("betaos"), chassis_type=Detail("stack"))),
                   m, log, watched=(AlphaConn,))


def general_register(pm, log):
    m = _general_manager(pm, log, (AlphaConn, dict(os="alphaos", platform="p1")),
                         (AlphaConn, DEEP))
    return Setting(lambda: m.register_plugin(BetaConn, **GENERAL), m, log,
                   watched=(AlphaConn, BetaConn))


def general_unregister(pm, log):
    m = _general_manager(pm, log, (AlphaConn, DEEP), (BetaConn, dict(DEEP, chassis_type="stack")))
    return Setting(lambda: m.unregister_plugin(chassis_type=Detail("stack"), **GENERAL), m, log,
                   watched=(AlphaConn, BetaConn))


def general_print_tree(pm, log):
    m = _general_manager(pm, log, (AlphaConn, DEEP), (BetaConn, dict(os="linux")))
    data = {"b": {"x": "1\n2", "y": [2]}, "a": AlphaConn, "c": {}}
    return Setting(lambda: (m.print_tree(m._plugins), m.print_tree(data, output=Detail("out"))),
                   m, log)


def print_tree_leaving_the_buffer(pm, log):
    """Exact dicts, one of whose lines is a str subclass: that node's text
    goes on by the general rules."""
    m = _manager(pm, log)
    glued = {"a": {"b": GlueLeaf(), "c": "x", "e": "z"}, "d": "y"}
    return Setting(lambda: m.print_tree(glued), m, log)


OPERATIONS = {f.__name__: f for f in [
    construct, register_new_levels, register_below_existing_levels, register_over_a_record,
    register_refused, unregister_one_chassis_type, unregister_all_chassis_types,
    unregister_missing, lookup_exact, lookup_falls_through, lookup_miss, lookup_unsupported_os,
    validate_valid, validate_linux, builtin_discovery, builtin_discovery_from_file,
    external_discovery, external_discovery_without_groups, print_tree, print_tree_empty,
    manager_repr, general_lookup, general_register, general_unregister, general_print_tree,
    print_tree_leaving_the_buffer]}
OPERATIONS.update({"validate_refuses_" + name: _validator_refusal(args)
                   for name, args in VALIDATION_REFUSALS.items()})

@pytest.fixture
def quiet(pm, monkeypatch):
    log = RecordingLog()
    monkeypatch.setattr(pm, "log", log)
    monkeypatch.setattr(pm, "getfile", lambda cls: "/opt/conn/" + cls.__name__ + ".py")
    monkeypatch.setattr(pm, "supported_os", ["alphaos", "linux"])
    monkeypatch.setattr(pm, "supported_chassis", ["single_rp", "dual_rp", "stack"])
    for name in ("pkgutil", "importlib", "entry_points"):
        monkeypatch.setattr(pm, name, getattr(pm, name))
    monkeypatch.setitem(sys.modules, PLUGINS_PACKAGE, sys.modules[PLUGINS_PACKAGE])
    return log


def _comparable(outcome):
    """An outcome with the manager made comparable (construct returns its parts)."""
    if outcome[0] == "ok" and isinstance(outcome[1], tuple):
        return ("ok",) + tuple(snapshot(v, by_identity=False) if isinstance(v, dict) else v
                               for v in outcome[1])
    return outcome


def _blocks():
    gc.collect()
    return sys.getallocatedblocks()


@loses_exceptions
@pytest.mark.parametrize("name", list(OPERATIONS))
def test_allocation_failure(name, pm, quiet):
    with frozen_heap():
        sweep(name, pm, quiet)


def sweep(name, pm, quiet):
    operation = OPERATIONS[name]

    def prepare():
        quiet.messages.clear()
        return operation(pm, quiet)

    setting = prepare()
    # Each run is watched by a check of its tree, which keeps the nodes that
    # a call replaces: the usual run too, so that its reference counts are
    # those that the other runs must give.
    unchanged = setting.freeze()
    before = setting.refcounts()
    usual = _comparable(run_failing(setting.call, 10**9, 0))
    usual_refs = [now - then for now, then in zip(setting.refcounts(), before, strict=True)]
    usual_state = setting.state()
    assert usual[0] == "ok" or usual[1] is not MemoryError
    del setting, unchanged

    faults = []
    # Replacing the int in this list keeps the number of blocks the same.
    mark = [_blocks()]
    for k in range(1, MAX_ALLOCATIONS):
        completed = False
        for stop in (k + 1, 0):
            kept = 0
            for attempt in range(3):
                # The first run fills the caches; memory kept by each of the
                # two runs after it is memory kept for good.
                if attempt:
                    mark[0] = _blocks()
                setting = prepare()
                unchanged = setting.freeze()
                refs_before = setting.refcounts()
                outcome = _comparable(run_failing(setting.call, k, stop))
                where = f"allocation {k}{'' if stop else ' on'}: "
                if outcome[:2] == ("raised", MemoryError):
                    try:
                        unchanged()
                    except AssertionError:
                        faults.append(where + "tree changed by a failed call")
                    expected_refs = [0] * len(refs_before)
                else:
                    if outcome != usual:
                        faults.append(where + f"{outcome!r} instead of {usual!r}")
                    elif setting.state() != usual_state:
                        faults.append(where + "state differs from the usual one")
                    expected_refs = usual_refs
                    completed = completed or stop == 0
                refs = [now - then
                        for now, then in zip(setting.refcounts(), refs_before, strict=True)]
                if refs != expected_refs:
                    faults.append(where + f"references {refs}, usually {expected_refs}")
                del setting, outcome, unchanged
                if attempt and _blocks() > mark[0]:
                    kept += 1
                    if kept == 2:
                        faults.append(where + "memory blocks kept on every run")
                if attempt == 0 and faults:
                    break
        if faults or completed:
            break
    else:
        pytest.fail(f"{name} still met failures after {MAX_ALLOCATIONS} allocations")
    assert not faults, faults


# The module's own set-up (creation and execution of the module: names,
# method objects, the class, the imports it makes) with allocation k failing,
# then with every allocation from k on failing, for k = 1, 2, ... until it
# succeeds. Each k runs in a child forked from one prepared interpreter, so
# that every k meets the set-up from its start; after a failure the child
# sets the module up again and uses it.
IMPORT_SWEEP = r"""
import gc, importlib.machinery, json, os, sys, types, _imp, _testcapi
import zelmic.core.errors, zelmic.plugins, logging, inspect, importlib.metadata, pkgutil

PACKAGE = "zelmic.core"
NAME = PACKAGE + ".pluginmanager"
# The extension file, and what the import system would hand to its loader.
FILE = next(path for folder in sys.modules[PACKAGE].__path__
            for suffix in importlib.machinery.EXTENSION_SUFFIXES
            for path in [os.path.join(folder, "pluginmanager" + suffix)]
            if os.path.exists(path))
LOCATED = types.SimpleNamespace(name=NAME, origin=FILE)
SUCCEEDED, FAILED, OTHER, BROKEN = 10, 11, 12, 13
# Dict watchers free before the module is set up (None: not countable).
FREE_WATCHERS = None


class Conn:
    pass


def set_up():
    # What the import system does: create, set the package and file, run.
    module = _imp.create_dynamic(LOCATED)
    module.__package__ = PACKAGE
    module.__file__ = FILE
    _imp.exec_dynamic(module)
    return module


# How many dict watchers can still be added (None: not countable here).
def free_dict_watchers():
    if not hasattr(_testcapi, "add_dict_watcher"):
        return None
    added = []
    try:
        while True:
            added.append(_testcapi.add_dict_watcher(0))
    except Exception:
        pass
    for watcher in added:
        _testcapi.clear_dict_watcher(watcher)
    return len(added)


def redirects(module):
    # After warm calls an override on the instance is what runs, and once
    # removed the method is back: whether or not the fast paths came on.
    manager = module.PluginManager()
    for _ in range(100):
        manager.validate_arguments("alphaos", "p1", None, "single_rp")
    seen = []
    manager.validate_os = lambda os: seen.append(os)
    manager.validate_arguments("alphaos", "p1", None, "single_rp")
    del manager.validate_os
    manager.validate_arguments("alphaos", "p1", None, "single_rp")
    return seen == ["alphaos"]


def works(module):
    sys.modules[NAME] = module
    module.getfile = lambda cls: "/opt/conn.py"
    manager = module.PluginManager()
    manager.register_plugin(Conn, "alphaos", "p1")
    # A failed set-up keeps no dict watcher: the module holds one at most.
    free = free_dict_watchers()
    return (manager.get_plugin("alphaos", "p1", "m1") is Conn and "Conn" in repr(manager)
            and redirects(module) and (free is None or free >= FREE_WATCHERS - 1))


def child(k, once):
    gc.disable()
    _testcapi.set_nomemory(k, k + 1 if once else 0)
    try:
        module = set_up()
    except MemoryError:
        _testcapi.remove_mem_hooks()
        outcome = FAILED
        module = set_up()
    except BaseException:
        _testcapi.remove_mem_hooks()
        raise SystemExit(OTHER)
    else:
        _testcapi.remove_mem_hooks()
        outcome = SUCCEEDED
    gc.enable()
    # A normal exit, so that what an instrumented build counted is written.
    raise SystemExit(outcome if works(module) else BROKEN)


def run(k, once):
    pid = os.fork()
    if pid == 0:
        child(k, once)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def main():
    # What the children inherit stays out of their collections, so that a
    # child does not copy the pages of the whole heap.
    gc.freeze()
    global FREE_WATCHERS
    FREE_WATCHERS = free_dict_watchers()
    # Every allocation from k on failing: the first k that the set-up gets
    # through is one past its last allocation.
    k = 1
    while (last := run(k, once=False)) == FAILED:
        k += 1
    once = {}
    for j in range(1, k):
        code = run(j, once=True)
        once[code] = once.get(code, 0) + 1
    print(json.dumps({"allocations": k - 1, "last": last, "once": once}))


main()
"""


@pytest.mark.skipif(
    sys.version_info[:3] == (3, 13, 0),
    reason="3.13.0 crashes in its own string interning once an allocation has failed "
           "(later 3.13 releases do not)")
def test_module_setup_under_allocation_failure():
    """Every allocation of the set-up failed in turn, alone and from there on,
    gives MemoryError or a working module (never a crash or another error),
    and leaves nothing in the way of a second set-up."""
    done = subprocess.run([sys.executable, "-c", IMPORT_SWEEP],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    sweep = json.loads(done.stdout)
    assert sweep["allocations"] > 100
    # The sweep from k on ends in a set-up that met no failure, not in one
    # that went wrong after the failures before it.
    assert sweep["last"] == 10, sweep
    # Exit codes of the children: 10 set up, 11 MemoryError and set up again.
    assert set(sweep["once"]) <= {"10", "11"}, sweep
    assert sweep["once"]["11"] > 100
