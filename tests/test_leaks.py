"""Reference and memory leaks.

Every public operation, on its success and on its failure paths, is repeated
in rounds the way CPython's own leak hunting does it: a few warm-up rounds,
then several measured rounds of the same number of calls, with the garbage
collected before each measurement. The number of allocated memory blocks
(and the total reference count on interpreters that keep one) must not grow
steadily from round to round.

Weak references then show that the manager keeps nothing it should have let
go: classes after unregistration, replaced classes, the manager itself, and
the objects bound on the module after they were replaced again.
"""
import gc
import sys
import sysconfig
import types
import weakref

import pytest

from support import (CALLS, RAISE_SITES, AlphaConn, BetaConn, Boom, FakeEntryPoint, QuietLog,
                     RaisingLog, StrGivesFormatted, assert_no_leak, frozen_heap)

import zelmic.plugins


class Unhashable(list):
    """A detail that cannot be a key (and can be weakly referenced)."""


def ignoring(exc_type, call, *args, **kwargs):
    """A call that must raise `exc_type`; the exception is dropped."""
    def run():
        try:
            call(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError("%r did not raise %s" % (call, exc_type.__name__))
    return run


@pytest.fixture
def quiet(pm, supported, monkeypatch):
    """Known supported lists, a logger that keeps nothing, and a manager with
    a registration at os level and one at platform level."""
    monkeypatch.setattr(pm, "log", QuietLog())
    m = pm.PluginManager()
    m.register_plugin(AlphaConn, os="alphaos")
    m.register_plugin(BetaConn, os="alphaos", platform="p1", chassis_type="dual_rp")
    return m


# ---- every operation, success and failure paths --------------------------------

def operations(pm, m):
    CIE = pm.ConnectionInfraError
    PM = pm.PluginManager

    def register_then_unregister_one():
        m.register_plugin(AlphaConn, os="alphaos", platform="p2", model="m2", submodel="s2",
                          os_flavor="f2", chassis_type="stack")
        m.unregister_plugin(os="alphaos", platform="p2", model="m2", submodel="s2",
                            os_flavor="f2", chassis_type="stack")

    def register_then_unregister_all():
        m.register_plugin(AlphaConn, "linux", "p3", None, None, None)
        m.unregister_plugin("linux", "p3")

    def set_plugins():
        m.plugins = {}

    def del_plugins():
        del m.plugins

    return {
        "construct": PM,
        "register_override": lambda: m.register_plugin(BetaConn, os="alphaos", platform="p1",
                                                       chassis_type="dual_rp"),
        "register_then_unregister_one": register_then_unregister_one,
        "register_then_unregister_all": register_then_unregister_all,
        "register_unsupported_os": lambda: m.register_plugin(AlphaConn, os="betaos"),
        "register_getfile_fails": ignoring(TypeError, m.register_plugin, int, os="alphaos",
                                           platform="p4", model="m4"),
        "register_unhashable_detail": ignoring(TypeError, m.register_plugin, AlphaConn,
                                               os="alphaos", platform="p5", os_flavor=[1]),
        "register_invalid": ignoring(CIE, m.register_plugin, AlphaConn, os="alphaos",
                                     platform="P"),
        "unregister_missing_level": ignoring(CIE, m.unregister_plugin, os="alphaos",
                                             platform="nowhere"),
        "unregister_missing_data": ignoring(CIE, m.unregister_plugin, os="alphaos",
                                            platform="p1", chassis_type="stack"),
        "unregister_missing_data_all": ignoring(CIE, m.unregister_plugin, os="gammaos"),
        "unregister_missing_chassis": ignoring(CIE, m.unregister_plugin, os="alphaos",
                                               chassis_type="quad"),
        "lookup_hit": lambda: m.get_plugin(os="alphaos", platform="p1", chassis_type="dual_rp"),
        "lookup_fall_through": lambda: m.get_plugin("alphaos", "p9", "m9", "f9"),
        "lookup_miss": ignoring(CIE, m.get_plugin, os="alphaos", platform="p1"),
        "lookup_miss_formatted": ignoring(CIE, m.get_plugin, os="linux",
                                          chassis_type=StrGivesFormatted("q")),
        "lookup_non_str_path": ignoring(TypeError, m.get_plugin, os="linux", os_flavor=5),
        "validate_os_ok": lambda: m.validate_os("alphaos"),
        "validate_os_unsupported": lambda: m.validate_os("betaos"),
        "validate_os_falsy": ignoring(CIE, m.validate_os, ""),
        "validate_chassis_ok": lambda: m.validate_chassis_type("stack"),
        "validate_chassis_unknown": ignoring(CIE, m.validate_chassis_type, "quad"),
        "validate_chassis_falsy": ignoring(CIE, m.validate_chassis_type, None),
        "validate_platform_no_os": ignoring(CIE, m.validate_platform, None, "edge9"),
        "validate_platform_not_str": ignoring(CIE, m.validate_platform, "alphaos", 5),
        "validate_platform_upper": ignoring(CIE, m.validate_platform, "alphaos", "Edge9"),
        "validate_model_missing": ignoring(CIE, m.validate_model, "alphaos", None, "m1"),
        "validate_model_not_str": ignoring(CIE, m.validate_model, "alphaos", "p1", 5),
        "validate_model_upper": ignoring(CIE, m.validate_model, "alphaos", "p1", "M1"),
        "validate_submodel_missing": ignoring(CIE, m.validate_submodel, "a", "p", None, "s"),
        "validate_submodel_not_str": ignoring(CIE, m.validate_submodel, "a", "p", "m", [1]),
        "validate_submodel_upper": ignoring(CIE, m.validate_submodel, "a", "p", "m", "S"),
        "validate_arguments_ok": lambda: m.validate_arguments("alphaos", "p1", "m1", "stack",
                                                              "s1"),
        "validate_arguments_linux": lambda: m.validate_arguments(os="linux", platform=None,
                                                                 model=None, chassis_type=None),
        "validate_arguments_fails": ignoring(CIE, m.validate_arguments, None, None, None, None),
        "print_tree": lambda: m.print_tree({"b": {"c": 1, "d": {}}, "a": [1]}, output="root"),
        "print_tree_leaf": lambda: m.print_tree("x"),
        "print_tree_empty": lambda: m.print_tree({}),
        "print_tree_bad_keys": ignoring(TypeError, m.print_tree, {1: 1, "a": 2}),
        "repr": lambda: repr(m),
        "plugins_get": lambda: m.plugins,
        "plugins_set": ignoring(Exception, set_plugins),
        "plugins_del": ignoring(AttributeError, del_plugins),
        "too_many_positional": ignoring(TypeError, m.get_plugin, 1, 2, 3, 4, 5, 6, 7),
        "unexpected_keyword": ignoring(TypeError, m.register_plugin, AlphaConn, bogus=1),
        "missing_argument": ignoring(TypeError, m.validate_submodel, "a", "p"),
        "multiple_values": ignoring(TypeError, m.print_tree, {}, data={}),
        "static_with_argument": ignoring(TypeError, PM.discover_builtin_plugins, 1),
        "unbound_without_self": ignoring(TypeError, PM.get_plugin),
    }


class _Stub:
    """Answers every attribute, so that the table can be listed at import."""

    def __getattr__(self, name):
        return self


OPERATION_NAMES = list(operations(_Stub(), _Stub()))


@pytest.mark.parametrize("name", OPERATION_NAMES)
def test_operation_does_not_leak(pm, quiet, name):
    assert_no_leak(operations(pm, quiet)[name])


@pytest.mark.parametrize("call, message", RAISE_SITES)
def test_raise_sites_with_the_error_class_rebound_do_not_leak(pm, raising_manager, monkeypatch,
                                                              call, message):
    monkeypatch.setattr(pm, "log", QuietLog())
    for replacement, error in ((lambda message: message, TypeError),
                               (lambda message: KeyError, KeyError)):
        monkeypatch.setattr(pm, "ConnectionInfraError", replacement)
        assert_no_leak(ignoring(error, call, raising_manager))
    monkeypatch.delattr(pm, "ConnectionInfraError")
    assert_no_leak(ignoring(NameError, call, raising_manager))


def test_failures_from_replaced_log_and_getfile_do_not_leak(pm, quiet, monkeypatch):
    monkeypatch.setattr(pm, "log", RaisingLog())
    assert_no_leak(ignoring(Boom, quiet.register_plugin, BetaConn, os="alphaos"))

    def getfile(cls):
        raise Boom()

    monkeypatch.setattr(pm, "getfile", getfile)
    assert_no_leak(ignoring(Boom, quiet.register_plugin, AlphaConn, os="alphaos",
                            platform="p6"))


# ---- discovery with fakes, so that a round is fast ------------------------------

@pytest.fixture
def fake_discovery(pm, monkeypatch):
    monkeypatch.setattr(pm, "log", QuietLog())
    walked = [(None, "zelmic.plugins.alpha", True), (None, "zelmic.plugins.alpha.tests", True),
              [None, "zelmic.plugins.beta", False], (None, "other.module", False)]
    monkeypatch.setattr(pm, "pkgutil", types.SimpleNamespace(
        walk_packages=lambda path, prefix: iter(walked)))
    monkeypatch.setattr(pm, "importlib", types.SimpleNamespace(
        import_module=lambda name: None))
    return monkeypatch


def entry_point(name, failure=None):
    return FakeEntryPoint(name, "ext." + name, failure=failure)


def entry_points_with_groups(group):
    return [entry_point("one"), entry_point("two")]


def entry_points_without_groups(**kwargs):
    if kwargs:
        raise TypeError("no selection")
    return {"zelmic.plugins": [entry_point("one")]}


def entry_points_without_get(**kwargs):
    if kwargs:
        raise TypeError("no selection")
    return 5


@pytest.mark.parametrize("entry_points, failure", [
    (entry_points_with_groups, None),
    (entry_points_without_groups, None),
    (entry_points_without_get, AttributeError),
    (lambda group: [entry_point("one"), entry_point("bad", failure=Boom)], Boom),
    (lambda group: 5, TypeError),
], ids=["groups", "fallback", "fallback_fails", "load_fails", "not_iterable"])
def test_external_discovery_does_not_leak(pm, fake_discovery, entry_points, failure):
    fake_discovery.setattr(pm, "entry_points", entry_points)
    call = pm.PluginManager.discover_external_plugins
    assert_no_leak(ignoring(failure, call) if failure else call)


@pytest.mark.parametrize("package, walked, failure", [
    ("as_is", None, None),
    ("no_path", None, None),
    ("no_path_no_file", None, ImportError),
    ("as_is", [(1, 2)], ValueError),
    ("as_is", [5], TypeError),
    ("as_is", lambda: [iter([None, "zelmic.plugins.x", False])], None),
], ids=["walk", "fallback", "fallback_fails", "short_item", "non_iterable_item",
        "iterator_item"])
def test_builtin_discovery_does_not_leak(pm, fake_discovery, package, walked, failure):
    if package != "as_is":
        fake_discovery.delattr(zelmic.plugins, "__path__")
    if package == "no_path_no_file":
        fake_discovery.delattr(zelmic.plugins, "__file__")
    if walked is not None:
        fake_discovery.setattr(pm, "pkgutil", types.SimpleNamespace(
            walk_packages=lambda path, prefix: walked() if callable(walked) else walked))
    call = pm.PluginManager.discover_builtin_plugins
    assert_no_leak(ignoring(failure, call) if failure else call)


# ---- what the manager lets go ------------------------------------------------------

def make_class():
    class LocalConn:
        pass
    return LocalConn


def collected(ref):
    gc.collect()
    return ref() is None


# The free-threaded 3.13 makes every class immortal once a second thread has
# run (3.14 no longer does): whether a class is freed cannot be seen there.
classes_can_be_freed = pytest.mark.skipif(
    sys.version_info[:2] == (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="3.13t keeps every class once threads have run")


@classes_can_be_freed
def test_unregistered_class_is_freed(pm, quiet):
    cls = make_class()
    ref = weakref.ref(cls)
    quiet.register_plugin(cls, os="alphaos", platform="p7")
    quiet.register_plugin(cls, os="alphaos", platform="p7", chassis_type="stack")
    quiet.register_plugin(cls, os="alphaos", platform="p7", os_flavor="f7")
    assert quiet.get_plugin(os="alphaos", platform="p7") is cls
    quiet.unregister_plugin(os="alphaos", platform="p7")
    quiet.unregister_plugin(os="alphaos", platform="p7", os_flavor="f7", chassis_type="single_rp")
    del cls
    assert collected(ref)


@classes_can_be_freed
def test_replaced_class_is_freed(pm, quiet):
    cls = make_class()
    ref = weakref.ref(cls)
    quiet.register_plugin(cls, os="alphaos")
    quiet.register_plugin(AlphaConn, os="alphaos")  # override
    del cls
    assert collected(ref)


@classes_can_be_freed
@pytest.mark.parametrize("make_details, error", [
    (lambda: {"os": "alphaos", "platform": "p8", "os_flavor": Unhashable()}, TypeError),
    (lambda: {"os": "alphaos", "platform": "P8"}, Exception),
    (lambda: {"os": "linux", "chassis_type": Unhashable()}, TypeError),
], ids=["unhashable_os_flavor", "invalid_platform", "unhashable_chassis_type"])
def test_class_of_a_failed_registration_is_freed(pm, quiet, make_details, error):
    details = make_details()
    cls = make_class()
    refs = [weakref.ref(cls)] + [weakref.ref(value) for value in details.values()
                                 if isinstance(value, Unhashable)]
    with pytest.raises(error):
        quiet.register_plugin(cls, **details)
    del cls, details
    assert all(collected(ref) for ref in refs)


def used(manager, cls):
    manager.register_plugin(cls, os="alphaos", platform="p1")
    repr(manager)


def in_a_cycle(manager, cls):
    cls.manager = manager  # manager -> tree -> class -> manager
    manager.register_plugin(cls, os="alphaos")
    manager.me = manager
    manager.validate_os = manager.validate_os  # a bound method in its own dict
    manager._plugins["alphaos"]["loop"] = manager._plugins


@classes_can_be_freed
@pytest.mark.parametrize("use", [used, in_a_cycle], ids=lambda use: use.__name__)
def test_dropped_manager_is_freed(pm, supported, debug_log, use):
    manager = pm.PluginManager()
    cls = make_class()
    use(manager, cls)
    refs = [weakref.ref(manager), weakref.ref(cls)]
    del manager, cls
    assert all(collected(ref) for ref in refs)


def replacement_collaborators():
    class Log:
        def debug(self, message):
            pass

    class Error(Exception):
        pass

    def getfile(cls):
        return "/nowhere.py"

    def entry_points(group):
        return []

    return {"log": Log(), "ConnectionInfraError": Error, "getfile": getfile,
            "entry_points": entry_points, "supported_os": Unhashable(["alphaos"])}


@classes_can_be_freed
def test_replaced_module_attributes_are_not_kept(pm, supported, monkeypatch):
    replacements = replacement_collaborators()
    refs = [weakref.ref(value) for value in replacements.values()]
    with monkeypatch.context() as mp:
        for name, value in replacements.items():
            mp.setattr(pm, name, value)
        manager = pm.PluginManager()
        manager.register_plugin(AlphaConn, os="betaos")
        with pytest.raises(replacements["ConnectionInfraError"]):
            manager.get_plugin(os="betaos", chassis_type="stack")
        pm.PluginManager.discover_external_plugins()
        del manager
    del replacements, value
    assert all(collected(ref) for ref in refs)


@pytest.mark.parametrize("which", ["external", "builtin"])
def test_discovery_fallback_keeps_no_handled_exception(pm, fake_discovery, which):
    # Both fallbacks run while handling an exception of their own. Afterwards
    # the exception state is as before: a generator, which has an exception
    # slot of its own, must not be left holding the caller's exception.
    if which == "external":
        fake_discovery.setattr(pm, "entry_points", entry_points_without_groups)
        call = pm.PluginManager.discover_external_plugins
    else:
        fake_discovery.delattr(zelmic.plugins, "__path__")
        call = pm.PluginManager.discover_builtin_plugins

    class Outer(Exception):
        pass

    def generator():
        call()
        yield sys.exc_info()[1]
        yield sys.exc_info()[1]

    def start_inside_an_except_block():
        try:
            raise Outer()
        except Outer as exc:
            gen = generator()
            assert next(gen) is exc
            return gen, weakref.ref(exc)

    gen, ref = start_inside_an_except_block()
    assert collected(ref)
    assert next(gen) is None


def test_rolled_back_registration_keeps_no_handled_exception(pm, quiet, monkeypatch):
    # The rollback makes the failure the exception being handled, then gives
    # the caller's back: nothing may keep the caller's afterwards.
    def getfile(cls):
        raise Boom("getfile")

    monkeypatch.setattr(pm, "getfile", getfile)

    class Outer(Exception):
        pass

    def register_inside_an_except_block():
        try:
            raise Outer()
        except Outer as exc:
            try:
                quiet.register_plugin(AlphaConn, os="newos", platform="p9")
            except Boom as failure:
                assert failure.__context__ is exc
            assert sys.exc_info()[1] is exc
            return weakref.ref(exc)

    ref = register_inside_an_except_block()
    assert collected(ref)
    assert "newos" not in quiet._plugins


def test_operations_keep_reference_counts(pm, quiet):
    # A reference taken and never given back to an object that already
    # exists allocates nothing, so the block counts above cannot see it.
    ops = operations(pm, quiet)
    watched = {"AlphaConn": AlphaConn, "BetaConn": BetaConn, "manager": quiet,
               "tree": quiet._plugins, "alphaos": "alphaos", "p1": "p1", "stack": "stack",
               "single_rp": "single_rp", "None": None, "error class": pm.ConnectionInfraError,
               "log": pm.log, "module dict": vars(pm)}
    for call in ops.values():  # warm-up: whatever is made once is made now
        for _ in range(10):
            call()
    with frozen_heap():
        leaks = count_references(ops, watched)
    assert leaks == {}


def count_references(ops, watched):
    """{operation: {watched object: references gained over CALLS calls}}
    for the operations that gained or lost about one a call."""
    leaks = {}
    for name, call in ops.items():
        gc.collect()
        before = {key: sys.getrefcount(obj) for key, obj in watched.items()}
        for _ in range(CALLS):
            call()
        gc.collect()
        after = {key: sys.getrefcount(obj) for key, obj in watched.items()}
        # one reference lost per call shows as CALLS; a stray one is noise
        grown = {key: after[key] - before[key] for key in watched
                 if abs(after[key] - before[key]) >= CALLS // 2}
        if grown:
            leaks[name] = grown
    return leaks
