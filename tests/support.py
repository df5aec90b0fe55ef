"""Helpers shared by the test modules: the module's names, message texts and
the places that raise its error class, connection classes, failing objects,
loggers, memory counts, tree pictures, discovery stand-ins and installed
distributions made up for a test."""
import collections.abc
import contextlib
import copy
import gc
import importlib
import importlib.metadata
import inspect
import os
import re
import subprocess
import sys
import sysconfig
import types
from pathlib import Path

import pytest

from model import pluginmanager_model as model

# ---- the supported lists the `supported` fixture binds, and their texts ------

SUPPORTED_OS = ["alphaos", "linux"]
SUPPORTED_CHASSIS = ["single_rp", "dual_rp", "stack"]
OS_LIST = str(SUPPORTED_OS)
CHASSIS_LIST = str(SUPPORTED_CHASSIS)

# ---- the source tree -----------------------------------------------------------

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent

# The newest CPython whose internals the module reads (3.x), as the compat
# header declares it: with the interpreter lock, without it, and for the
# kind of build running.
def _declared_minor(macro):
    source = (ROOT / "src" / "pluginmanager" / "compat.h").read_text()
    return int(re.search(r"^#define %s (\d+)$" % macro, source, re.M).group(1))


NEWEST_VERIFIED_MINOR = _declared_minor("PM_NEWEST_VERIFIED_MINOR")
NEWEST_VERIFIED_FREE_THREADED_MINOR = _declared_minor("PM_NEWEST_VERIFIED_FREE_THREADED_MINOR")
NEWEST_VERIFIED_MINOR_OF_BUILD = (NEWEST_VERIFIED_FREE_THREADED_MINOR
                                  if sysconfig.get_config_var("Py_GIL_DISABLED")
                                  else NEWEST_VERIFIED_MINOR)

# ---- the module's names -------------------------------------------------------

# The names that importing the module binds, in binding order: those of the
# plain-Python model, but for its private helpers.
MODULE_NAMES = [name for name in vars(model) if not name.startswith("_")] + ["__test__"]


def model_parameters(method):
    """The parameters of the model's method `method` after self, in declared
    order, as inspect gives them."""
    return list(inspect.signature(getattr(model.PluginManager, method)).parameters.values())[1:]


# ---- messages ----------------------------------------------------------------

OS_MSG = "OS should be one of these " + OS_LIST + " , but got "
CHASSIS_MSG = "chassis Type should be one of these " + CHASSIS_LIST + ", but got "
PROTECTED = " Protected Member, cannot modify Plugins"


def override_line(old, new, path):
    """The debug line of a registration that replaces `old` with `new`."""
    return " {} already registered for {}, {} from {} is overriding this class".format(
        old.__name__, path, new.__name__, new.__module__)


# ---- connection classes ------------------------------------------------------

class AlphaConn:
    pass


class BetaConn:
    pass


class GammaConn:
    pass


# ---- failing objects ---------------------------------------------------------

class Boom(Exception):
    """Raised by hostile collaborators; must come out unchanged."""


class OtherError(Exception):
    """A class that stands in for the module's error class."""


def boom(*args, **kwargs):
    raise Boom()


class BadBool:
    """An object whose truth value cannot be taken."""

    __bool__ = boom


class ClaimsDigits(str):
    """Whatever it holds, not lower case but digits by its own islower and
    isdigit, whose answers (0 and "yes") are not bools."""

    def islower(self):
        return 0

    def isdigit(self):
        return "yes"


class FormatStr(str):
    """A str whose format() gives a text of its own."""

    def __format__(self, how):
        return "formatted(" + str.__str__(self) + "," + how + ")"


class ShowsFormatStr:
    """Not a str; str() of it is a FormatStr, its truth value is given."""

    def __init__(self, text, truth=True):
        self.text = text
        self.truth = truth

    def __bool__(self):
        return self.truth

    def __str__(self):
        return FormatStr(self.text)


class StrGivesFormatted(str):
    """A str whose str() is a FormatStr of the same text."""

    def __str__(self):
        return FormatStr(str.__str__(self))


# ---- loggers -----------------------------------------------------------------

class Glue(str):
    """Takes part in + from the right, so that a line holding it stays a Glue."""

    def __radd__(self, other):
        return Glue(str.__add__(other, self))


class GlueLeaf:
    """A leaf whose str() is a Glue: its line leaves the in-place rendering."""

    def __str__(self):
        return Glue("g\u20ac\nh")


class RecordingLog:
    """Stands in for the package logger: keeps every debug message."""

    def __init__(self):
        self.messages = []

    def debug(self, message):
        self.messages.append(message)


class RaisingLog:
    """A logger whose debug raises Boom."""

    debug = boom


class QuietLog:
    """A logger that drops every message."""

    def debug(self, message):
        pass


# ---- exceptions --------------------------------------------------------------

def raises(exc_type, call, *args, **kwargs):
    """call(*args, **kwargs) raises exactly exc_type; gives the exception."""
    with pytest.raises(exc_type) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc_type
    return info.value


def assert_infra(pm, call, message):
    """call() raises exactly the module's ConnectionInfraError with `message`."""
    assert raises(pm.ConnectionInfraError, call).args == (message,)


# Every place where the module raises its error class, as a call that gets
# there on a manager over the supported lists of the `supported` fixture
# that holds AlphaConn at alphaos/p1 and nothing else (the
# `raising_manager` fixture), and the message it raises with.
RAISE_SITES = [pytest.param(call, message, id=name) for name, call, message in [
    ("validate_os", lambda m: m.validate_os(None), OS_MSG + "None"),
    ("validate_chassis_type", lambda m: m.validate_chassis_type("quad"), CHASSIS_MSG + "quad"),
    ("validate_platform-without-os", lambda m: m.validate_platform(None, "p1"),
     "OS information not provided for platform: p1"),
    ("validate_platform-not-str", lambda m: m.validate_platform("alphaos", 5),
     "platform should be of type str"),
    ("validate_platform-upper", lambda m: m.validate_platform("alphaos", "P1"),
     "platform (P1) has to be in lowercase"),
    ("validate_model-without-platform", lambda m: m.validate_model("alphaos", None, "m1"),
     "OS and platform are required for Model: m1"),
    ("validate_model-not-str", lambda m: m.validate_model("alphaos", "p1", 5),
     "Model should be of type str"),
    ("validate_model-upper", lambda m: m.validate_model("alphaos", "p1", "M1"),
     " Model (M1) has to be in lowecase"),
    ("validate_submodel-without-model", lambda m: m.validate_submodel("alphaos", "p1", None, "s1"),
     "OS, platform and model are required for Submodel: s1"),
    ("validate_submodel-not-str", lambda m: m.validate_submodel("alphaos", "p1", "m1", 5),
     "Submodel should be of type str"),
    ("validate_submodel-upper", lambda m: m.validate_submodel("alphaos", "p1", "m1", "S1"),
     " Submodel (S1) has to be in lowercase"),
    ("get_plugin", lambda m: m.get_plugin("alphaos"),
     "Plugin data not found for (alphaos), type: single_rp "),
    ("unregister_plugin-missing-level", lambda m: m.unregister_plugin("alphaos", "p9"),
     "Plugin data not found"),
    ("unregister_plugin-missing-data", lambda m: m.unregister_plugin("alphaos"),
     "Plugin data not found"),
    ("unregister_plugin-missing-data-of-chassis-type",
     lambda m: m.unregister_plugin("alphaos", chassis_type="stack"), "Plugin data not found"),
    ("unregister_plugin-missing-chassis-type",
     lambda m: m.unregister_plugin("alphaos", "p1", chassis_type="stack"),
     "Plugin data not found for stack"),
]]


# ---- memory counts -----------------------------------------------------------

# How many times a leak check repeats a call in a round, and its rounds: a few
# warm-up rounds, then the measured ones, as CPython's own leak hunting does.
CALLS = 200
WARMUP_ROUNDS = 3
ROUNDS = 4


@contextlib.contextmanager
def frozen_heap():
    """Keeps every object that exists now out of the collector's reach while
    it lasts, so that the collections of a count of blocks or references
    walk only what the counted calls make, not the whole heap that earlier
    tests filled."""
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def growth(counter, call):
    """Per-round growth of `counter()` while `call` runs CALLS times a round."""
    deltas = [0] * ROUNDS  # allocated up front: the measurement adds nothing
    for _ in range(WARMUP_ROUNDS):
        for _ in range(CALLS):
            call()
    gc.collect()
    before = counter()
    for index in range(ROUNDS):
        for _ in range(CALLS):
            call()
        gc.collect()
        after = counter()
        deltas[index] = after - before
        before = after
    return deltas


def leaking(deltas):
    # Growth in every round is a leak; so is more than one block per call in
    # total. Isolated bumps (a free list or cache filling once) are not.
    return all(delta >= 1 for delta in deltas) or sum(deltas) >= CALLS


def assert_no_leak(call):
    """Neither the allocated memory blocks nor (on a debug build) the total
    reference count grow steadily from round to round of `call`."""
    with frozen_heap():
        blocks = growth(sys.getallocatedblocks, call)
        assert not leaking(blocks), "allocated blocks grew by %s per round" % blocks
        if hasattr(sys, "gettotalrefcount"):
            refs = growth(sys.gettotalrefcount, call)
            assert not leaking(refs), "total refcount grew by %s per round" % refs


# ---- trees -------------------------------------------------------------------

def nested(path, leaf):
    """The tree that holds `leaf` as the data dict at the end of `path`."""
    tree = {"data": leaf}
    for key in reversed(path):
        tree = {key: tree}
    return tree


class Same:
    """Equal only to another Same around the very same object."""

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return isinstance(other, Same) and other.obj is self.obj

    def __repr__(self):
        return "Same(%s at %#x)" % (type(self.obj).__name__, id(self.obj))


def snapshot(node, by_identity=True):
    """An order- and type-preserving picture of a tree: a dict node gives its
    entries in order, each key with the picture of its value. With
    `by_identity` nodes, keys and leaves compare by identity; without, by
    type and value (the picture holds a deep copy of each leaf), as the
    trees of two managers compare."""
    if isinstance(node, dict):
        entries = [(Same(key) if by_identity else key, snapshot(value, by_identity))
                   for key, value in dict.items(node)]
        return (Same(node) if by_identity else type(node), entries)
    return Same(node) if by_identity else copy.deepcopy(node)


def freeze(manager):
    """Returns a check that the manager's tree is exactly as it is now: the
    same root, nodes, keys and leaves in the same order, with the contents
    that they have now."""
    tree = vars(manager).get("_plugins")
    picture, contents = snapshot(tree), snapshot(tree, by_identity=False)

    def check():
        now = vars(manager).get("_plugins")
        assert now is tree
        assert snapshot(now) == picture
        assert snapshot(now, by_identity=False) == contents

    return check


# ---- discovery ---------------------------------------------------------------

class FakeEntryPoint:
    """An entry point as discovery uses it: a name, a module and load(),
    which notes ("load", name, args, kwargs) in `record` when there is one,
    then raises `failure` when there is one."""

    def __init__(self, name, module, record=None, failure=None):
        self.name = name
        self.module = module
        self.record = record
        self.failure = failure

    def load(self, *args, **kwargs):
        if self.record is not None:
            self.record.append(("load", self.name, args, kwargs))
        if self.failure is not None:
            raise self.failure
        return self


# ---- the plugin package ------------------------------------------------------

PLUGINS_PACKAGE = "zelmic.plugins"


def install_plugins_module(module_type=types.ModuleType, **attrs):
    """Binds `zelmic.plugins` in sys.modules to a new module object with `attrs`."""
    module = module_type(PLUGINS_PACKAGE)
    for name, value in attrs.items():
        setattr(module, name, value)
    sys.modules[PLUGINS_PACKAGE] = module
    return module


def has_subinterpreters():
    """Whether this interpreter can start a sub-interpreter for a test."""
    try:
        import _xxsubinterpreters  # noqa: F401
        return True
    except ImportError:
        pass
    try:
        import _testcapi
    except ImportError:
        return False
    return hasattr(_testcapi, "run_in_subinterp")


class MappingRoot(collections.abc.MutableMapping):
    """A registry node that is a mapping but not a dict. With `failing_read`,
    reading a key it does not hold raises `exc` instead of KeyError."""

    def __init__(self, failing_read=False, exc=Exception):
        self.store = {}
        self.failing_read = failing_read
        self.exc = exc

    def __getitem__(self, key):
        if self.failing_read and key not in self.store:
            raise self.exc("read")
        return self.store[key]

    def __setitem__(self, key, value):
        self.store[key] = value

    def __delitem__(self, key):
        del self.store[key]

    def __iter__(self):
        return iter(self.store)

    def __len__(self):
        return len(self.store)

    def __str__(self):
        return "MappingRoot"


# ---- installed distributions -------------------------------------------------

def write_distribution(site, name, entry_points_text, modules=()):
    """Writes the installed distribution `name` 1.0 into the folder `site`:
    its metadata, its entry points and the modules {module name: source}."""
    info = site / (name.replace("-", "_") + "-1.0.dist-info")
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text(entry_points_text)
    for module, source in dict(modules).items():
        (site / f"{module}.py").write_text(source)
    importlib.invalidate_caches()


def import_notes():
    """The debug lines the module logs when it is imported, in a child
    interpreter."""
    code = ("import logging, sys; "
            "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, "
            "format='%(message)s'); import zelmic.core.pluginmanager")
    child = subprocess.run([sys.executable, "-c", code], capture_output=True,
                           text=True, check=True, env=with_search_path(os.environ))
    return child.stdout.splitlines()



def with_search_path(env, *folders):
    """`env` with `folders` put in front of its PYTHONPATH, for a child
    interpreter."""
    search = [*map(str, folders), env.get("PYTHONPATH")]
    return dict(env, PYTHONPATH=os.pathsep.join(filter(None, search)))


# Whether the module counts its calls together with the Python frames below
# them: not where it is built on public API alone (a CPython newer than those
# its internals were verified on, or a build asked to stand in for one).
PUBLIC_API_ONLY = any("public API only" in line for line in import_notes())
counts_python_frames = pytest.mark.skipif(
    PUBLIC_API_ONLY, reason="built on public API alone: own calls counted apart")


def as_built(args):
    """Exception arguments as this build gives them: on public API alone the
    interpreter's "Did you mean" suggestion for a misspelt keyword (worked
    out with its private edit cost) is not offered."""
    if not PUBLIC_API_ONLY:
        return args
    return tuple(re.sub(r"\. Did you mean '[^']*'\?$", "", a) if isinstance(a, str) else a
                 for a in args)


def without_distributions(paths):
    """The entries of `paths` where no installed distribution is found: a
    search path made of them, with a folder of a test's own in front, shows
    entry points that the test wrote there and no others."""
    return [path for path in paths
            if next(iter(importlib.metadata.distributions(path=[path])), None) is None]
