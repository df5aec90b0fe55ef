"""Differential tests: the extension against the plain-Python model.

A hypothesis state machine applies the same random sequence of calls to a
manager of the extension (zelmic.core.pluginmanager) and to a manager of the
model (tests/model/pluginmanager_model.py), and after every step compares
the outcome (result or exception type and arguments), the debug lines that
were written, and the registry trees (structure, key order, class identity).

Short run by default.  A long run is selected by the environment:

    PM_FUZZ_EXAMPLES   examples per batch; setting it turns on the long run,
                       in which divergences are counted instead of stopping
                       the run at the first one
    PM_FUZZ_OPS        keep running batches until this many operations have
                       been compared (default: one batch)
    PM_FUZZ_STEPS      steps per example (default 50)
    PM_FUZZ_STRICT=1   long run that stops at the first divergence and
                       shrinks it to a minimal program

`make fuzz` runs the long run and prints the operation and divergence counts.
"""
import inspect
import os as _os
import re
import sys
import time

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant,
                                 precondition, rule,
                                 run_state_machine_as_test)

import zelmic.core.pluginmanager as ext

_HERE = _os.path.dirname(_os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
from model import pluginmanager_model as model  # noqa: E402


# ---------------------------------------------------------------------------
# Run configuration

FUZZ_EXAMPLES = int(_os.environ.get("PM_FUZZ_EXAMPLES", "0") or 0)
FUZZ_OPS = int(_os.environ.get("PM_FUZZ_OPS", "0") or 0)
FUZZ_STEPS = int(_os.environ.get("PM_FUZZ_STEPS", "50") or 50)
FUZZ = FUZZ_EXAMPLES > 0
# In the long run divergences are tallied and the run goes on; otherwise the
# first divergence fails the test and hypothesis shrinks it.
COUNTING = FUZZ and _os.environ.get("PM_FUZZ_STRICT", "") != "1"

_SUPPRESS = [HealthCheck.too_slow, HealthCheck.data_too_large,
             HealthCheck.filter_too_much]
if FUZZ:
    RUN_SETTINGS = settings(max_examples=FUZZ_EXAMPLES,
                            stateful_step_count=FUZZ_STEPS, deadline=None,
                            database=None, suppress_health_check=_SUPPRESS)
else:
    RUN_SETTINGS = settings(max_examples=300, stateful_step_count=30,
                            deadline=None, suppress_health_check=_SUPPRESS)


class Stats:
    operations = 0
    examples = 0
    divergences = 0
    # (operation, aspect, detail kind) -> [count, first report with its steps]
    kinds = {}


# ---------------------------------------------------------------------------
# Argument alphabets

class _Shown(str):
    def _repr_pretty_(self, printer, cycle):  # only for hypothesis' output
        printer.text(f"{type(self).__name__}({str.__repr__(self)})")


class Tag(_Shown):
    """A plain str subclass."""


class Percent(_Shown):
    """Takes part in `format % value`."""

    def __rmod__(self, template):
        return "rmod:" + str.__str__(self)


class Lower(_Shown):
    """Claims to be lower case whatever it holds."""

    def islower(self):
        return True


class Digits(_Shown):
    """Not lower case, but claims to be digits (with a non-bool truth)."""

    def islower(self):
        return 0

    def isdigit(self):
        return "yes"


class Chain(_Shown):
    """Marks every join made with + on it, and keeps its type."""

    def __add__(self, other):
        return Chain(str.__add__(self, "<" + other + ">"))


class Prefixed(_Shown):
    """Takes part in `text + value` from the right."""

    def __radd__(self, other):
        return "R" + other + str.__str__(self)


class Shout(str):
    def __format__(self, format_text):
        return str.upper(self)


class Fancy:
    """An object whose str() is a str subclass with its own formatting."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth

    def __str__(self):
        return Shout("fancy")

    def __repr__(self):
        return f"Fancy({self.truth})"


class Moody:
    """An object without a truth value."""

    def __bool__(self):
        raise RuntimeError("no truth value")

    def __repr__(self):
        return "Moody()"


class LinuxLike:
    """Equal to "linux" by its own comparison, and hashed like it."""

    def __eq__(self, other):
        return other == "linux"

    def __hash__(self):
        return hash("linux")

    def __repr__(self):
        return "LinuxLike()"


class SubDict(dict):
    """A dict subclass, for print_tree."""


class ConnA:
    pass


class ConnB:
    pass


class ConnC:
    pass


# A class whose file is that of another module.
ConnInspect = type("ConnInspect", (), {"__module__": "inspect"})


class OtherError(Exception):
    pass


class _Omit:
    """Marks an argument that is left out of the call."""

    def __repr__(self):
        return "OMIT"


OMIT = _Omit()


def _mix(common, weird):
    # Common values twice as often as the odd ones.
    return st.one_of(st.sampled_from(common), st.sampled_from(common),
                     st.sampled_from(weird))


CLASSES = _mix([ConnA, ConnB, ConnC, ConnInspect], [int, 5, None])
OSES = _mix(["alphaos", "linux", "betaos", Tag("alphaos"), Tag("linux")],
            [None, "", "Linux", "ALPHAOS", "123", "1.5", "-", "data", 0, 5,
             ["alphaos"], ("betaos",), ("a", "b"), (), Fancy(False),
             Fancy(True), Percent("betaos"), LinuxLike(), Moody()])
LEVELS = _mix([None, None, "p1", "p2", "123", Tag("p1"), "data"],
              ["", "P1", "1.5", "-", "single_rp", "cls", "path", 0, 5,
               ["p1"], ("p1",), Percent("P1"), Lower("P1"), Digits("X"),
               Fancy(True), Moody()])
FLAVORS = _mix([None, None, "f1"],
               ["", "data", "cls", "path", "F1", "single_rp", 5, ["f1"],
                ("f1",), Tag("f1"), Fancy(True), Moody()])
CHASSIS = _mix([OMIT, "single_rp", "dual_rp", "stack"],
               [None, "", "quad", "data", "cls", Tag("dual_rp"), "Single_RP",
                0, 5, ["single_rp"], ("single_rp",), ("a", "b"),
                Fancy(False), Fancy(True), Percent("quad")])
STYLES = st.sampled_from(["kw", "pos", "mixed", "omit"])
# (os, platform, model, submodel, os_flavor)
DETAIL_SETS = st.sampled_from([
    ("alphaos", None, None, None, None),
    ("alphaos", "p1", None, None, None),
    ("alphaos", "p1", "m1", None, None),
    ("alphaos", "p1", "m1", "s1", None),
    ("alphaos", None, None, None, "f1"),
    ("alphaos", "p1", None, None, "f1"),
    ("linux", None, None, None, None),
    ("linux", "p1", None, None, None),
    ("betaos", "p2", None, None, None),
    (Tag("alphaos"), Tag("p1"), None, None, None),
    ("alphaos", "data", None, None, None),
    ("alphaos", "data", "single_rp", None, None),
    ("linux", None, None, None, "data"),
])
# Details that have no level of their own: lookups fall through.
LOOKUP_SETS = st.sampled_from([
    ("alphaos", "p9", None, None, None),
    ("alphaos", "p9", None, None, "f1"),
    ("alphaos", "p1", "m9", None, None),
    ("alphaos", "p1", "m1", "s9", None),
    ("gammaos", "p1", None, None, None),
])

TREE_KEYS = st.one_of(
    st.sampled_from(["a", "b", "data", "cls", "B", "", "a b", "z", "é"]),
    st.sampled_from(["a", "b", Tag("a"), Tag("c"), Prefixed("p"), "|",
                     "\n"]),
    st.sampled_from([1, None, ("t",)]),
)
TREE_LEAVES = st.sampled_from(
    [None, 0, 1, "", "x", "two\nlines", Tag("t"), ConnA, [1], (), ("a",),
     {}, 2.5, True, Fancy(True), Fancy(False)])
TREES = st.recursive(
    TREE_LEAVES,
    lambda children: st.one_of(
        st.dictionaries(TREE_KEYS, children, max_size=4),
        st.dictionaries(TREE_KEYS, children, max_size=3).map(SubDict)),
    max_leaves=12)
OUTPUTS = st.sampled_from([OMIT, "plugin", "root", "", Tag("hdr"),
                           Chain("chain"), None, 5])

# The lists that the managers are built over, and stand-ins for them.
SUPPORTED_OS = ["alphaos", "linux"]
SUPPORTED_CHASSIS = ["single_rp", "dual_rp", "stack"]
OS_LISTS = st.sampled_from([SUPPORTED_OS, ("alphaos",), "alphaos linux",
                            frozenset(["linux"]), [], None])
CHASSIS_LISTS = st.sampled_from([SUPPORTED_CHASSIS, ("stack",),
                                 "single_rp dual_rp", frozenset(["dual_rp"]),
                                 [], None])


def _noop(*args, **kwargs):
    return None


def _refuse(*args, **kwargs):
    raise ValueError("refused")


def _flat(*args, **kwargs):
    return "flat"


DISTURBANCES = st.sampled_from([
    "log failing", "log absent", "getfile raising", "getfile constant",
    "error class other", "error class not an exception",
    "error class absent"])

OVERRIDABLE = ["validate_model", "validate_submodel", "validate_platform",
               "validate_os", "validate_chassis_type", "validate_arguments",
               "print_tree"]


# ---------------------------------------------------------------------------
# Helpers

class Recorder:
    """Package logger stand-in: keeps the debug lines, can be made to fail."""

    def __init__(self):
        self.messages = []
        self.failing = False

    def debug(self, message):
        self.messages.append(message)
        if self.failing:
            raise RuntimeError("logger down")


def _raising_getfile(obj):
    raise OSError("no source file")


def _constant_getfile(obj):
    return "/fixed/conn.py"


def show(value):
    if isinstance(value, _Shown):
        return f"{type(value).__name__}({str.__repr__(value)})"
    if isinstance(value, SubDict):
        return f"SubDict({dict.__repr__(value)})"
    if isinstance(value, type):
        return value.__name__
    return repr(value)


def build_call(params, values, style):
    """Positional and keyword arguments for one call, in the given style."""
    args, kwargs = [], {}
    positional = style in ("pos", "mixed")
    for index, name in enumerate(params):
        value = values[name]
        if value is OMIT:
            positional = False
            continue
        if style == "omit" and value is None:
            positional = False
            continue
        if positional and (style == "pos" or index == 0):
            args.append(value)
        else:
            positional = False
            kwargs[name] = value
    return args, kwargs


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as exc:  # every exception is part of the outcome
        return ("raise", exc)


# The wording of the TypeError for arguments that do not fit a method's
# parameters is free; only the type is compared for those.
_BINDING_ERROR = re.compile(r"^(PluginManager\.)?\w+\(\) (missing|got|takes) ")


def same_exception(got, want):
    if type(got) is not type(want):
        return False
    if (type(want) is TypeError and len(want.args) == 1
            and _BINDING_ERROR.match(str(want.args[0]))):
        return True
    return got.args == want.args


def copy_tree(node):
    if type(node) is dict:
        return {key: copy_tree(value) for key, value in node.items()}
    return node


def tree_diff(a, b, where=()):
    """Describes the first difference between two registry trees, or None."""
    if type(a) is not type(b):
        return f"at {list(where)!r}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, dict):
        keys_a, keys_b = list(a.keys()), list(b.keys())
        same = len(keys_a) == len(keys_b) and all(
            type(x) is type(y) and x == y and (isinstance(x, str) or x is y)
            for x, y in zip(keys_a, keys_b))
        if not same:
            return (f"at {list(where)!r}: keys {[show(k) for k in keys_a]} "
                    f"vs {[show(k) for k in keys_b]}")
        for key in keys_a:
            found = tree_diff(a[key], b[key], where + (key,))
            if found:
                return found
        return None
    if a is b or (isinstance(a, str) and a == b):
        return None
    return f"at {list(where)!r}: {show(a)} vs {show(b)}"


MODULE_NAMES = ("log", "ConnectionInfraError", "supported_os",
                "supported_chassis", "getfile")
_MISSING = object()


# ---------------------------------------------------------------------------
# The state machine

class DifferentialMachine(RuleBasedStateMachine):
    """One extension manager and one model manager, driven in lock step."""

    def __init__(self):
        super().__init__()
        Stats.examples += 1
        self.trace = []
        self.diverged = False
        self.saved = {(mod, name): mod.__dict__.get(name, _MISSING)
                      for mod in (ext, model) for name in MODULE_NAMES}
        self.log_e, self.log_m = Recorder(), Recorder()
        self.error_class = ext.ConnectionInfraError
        for mod, recorder in ((ext, self.log_e), (model, self.log_m)):
            mod.log = recorder
            mod.ConnectionInfraError = self.error_class
            mod.supported_os = SUPPORTED_OS
            mod.supported_chassis = SUPPORTED_CHASSIS
            mod.getfile = inspect.getfile
        self.e = ext.PluginManager()
        self.m = model.PluginManager()
        # Details and chassis type of each successful registration.
        self.registered = []

    def teardown(self):
        for (mod, name), value in self.saved.items():
            if value is _MISSING:
                mod.__dict__.pop(name, None)
            else:
                setattr(mod, name, value)

    # -- comparison --------------------------------------------------------

    def diverge(self, operation, aspect, kind, detail):
        message = (f"{aspect} of {operation} differs: {detail}\n"
                   "steps:\n  " + "\n  ".join(self.trace))
        if not COUNTING:
            raise AssertionError(message)
        Stats.divergences += 1
        entry = Stats.kinds.setdefault((operation, aspect, kind),
                                       [0, message])
        entry[0] += 1
        self.diverged = True

    def compare(self, operation, call_e, call_m, same_result=None):
        """Runs one operation on both sides and compares what it did."""
        if self.diverged:
            return None
        Stats.operations += 1
        self.log_e.messages.clear()
        self.log_m.messages.clear()
        got = outcome(call_e)
        want = outcome(call_m)
        if got[0] != want[0]:
            self.diverge(operation, "outcome", f"{got[0]}/{want[0]}",
                         f"extension {got[0]} {got[1]!r}, "
                         f"model {want[0]} {want[1]!r}")
        elif got[0] == "raise":
            if not same_exception(got[1], want[1]):
                self.diverge(operation, "exception",
                             f"{type(got[1]).__name__}/{type(want[1]).__name__}",
                             f"extension {got[1]!r}, model {want[1]!r}")
        else:
            same = (same_result(got[1], want[1]) if same_result
                    else got[1] is want[1])
            if not same:
                self.diverge(operation, "result", "value",
                             f"extension {got[1]!r}, model {want[1]!r}")
        if self.log_e.messages != self.log_m.messages:
            self.diverge(operation, "debug lines", "messages",
                         f"extension {self.log_e.messages!r}, "
                         f"model {self.log_m.messages!r}")
        return want

    def call(self, method, params, values, style):
        args, kwargs = build_call(params, values, style)
        text = ", ".join([show(a) for a in args]
                         + [f"{k}={show(v)}" for k, v in kwargs.items()])
        operation = f"{method}({text})"
        self.trace.append(operation)
        return self.compare(
            method,
            lambda: getattr(self.e, method)(*args, **kwargs),
            lambda: getattr(self.m, method)(*args, **kwargs))

    # -- registry ----------------------------------------------------------

    def _register(self, cls, os, platform, model_, os_flavor, chassis_type,
                  submodel, style):
        before = copy_tree(self.m._plugins)
        want = self.call(
            "register_plugin",
            ["cls", "os", "platform", "model", "os_flavor", "chassis_type",
             "submodel"],
            dict(cls=cls, os=os, platform=platform, model=model_,
                 os_flavor=os_flavor, chassis_type=chassis_type,
                 submodel=submodel), style)
        if want is not None and want[0] == "raise":
            # A failed registration leaves the tree as it was.
            assert tree_diff(self.m._plugins, before) is None
        elif want is not None:
            self.registered.append(
                ((os, platform, model_, submodel, os_flavor),
                 "single_rp" if chassis_type is OMIT else chassis_type))

    @rule(cls=CLASSES, os=OSES, platform=LEVELS, model_=LEVELS,
          os_flavor=FLAVORS, chassis_type=CHASSIS, submodel=LEVELS,
          style=STYLES)
    def register_plugin(self, **kw):
        self._register(**kw)

    @rule(os=OSES, platform=LEVELS, model_=LEVELS, os_flavor=FLAVORS,
          chassis_type=CHASSIS, submodel=LEVELS, style=STYLES)
    def unregister_plugin(self, os, platform, model_, os_flavor,
                          chassis_type, submodel, style):
        self.call("unregister_plugin",
                  ["os", "platform", "model", "os_flavor", "chassis_type",
                   "submodel"],
                  dict(os=os, platform=platform, model=model_,
                       os_flavor=os_flavor, chassis_type=chassis_type,
                       submodel=submodel), style)

    @rule(os=OSES, platform=LEVELS, model_=LEVELS, os_flavor=FLAVORS,
          chassis_type=CHASSIS, submodel=LEVELS, style=STYLES)
    def get_plugin(self, os, platform, model_, os_flavor, chassis_type,
                   submodel, style):
        self.call("get_plugin",
                  ["os", "platform", "model", "os_flavor", "chassis_type",
                   "submodel"],
                  dict(os=os, platform=platform, model=model_,
                       os_flavor=os_flavor, chassis_type=chassis_type,
                       submodel=submodel), style)

    # Coherent sets of details, so that registrations, lookups and
    # unregistrations meet the same paths often.
    @initialize(entries=st.lists(
        st.tuples(st.sampled_from([ConnA, ConnB, ConnC]), DETAIL_SETS,
                  st.sampled_from([OMIT, "single_rp", "dual_rp", "stack"])),
        max_size=6))
    def seed_registry(self, entries):
        for cls, details, chassis_type in entries:
            os, platform, model_, submodel, os_flavor = details
            self._register(cls, os, platform, model_, os_flavor,
                           chassis_type, submodel, "kw")

    @precondition(lambda self: self.registered)
    @rule(pick=st.integers(0, 63), same_chassis=st.booleans(),
          style=STYLES)
    def get_registered(self, pick, same_chassis, style):
        details, chassis_type = self.registered[pick % len(self.registered)]
        os, platform, model_, submodel, os_flavor = details
        self.call("get_plugin",
                  ["os", "platform", "model", "os_flavor", "chassis_type",
                   "submodel"],
                  dict(os=os, platform=platform, model=model_,
                       os_flavor=os_flavor,
                       chassis_type=chassis_type if same_chassis else OMIT,
                       submodel=submodel), style)

    @precondition(lambda self: self.registered)
    @rule(pick=st.integers(0, 63), all_chassis=st.booleans(), style=STYLES)
    def unregister_registered(self, pick, all_chassis, style):
        details, chassis_type = self.registered[pick % len(self.registered)]
        os, platform, model_, submodel, os_flavor = details
        self.call("unregister_plugin",
                  ["os", "platform", "model", "os_flavor", "chassis_type",
                   "submodel"],
                  dict(os=os, platform=platform, model=model_,
                       os_flavor=os_flavor,
                       chassis_type=OMIT if all_chassis else chassis_type,
                       submodel=submodel), style)

    @rule(cls=st.sampled_from([ConnA, ConnB, ConnC]), details=DETAIL_SETS,
          chassis_type=st.sampled_from([OMIT, "single_rp", "dual_rp"]),
          style=STYLES)
    def register_common(self, cls, details, chassis_type, style):
        os, platform, model_, submodel, os_flavor = details
        self._register(cls, os, platform, model_, os_flavor, chassis_type,
                       submodel, style)

    @rule(details=DETAIL_SETS,
          chassis_type=st.sampled_from([OMIT, None, "single_rp", "dual_rp",
                                        "stack"]),
          style=STYLES)
    def unregister_common(self, details, chassis_type, style):
        os, platform, model_, submodel, os_flavor = details
        self.call("unregister_plugin",
                  ["os", "platform", "model", "os_flavor", "chassis_type",
                   "submodel"],
                  dict(os=os, platform=platform, model=model_,
                       os_flavor=os_flavor, chassis_type=chassis_type,
                       submodel=submodel), style)

    @rule(details=st.one_of(DETAIL_SETS, LOOKUP_SETS),
          chassis_type=st.sampled_from([OMIT, "single_rp", "dual_rp"]),
          style=STYLES)
    def get_common(self, details, chassis_type, style):
        os, platform, model_, submodel, os_flavor = details
        self.call("get_plugin",
                  ["os", "platform", "model", "os_flavor", "chassis_type",
                   "submodel"],
                  dict(os=os, platform=platform, model=model_,
                       os_flavor=os_flavor, chassis_type=chassis_type,
                       submodel=submodel), style)

    # -- validation --------------------------------------------------------

    @rule(os=OSES, style=STYLES)
    def validate_os(self, os, style):
        self.call("validate_os", ["os"], dict(os=os), style)

    @rule(chassis_type=CHASSIS.filter(lambda v: v is not OMIT), style=STYLES)
    def validate_chassis_type(self, chassis_type, style):
        self.call("validate_chassis_type", ["chassis_type"],
                  dict(chassis_type=chassis_type), style)

    @rule(os=OSES, platform=LEVELS, style=STYLES)
    def validate_platform(self, os, platform, style):
        self.call("validate_platform", ["os", "platform"],
                  dict(os=os, platform=platform), style)

    @rule(os=OSES, platform=LEVELS, model_=LEVELS, style=STYLES)
    def validate_model(self, os, platform, model_, style):
        self.call("validate_model", ["os", "platform", "model"],
                  dict(os=os, platform=platform, model=model_), style)

    @rule(os=OSES, platform=LEVELS, model_=LEVELS, submodel=LEVELS,
          style=STYLES)
    def validate_submodel(self, os, platform, model_, submodel, style):
        self.call("validate_submodel",
                  ["os", "platform", "model", "submodel"],
                  dict(os=os, platform=platform, model=model_,
                       submodel=submodel), style)

    @rule(os=OSES, platform=LEVELS, model_=LEVELS,
          chassis_type=CHASSIS.filter(lambda v: v is not OMIT),
          submodel=st.one_of(st.just(OMIT), LEVELS), style=STYLES)
    def validate_arguments(self, os, platform, model_, chassis_type,
                           submodel, style):
        self.call("validate_arguments",
                  ["os", "platform", "model", "chassis_type", "submodel"],
                  dict(os=os, platform=platform, model=model_,
                       chassis_type=chassis_type, submodel=submodel), style)

    # -- inspection --------------------------------------------------------

    @staticmethod
    def _same_text(a, b):
        return type(a) is type(b) and a == b

    @rule(output=OUTPUTS, style=STYLES)
    def print_registry(self, output, style):
        args, kwargs = build_call(["output"], dict(output=output), style)
        self.trace.append(f"print_tree(_plugins, {args!r} {kwargs!r})")
        self.compare("print_tree(registry)",
                     lambda: self.e.print_tree(self.e._plugins, *args,
                                               **kwargs),
                     lambda: self.m.print_tree(self.m._plugins, *args,
                                               **kwargs),
                     self._same_text)

    @rule(data=TREES, output=OUTPUTS, style=STYLES)
    def print_tree(self, data, output, style):
        args, kwargs = build_call(["data", "output"],
                                  dict(data=data, output=output), style)
        self.trace.append(f"print_tree({show(data)}, output={show(output)})")
        self.compare("print_tree(data)",
                     lambda: self.e.print_tree(*args, **kwargs),
                     lambda: self.m.print_tree(*args, **kwargs),
                     self._same_text)

    @staticmethod
    def _normal_repr(text, manager):
        if not isinstance(text, str):
            return text
        return (text.replace(hex(id(manager)), "0xID")
                .replace(str(manager.__class__), "<class PluginManager>"))

    @rule()
    def repr_manager(self):
        self.trace.append("repr(manager)")
        self.compare("repr",
                     lambda: self._normal_repr(repr(self.e), self.e),
                     lambda: self._normal_repr(repr(self.m), self.m),
                     self._same_text)

    @rule(action=st.sampled_from(["get", "set", "delete"]))
    def plugins_property(self, action):
        self.trace.append(f"plugins property: {action}")

        def run(manager):
            if action == "get":
                return manager.plugins is manager._plugins
            if action == "set":
                manager.plugins = {}
            else:
                del manager.plugins
            return None

        self.compare(f"plugins {action}", lambda: run(self.e),
                     lambda: run(self.m))

    # -- environment changes (applied to both sides alike) ------------------

    def _set_environment(self, disturbance):
        """Applies a disturbance (None: the normal setting) to both modules."""
        for mod, recorder in ((ext, self.log_e), (model, self.log_m)):
            recorder.failing = disturbance == "log failing"
            mod.log = recorder
            mod.getfile = {"getfile raising": _raising_getfile,
                           "getfile constant": _constant_getfile}.get(
                               disturbance, inspect.getfile)
            mod.ConnectionInfraError = {
                "error class other": OtherError,
                "error class not an exception": str}.get(
                    disturbance, self.error_class)
            if disturbance == "log absent":
                del mod.log
            if disturbance == "error class absent":
                del mod.ConnectionInfraError

    @rule(disturbance=DISTURBANCES,
          operation=st.sampled_from(["register_plugin", "get_plugin",
                                     "unregister_plugin",
                                     "validate_arguments"]),
          cls=CLASSES, details=st.one_of(DETAIL_SETS, LOOKUP_SETS),
          chassis_type=CHASSIS, style=STYLES)
    def disturbed_call(self, disturbance, operation, cls, details,
                       chassis_type, style):
        """One call while a module-level name is replaced or missing."""
        self.trace.append(f"[{disturbance}] for the next call")
        os, platform, model_, submodel, os_flavor = details
        values = dict(os=os, platform=platform, model=model_,
                      os_flavor=os_flavor, chassis_type=chassis_type,
                      submodel=submodel)
        self._set_environment(disturbance)
        try:
            if operation == "register_plugin":
                self._register(cls, os, platform, model_, os_flavor,
                               chassis_type, submodel, style)
            elif operation == "validate_arguments":
                if chassis_type is OMIT:
                    values["chassis_type"] = "single_rp"
                self.call(operation, ["os", "platform", "model",
                                      "chassis_type", "submodel"],
                          values, style)
            else:
                self.call(operation, ["os", "platform", "model", "os_flavor",
                                      "chassis_type", "submodel"],
                          values, style)
        finally:
            self._set_environment(None)

    @rule(which=st.sampled_from(["supported_os", "chassis_type_list"]),
          value=st.one_of(st.just("usual"), st.just("usual"), OS_LISTS,
                          CHASSIS_LISTS, st.just(OMIT)))
    def set_instance_list(self, which, value):
        """Rebinds (or deletes, OMIT) a list attribute on both managers."""
        if value == "usual":
            value = (SUPPORTED_OS if which == "supported_os"
                     else SUPPORTED_CHASSIS)
        self.trace.append(f"manager.{which} = {show(value)}")
        for manager in (self.e, self.m):
            if value is OMIT:
                manager.__dict__.pop(which, None)
            else:
                setattr(manager, which, value)

    @rule(os_list=st.one_of(st.just(SUPPORTED_OS), OS_LISTS),
          chassis_list=st.one_of(st.just(SUPPORTED_CHASSIS), CHASSIS_LISTS))
    def new_managers(self, os_list, chassis_list):
        """Rebinds the module lists and starts over with fresh managers."""
        self.trace.append(f"new managers over {show(os_list)}, "
                          f"{show(chassis_list)}")
        for mod in (ext, model):
            mod.supported_os = os_list
            mod.supported_chassis = chassis_list
        self.compare("PluginManager()", lambda: ext.PluginManager(),
                     lambda: model.PluginManager(), lambda a, b: True)
        self.e, self.m = ext.PluginManager(), model.PluginManager()
        self.registered = []
        if not self.diverged:
            assert self.e.supported_os is os_list
            assert self.e.chassis_type_list is chassis_list
            assert self.e._plugins == {} and self.e._plugins is not self.m._plugins

    @rule(name=st.sampled_from(OVERRIDABLE),
          function=st.sampled_from([_noop, _refuse, _flat, None, None]))
    def override_method(self, name, function):
        """Puts a replacement method on both instances (None: removes it)."""
        label = function.__name__ if function else "removed"
        self.trace.append(f"manager.{name} = {label}")
        for manager in (self.e, self.m):
            if function is None:
                manager.__dict__.pop(name, None)
            else:
                setattr(manager, name, function)

    # -- after every step ---------------------------------------------------

    @invariant()
    def trees_match(self):
        if self.diverged:
            return
        found = tree_diff(self.e._plugins, self.m._plugins)
        if found:
            self.diverge(self.trace[-1].split("(")[0] if self.trace else
                         "start", "registry tree", "structure", found)


def _summary(elapsed):
    lines = [f"differential run: {Stats.operations} operations compared in "
             f"{Stats.examples} examples, {Stats.divergences} divergences, "
             f"{elapsed:.1f} s"]
    for (operation, aspect, kind), (count, first) in sorted(
            Stats.kinds.items(), key=lambda item: -item[1][0]):
        lines.append(f"- {count} x {aspect} of {operation} ({kind}); "
                     f"first seen:\n    " + first.replace("\n", "\n    "))
    return "\n".join(lines)


def test_extension_matches_model():
    """Random call sequences behave the same on the extension and the model."""
    start = time.perf_counter()
    run_state_machine_as_test(DifferentialMachine, settings=RUN_SETTINGS)
    while FUZZ and Stats.operations < FUZZ_OPS:
        run_state_machine_as_test(DifferentialMachine, settings=RUN_SETTINGS)
    summary = _summary(time.perf_counter() - start)
    print("\n" + summary)
    assert Stats.divergences == 0, summary


# ---------------------------------------------------------------------------
# The model itself must reproduce the documented examples, or it is no oracle.

@pytest.fixture
def model_manager(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(model, "log", recorder)
    monkeypatch.setattr(model, "ConnectionInfraError", ext.ConnectionInfraError)
    monkeypatch.setattr(model, "supported_os", list(SUPPORTED_OS))
    monkeypatch.setattr(model, "supported_chassis", list(SUPPORTED_CHASSIS))
    manager = model.PluginManager()
    manager.recorder = recorder
    return manager


@pytest.mark.parametrize("method, kwargs, message", [
    ("validate_os", dict(os=None),
     "OS should be one of these ['alphaos', 'linux'] , but got None"),
    ("validate_chassis_type", dict(chassis_type="quad"),
     "chassis Type should be one of these ['single_rp', 'dual_rp', 'stack'],"
     " but got quad"),
    ("validate_platform", dict(os=None, platform=5),
     "OS information not provided for platform: 5"),
    ("validate_model", dict(os="alphaos", platform="edge9", model="M1"),
     " Model (M1) has to be in lowecase"),
    ("validate_submodel",
     dict(os="alphaos", platform="edge9", model="m1", submodel=["s1"]),
     "Submodel should be of type str"),
    ("validate_arguments",
     dict(os=None, platform=None, model="m1", chassis_type="single_rp"),
     "OS and platform are required for Model: m1"),
    ("get_plugin", dict(os="alphaos", platform="p1", os_flavor="f1",
                        chassis_type="dual_rp"),
     "Plugin data not found for (alphaos/p1/f1), type: dual_rp "),
    ("unregister_plugin", dict(os="alphaos"), "Plugin data not found"),
])
def test_model_messages(model_manager, method, kwargs, message):
    with pytest.raises(ext.ConnectionInfraError) as caught:
        getattr(model_manager, method)(**kwargs)
    assert caught.value.args == (message,)


def test_model_registry_round_trip(model_manager):
    m = model_manager
    m.register_plugin(ConnA, os="alphaos")
    m.register_plugin(ConnB, os="alphaos")
    m.register_plugin(ConnC, os="alphaos", platform="p1",
                      chassis_type="dual_rp")
    assert m.recorder.messages == [
        " ConnA already registered for ['alphaos'], ConnB from "
        f"{__name__} is overriding this class"]
    assert m.get_plugin(os="alphaos", platform="p9") is ConnB
    assert m.get_plugin(os="alphaos", platform="p1",
                        chassis_type="dual_rp") is ConnC
    with pytest.raises(ext.ConnectionInfraError):
        m.get_plugin(os="alphaos", platform="p1")
    path = inspect.getfile(ConnA)
    assert repr(m).split("\n") == [
        f"plugins ({m.__class__} at {hex(id(m))}) ",
        "  |__ alphaos",
        "    |__ data",
        "    |  |__ single_rp",
        f"    |    |__ cls = {ConnB}",
        f"    |    |__ path = {path}",
        "    |__ p1",
        "      |__ data",
        "        |__ dual_rp",
        f"          |__ cls = {ConnC}",
        f"          |__ path = {path}",
    ]
    before = copy_tree(m._plugins)
    with pytest.raises(TypeError):
        m.register_plugin(int, os="alphaos", platform="p2", model="m1")
    assert m._plugins == before
    m.unregister_plugin(os="alphaos")
    with pytest.raises(ext.ConnectionInfraError):
        m.unregister_plugin(os="alphaos")
    assert list(m._plugins["alphaos"]) == ["p1"]


def test_model_print_tree_example(model_manager):
    data = {"beta": {"single": {"cls": "BetaConn", "path": "/opt/beta"}},
            "alpha": {"cls": "AlphaConn", "path": "/opt/alpha"}}
    assert model_manager.print_tree(data) == (
        "plugin\n  |__ alpha\n  |  |__ cls = AlphaConn\n"
        "  |  |__ path = /opt/alpha\n  |__ beta\n    |__ single\n"
        "      |__ cls = BetaConn\n      |__ path = /opt/beta")
    assert model_manager.print_tree({"k": {}, "z": 0}) == "plugin\n  |\n  |"
