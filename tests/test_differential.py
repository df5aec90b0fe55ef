"""Differential tests: the extension against the plain-Python model.

A hypothesis state machine applies the same random sequence of calls to a
manager of the extension (zelmic.core.pluginmanager) and to a manager of the
model (tests/model/pluginmanager_model.py), and after every step compares
the outcome (result or exception type and arguments), the debug lines that
were written, the events that recording objects saw (overrides called,
attribute reads, containment tests, comparisons: see tests/redirect_kit.py)
and the registry trees (structure, key order, class identity).

Besides ordinary calls, the rules repeat one call many times over (bursts,
so that whatever the calls warm up is warm) and, between them, change what
a caller may change: method overrides on the instance, on the class and on
a subclass, the instance's __class__, a __getattribute__, the supported
lists and the tree nodes (subclasses with their own containment and key
access), module names (replaced, deleted, served from builtins), and str
subclass details with their own comparison and hash.  Each change is made
on both sides alike, and each can be undone by a later step.

Short run by default.  A long run is selected by the environment:

    PM_FUZZ_EXAMPLES   examples per batch; setting it turns on the long run,
                       in which divergences are counted instead of stopping
                       the run at the first one
    PM_FUZZ_OPS        run batches until this many operations have been
                       compared, each sized to what is left, so that the run
                       ends a little past the count (default: one batch of
                       PM_FUZZ_EXAMPLES)
    PM_FUZZ_STEPS      steps per example (default 50)
    PM_FUZZ_STRICT=1   long run that stops at the first divergence and
                       shrinks it to a minimal program

`make fuzz` runs the long run and prints the operation and divergence counts.
"""
import builtins
import inspect
import math
import os as _os
import time

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant,
                                 precondition, rule,
                                 run_state_machine_as_test)

import zelmic.core.pluginmanager as ext

import redirect_kit as kit
from model import pluginmanager_model as model
from support import (SUPPORTED_CHASSIS, SUPPORTED_OS, AlphaConn, BetaConn, ClaimsDigits, GammaConn,
                     OtherError, as_built, freeze, model_parameters)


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
    # The suite's run: the same programs at every run (derandomised), and no
    # database that would carry examples over from an earlier run.
    RUN_SETTINGS = settings(max_examples=200, stateful_step_count=30,
                            deadline=None, derandomize=True, database=None,
                            suppress_health_check=_SUPPRESS)


# How many times a burst repeats its call.
BURST = st.integers(20, 150) if FUZZ else st.integers(8, 40)


class Stats:
    operations = 0
    examples = 0
    divergences = 0
    redirections = 0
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


class Digits(_Shown, ClaimsDigits):
    """Not lower case, but claims to be digits (with a non-bool truth)."""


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


# A class whose file is that of another module.
ConnInspect = type("ConnInspect", (), {"__module__": "inspect"})


class _Omit:
    """Marks an argument that is left out of the call."""

    def __repr__(self):
        return "OMIT"


OMIT = _Omit()


def _mix(common, weird, *more):
    # Common values twice as often as the odd ones (and as each list more).
    return st.one_of(st.sampled_from(common), st.sampled_from(common),
                     st.sampled_from(weird), *map(st.sampled_from, more))


# Text beyond ASCII for the lower-case rule (str.islower, str.isdigit):
# titlecase letters (U+01C5, U+01C8) that are cased but not lower case,
# lower- and upper-case letters of other scripts, letters without case,
# lower case by a property rather than a category (U+00AA, U+2177), digits
# of other scripts and superscript ones, wide and astral characters.
CASE_TEXTS = ["\u01c5", "p\u01c5", "\u01c8x", "\u01c6", "\u01c61", "\u03c9p", "\u03a9P",
              "\u00df", "\u00c99", "\u00e99", "\u00aa", "\u2177", "\u2167", "\u00b2",
              "x\u00b2", "\u0661\u0662\u0663", "\uff11\uff12", "\u65e5\u672c",
              "\U0001d41a", "\U0001d7d9", "\U0001f600", "p\U0001f600"]
# Keys and leaves beyond ASCII for the tree text: one byte, two bytes and
# four bytes a character.
WIDE_TEXTS = ["\u00e9", "\u01c5", "\u65e5\u672c", "\U0001f600", "\u03c9mega"]


CLASSES = _mix([AlphaConn, BetaConn, GammaConn, ConnInspect], [int, 5, None])
OSES = _mix(["alphaos", "linux", "betaos", Tag("alphaos"), Tag("linux"),
             kit.EqStr("ALPHAOS"), kit.EqStr("Linux")],
            [None, "", "Linux", "ALPHAOS", "123", "1.5", "-", "data", 0, 5,
             ["alphaos"], ("betaos",), ("a", "b"), (), Fancy(False),
             Fancy(True), Percent("betaos"), LinuxLike(), Moody(), *WIDE_TEXTS])
LEVELS = _mix([None, None, "p1", "p2", "123", Tag("p1"), "data",
               kit.EqStr("p1")],
              ["", "P1", "pX", "Edge9", "1.5", "-", "single_rp", "cls", "path", 0, 5,
               ["p1"], ("p1",), Percent("P1"), Lower("P1"), Digits("X"),
               Fancy(True), Moody()], CASE_TEXTS)
FLAVORS = _mix([None, None, "f1"],
               ["", "data", "cls", "path", "F1", "single_rp", 5, ["f1"],
                ("f1",), Tag("f1"), Fancy(True), Moody(), *WIDE_TEXTS])
CHASSIS = _mix([OMIT, "single_rp", "dual_rp", "stack", kit.EqStr("Dual_RP")],
               [None, "", "quad", "data", "cls", Tag("dual_rp"), "Single_RP",
                0, 5, ["single_rp"], ("single_rp",), ("a", "b"),
                Fancy(False), Fancy(True), Percent("quad"), *WIDE_TEXTS])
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
    (kit.EqStr("AlphaOS"), kit.EqStr("P1"), None, None, None),
    ("alphaos", kit.EqStr("p1"), kit.EqStr("m1"), None, kit.EqStr("F1")),
    ("alphaos", "data", None, None, None),
    ("alphaos", "data", "single_rp", None, None),
    ("linux", None, None, None, "data"),
    # empty details are given ones: the path rule tests them against None
    ("alphaos", "", None, None, None),
    ("linux", "", "", None, ""),
    ("\u03c9mega", "\u03c9p", "\u0661\u0662\u0663", None, "\U0001f600"),
    ("alphaos", "\u01c6p", "\U0001d41a", "\U0001d7d9", "\u00e9"),
    ("linux", "\u00df", "x\u00b2", None, "\u65e5\u672c"),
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
    st.sampled_from(WIDE_TEXTS),
)
TREE_LEAVES = st.sampled_from(
    [None, 0, 1, "", "x", "two\nlines", Tag("t"), AlphaConn, [1], (), ("a",),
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
OS_LISTS = st.sampled_from([SUPPORTED_OS, ("alphaos",), "alphaos linux",
                            frozenset(["linux"]), [], None,
                            kit.ContainsList(SUPPORTED_OS), tuple(SUPPORTED_OS),
                            {"alphaos"}])
CHASSIS_LISTS = st.sampled_from([SUPPORTED_CHASSIS, ("stack",),
                                 "single_rp dual_rp", frozenset(["dual_rp"]),
                                 [], None, kit.ContainsList(SUPPORTED_CHASSIS),
                                 tuple(SUPPORTED_CHASSIS), {"dual_rp"}])


def _noop(*args, **kwargs):
    return None


def _refuse(*args, **kwargs):
    raise ValueError("refused")


def _flat(*args, **kwargs):
    return "flat"


DISTURBANCES = st.sampled_from([
    "log failing", "log absent", "getfile raising", "getfile constant",
    "error class other", "error class not an exception",
    "error class absent", "getfile recording", "getfile absent",
    "log in builtins"])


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


def _recording_getfile(obj):
    kit.note("getfile", show(obj))
    return "/fixed/" + getattr(obj, "__name__", "?")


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


def same_exception(got, want):
    return (type(got) is type(want)
            and _module_names_dropped(got.args) == _module_names_dropped(as_built(want.args)))


def _module_names_dropped(args):
    """The arguments with the two modules' names taken out of texts: from
    3.15 on the interpreter's messages name a type by module and qualified
    name (`__repr__` returning no str)."""
    return tuple(
        arg.replace(ext.__name__ + ".", "").replace(model.__name__ + ".", "")
        if type(arg) is str else arg
        for arg in args)


def tree_diff(a, b, where=()):
    """Describes the first difference between two registry trees, or None."""
    if type(a) is not type(b):
        return f"at {list(where)!r}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, dict):
        keys_a, keys_b = list(a.keys()), list(b.keys())
        same = len(keys_a) == len(keys_b) and all(
            type(x) is type(y) and x == y and (isinstance(x, str) or x is y)
            for x, y in zip(keys_a, keys_b, strict=True))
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


# The module names that the machine rebinds, saved and put back around it.
REBOUND_NAMES = ("log", "ConnectionInfraError", "supported_os",
                 "supported_chassis", "getfile")
_MISSING = object()


# ---------------------------------------------------------------------------
# The state machine

def declared_params(*methods):
    """{method: the names of its parameters after self, in declared order}:
    what a call of the method may pass by position."""
    return {name: [p.name for p in model_parameters(name)] for name in methods}


# The walking methods (and validate_arguments, called with the same details)
# and the validators of one detail each.
WALK_PARAMS = declared_params("register_plugin", "get_plugin", "unregister_plugin",
                              "validate_arguments")
VALIDATOR_PARAMS = declared_params("validate_os", "validate_chassis_type", "validate_platform",
                                   "validate_model", "validate_submodel")
# Random details, and coherent sets of them, so that registrations, lookups
# and unregistrations meet the same paths often.
ANY_DETAILS = st.tuples(OSES, LEVELS, LEVELS, LEVELS, FLAVORS)
SOME_DETAILS = st.one_of(ANY_DETAILS, DETAIL_SETS, DETAIL_SETS, LOOKUP_SETS)
COMMON_CHASSIS = st.sampled_from([OMIT, None, "single_rp", "dual_rp",
                                  "stack"])
SOME_CHASSIS = st.one_of(CHASSIS, COMMON_CHASSIS)
WALKERS = st.sampled_from(["get_plugin", "unregister_plugin"])
CLASS_METHODS = list(kit.SELF_CALLED) + ["get_plugin", "register_plugin",
                                         "unregister_plugin", "__repr__"]
REPLACEMENTS = st.sampled_from(["passing", "refusing", None, None])
_INSTANCE_FUNCTIONS = {"noop": _noop, "refuse": _refuse, "flat": _flat}


# Calls whose arguments may not fit: surplus positional arguments with
# keywords that are unknown, near misses, duplicates or not strs.
MISFIT_METHODS = st.sampled_from(["validate_os", "validate_chassis_type", "validate_platform",
                                  "validate_arguments", "get_plugin", "print_tree", "__repr__"])
MISFIT_KEYWORDS = st.sampled_from([{}, {"bogus": 1}, {"os": "alphaos"}, {"chasis_type": "stack"},
                                   {"OS": "alphaos"}, {"submodel": None, "x": 1}, {1: 1}])


class DifferentialMachine(RuleBasedStateMachine):
    """One extension manager and one model manager, driven in lock step."""

    def __init__(self):
        super().__init__()
        Stats.examples += 1
        self.trace = []
        self.diverged = False
        self.saved = {(mod, name): mod.__dict__.get(name, _MISSING)
                      for mod in (ext, model) for name in REBOUND_NAMES}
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
        builtins.__dict__.pop("log", None)
        for base in kit.BASES:
            # Only what was replaced: every change of the class costs it a
            # version tag, of which 3.13 on give a class a limited number.
            for name in CLASS_METHODS:
                if base.__dict__.get(name) is not kit.ORIGINALS[base, name]:
                    setattr(base, name, kit.ORIGINALS[base, name])
            plain = kit.SUBCLASSES[base]["plain"]
            for name in CLASS_METHODS + ["__getattribute__"]:
                if name in plain.__dict__:
                    delattr(plain, name)

    def redirect(self, text):
        """Notes a change of what a caller may change."""
        Stats.redirections += 1
        self.trace.append(text)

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
        """Runs one operation on both sides and compares what it did: its
        outcome, its debug lines and the events that the redirections
        recorded."""
        if self.diverged:
            return None
        Stats.operations += 1
        self.log_e.messages.clear()
        self.log_m.messages.clear()
        kit.EVENTS.clear()
        got = outcome(call_e)
        events_e = kit.normal(kit.EVENTS, self.e)
        kit.EVENTS.clear()
        want = outcome(call_m)
        events_m = kit.normal(kit.EVENTS, self.m)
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
        if events_e != events_m:
            self.diverge(operation, "events", "order",
                         f"extension {events_e}, model {events_m}")
        return want

    def call(self, method, params, values, style, times=1):
        args, kwargs = build_call(params, values, style)
        text = ", ".join([show(a) for a in args]
                         + [f"{k}={show(v)}" for k, v in kwargs.items()])
        operation = f"{method}({text})"
        self.trace.append(operation if times == 1
                          else f"{times} x {operation}")
        for _ in range(times):
            want = self.compare(
                method,
                lambda: getattr(self.e, method)(*args, **kwargs),
                lambda: getattr(self.m, method)(*args, **kwargs))
        return want

    def call_with_details(self, method, details, chassis_type, style,
                          cls=None, times=1):
        """Calls one of the walking methods (or validate_arguments) with a
        set of details (os, platform, model, submodel, os_flavor)."""
        os, platform, model_, submodel, os_flavor = details
        values = dict(cls=cls, os=os, platform=platform, model=model_,
                      os_flavor=os_flavor, chassis_type=chassis_type,
                      submodel=submodel)
        if method == "register_plugin":
            for repetition in range(times):
                unchanged = freeze(self.m)
                want = self.call(method, WALK_PARAMS[method], values, style)
                if want is not None and want[0] == "raise":
                    # A failed registration leaves the tree as it was.
                    unchanged()
                elif want is not None and repetition == 0:
                    self.registered.append(
                        (details, "single_rp" if chassis_type is OMIT
                         else chassis_type))
            return want
        if method == "validate_arguments" and chassis_type is OMIT:
            values["chassis_type"] = "single_rp"
        return self.call(method, WALK_PARAMS[method], values, style, times)

    # -- registry ----------------------------------------------------------

    @initialize(entries=st.lists(
        st.tuples(st.sampled_from([AlphaConn, BetaConn, GammaConn]), DETAIL_SETS,
                  st.sampled_from([OMIT, "single_rp", "dual_rp", "stack"])),
        max_size=6))
    def seed_registry(self, entries):
        for cls, details, chassis_type in entries:
            self.call_with_details("register_plugin", details, chassis_type,
                                   "kw", cls)

    @rule(cls=st.one_of(CLASSES, st.sampled_from([AlphaConn, BetaConn, GammaConn])),
          details=SOME_DETAILS, chassis_type=SOME_CHASSIS, style=STYLES)
    def register_plugin(self, cls, details, chassis_type, style):
        self.call_with_details("register_plugin", details, chassis_type,
                               style, cls)

    @rule(method=WALKERS, details=SOME_DETAILS, chassis_type=SOME_CHASSIS,
          style=STYLES)
    def walk(self, method, details, chassis_type, style):
        self.call_with_details(method, details, chassis_type, style)

    @precondition(lambda self: self.registered)
    @rule(method=WALKERS, pick=st.integers(0, 63),
          keep_chassis=st.booleans(), style=STYLES)
    def walk_registered(self, method, pick, keep_chassis, style):
        """A lookup or unregistration of details that were registered."""
        details, chassis_type = self.registered[pick % len(self.registered)]
        self.call_with_details(method, details,
                               chassis_type if keep_chassis else OMIT, style)

    # -- validation --------------------------------------------------------

    @rule(method=st.sampled_from(sorted(VALIDATOR_PARAMS)), os=OSES,
          platform=LEVELS, model_=LEVELS, submodel=LEVELS,
          chassis_type=CHASSIS.filter(lambda v: v is not OMIT), style=STYLES)
    def validate_field(self, method, os, platform, model_, submodel,
                       chassis_type, style):
        self.call(method, VALIDATOR_PARAMS[method],
                  dict(os=os, platform=platform, model=model_,
                       submodel=submodel, chassis_type=chassis_type), style)

    @rule(details=st.tuples(OSES, LEVELS, LEVELS,
                            st.one_of(st.just(OMIT), LEVELS), st.none()),
          chassis_type=CHASSIS.filter(lambda v: v is not OMIT), style=STYLES)
    def validate_arguments(self, details, chassis_type, style):
        self.call_with_details("validate_arguments", details, chassis_type,
                               style)

    # -- inspection --------------------------------------------------------

    @staticmethod
    def _same_text(a, b):
        # Equal strs can still differ in how they are stored: one marked as
        # ASCII without being so (their encodings tell), or ASCII text not
        # marked so (isascii() reads the mark).
        if type(a) is not type(b) or a != b:
            return False
        return not isinstance(a, str) or (
            str.isascii(a) == str.isascii(b)
            and str.encode(a, "utf-8", "surrogatepass") == str.encode(b, "utf-8", "surrogatepass"))

    def _print_registry(self, args, kwargs, times=1):
        self.trace.append(f"{times} x print_tree(_plugins, {args!r} "
                          f"{kwargs!r})")
        for _ in range(times):
            self.compare("print_tree(registry)",
                         lambda: self.e.print_tree(self.e._plugins, *args,
                                                   **kwargs),
                         lambda: self.m.print_tree(self.m._plugins, *args,
                                                   **kwargs),
                         self._same_text)

    @rule(output=OUTPUTS, style=STYLES)
    def print_registry(self, output, style):
        self._print_registry(*build_call(["output"], dict(output=output),
                                         style))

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
                .replace(str(type(manager)), "<class PluginManager>"))

    def _repr(self, times=1):
        self.trace.append(f"{times} x repr(manager)")
        for _ in range(times):
            self.compare("repr",
                         lambda: self._normal_repr(repr(self.e), self.e),
                         lambda: self._normal_repr(repr(self.m), self.m),
                         self._same_text)

    @rule()
    def repr_manager(self):
        self._repr()

    @rule(method=MISFIT_METHODS, surplus=st.integers(0, 8), keywords=MISFIT_KEYWORDS)
    def misfit_call(self, method, surplus, keywords):
        args = ("alphaos",) * surplus
        self.trace.append(f"{method}(*{args!r}, **{keywords!r})")
        # Some of these calls fit after all (print_tree("alphaos"), a
        # __repr__ without arguments): texts are compared as texts, the
        # managers' addresses aside.
        self.compare(method,
                     lambda: self._normal_repr(getattr(self.e, method)(*args, **keywords), self.e),
                     lambda: self._normal_repr(getattr(self.m, method)(*args, **keywords), self.m),
                     lambda a, b: self._same_text(a, b) if isinstance(a, str) else a is b)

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

    # -- warm-up: one call many times over ----------------------------------

    @rule(kind=st.sampled_from(["walk", "registered", "validate_arguments",
                                "validator", "register", "print", "repr"]),
          method=WALKERS, validator=st.sampled_from(sorted(VALIDATOR_PARAMS)),
          details=st.one_of(DETAIL_SETS, LOOKUP_SETS),
          chassis_type=st.sampled_from([OMIT, "single_rp", "dual_rp"]),
          pick=st.integers(0, 63), times=BURST, style=STYLES)
    def burst(self, kind, method, validator, details, chassis_type, pick,
              times, style):
        """The same call many times in a row, so that whatever the calls
        warm up is warm when the next rule changes something."""
        if kind == "registered" and self.registered:
            details, chassis_type = self.registered[
                pick % len(self.registered)]
            kind = "walk"
            method = "get_plugin"
        if kind in ("walk", "registered"):
            self.call_with_details(method, details, chassis_type, style,
                                   times=times)
        elif kind == "validate_arguments":
            self.call_with_details(kind, details, chassis_type, style,
                                   times=times)
        elif kind == "validator":
            os, platform, model_, submodel, _ = details
            self.call(validator, VALIDATOR_PARAMS[validator],
                      dict(os=os, platform=platform, model=model_,
                           submodel=submodel,
                           chassis_type=("single_rp" if chassis_type is OMIT
                                         else chassis_type)),
                      style, times)
        elif kind == "register":
            self.call_with_details("register_plugin", details, chassis_type,
                                   style, AlphaConn, times)
        elif kind == "print":
            self._print_registry([], {}, times)
        else:
            self._repr(times)

    # -- environment changes (applied to both sides alike) ------------------

    def _set_environment(self, disturbance):
        """Applies a disturbance (None: the normal setting) to both modules."""
        builtins.__dict__.pop("log", None)
        for mod, recorder in ((ext, self.log_e), (model, self.log_m)):
            recorder.failing = disturbance == "log failing"
            mod.log = recorder
            mod.getfile = {"getfile raising": _raising_getfile,
                           "getfile constant": _constant_getfile,
                           "getfile recording": _recording_getfile}.get(
                               disturbance, inspect.getfile)
            mod.ConnectionInfraError = {
                "error class other": OtherError,
                "error class not an exception": str}.get(
                    disturbance, self.error_class)
            if disturbance in ("log absent", "log in builtins"):
                del mod.log
            if disturbance == "error class absent":
                del mod.ConnectionInfraError
            if disturbance == "getfile absent":
                del mod.getfile
        if disturbance == "log in builtins":
            builtins.log = kit.EventLog()

    @rule(disturbance=DISTURBANCES,
          operation=st.sampled_from(sorted(WALK_PARAMS)),
          cls=CLASSES, details=st.one_of(DETAIL_SETS, LOOKUP_SETS),
          chassis_type=CHASSIS, style=STYLES)
    def disturbed_call(self, disturbance, operation, cls, details,
                       chassis_type, style):
        """One call while a module-level name is replaced or missing."""
        self.redirect(f"[{disturbance}] for the next call")
        self._set_environment(disturbance)
        try:
            self.call_with_details(operation, details, chassis_type, style,
                                   cls)
        finally:
            self._set_environment(None)

    @rule(disturbance=st.one_of(st.none(), st.none(), DISTURBANCES))
    def set_environment(self, disturbance):
        """A module-level name replaced or missing until the next change."""
        self.redirect(f"[{disturbance}] from now on")
        self._set_environment(disturbance)

    @rule(which=st.sampled_from(["supported_os", "chassis_type_list"]),
          value=st.one_of(st.just("usual"), st.just("usual"), OS_LISTS,
                          CHASSIS_LISTS, st.just(OMIT)))
    def set_instance_list(self, which, value):
        """Rebinds (or deletes, OMIT) a list attribute on both managers."""
        if value == "usual":
            value = (SUPPORTED_OS if which == "supported_os"
                     else SUPPORTED_CHASSIS)
        self.redirect(f"manager.{which} = {show(value)}")
        for manager in (self.e, self.m):
            if value is OMIT:
                manager.__dict__.pop(which, None)
            else:
                setattr(manager, which, value)

    @rule(os_list=st.one_of(st.just(SUPPORTED_OS), OS_LISTS, st.just(OMIT)),
          chassis_list=st.one_of(st.just(SUPPORTED_CHASSIS), CHASSIS_LISTS,
                                 st.just(OMIT)))
    def new_managers(self, os_list, chassis_list):
        """Rebinds (or deletes, OMIT) the module lists and starts over with
        fresh managers."""
        self.trace.append(f"new managers over {show(os_list)}, "
                          f"{show(chassis_list)}")
        for mod in (ext, model):
            for name, value in (("supported_os", os_list),
                                ("supported_chassis", chassis_list)):
                if value is OMIT:
                    mod.__dict__.pop(name, None)
                else:
                    setattr(mod, name, value)
        self.compare("PluginManager()", lambda: ext.PluginManager(),
                     lambda: model.PluginManager(), lambda a, b: True)
        if OMIT in (os_list, chassis_list):
            return
        self.e, self.m = ext.PluginManager(), model.PluginManager()
        self.registered = []
        if not self.diverged:
            assert self.e.supported_os is os_list
            assert self.e.chassis_type_list is chassis_list
            assert self.e._plugins == {} and self.e._plugins is not self.m._plugins

    # -- redirections of the self.<method> calls ---------------------------

    @rule(name=st.sampled_from(kit.SELF_CALLED),
          function=st.sampled_from(["noop", "refuse", "flat", "passing",
                                    "refusing", None, None]))
    def override_method(self, name, function):
        """Puts a replacement method on both instances (None: removes it)."""
        self.redirect(f"manager.{name} = {function}")
        for manager in (self.e, self.m):
            if function is None:
                manager.__dict__.pop(name, None)
            elif function in _INSTANCE_FUNCTIONS:
                setattr(manager, name, _INSTANCE_FUNCTIONS[function])
            else:
                setattr(manager, name, kit.instance_method(
                    manager, name, refuse=function == "refusing"))

    @rule(name=st.sampled_from(CLASS_METHODS), replacement=REPLACEMENTS,
          where=st.sampled_from(["class", "subclass"]))
    def override_on_class(self, name, replacement, where):
        """Replaces a method on PluginManager itself, or on the subclass
        that `switch_class` can give the managers (None: restores it)."""
        self.redirect(f"{where}.{name} = {replacement}")
        for base in kit.BASES:
            target = (base if where == "class"
                      else kit.SUBCLASSES[base]["plain"])
            if replacement is not None:
                make = (kit.passing_method if replacement == "passing"
                        else kit.refusing_method)
                setattr(target, name, make(name))
            elif where == "class":
                setattr(target, name, kit.ORIGINALS[base, name])
            elif name in target.__dict__:
                delattr(target, name)

    @rule(on=st.booleans())
    def subclass_getattribute(self, on):
        """Adds a recording __getattribute__ to the plain subclass, or
        removes it."""
        self.redirect(f"subclass __getattribute__ {on}")
        for base in kit.BASES:
            plain = kit.SUBCLASSES[base]["plain"]
            if on:
                plain.__getattribute__ = kit.recording_getattribute
            elif "__getattribute__" in plain.__dict__:
                del plain.__getattribute__

    @rule(kind=st.sampled_from([None, None, "plain", "plain", "getattribute",
                                "override", "refuse"]))
    def switch_class(self, kind):
        """Sets __class__ of both managers to a subclass (None: back)."""
        self.redirect(f"manager.__class__ = {kind or 'PluginManager'}")
        for manager, base in ((self.e, ext.PluginManager),
                              (self.m, model.PluginManager)):
            manager.__class__ = (kit.SUBCLASSES[base][kind] if kind
                                 else base)

    @rule(change=st.sampled_from(["root", "inner", "all", "plain", "plain",
                                  "EqStr keys", "EqStr chassis keys", "levels",
                                  "str keys", "delete", "extra attribute",
                                  "no extra attribute"]))
    def change_instance_state(self, change):
        """Replaces the tree by one with recording nodes (all, the root, all
        but the root, or the level nodes only above exact data; 'plain': back
        to exact dicts) or with keys that are str subclasses ('str keys': back
        to exact strs), deletes it, or adds an unrelated attribute."""
        self.redirect(f"instance state: {change}")
        for manager in (self.e, self.m):
            if change == "delete":
                manager.__dict__.pop("_plugins", None)
            elif change == "extra attribute":
                manager.foo = 1
            elif change == "no extra attribute":
                manager.__dict__.pop("foo", None)
            else:
                tree = manager.__dict__.get("_plugins", {})
                manager._plugins = (
                    kit.plain_tree(tree) if change == "plain"
                    else kit.eqstr_keys(tree, "all") if change == "EqStr keys"
                    else kit.eqstr_keys(tree, "data") if change == "EqStr chassis keys"
                    else kit.str_keys(tree) if change == "str keys"
                    else kit.rec_levels(tree) if change == "levels"
                    else kit.rec_tree(tree, change))

    # -- after every step ---------------------------------------------------

    @invariant()
    def trees_match(self):
        if self.diverged:
            return
        found = tree_diff(self.e.__dict__.get("_plugins"),
                          self.m.__dict__.get("_plugins"))
        if found:
            self.diverge(self.trace[-1].split("(")[0] if self.trace else
                         "start", "registry tree", "structure", found)


def _summary(elapsed):
    lines = [f"differential run: {Stats.operations} operations compared in "
             f"{Stats.examples} examples ({Stats.redirections} redirections "
             f"made or undone between them), {Stats.divergences} divergences, "
             f"{elapsed:.1f} s"]
    for (operation, aspect, kind), (count, first) in sorted(
            Stats.kinds.items(), key=lambda item: -item[1][0]):
        lines.append(f"- {count} x {aspect} of {operation} ({kind}); "
                     f"first seen:\n    " + first.replace("\n", "\n    "))
    return "\n".join(lines)


def batch_settings():
    """The settings of the next batch. Without an operation count, a batch
    of PM_FUZZ_EXAMPLES. With one, as many examples as half of the
    operations still to come fill at the rate seen so far (a few to begin
    with), at most PM_FUZZ_EXAMPLES: the batches close in on the count
    instead of running a whole batch past it. (A batch cannot be cut short:
    hypothesis takes a program that behaves differently when it runs again
    for a flaky test.)"""
    if not (FUZZ and FUZZ_OPS):
        return RUN_SETTINGS
    if Stats.examples == 0:
        wanted = 10
    else:
        per_example = max(Stats.operations / Stats.examples, 1)
        wanted = math.ceil((FUZZ_OPS - Stats.operations) / 2 / per_example)
    return settings(RUN_SETTINGS, max_examples=max(1, min(FUZZ_EXAMPLES, wanted)))


def test_extension_matches_model():
    """Random call sequences behave the same on the extension and the model."""
    start = time.perf_counter()
    run_state_machine_as_test(DifferentialMachine, settings=batch_settings())
    while FUZZ and Stats.operations < FUZZ_OPS:
        run_state_machine_as_test(DifferentialMachine, settings=batch_settings())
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
    m.register_plugin(AlphaConn, os="alphaos")
    m.register_plugin(BetaConn, os="alphaos")
    m.register_plugin(GammaConn, os="alphaos", platform="p1",
                      chassis_type="dual_rp")
    assert m.recorder.messages == [
        " AlphaConn already registered for ['alphaos'], BetaConn from "
        f"{BetaConn.__module__} is overriding this class"]
    assert m.get_plugin(os="alphaos", platform="p9") is BetaConn
    assert m.get_plugin(os="alphaos", platform="p1",
                        chassis_type="dual_rp") is GammaConn
    with pytest.raises(ext.ConnectionInfraError):
        m.get_plugin(os="alphaos", platform="p1")
    path = inspect.getfile(AlphaConn)
    assert repr(m).split("\n") == [
        f"plugins ({m.__class__} at {hex(id(m))}) ",
        "  |__ alphaos",
        "    |__ data",
        "    |  |__ single_rp",
        f"    |    |__ cls = {BetaConn}",
        f"    |    |__ path = {path}",
        "    |__ p1",
        "      |__ data",
        "        |__ dual_rp",
        f"          |__ cls = {GammaConn}",
        f"          |__ path = {path}",
    ]
    unchanged = freeze(m)
    with pytest.raises(TypeError):
        m.register_plugin(int, os="alphaos", platform="p2", model="m1")
    unchanged()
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
