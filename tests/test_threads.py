"""Threads sharing one manager, and sub-interpreters.

The manager takes no locks: its tree is shared, unguarded state, and every
call runs under the interpreter lock. Threads may switch inside a call
wherever the call runs Python code (the logger, getfile, validators), so
eight threads hammering overlapping details with a tiny switch interval
exercise every state the tree passes through. Nothing may crash, and every
result must be one that some interleaving of whole Python-level steps can
give.
"""
import json
import operator
import random
import subprocess
import sys
import threading
import time
import types

import pytest

from support import has_subinterpreters

THREADS = 8
ITERATIONS = 3000
OSES = ["alphaos", "betaos", "linux"]  # betaos is unsupported: a debug line, a switch point
PLATFORMS = [None, "p1", "p2"]
CHASSIS = ["single_rp", "dual_rp"]


def make_classes():
    """Two candidate classes for every (os, platform, chassis type)."""
    classes = {}
    for os in OSES:
        for platform in PLATFORMS:
            for chassis in CHASSIS:
                classes[os, platform, chassis] = tuple(
                    type("Conn_%s_%s_%s_%d" % (os, platform, chassis, n), (), {})
                    for n in range(2))
    return classes


CLASSES = make_classes()


class LockedLog:
    """A logger that runs Python code, so that threads switch inside calls."""

    def __init__(self):
        self.lock = threading.Lock()
        self.messages = []

    def debug(self, message):
        with self.lock:
            self.messages.append(message)


def lookup_path(os, platform):
    return os if platform is None else os + "/" + platform


def render(make_text):
    """The text, or None when a level vanished while it was being rendered.

    Rendering reads the tree without a lock, as Python code would: if the
    thread switches inside it (a garbage collection can run finalizers), a
    failing registration elsewhere may take out one of its short-lived "t"
    levels between the sorting of the keys and the reading of that key.
    """
    try:
        return make_text()
    except KeyError as exc:
        key = exc.args[0]
        assert isinstance(key, str) and key.startswith("t"), exc
        return None


def worker(pm, manager, seed, errors, barrier):
    rng = random.Random(seed)
    CIE = pm.ConnectionInfraError
    barrier.wait()
    for _ in range(ITERATIONS):
        os, platform, chassis = rng.choice(OSES), rng.choice(PLATFORMS), rng.choice(CHASSIS)
        action = rng.randrange(7)
        try:
            if action <= 1:
                cls = rng.choice(CLASSES[os, platform, chassis])
                assert manager.register_plugin(cls, os=os, platform=platform,
                                               chassis_type=chassis) is None
            elif action <= 3:
                try:
                    found = manager.get_plugin(os=os, platform=platform, chassis_type=chassis)
                except CIE as exc:
                    assert exc.args == ("Plugin data not found for (%s), type: %s "
                                        % (lookup_path(os, platform), chassis),)
                else:
                    # the platform's own class, or the os-level class while
                    # the platform has no level yet
                    allowed = CLASSES[os, platform, chassis] + CLASSES[os, None, chassis]
                    assert found in allowed, (found, os, platform, chassis)
            elif action == 4:
                which = rng.choice([None, chassis])
                try:
                    manager.unregister_plugin(os=os, platform=platform, chassis_type=which)
                except CIE as exc:
                    assert exc.args in (("Plugin data not found",),
                                        ("Plugin data not found for %s" % which,))
            elif action == 5:
                text = render(lambda: repr(manager))
                assert text is None or text == "" or text.startswith("plugins (<class ")
            else:
                # a registration that fails half-way: its new levels go again
                with pytest.raises(TypeError):
                    manager.register_plugin(int, os=os, platform="t%d" % seed)
                text = render(lambda: manager.print_tree(manager._plugins))
                assert text is None or isinstance(text, str)
        except BaseException as exc:  # reported by the main thread
            errors.append((os, platform, chassis, action, repr(exc)))
            return


def run_threads(target, count, *args, **kwargs):
    """Runs target(*args, seed, **kwargs) in `count` threads (seeds 0, 1,
    ...) and waits for them all."""
    threads = [threading.Thread(target=target, args=(*args, seed), kwargs=kwargs)
               for seed in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def check_tree(node, path):
    """Every record sits where its class says it may, with both entries."""
    for key, value in node.items():
        if key == "data":
            for chassis, record in value.items():
                assert list(record) == ["cls", "path"]
                os, platform = (path + [None])[:2]
                assert len(path) <= 2 and record["cls"] in CLASSES[os, platform, chassis]
        else:
            assert isinstance(value, dict)
            check_tree(value, path + [key])


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_hammering_one_manager(pm, supported, monkeypatch, fast_switching):
    log = LockedLog()
    monkeypatch.setattr(pm, "log", log)
    manager = pm.PluginManager()
    errors = []
    barrier = threading.Barrier(THREADS)
    run_threads(worker, THREADS, pm, manager, errors=errors, barrier=barrier)
    assert errors == []
    check_tree(manager._plugins, [])
    assert not any(key.startswith("t") for node in manager._plugins.values() for key in node)
    assert all(line == "betaos is not part of the built-in list of supported OSes."
               or " already registered for " in line for line in log.messages)
    # the manager still works from the main thread
    cls = CLASSES["alphaos", "p1", "dual_rp"][0]
    manager.register_plugin(cls, os="alphaos", platform="p1", chassis_type="dual_rp")
    assert manager.get_plugin(os="alphaos", platform="p1", chassis_type="dual_rp") is cls


# ---- sub-interpreters ---------------------------------------------------------

# Loads the module into sub-interpreters (refused) and the main interpreter,
# in either order, then checks that the process still works and exits cleanly.
SUBINTERPRETER_CRASH_CHECK = r"""
import gc, json, sys
try:
    # a legacy sub-interpreter (shared GIL) on every version, so that the
    # module's own check is what refuses it
    from _testcapi import run_in_subinterp as run_in_subinterpreter
except ImportError:
    import _xxsubinterpreters as interpreters

    def run_in_subinterpreter(code):
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)

ATTEMPT = '''
import json
import zelmic.core.pluginmanager as pm
m = pm.PluginManager()
m.register_plugin(json.JSONDecoder, os="alphaos")
assert m.get_plugin(os="alphaos") is json.JSONDecoder
'''
if sys.argv[1] == "sub-first":
    run_in_subinterpreter(ATTEMPT)  # the first interpreter to load the module
else:
    import zelmic.core.pluginmanager
for _ in range(5):
    try:
        run_in_subinterpreter(ATTEMPT)
    except Exception:  # the refusal, raised inside the sub-interpreter
        pass
gc.collect()
try:
    import zelmic.core.pluginmanager as pm
except ImportError as exc:
    print(json.dumps(["ImportError", str(exc)]))
    sys.exit(0)
m = pm.PluginManager()
m.register_plugin(json.JSONDecoder, os="alphaos", platform="p1")
assert m.get_plugin(os="alphaos", platform="p1", model="m1") is json.JSONDecoder
assert repr(m).startswith("plugins (")
m.unregister_plugin(os="alphaos", platform="p1")
del m
gc.collect()
print(json.dumps(["works", None]))
"""


@pytest.mark.skipif(not has_subinterpreters(), reason="no sub-interpreter support")
@pytest.mark.parametrize("order, expected", [
    ("main-first", ["works", None]),
    ("sub-first", ["ImportError", "Interpreter change detected - this module can only be "
                                  "loaded into one interpreter per process."]),
])
def test_subinterpreters_do_not_break_the_process(order, expected):
    proc = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_CRASH_CHECK, order],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout.splitlines()[-1]) == expected


# ---- atomic calls: every result one that some serial order gives ------------
#
# Threads share two managers. Each writer owns a few keys (a platform level of
# its own for each chassis type, below the os "alphaos", which holds a base
# class for every chassis type) and registers, fails to register (getfile
# raises after the levels are made), and unregisters there; every thread also
# looks up any key, validates details and renders the trees. The collaborators
# (logger, getfile) are C callables, so no Python code runs inside a call and
# nothing lets a thread switch there: each call must act as one step, with or
# without an interpreter lock. A lookup must give the state of its key after
# some operation that was done or under way while it ran (a registration half
# made would show as "not found" where the base class or the new class is
# due), and the trees at the end must be what the operations left.

SERIAL_THREADS = 4
SERIAL_SECONDS = 1.5
KEYS_PER_WRITER = 3
BASE = {chassis: type("Base_" + chassis, (), {"path_of": "/fake/base.py"})
        for chassis in CHASSIS}
VALIDATION_CASES = [
    ("alphaos", "p1", None, "single_rp", None),
    ("betaos", None, None, "dual_rp", None),
    ("alphaos", "P1", None, "single_rp", None),
    ("alphaos", None, "m1", "single_rp", None),
    ("linux", "p1", "m1", "quad", "s1"),
    ("alphaos", "p1", "m1", "quad", None),
    ("alphaos", "p1", "m1", "dual_rp", 5),
]


def outcome(call, *args):
    try:
        return ("ok", call(*args))
    except Exception as exc:
        return ("raise", type(exc), exc.args)


class KeyHistory:
    """What one writer did at one key: `states[j]` is the lookup's answer
    after its j-th operation (0: before any); `started` and `done` count its
    operations, read by the lookups before and after their call."""

    def __init__(self):
        self.states = ["base"]
        self.started = 0
        self.done = 0


def serial_worker(pm, managers, histories, seed, deadline, errors, results):
    rng = random.Random(seed)
    CIE = pm.ConnectionInfraError
    expected_validation = results["validation"]
    mine = [(m, k) for m in range(len(managers)) for k in range(KEYS_PER_WRITER)]
    made = 0
    try:
        while time.monotonic() < deadline:
            action = rng.randrange(8)
            chassis = rng.choice(CHASSIS)
            if action <= 2:
                m, k = rng.choice(mine)
                history = histories[m, seed, k, chassis]
                platform = "w%d_%d_%s" % (seed, k, chassis)
                history.started += 1
                if action == 0:
                    made += 1
                    cls = type("C%d_%d" % (seed, made), (), {"path_of": "/fake/%d.py" % made})
                    managers[m].register_plugin(cls, "alphaos", platform, "m",
                                                chassis_type=chassis)
                    state = cls
                elif action == 1:
                    state = history.states[-1]
                    try:
                        managers[m].register_plugin(int, "alphaos", platform, "m",
                                                    chassis_type=chassis)
                    except AttributeError:
                        pass  # no path_of: the levels it made go again
                    else:
                        raise AssertionError("a class without a path was registered")
                else:
                    state = history.states[-1]
                    try:
                        managers[m].unregister_plugin("alphaos", platform, "m",
                                                      chassis_type=chassis)
                    except CIE:
                        pass
                    else:
                        state = "none"
                history.states.append(state)
                history.done += 1
            elif action <= 5:
                m = rng.randrange(len(managers))
                key = (m, rng.randrange(SERIAL_THREADS), rng.randrange(KEYS_PER_WRITER), chassis)
                history = histories[key]
                before = history.done
                got = outcome(managers[m].get_plugin, "alphaos", "w%d_%d_%s" % key[1:], "m",
                              None, chassis)
                after = history.started
                if got[0] == "ok":
                    answer = "base" if got[1] is BASE[chassis] else got[1]
                elif got[1] is CIE:
                    answer = "none"
                else:
                    raise AssertionError(got)
                results["lookups"].append((key, before, after, answer))
            elif action == 6:
                case = rng.choice(VALIDATION_CASES)
                got = outcome(managers[rng.randrange(len(managers))].validate_arguments, *case)
                assert got == expected_validation[case], (case, got)
            else:
                text = repr(managers[rng.randrange(len(managers))])
                lines = text.splitlines()
                for i, line in enumerate(lines):
                    if line.lstrip(" |").startswith("__ cls = "):
                        assert lines[i + 1].lstrip(" |").startswith("__ path = "), text
    except BaseException as exc:  # reported by the main thread
        errors.append((seed, repr(exc)))


def test_calls_act_as_one_step(pm, supported, monkeypatch):
    messages = []
    monkeypatch.setattr(pm, "log", types.SimpleNamespace(debug=messages.append))
    monkeypatch.setattr(pm, "getfile", operator.attrgetter("path_of"))
    managers = [pm.PluginManager() for _ in range(2)]
    for manager in managers:
        for chassis, cls in BASE.items():
            manager.register_plugin(cls, "alphaos", chassis_type=chassis)
    histories = {(m, t, k, c): KeyHistory() for m in range(len(managers))
                 for t in range(SERIAL_THREADS) for k in range(KEYS_PER_WRITER) for c in CHASSIS}
    results = {"lookups": [], "validation": {
        case: outcome(managers[0].validate_arguments, *case) for case in VALIDATION_CASES}}
    errors = []
    deadline = time.monotonic() + SERIAL_SECONDS
    run_threads(serial_worker, SERIAL_THREADS, pm, managers, histories, deadline=deadline,
                errors=errors, results=results)
    assert errors == []

    lookups = results["lookups"]
    assert len(lookups) > 100
    for key, before, after, answer in lookups:
        allowed = histories[key].states[before:after + 1]
        assert answer in allowed, (key, answer, allowed)

    # The trees: the base classes, and what each key's last operation left.
    for m, manager in enumerate(managers):
        tree = manager._plugins
        assert set(tree) == {"alphaos"}
        assert {c: r["cls"] for c, r in tree["alphaos"]["data"].items()} == BASE
        for (hm, t, k, chassis), history in histories.items():
            if hm != m:
                continue
            platform = "w%d_%d_%s" % (t, k, chassis)
            final = history.states[-1]
            node = tree["alphaos"].get(platform, {}).get("m", {})
            record = node.get("data", {}).get(chassis)
            if final in ("base", "none"):
                assert record is None, (platform, chassis, record)
            else:
                assert record == {"cls": final, "path": final.path_of}
            got = outcome(manager.get_plugin, "alphaos", platform, "m", None, chassis)
            want = {"base": BASE[chassis], "none": None}.get(final, final)
            assert got[1] is want if want is not None else got[1] is pm.ConnectionInfraError
