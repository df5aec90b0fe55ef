"""Redirections take effect on the very next call, however warm the calls are.

For every pair of a redirection (an override on the instance, the class or a
subclass, a changed `__class__`, a `__getattribute__`, replaced supported
lists or tree nodes, rebound or deleted module names, str subclass details)
and an operation, an extension manager first runs the operation thousands of
times; then the redirection is installed, and the next call must do exactly
what the same call does on a model manager with the same redirection (same
result or exception, same recorded events in the same order); then it is
undone, and the next call must be back to what it was before.  Rounds of
installing and undoing each redirection around warm calls must not leak.
"""
import _thread
import builtins
import inspect
import subprocess
import sys
import threading

import pytest

import redirect_kit as kit
from redirect_kit import ext, model
from support import (SUPPORTED_CHASSIS, SUPPORTED_OS, AlphaConn, BetaConn, OtherError,
                     assert_no_leak, counts_python_frames)

WARM = 2000


class Env:
    """One manager with its module and class (`base`, the module's class
    unless another is given), and the detail maker `s` (str, or a str
    subclass while that redirection is on)."""

    def __init__(self, mod, base=None):
        self.mod = mod
        self.base = base or mod.PluginManager
        self.subs = kit.SUBCLASSES.get(self.base) or kit.subclasses_of(self.base)
        self.s = str
        self.m = mod.PluginManager()
        self.m.register_plugin(AlphaConn, "alphaos")
        self.m.register_plugin(BetaConn, "alphaos", "p1", chassis_type="dual_rp")
        self.m.register_plugin(AlphaConn, "linux", "p2", "m1", "f1")


# -- operations ------------------------------------------------------------

def _register_then_unregister(env, s):
    env.m.register_plugin(BetaConn, s("alphaos"), s("p3"), os_flavor=s("f1"))
    return env.m.unregister_plugin(s("alphaos"), s("p3"), os_flavor=s("f1"),
                                   chassis_type=s("single_rp"))


def _new_manager(env, s):
    made = type(env.m)()
    return made.supported_os, made.chassis_type_list, made._plugins


OPERATIONS = {
    "get_plugin": lambda env, s: env.m.get_plugin(
        s("alphaos"), s("p1"), chassis_type=s("dual_rp")),
    "get_plugin fall-through": lambda env, s: env.m.get_plugin(
        os=s("alphaos"), platform=s("p9"), model=s("m9")),
    "get_plugin miss": lambda env, s: env.m.get_plugin(
        s("linux"), s("p2"), s("m1"), chassis_type=s("stack")),
    "register_plugin": lambda env, s: env.m.register_plugin(
        BetaConn, s("alphaos"), s("p1"), s("m1"), submodel=s("s1")),
    "unregister_plugin": _register_then_unregister,
    "validate_arguments": lambda env, s: env.m.validate_arguments(
        s("alphaos"), s("p1"), s("m1"), s("single_rp"), s("s1")),
    "validate_arguments linux": lambda env, s: env.m.validate_arguments(
        os=s("linux"), platform=None, model=None, chassis_type=s("quad")),
    "validate_os": lambda env, s: env.m.validate_os(s("betaos")),
    "validate_os refused": lambda env, s: env.m.validate_os(s("")),
    "validate_chassis_type": lambda env, s: env.m.validate_chassis_type(
        chassis_type=s("dual_rp")),
    "validate_chassis_type refused": lambda env, s: env.m.validate_chassis_type(
        s("quad")),
    "validate_platform": lambda env, s: env.m.validate_platform(
        s("alphaos"), s("p1")),
    "validate_model": lambda env, s: env.m.validate_model(
        s("alphaos"), s("p1"), s("M1")),
    "validate_submodel": lambda env, s: env.m.validate_submodel(
        s("alphaos"), s("p1"), s("m1"), submodel=s("s1")),
    "print_tree": lambda env, s: env.m.print_tree(env.m._plugins, s("root")),
    "repr": lambda env, s: repr(env.m),
    "PluginManager()": _new_manager,
}


# -- redirections ----------------------------------------------------------
# Each is a generator: what runs before the first yield prepares the manager
# (before the warm-up), the second part installs the redirection, the part
# after the second yield undoes it.

def on_instance(name, refuse=False):
    def guard(env):
        yield
        setattr(env.m, name, kit.instance_method(env.m, name, refuse))
        yield
        del env.m.__dict__[name]
    return guard


def on_class(name, instance_class=None):
    """A replacement on the base class; with `instance_class`, the instance
    is of that subclass meanwhile."""
    def guard(env):
        if instance_class is not None:
            env.m.__class__ = env.subs[instance_class]
        yield
        setattr(env.base, name, kit.passing_method(name))
        try:
            yield
        finally:
            setattr(env.base, name, kit.ORIGINALS[env.base, name])
    return guard


def on_subclass(name):
    def guard(env):
        env.m.__class__ = env.subs["plain"]
        yield
        setattr(env.subs["plain"], name, kit.passing_method(name))
        try:
            yield
        finally:
            delattr(env.subs["plain"], name)
    return guard


def getattribute_on_subclass(env):
    env.m.__class__ = env.subs["plain"]
    yield
    env.subs["plain"].__getattribute__ = kit.recording_getattribute
    try:
        yield
    finally:
        del env.subs["plain"].__getattribute__


def class_swap(kind):
    def guard(env):
        yield
        env.m.__class__ = env.subs[kind]
        yield
        env.m.__class__ = env.base
    return guard


def instance_attribute(name, make):
    def guard(env):
        yield
        saved = getattr(env.m, name)
        setattr(env.m, name, make(saved))
        yield
        setattr(env.m, name, saved)
    return guard


def changing_getattribute(self, name):
    """Records the read, then changes the class, which takes its version tag
    (the next lookup on it would give it one again)."""
    value = kit.recording_getattribute(self, name)
    object.__getattribute__(self, "__class__").last_read = name
    return value


def class_changed_by_reads(env):
    """The instance moved to a subclass whose __getattribute__ changes the
    subclass at every attribute read."""
    changing = type("Changing", (env.base,), {"__getattribute__": changing_getattribute})
    yield
    env.m.__class__ = changing
    yield
    env.m.__class__ = env.base


def shadow_keeping_size(env):
    """Instance dict of the usual size, but with a method shadowed."""
    yield
    saved = env.m.supported_os
    del env.m.supported_os
    env.m.validate_os = kit.instance_method(env.m, "validate_os")
    yield
    del env.m.validate_os
    env.m.supported_os = saved


def unrelated_attribute(env):
    yield
    env.m.foo = 1
    yield
    del env.m.foo


def plugins_deleted(env):
    yield
    saved = env.m._plugins
    del env.m._plugins
    yield
    env.m._plugins = saved


def tree_nodes(where):
    def guard(env):
        yield
        env.m._plugins = kit.rec_tree(env.m._plugins, where)
        yield
        env.m._plugins = kit.plain_tree(env.m._plugins)
    return guard


def tree_keys(where):
    def guard(env):
        yield
        saved = env.m._plugins
        env.m._plugins = kit.eqstr_keys(saved, where)
        yield
        env.m._plugins = saved
    return guard


def reached_node_recording(env):
    """The node that lookups of alphaos/p1 reach records its operations; its
    "data" entry and everything below stay exact dicts."""
    yield
    platforms = env.m._plugins["alphaos"]
    platforms["p1"] = kit.rec_tree(platforms["p1"], "root")
    yield
    platforms["p1"] = dict(dict.items(platforms["p1"]))


def root_key_in_place(env):
    """The same root dict, one of its keys swapped for an EqStr."""
    yield
    root = env.m._plugins
    root[kit.EqStr("alphaos")] = root.pop("alphaos")
    yield
    root["alphaos"] = root.pop("alphaos")


class SecondLog:
    def debug(self, message):
        kit.note("second log", message)


def _recording_getfile(obj):
    kit.note("getfile", obj.__name__)
    return "/fixed/" + obj.__name__


def module_name(name, value):
    def guard(env):
        yield
        saved = getattr(env.mod, name)
        setattr(env.mod, name, value)
        yield
        setattr(env.mod, name, saved)
    return guard


def module_name_deleted(name, in_builtins=None):
    """Deletes a module name; with `in_builtins`, binds that on builtins."""
    def guard(env):
        yield
        saved = getattr(env.mod, name)
        delattr(env.mod, name)
        if in_builtins is not None:
            setattr(builtins, name, in_builtins)
        try:
            yield
        finally:
            if in_builtins is not None:
                delattr(builtins, name)
            setattr(env.mod, name, saved)
    return guard


def class_property(name, value):
    """A property on the class in front of an instance attribute."""
    def read(self):
        kit.note("property", name)
        return value(self.__dict__[name])

    def guard(env):
        yield
        setattr(env.base, name, property(read))
        try:
            yield
        finally:
            delattr(env.base, name)
    return guard


def namespace_replaced(env):
    """A new namespace dict, holding an override, in place of the old one."""
    yield
    saved = dict(env.m.__dict__)
    env.m.__dict__ = dict(saved, validate_os=kit.instance_method(
        env.m, "validate_os"))
    yield
    env.m.__dict__ = saved


def namespace_cleared_in_place(env):
    """The same namespace dict emptied, its values kept alive elsewhere, then
    filled again."""
    yield
    saved = dict(vars(env.m))
    vars(env.m).clear()
    yield
    vars(env.m).update(saved)


def uninterned_key(env):
    """An override stored under a key that is equal to, not the same
    object as, the method's name."""
    name = "".join(["validate", "_os"])
    yield
    env.m.__dict__[name] = kit.instance_method(env.m, "validate_os")
    yield
    del env.m.__dict__[name]


def str_subclass_key(env):
    """An override stored under a str-subclass key equal to the method's
    name, whose comparisons with the names looked up are recorded."""
    yield
    env.m.__dict__[kit.EqStr("VALIDATE_OS")] = kit.instance_method(env.m, "validate_os")
    yield
    for key in [key for key in env.m.__dict__ if type(key) is not str]:
        del env.m.__dict__[key]


def str_subclass_details(env):
    yield
    env.s = kit.EqStr
    yield
    env.s = str


GUARDS = {}
for _name in kit.SELF_CALLED:
    GUARDS[f"instance {_name}"] = on_instance(_name)
    GUARDS[f"subclass {_name}"] = on_subclass(_name)
for _name in kit.SELF_CALLED + ("get_plugin", "register_plugin",
                                "unregister_plugin", "__repr__"):
    GUARDS[f"class {_name}"] = on_class(_name)
GUARDS.update({
    "instance validate_arguments refusing": on_instance("validate_arguments",
                                                        refuse=True),
    "instance validate_chassis_type refusing": on_instance(
        "validate_chassis_type", refuse=True),
    "subclass __getattribute__": getattribute_on_subclass,
    "__class__ recording __getattribute__": class_swap("getattribute"),
    "__class__ overriding": class_swap("override"),
    "__class__ refusing": class_swap("refuse"),
    "__class__ plain subclass": class_swap("plain"),
    "__class__ changed by its __getattribute__": class_changed_by_reads,
    "shadow keeping dict size": shadow_keeping_size,
    "unrelated instance attribute": unrelated_attribute,
    "_plugins deleted": plugins_deleted,
    "tree root RecDict": tree_nodes("root"),
    "tree inner RecDicts": tree_nodes("inner"),
    "tree all RecDicts": tree_nodes("all"),
    "str subclass details": str_subclass_details,
    "tree keys EqStr": tree_keys("all"),
    "chassis type keys EqStr": tree_keys("data"),
    "root key EqStr in place": root_key_in_place,
    "reached node recording, exact data below": reached_node_recording,
    "class property _plugins": class_property("_plugins", lambda v: v),
    "class property supported_os": class_property("supported_os",
                                                  lambda v: ["betaos"]),
    "class property chassis_type_list": class_property(
        "chassis_type_list", lambda v: ["stack"]),
    "base validate_os under subclass instance": on_class("validate_os",
                                                           "plain"),
    "base print_tree under subclass instance": on_class("print_tree",
                                                           "plain"),
    "namespace dict replaced": namespace_replaced,
    "namespace dict cleared in place": namespace_cleared_in_place,
    "override under an uninterned key": uninterned_key,
    "override under a str-subclass key": str_subclass_key,
    "log replaced": module_name("log", SecondLog()),
    "log deleted": module_name_deleted("log"),
    "log from builtins": module_name_deleted("log", SecondLog()),
    "getfile replaced": module_name("getfile", _recording_getfile),
    "getfile deleted": module_name_deleted("getfile"),
    "ConnectionInfraError replaced": module_name("ConnectionInfraError",
                                                 OtherError),
    "ConnectionInfraError deleted": module_name_deleted(
        "ConnectionInfraError"),
    "module supported_os replaced": module_name("supported_os", ("betaos",)),
    "module supported_chassis deleted": module_name_deleted(
        "supported_chassis"),
})
for _which, _default in (("supported_os", SUPPORTED_OS),
                         ("chassis_type_list", SUPPORTED_CHASSIS)):
    for _label, _make in (("ContainsList", kit.ContainsList),
                          ("tuple", tuple), ("set", set),
                          ("other list", lambda old: list(old)[:1])):
        GUARDS[f"{_which} {_label}"] = instance_attribute(_which, _make)

# Redirections that no caller can observe: they must change nothing.
INVISIBLE = {"unrelated instance attribute", "__class__ plain subclass"}


# -- running ---------------------------------------------------------------

def observe(env, operation):
    """Outcome and events of one call."""
    kit.EVENTS.clear()
    try:
        result = ("ok", kit.normal(operation(env, env.s), env.m))
    except Exception as exc:  # every exception is part of the outcome
        result = ("raise", type(exc), exc.args)
    return result, kit.normal(kit.EVENTS, env.m)


def run(mod, guard, operation, warm):
    """(normal, redirected, undone) observations of `operation`."""
    if mod is model:
        kit.fresh_code(model)
    env = Env(mod)
    steps = guard(env)
    next(steps)
    for _ in range(warm):
        try:
            operation(env, env.s)
        except Exception:
            pass
    before = observe(env, operation)
    next(steps)
    try:
        during = observe(env, operation)
    finally:
        next(steps, None)
    return before, during, observe(env, operation)


@pytest.fixture(autouse=True)
def module_names(monkeypatch):
    for mod in (ext, model):
        monkeypatch.setattr(mod, "log", kit.EventLog())
        monkeypatch.setattr(mod, "supported_os", list(SUPPORTED_OS))
        monkeypatch.setattr(mod, "supported_chassis", list(SUPPORTED_CHASSIS))
        monkeypatch.setattr(mod, "getfile", inspect.getfile)
        monkeypatch.setattr(mod, "ConnectionInfraError",
                            ext.ConnectionInfraError)


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize("guard", list(GUARDS))
def test_redirection_takes_effect_at_once(guard, operation):
    before, during, after = run(ext, GUARDS[guard], OPERATIONS[operation],
                                WARM)
    want_before, want_during, want_after = run(
        model, GUARDS[guard], OPERATIONS[operation], 2)
    assert before == want_before
    assert during == want_during
    assert after == want_after == before


@pytest.mark.parametrize("guard", sorted(set(GUARDS) - INVISIBLE))
def test_redirection_is_visible_somewhere(guard):
    """Each redirection changes some call's outcome or events on the model,
    so the table above does test it."""
    def changes(operation):
        before, during, _ = run(model, GUARDS[guard], operation, 2)
        return before != during

    assert any(changes(operation) for operation in OPERATIONS.values())


# Between them these call every method that the others call through self.
LEAK_OPERATIONS = [OPERATIONS[name] for name in (
    "get_plugin miss", "unregister_plugin", "repr")]


def _calls(env):
    for operation in LEAK_OPERATIONS:
        try:
            operation(env, env.s)
        except Exception:
            pass


@pytest.fixture
def throwaway_class():
    """A subclass of the module's class that holds its method objects, for
    the rows that change "the class" to change thousands of times in its
    place (the module's class would use up its version tags)."""
    base = ext.PluginManager
    names = [name for (owner, name) in kit.ORIGINALS if owner is base]
    cls = type("PluginManager", (base,), {name: kit.ORIGINALS[base, name] for name in names})
    kit.ORIGINALS.update({(cls, name): kit.ORIGINALS[base, name] for name in names})
    yield cls
    for name in names:
        del kit.ORIGINALS[cls, name]


# Every dict watcher taken before the module is set up: its fast paths stay
# off and each call looks at the instance's namespace anew.
WITHOUT_A_WATCHER = r"""
import json, _testcapi
try:
    while True:
        _testcapi.add_dict_watcher(0)
except RuntimeError:
    pass
from zelmic.core.pluginmanager import PluginManager
m = PluginManager()
m.register_plugin(json.JSONDecoder, "alphaos")
for _ in range(1000):
    assert m.get_plugin("alphaos") is json.JSONDecoder
seen = []
m.validate_os = lambda os: seen.append(os)
m.get_plugin("alphaos")
assert seen == ["alphaos"], seen
del m.validate_os
saved = dict(vars(m))
vars(m).clear()
try:
    m.get_plugin("alphaos")
except AttributeError:
    pass
else:
    raise AssertionError("get_plugin found the cleared namespace's values")
vars(m).update(saved)
assert m.get_plugin("alphaos") is json.JSONDecoder
m.chassis_type_list = ["stack"]
try:
    m.get_plugin("alphaos")
except Exception as exc:
    assert type(exc).__name__ == "ConnectionInfraError", exc
else:
    raise AssertionError("get_plugin kept the old chassis types")
"""


def test_redirections_take_effect_without_a_free_dict_watcher():
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "add_dict_watcher"):
        pytest.skip("this interpreter has no dict watchers")
    done = subprocess.run([sys.executable, "-c", WITHOUT_A_WATCHER],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("guard", list(GUARDS))
def test_redirection_round_trips_do_not_leak(guard, throwaway_class):
    env = Env(ext, throwaway_class)

    def round_trip():
        steps = GUARDS[guard](env)
        next(steps)
        next(steps)
        try:
            _calls(env)
        finally:
            next(steps, None)
        _calls(env)
        kit.EVENTS.clear()

    assert_no_leak(round_trip)


# -- Python code run by a lookup -------------------------------------------
# Looking a name up on a class runs Python code when the class namespace
# holds a str-subclass key whose hash is the name's: the key's __eq__ is
# called.  Code run there may change the class, install a property or give
# the instance another class; from then on calls go as in Python code.

class _Key(str):
    """A class-namespace key that collides with `name`; once armed, its
    first comparison runs `hook`."""

    def __new__(cls, name, hook):
        key = super().__new__(cls, "collides with " + name)
        key.name, key.hook, key.armed = name, hook, False
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.hook()
        return False


def _override_installed(sub, manager):
    sub.validate_os = kit.passing_method("validate_os")


def _plugins_property_installed(sub, manager):
    tree = {"alphaos": {"data": {"single_rp": {"cls": BetaConn, "path": "/b"}}}}

    def read(self):
        kit.note("property", "_plugins")
        return tree

    sub._plugins = property(read)


def _class_assigned(sub, manager):
    manager.__class__ = sub.assigned


# (the name whose lookup runs the hook, the hook, which class overrides
# validate_os from the start: the instance's, the one the hook assigns, or
# none)
LOOKUP_HOOKS = {
    "override installed, __repr__ read": ("__repr__", _override_installed, None),
    "override installed, validate_chassis_type looked up": (
        "validate_chassis_type", _override_installed, None),
    "_plugins property installed, chassis_type_list looked up": (
        "chassis_type_list", _plugins_property_installed, None),
    "__class__ assigned, __repr__ read": ("__repr__", _class_assigned, "assigned"),
    "__class__ assigned, validate_chassis_type looked up": (
        "validate_chassis_type", _class_assigned, "assigned"),
    "__class__ assigned, chassis_type_list looked up": (
        "chassis_type_list", _class_assigned, "original"),
}


def _run_hooked(base, name, hook, override_on, warm):
    """Outcomes and events of two get_plugin calls after the hook is armed,
    with a read of `name` on the class between them, and where the hook ran
    (inside a call, or at that read)."""
    overrides = {"validate_os": kit.passing_method("validate_os")}
    ran = []

    def run_hook():
        ran.append(where)
        hook(sub, manager)

    key = _Key(name, run_hook)
    # The key goes in first, so that it is met before a method of its name.
    sub = type("Sub", (base,), {key: None,
                                **(overrides if override_on == "original" else {})})
    sub.assigned = type("Assigned", (base,),
                        overrides if override_on == "assigned" else {})
    manager = sub()
    manager.register_plugin(AlphaConn, "alphaos")
    for _ in range(warm):
        manager.get_plugin("alphaos")
    sub.fresh = True  # a new version tag: every name is looked up afresh
    del sub.fresh
    key.armed = True
    kit.EVENTS.clear()
    outcomes = []
    for call in range(2):
        where = "call %d" % call
        try:
            outcomes.append(kit.shown(manager.get_plugin("alphaos")))
        except Exception as exc:
            outcomes.append((type(exc), exc.args))
        where = "read after call %d" % call
        getattr(sub, name, None)
    return outcomes, list(kit.EVENTS), ran


@pytest.mark.parametrize("name, hook, override_on", list(LOOKUP_HOOKS.values()),
                         ids=list(LOOKUP_HOOKS))
def test_change_made_by_code_a_lookup_runs(name, hook, override_on):
    """What a lookup's own Python code changes takes effect as in Python
    code, however warm the calls were; the hook runs where Python code runs
    it (inside the first call for the names get_plugin looks up)."""
    want = _run_hooked(model.PluginManager, name, hook, override_on, 2)
    assert want[2] == ["read after call 0" if name == "__repr__" else "call 0"]
    assert _run_hooked(ext.PluginManager, name, hook, override_on, WARM) == want


# -- recursion accounting --------------------------------------------------

class PlainDict(dict):
    """A dict subclass that overrides nothing."""


class PlainList(list):
    """A list subclass that overrides nothing."""


class PlainStr(str):
    """A str subclass that overrides nothing."""


def _nested(depth, node_type):
    node = "leaf"
    for index in range(depth):
        node = node_type({f"k{index}": node, "z": 1})
    return node


def _deep_manager(env, node_type):
    env.m._plugins = node_type(
        {"alphaos": node_type({"p1": _nested(25, node_type)})})
    env.m.register_plugin(AlphaConn, "alphaos")


def _plain_lists(env):
    env.m.supported_os = PlainList(env.m.supported_os)
    env.m.chassis_type_list = PlainList(env.m.chassis_type_list)


# (operation, set-ups): each set-up (None: none) gives a variant of the call;
# the first keeps to exact dicts, lists and str, the others do not.
ACCOUNTED = {
    "print_tree": (lambda env: env.m.print_tree(env.data),
                   (lambda env: setattr(env, "data", _nested(25, dict)),
                    lambda env: setattr(env, "data", _nested(25, PlainDict)))),
    "repr": (lambda env: repr(env.m),
             (lambda env: _deep_manager(env, dict),
              lambda env: _deep_manager(env, PlainDict))),
    "get_plugin": (lambda env: env.m.get_plugin(env.s("alphaos"),
                                                chassis_type=env.s("single_rp")),
                   (None, _plain_lists, PlainStr)),
    "get_plugin deeper": (lambda env: env.m.get_plugin(
        env.s("alphaos"), env.s("p1"), chassis_type=env.s("dual_rp")),
        (None, _plain_lists, PlainStr)),
    "register_plugin": (lambda env: env.m.register_plugin(
        BetaConn, env.s("alphaos"), env.s("p1"), env.s("m1")),
        (None, PlainStr)),
    "validate_arguments": (lambda env: env.m.validate_arguments(
        env.s("betaos"), env.s("p1"), None, env.s("stack")),
        (None, _plain_lists, PlainStr)),
}


def _room_needed(operation, env, limit=300):
    """The least number of free frames below the recursion limit with which
    `operation` succeeds."""
    def dive(depth):
        if depth:
            return dive(depth - 1)
        operation(env)

    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        for depth in range(limit, 0, -1):
            try:
                dive(depth)
            except RecursionError:
                continue
            return limit - depth
        return limit
    finally:
        sys.setrecursionlimit(saved)


def _room_on_both(operation, setup):
    """Recursion room that the call needs: (extension after thousands of
    calls, model)."""
    needed = []
    for mod, warm in ((ext, WARM), (model, 2)):
        env = Env(mod)
        if setup is PlainStr:
            env.s = PlainStr
        elif setup:
            setup(env)
        for _ in range(warm):
            operation(env)
        needed.append(_room_needed(operation, env))
    return tuple(needed)


@pytest.mark.parametrize("name", list(ACCOUNTED))
def test_warm_calls_keep_the_recursion_accounting(name):
    """After thousands of calls, a call on exact dicts, lists and str runs
    out of recursion room where the same call on subclasses does, measured
    against the model: every call that Python code would make still
    counts."""
    operation, setups = ACCOUNTED[name]
    rooms = [_room_on_both(operation, setup) for setup in setups]
    assert len({ext_room - model_room for ext_room, model_room in rooms}) == 1


@counts_python_frames
@pytest.mark.xfail(sys.version_info < (3, 11), strict=True,
                   reason="3.10: a leaf line needs one level of recursion "
                          "room less than in Python code")
def test_leaf_line_recursion_room_matches_model():
    assert len(set(_room_on_both(
        lambda env: env.m.print_tree(5), None))) == 1


def _frames():
    """The number of Python frames on the calling thread's stack."""
    frame, count = sys._getframe(1), 0
    while frame is not None:
        frame, count = frame.f_back, count + 1
    return count


def _render_below(mod, node_type, frames, levels=300, limit=1000):
    """A chain of `levels` nodes rendered from `frames` frames deep with the
    recursion limit at `limit`: the text, or "RecursionError"."""
    data = "leaf"
    for _ in range(levels):
        data = node_type({"n": data})
    manager = mod.PluginManager()

    def deep():
        if _frames() < frames:
            return deep()
        try:
            return manager.print_tree(data)
        except RecursionError:
            return "RecursionError"

    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        return deep()
    finally:
        sys.setrecursionlimit(saved)


@counts_python_frames
@pytest.mark.parametrize("node_type", [dict, PlainDict])
@pytest.mark.parametrize("frames, too_deep", [(500, False), (900, True)])
def test_rendering_counts_with_the_python_frames_below(node_type, frames, too_deep):
    """On every version, the module's nested calls count towards the limit
    together with the Python frames below them, as Python calls do."""
    outcome = _render_below(ext, node_type, frames)
    assert outcome == _render_below(model, node_type, frames)
    assert (outcome == "RecursionError") is too_deep


class _PassThrough:
    def __getattribute__(self, name):
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("extra", [0, 1, 2, 3])
def test_limit_lowered_by_the_logger_mid_call(extra):
    """A logger that lowers the recursion limit as far as it may (and a bit
    less far) between two validators, after thousands of calls: the next
    validator call goes on as in Python code and on the general path, since
    Python code can only lower the limit to above its own depth."""
    class LowerLimit:
        def debug(self, message):
            limit = 2
            while True:
                try:
                    sys.setrecursionlimit(limit)
                    break
                except RecursionError:
                    limit += 1
            sys.setrecursionlimit(limit + extra)

    def outcome(mod, manager_class):
        manager = manager_class()
        manager.register_plugin(AlphaConn, "betaos")
        for _ in range(WARM):
            manager.get_plugin("betaos")
        saved = sys.getrecursionlimit()
        mod.log = LowerLimit()
        try:
            return ("ok", manager.get_plugin("betaos").__name__)
        except RecursionError:
            return ("RecursionError",)
        finally:
            sys.setrecursionlimit(saved)
            mod.log = kit.EventLog()

    general = type("General", (_PassThrough, ext.PluginManager), {})
    outcomes = {outcome(ext, ext.PluginManager), outcome(ext, general),
                outcome(model, model.PluginManager)}
    assert outcomes == {("ok", "AlphaConn")}


@counts_python_frames
@pytest.mark.parametrize("operation", [
    lambda manager: manager.get_plugin("betaos").__name__,
    lambda manager: manager.validate_arguments("betaos", None, None, "single_rp"),
], ids=["get_plugin", "validate_arguments"])
def test_limit_lowered_by_another_thread_mid_call(operation):
    """A worker waits inside log.debug, after thousands of calls, while this
    thread lowers the recursion limit below the worker's depth (to 20 frames
    above its own, the worker being 40 above): the call goes on as in Python
    code, where the next call raises RecursionError."""
    def outcome(mod, manager_class):
        waiting, resume = _thread.allocate_lock(), _thread.allocate_lock()
        waiting.acquire()
        resume.acquire()
        hold, reached = [], []

        class WaitingLog:
            # Nothing but C calls: the frames of a Python call made after
            # the wait would meet the lowered limit inside the logger.
            def debug(self, message):
                if hold:
                    reached.append(True)
                    waiting.release()
                    resume.acquire()

        mod.log = WaitingLog()
        manager = manager_class()
        manager.register_plugin(AlphaConn, "betaos")
        for _ in range(WARM):
            operation(manager)
        depth = _frames()

        def deep():
            if _frames() < depth + 40:
                return deep()
            hold.append(True)
            try:
                return ("ok", operation(manager))
            except RecursionError:
                return ("RecursionError",)

        results = []

        def work():
            try:
                results.append(deep())
            except BaseException as exc:  # shown in the outcome, not lost in the thread
                results.append(("error", repr(exc)))
            finally:
                if not reached:  # nobody else lets this thread wait on
                    waiting.release()

        worker = threading.Thread(target=work)
        worker.start()
        saved = sys.getrecursionlimit()
        try:
            if waiting.acquire(timeout=600):  # against a hang only
                sys.setrecursionlimit(depth + 20)
        finally:
            resume.release()
            worker.join()
            sys.setrecursionlimit(saved)
        return results[0]

    general = type("General", (_PassThrough, ext.PluginManager), {})
    outcomes = {outcome(ext, ext.PluginManager), outcome(ext, general),
                outcome(model, model.PluginManager)}
    assert outcomes == {("RecursionError",)}


class _Bottom(Exception):
    pass


class _BottomLeaf:
    def __str__(self):
        raise _Bottom


def _render_to_bottom(mod, depth):
    """A chain of `depth` dict-subclass nodes over a leaf whose str() raises
    _Bottom, rendered with the limit at 100,000 on a thread with a 64 MiB
    stack (room for the frames of a sanitizer build): "bottom" once the
    render reaches the leaf, or the RecursionError's text."""
    data = _BottomLeaf()
    for _ in range(depth):
        data = PlainDict({"k": data})
    outcome = []

    def render():
        try:
            mod.PluginManager().print_tree(data)
        except _Bottom:
            outcome.append("bottom")
        except RecursionError as exc:
            outcome.append(str(exc))

    saved_limit, saved_size = sys.getrecursionlimit(), threading.stack_size(64 << 20)
    sys.setrecursionlimit(100000)
    try:
        worker = threading.Thread(target=render)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(saved_size)
        sys.setrecursionlimit(saved_limit)
    return outcome[0]


def test_deep_render_is_not_bounded_by_a_count_of_c_calls():
    """Each level of a tree of dict-subclass nodes is a nested print_tree
    call: it counts as a Python frame, and what bounds it apart from the
    limit is the stack, not the interpreter's count of C calls (whose limit,
    1,500 on 3.12, does not follow sys.setrecursionlimit)."""
    assert _render_to_bottom(model, 3000) == "bottom"
    assert _render_to_bottom(ext, 3000) == "bottom"


def _outcomes_near_the_limit(operation, env, limit=150, span=12):
    """What `operation` gives called with 0 to `span` - 1 frames to spare
    below the recursion limit at `limit`: "ok" or the RecursionError's text."""
    def bottom(call):
        try:
            call(env)
        except RecursionError as exc:
            return exc  # its text is read with room to spare
        return "ok"

    def dive(depth, call):
        return dive(depth - 1, call) if depth else bottom(call)

    def no_room(depth):
        try:
            return dive(depth, lambda env: None) != "ok"
        except RecursionError:
            return True

    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        # The deepest dive from which a call of a function that makes no
        # call of its own returns.
        deepest = next(depth for depth in range(limit, 0, -1) if not no_room(depth))
        outcomes = [dive(deepest - room, operation) for room in range(span)]
    finally:
        sys.setrecursionlimit(saved)
    return [str(outcome) for outcome in outcomes]


@counts_python_frames
@pytest.mark.skipif(sys.version_info < (3, 12),
                    reason="3.10 and 3.11 count C calls with the frames, so the text names "
                           "whichever C call meets the limit first, and the module makes "
                           "fewer of them than Python code")
@pytest.mark.parametrize("name", ["print_tree", "repr", "get_plugin", "validate_arguments"])
def test_recursion_error_near_the_limit_reads_as_in_python(name):
    """Called with fewer and fewer frames to spare, a method fails where and
    as its Python counterpart does. Both are measured warm: 3.13.0 lets the
    logger's call of a function with *args go one frame past the limit
    once the interpreter has specialised that call."""
    operation, setups = ACCOUNTED[name]
    envs = [Env(ext), Env(model)]
    for env in envs:
        if setups[0]:
            setups[0](env)
        for _ in range(WARM):
            operation(env)
    outcomes = [_outcomes_near_the_limit(operation, env) for env in envs]
    assert outcomes[0] == outcomes[1]
    assert "maximum recursion depth exceeded" in outcomes[0]


@counts_python_frames
def test_own_frame_over_the_limit_reads_as_a_python_frame():
    """Rendering exact dicts makes a call of print_tree on each level: where
    one of these frames is over the limit, RecursionError reads as for the
    frame of a Python function (3.10 and 3.11 also count some C calls, which
    the interpreter names)."""
    operation, setups = ACCOUNTED["print_tree"]
    env = Env(ext)
    setups[0](env)
    outcomes = _outcomes_near_the_limit(operation, env, span=40)
    assert "maximum recursion depth exceeded" in outcomes
    assert "maximum recursion depth exceeded while calling a Python object" not in outcomes
