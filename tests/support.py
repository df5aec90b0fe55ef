"""Helpers shared by the test modules: connection classes, failing objects,
loggers, message texts, tree pictures and the plugin-package stand-in."""
import collections.abc
import contextlib
import gc
import importlib
import importlib.metadata
import sys
import types

import pytest

# ---- the supported lists the `supported` fixture binds, and their texts ------

SUPPORTED_OS = ["alphaos", "linux"]
SUPPORTED_CHASSIS = ["single_rp", "dual_rp", "stack"]
OS_LIST = str(SUPPORTED_OS)
CHASSIS_LIST = str(SUPPORTED_CHASSIS)

# ---- messages ----------------------------------------------------------------

OS_MSG = "OS should be one of these " + OS_LIST + " , but got "
CHASSIS_MSG = "chassis Type should be one of these " + CHASSIS_LIST + ", but got "
NOT_FOUND = "Plugin data not found"
PROTECTED = " Protected Member, cannot modify Plugins"


def unsupported_os_line(os):
    """The debug line (and message) for an os outside the supported list."""
    return "%s is not part of the built-in list of supported OSes." % (os,)


def lookup_miss(path, chassis_type="single_rp"):
    """The lookup failure for the keys `path` and a chassis type."""
    return "Plugin data not found for (%s), type: %s " % ("/".join(path), chassis_type)


def override_line(old, new, path):
    """The debug line of a registration that replaces `old` with `new`."""
    return " {} already registered for {}, {} from {} is overriding this class".format(
        old.__name__, path, new.__name__, new.__module__)


# ---- connection classes ------------------------------------------------------

class AlphaConn:
    pass


class BetaConn:
    pass


# ---- failing objects ---------------------------------------------------------

class Boom(Exception):
    """Raised by hostile collaborators; must come out unchanged."""


def boom(*args, **kwargs):
    raise Boom()


class BadBool:
    """An object whose truth value cannot be taken."""

    __bool__ = boom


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


def error_class_stand_in(monkeypatch, pm, factory):
    """Rebinds the module's ConnectionInfraError to `factory`; records its calls."""
    calls = []

    def stand_in(*args, **kwargs):
        calls.append((args, kwargs))
        return factory(*args, **kwargs)

    monkeypatch.setattr(pm, "ConnectionInfraError", stand_in)
    return calls


# ---- memory counts -----------------------------------------------------------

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


# ---- trees -------------------------------------------------------------------

def nested(path, leaf):
    """The tree that holds `leaf` as the data dict at the end of `path`."""
    tree = {"data": leaf}
    for key in reversed(path):
        tree = {key: tree}
    return tree


def tree_snapshot(node):
    """A plain copy of a tree, for before/after comparisons."""
    if isinstance(node, dict):
        return {key: tree_snapshot(value) for key, value in node.items()}
    return node


# Keyword details and the key path they give, shallow to deep.
KEY_PATHS = [
    ({"os": "alphaos"}, ["alphaos"]),
    ({"os": "alphaos", "platform": "p1"}, ["alphaos", "p1"]),
    ({"os": "alphaos", "platform": "p1", "model": "m1"}, ["alphaos", "p1", "m1"]),
    ({"os": "alphaos", "platform": "p1", "model": "m1", "submodel": "s1"},
     ["alphaos", "p1", "m1", "s1"]),
    ({"os": "alphaos", "os_flavor": "f1"}, ["alphaos", "f1"]),
    ({"os": "alphaos", "platform": "p1", "os_flavor": "f1"}, ["alphaos", "p1", "f1"]),
    ({"os": "alphaos", "platform": "p1", "model": "m1", "os_flavor": "f1"},
     ["alphaos", "p1", "m1", "f1"]),
    ({"os": "alphaos", "platform": "p1", "model": "m1", "submodel": "s1", "os_flavor": "f1"},
     ["alphaos", "p1", "m1", "s1", "f1"]),
]

# ---- the plugin package ------------------------------------------------------

PLUGINS_PACKAGE = "zelmic.plugins"


def plugin_modules_taken(monkeypatch):
    """Takes `zelmic.plugins` and everything below it out of sys.modules until
    the monkeypatch context is undone."""
    for key in [k for k in sys.modules
                if k == PLUGINS_PACKAGE or k.startswith(PLUGINS_PACKAGE + ".")]:
        monkeypatch.delitem(sys.modules, key)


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


def without_distributions(paths):
    """The entries of `paths` where no installed distribution is found: a
    search path made of them, with a folder of a test's own in front, shows
    entry points that the test wrote there and no others."""
    return [path for path in paths
            if next(iter(importlib.metadata.distributions(path=[path])), None) is None]
