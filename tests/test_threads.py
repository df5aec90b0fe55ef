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
import random
import subprocess
import sys
import threading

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
    threads = [threading.Thread(target=worker, args=(pm, manager, seed, errors, barrier))
               for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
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
