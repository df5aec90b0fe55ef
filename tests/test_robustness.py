"""Faults that hostile call sequences found: deep renders, rollback of a
failed registration, the method objects and the garbage collector,
discovery's from-import error, and loading the extension file twice.

Tests that may crash or change process-wide state run in a fresh
interpreter. Under the sanitizer build the child's sanitizer reports go to
a directory of the test's own, and any report fails the test.
"""
import inspect
import glob
import json
import os
import re
import resource
import subprocess
import sys
import textwrap
import threading
import types

import pytest

import zelmic.core.pluginmanager as ext
from model import pluginmanager_model as model
import fibers
from support import TESTS, AlphaConn, BetaConn, Boom, MappingRoot, with_search_path


# What the sanitizer run puts in the environment of the suite, and so of
# every child, to load the sanitizer runtime and hand it every allocation.
SANITIZER_ENVIRONMENT = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def run_child(script, tmp_path, args=(), main_stack_kib=None, timeout=900, sanitized=True):
    """Runs `script` in a fresh interpreter; (return code, stdout, problems),
    where problems is stderr plus any sanitizer report the child wrote.
    A child that runs plain Python only (not `sanitized`) runs without the
    sanitizer runtime even under the sanitizer run: there is no code of the
    module in it to check, and the runtime's allocator would make the
    plain-Python rendering of the deepest trees (text growing with the
    square of the depth, split again at every level) take minutes.

    The timeout only guards against a hang."""
    env = dict(os.environ)
    if not sanitized and "libasan" in env.get("LD_PRELOAD", ""):
        for var in SANITIZER_ENVIRONMENT:
            env.pop(var, None)
    env = with_search_path(env, TESTS)
    reports = tmp_path / "sanitizer"
    reports.mkdir(exist_ok=True)
    for var, prefix in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
        if "log_path=" in env.get(var, ""):
            env[var] = re.sub(r"log_path=[^:]*", "log_path=%s/%s" % (reports, prefix), env[var])

    def limit_stack():
        if main_stack_kib is not None:
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            resource.setrlimit(resource.RLIMIT_STACK, (main_stack_kib * 1024, hard))

    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], env=env,
                          capture_output=True, text=True, timeout=timeout,
                          preexec_fn=limit_stack)
    written = ""
    for path in sorted(glob.glob(str(reports / "*"))):
        with open(path) as report:
            written += report.read()
    return proc.returncode, proc.stdout, proc.stderr[-3000:] + written[-3000:]


# ---- 1. deep trees: rendered as plain Python renders them, or RecursionError ----

RENDER_SCRIPT = """
    import hashlib, json, sys, threading
    cfg = json.loads(sys.argv[1])
    if cfg["impl"].startswith("model"):
        from model import pluginmanager_model as mod
    else:
        import zelmic.core.pluginmanager as mod
    cls = mod.PluginManager
    if cfg["impl"].endswith("subclass"):
        class Overriding(cls):
            def print_tree(self, data, output="plugin"):
                return super().print_tree(data, output)
        cls = Overriding
    tree = {"k": 1}
    for _ in range(cfg["depth"] - 1):
        tree = {"k": tree}
    manager = cls()
    result = {}

    def render():
        try:
            text = manager.print_tree(tree)
        except RecursionError:
            result["outcome"] = "RecursionError"
        else:
            result["outcome"] = hashlib.sha256(text.encode()).hexdigest()

    if cfg["limit"]:
        sys.setrecursionlimit(cfg["limit"])
    if cfg["thread_stack_kib"]:
        threading.stack_size(cfg["thread_stack_kib"] * 1024)
        thread = threading.Thread(target=render)
        thread.start()
        thread.join()
    else:
        render()
    print(json.dumps(result))
"""

# Generous conditions in which the model renders any of the trees below.
ROOMY = {"thread_stack_kib": 256 * 1024, "limit": 100000}


def render_outcome(tmp_path, impl, depth, thread_stack_kib=None, limit=None,
                   main_stack_kib=None):
    """'RecursionError' or the digest of the text; fails on a crash."""
    cfg = {"impl": impl, "depth": depth, "thread_stack_kib": thread_stack_kib,
           "limit": limit}
    rc, out, problems = run_child(RENDER_SCRIPT, tmp_path, [json.dumps(cfg)],
                                  main_stack_kib=main_stack_kib,
                                  sanitized=not impl.startswith("model"))
    assert rc == 0 and not problems.strip(), (
        "%s crashed (exit %s) rendering %d levels: %s" % (impl, rc, depth, problems))
    return json.loads(out.splitlines()[-1])["outcome"]



# (depth, thread stack in KiB or None for the main thread, recursion limit,
#  main thread stack in KiB): conditions in which plain Python renders.
RENDERABLE = [
    pytest.param(800, 512, None, None, id="800-levels-512k-thread"),
    pytest.param(400, 256, None, None, id="400-levels-256k-thread"),
    pytest.param(1500, None, 20000, 1024, id="1500-levels-1m-main-raised-limit"),
    pytest.param(900, None, None, None, id="900-levels-main-default-limit"),
]


@pytest.mark.parametrize("depth, thread_kib, limit, main_kib", RENDERABLE)
def test_deep_tree_renders_where_plain_python_does(tmp_path, depth, thread_kib, limit,
                                                   main_kib):
    conditions = dict(thread_stack_kib=thread_kib, limit=limit, main_stack_kib=main_kib)
    expected = render_outcome(tmp_path, "model", depth, **conditions)
    assert expected != "RecursionError"  # the conditions are meant to let Python render
    assert render_outcome(tmp_path, "extension", depth, **conditions) == expected


# Deeper than the recursion limit: RecursionError, whatever the stack.
TOO_DEEP = [
    pytest.param(1200, None, None, None, id="beyond-default-limit-main"),
    pytest.param(1200, 512, None, None, id="beyond-default-limit-512k-thread"),
    pytest.param(25000, None, 20000, 1024, id="beyond-raised-limit-1m-main"),
    pytest.param(25000, None, 20000, None, id="beyond-raised-limit-main"),
]


@pytest.mark.parametrize("depth, thread_kib, limit, main_kib", TOO_DEEP)
def test_tree_deeper_than_the_limit_raises_recursion_error(tmp_path, depth, thread_kib,
                                                          limit, main_kib):
    outcome = render_outcome(tmp_path, "extension", depth, thread_stack_kib=thread_kib,
                             limit=limit, main_stack_kib=main_kib)
    assert outcome == "RecursionError"


@pytest.mark.parametrize("depth, thread_kib, limit, main_kib", [
    pytest.param(800, 512, None, None, id="800-levels-512k-thread"),
    pytest.param(400, 256, None, None, id="400-levels-256k-thread"),
    pytest.param(25000, None, 20000, 1024, id="beyond-raised-limit-1m-main"),
])
def test_overriding_subclass_never_crashes(tmp_path, depth, thread_kib, limit, main_kib):
    # Every level goes through Python and back into the module.
    outcome = render_outcome(tmp_path, "extension-subclass", depth,
                             thread_stack_kib=thread_kib, limit=limit,
                             main_stack_kib=main_kib)
    if outcome != "RecursionError":
        assert outcome == render_outcome(tmp_path, "model-subclass", depth, **ROOMY)


# ---- 1b. calls on a stack other than the thread's own ------------------------

STACK_SCRIPT = """
    import json, resource, sys
    import fibers
    import zelmic.core.pluginmanager as mod
    from model import pluginmanager_model as model
    from support import AlphaConn, QuietLog

    cfg = json.loads(sys.argv[1])
    sys.setrecursionlimit(100000)
    for m in (mod, model):
        m.log, m.supported_os = QuietLog(), ["alphaos"]

    class Bottom(Exception):
        pass

    class Leaf:
        def __str__(self):
            raise Bottom

    class Node(dict):
        pass

    def chain(depth, leaf):
        node = leaf
        for _ in range(depth):
            node = Node({"k": node})
        return node

    # Made, and freed, on the thread's own stack.
    deep, shallow, small = chain(cfg["depth"], Leaf()), chain(300, Leaf()), chain(30, "leaf")

    def calls():
        manager = mod.PluginManager()
        manager.register_plugin(AlphaConn, "alphaos")
        return [manager.get_plugin("alphaos").__name__,
                manager.print_tree(small) == model.PluginManager().print_tree(small)]

    def render(tree):
        # To the leaf at the bottom, or RecursionError with its text.
        try:
            mod.PluginManager().print_tree(tree)
        except Bottom:
            return ["bottom"]
        except RecursionError as exc:
            return ["RecursionError", str(exc)]

    def on_stack(fn):
        try:
            return fn()
        except RecursionError as exc:
            return ["RecursionError", str(exc)]

    result = {}
    if cfg["fiber_kib"]:
        size = cfg["fiber_kib"] * 1024
        stack = (fibers.map_stack_above(fibers.thread_stack_top(), size)
                 if cfg["above_thread_stack"] else None)
        run = lambda fn: fibers.run_on_fiber(lambda: on_stack(fn), size, stack)
    else:
        calls()  # learns the thread's stack, then its limit is raised
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        soft = cfg["raise_stack_kib"] * 1024
        if hard != resource.RLIM_INFINITY:
            soft = min(soft, hard)
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
        run = on_stack
    result["calls"] = run(calls)
    result["deep"] = run(lambda: render(deep))
    result["after, on the thread's own stack"] = render(shallow)
    print(json.dumps(result))
"""

# What RecursionError says when the stack has no room for a call: what the
# interpreter says where a Python function called from C finds it so.
if sys.version_info >= (3, 14):
    STACK_EXHAUSTED = r"Stack overflow \(used \d+ kB\)"
else:
    STACK_EXHAUSTED = re.escape("maximum recursion depth exceeded")

WORKING_CALLS = ["AlphaConn", True]

# Under the sanitizer run a level of rendering takes about twelve times the
# stack: the stacks that should hold a render are made larger by this much.
STACK_SCALE = 16 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1

# The sanitizer's notice that it follows switches of stack only in part.
SWAPCONTEXT_NOTICE = re.compile(r"==\d+==WARNING: ASan doesn't fully support "
                                r"makecontext/swapcontext functions[^\n]*\n?")


def stack_outcome(tmp_path, depth, fiber_kib=None, above_thread_stack=False,
                  raise_stack_kib=None, main_stack_kib=None):
    cfg = {"depth": depth, "fiber_kib": fiber_kib, "above_thread_stack": above_thread_stack,
           "raise_stack_kib": raise_stack_kib}
    rc, out, problems = run_child(STACK_SCRIPT, tmp_path, [json.dumps(cfg)],
                                  main_stack_kib=main_stack_kib)
    problems = SWAPCONTEXT_NOTICE.sub("", problems)
    assert rc == 0 and not problems.strip(), "crashed (exit %s): %s" % (rc, problems)
    return json.loads(out.splitlines()[-1])


needs_fibers = pytest.mark.skipif(not fibers.SUPPORTED,
                                  reason="the fiber helper knows x86-64 Linux only")


@needs_fibers
def test_calls_on_a_fiber_stack_below_the_threads_own(tmp_path):
    """A fiber on a 4 MiB stack mapped by the kernel (below the main thread's
    stack): every call works, and a deep render reaches its bottom."""
    outcome = stack_outcome(tmp_path, 4000, fiber_kib=4096 * STACK_SCALE)
    assert outcome == {"calls": WORKING_CALLS, "deep": ["bottom"],
                       "after, on the thread's own stack": ["bottom"]}


@needs_fibers
def test_small_fiber_stack_above_the_threads_own(tmp_path):
    """A 256 KiB fiber stack just above the main thread's: a render deeper
    than it holds raises RecursionError instead of overflowing it."""
    outcome = stack_outcome(tmp_path, 1400, fiber_kib=256, above_thread_stack=True)
    assert outcome["calls"] == WORKING_CALLS
    assert outcome["deep"][0] == "RecursionError"
    assert re.fullmatch(STACK_EXHAUSTED, outcome["deep"][1])
    assert outcome["after, on the thread's own stack"] == ["bottom"]


@pytest.mark.skipif(sys.version_info >= (3, 14),
                    reason="3.14 on, the interpreter's own check of the stack, in the calls "
                           "the module makes, keeps the limits it read when the thread began")
def test_stack_limit_raised_after_the_first_call(tmp_path):
    """The main thread's stack grows as far as RLIMIT_STACK allows when it
    grows: raising the limit from 1 MiB to 64 MiB after a first call lets a
    render go deeper than 1 MiB holds."""
    outcome = stack_outcome(tmp_path, 5000, raise_stack_kib=64 * 1024, main_stack_kib=1024)
    assert outcome["deep"] == ["bottom"]


# ---- 2. a failed registration keeps what others registered meanwhile --------


@pytest.fixture(params=["extension", "model"])
def impl(request, monkeypatch):
    """The extension or the plain-Python model, with known supported lists
    and a quiet logger."""
    mod = {"extension": ext, "model": model}[request.param]
    monkeypatch.setattr(mod, "supported_os", ["alphaos", "linux"])
    monkeypatch.setattr(mod, "supported_chassis", ["single_rp", "dual_rp", "stack"])
    monkeypatch.setattr(mod, "log", types.SimpleNamespace(debug=lambda message: None))
    return mod


def path_of(cls):
    return "/opt/%s.py" % cls.__name__


def register_meanwhile(manager, via, details):
    """Registers BetaConn for `details`, on this thread or on another one."""
    if via == "reentrant":
        manager.register_plugin(BetaConn, **details)
        return
    errors = []

    def target():
        try:
            manager.register_plugin(BetaConn, **details)
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    assert not errors


# (details of the failing registration of AlphaConn, details of BetaConn's
#  registration that succeeds meanwhile)
MEANWHILE = [
    pytest.param({"os": "alphaos", "platform": "p1"},
                 {"os": "alphaos", "platform": "p1", "chassis_type": "dual_rp"},
                 id="same-levels"),
    pytest.param({"os": "alphaos", "platform": "p1", "model": "m1"},
                 {"os": "alphaos", "platform": "p1"}, id="above-the-failing-levels"),
    pytest.param({"os": "alphaos", "platform": "p1"},
                 {"os": "alphaos", "platform": "p1", "model": "m1", "submodel": "s1"},
                 id="below-the-failing-levels"),
    pytest.param({"os": "alphaos", "platform": "p1", "os_flavor": "f1"},
                 {"os": "linux"}, id="elsewhere"),
]


@pytest.mark.parametrize("via", ["reentrant", "thread"])
@pytest.mark.parametrize("failing, succeeding", MEANWHILE)
def test_failed_registration_keeps_one_that_succeeded_while_getfile_ran(
        impl, monkeypatch, via, failing, succeeding):
    manager = impl.PluginManager()

    def getfile(cls):
        if cls is AlphaConn:
            register_meanwhile(manager, via, succeeding)
            raise Boom("getfile")
        return path_of(cls)

    monkeypatch.setattr(impl, "getfile", getfile)
    with pytest.raises(Boom):
        manager.register_plugin(AlphaConn, **failing)
    alone = impl.PluginManager()
    alone.register_plugin(BetaConn, **succeeding)
    assert manager._plugins == alone._plugins
    lookup = {key: value for key, value in succeeding.items() if key != "chassis_type"}
    assert manager.get_plugin(chassis_type=succeeding.get("chassis_type", "single_rp"),
                              **lookup) is BetaConn


def test_failing_override_line_keeps_the_record_stored_meanwhile(impl, monkeypatch):
    # getfile registers BetaConn under the levels that the call has just
    # made; storing AlphaConn over it logs the override, and the logger fails.
    manager = impl.PluginManager()
    details = {"os": "alphaos", "platform": "p1", "model": "m1"}

    def getfile(cls):
        if cls is AlphaConn:
            manager.register_plugin(BetaConn, **details)
        return path_of(cls)

    def debug(message):
        raise Boom("debug")

    monkeypatch.setattr(impl, "getfile", getfile)
    monkeypatch.setattr(impl, "log", types.SimpleNamespace(debug=debug))
    with pytest.raises(Boom):
        manager.register_plugin(AlphaConn, **details)
    assert manager._plugins == {"alphaos": {"p1": {"m1": {"data": {"single_rp": {
        "cls": BetaConn, "path": path_of(BetaConn)}}}}}}


def test_level_replaced_meanwhile_stays(impl, monkeypatch):
    manager = impl.PluginManager()
    replacement = {}

    def getfile(cls):
        manager._plugins["alphaos"] = replacement
        raise Boom("getfile")

    monkeypatch.setattr(impl, "getfile", getfile)
    with pytest.raises(Boom):
        manager.register_plugin(AlphaConn, os="alphaos", platform="p1")
    assert manager._plugins == {"alphaos": {}}
    assert manager._plugins["alphaos"] is replacement


def test_rollback_still_takes_out_its_own_empty_levels(impl, monkeypatch):
    manager = impl.PluginManager()
    manager.register_plugin(AlphaConn, os="alphaos")
    monkeypatch.setattr(impl, "getfile", lambda cls: (_ for _ in ()).throw(Boom("getfile")))
    with pytest.raises(Boom):
        manager.register_plugin(BetaConn, os="alphaos", platform="p1", model="m1",
                                submodel="s1", os_flavor="f1")
    assert manager._plugins == {"alphaos": {"data": {"single_rp": {
        "cls": AlphaConn, "path": inspect.getfile(AlphaConn)}}}}


def test_rollback_takes_levels_out_of_a_mapping_that_is_no_dict(impl, monkeypatch):
    manager = impl.PluginManager()
    manager._plugins = MappingRoot()
    monkeypatch.setattr(impl, "getfile", lambda cls: (_ for _ in ()).throw(Boom("getfile")))
    with pytest.raises(Boom):
        manager.register_plugin(BetaConn, os="alphaos", platform="p1")
    assert manager._plugins.store == {}


def test_rollback_whose_read_fails_raises_that_failure(impl, monkeypatch):
    manager = impl.PluginManager()
    root = manager._plugins = MappingRoot(exc=Boom)

    def getfile(cls):
        root.store.clear()
        root.failing_read = True
        raise Boom("getfile")

    monkeypatch.setattr(impl, "getfile", getfile)
    with pytest.raises(Boom, match="read") as raised:
        manager.register_plugin(BetaConn, os="alphaos")
    assert str(raised.value.__context__) == "getfile"


def test_rollback_leaves_a_level_already_gone_from_a_mapping(impl, monkeypatch):
    manager = impl.PluginManager()
    root = manager._plugins = MappingRoot()

    def getfile(cls):
        root.store.clear()
        raise Boom("getfile")

    monkeypatch.setattr(impl, "getfile", getfile)
    with pytest.raises(Boom, match="getfile"):
        manager.register_plugin(BetaConn, os="alphaos", platform="p1")
    assert root.store == {}


# ---- 3. method objects and the garbage collector ------------------------------

GC_SCRIPT = """
    import gc, json, weakref
    import zelmic.core.pluginmanager as pm

    class Name(str):
        pass

    class Holder:
        pass

    def cycle_through(field, method):
        # Takes the method object out of the class and makes it reachable
        # only through a cycle that passes through `field`.
        f = vars(pm.PluginManager)[method]
        delattr(pm.PluginManager, method)
        holder = Holder()
        holder.f = f
        if field in ("__name__", "__qualname__"):
            name = Name(getattr(f, field))
            name.f = f
            setattr(f, field, name)
        elif field == "__annotations__":
            f.__annotations__ = {"x": holder}
        elif field == "__dict__":
            f.extra = holder
        else:
            setattr(f, field, holder)
        return weakref.ref(f)

    gc.disable()
    methods = ["validate_model", "validate_submodel", "validate_platform", "validate_os",
               "validate_chassis_type", "get_plugin"]
    fields = ["__name__", "__qualname__", "__dict__", "__module__", "__doc__",
              "__annotations__"]
    collected = {}
    for field, method in zip(fields, methods):
        ref = cycle_through(field, method)
        gc.collect()
        collected[field] = ref() is None
    print(json.dumps(collected))
"""


@pytest.fixture(scope="module")
def collected(tmp_path_factory):
    rc, out, problems = run_child(GC_SCRIPT, tmp_path_factory.mktemp("gc"))
    assert rc == 0 and not problems.strip(), problems
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("field", ["__name__", "__qualname__", "__dict__", "__module__",
                                   "__doc__", "__annotations__"])
def test_cycle_through_method_field_is_collected(collected, field):
    assert collected[field] is True


COLLECTED_METHOD_SCRIPT = """
    import gc
    import zelmic.core.pluginmanager as pm
    from model import pluginmanager_model as model

    class Conn:
        pass

    outcomes = []
    for mod in (pm, model):
        mod.getfile = lambda cls: "/opt/conn.py"
        manager = mod.PluginManager()
        manager.register_plugin(Conn, "alphaos")
        for _ in range(2000):
            manager.get_plugin("alphaos")
        del mod.PluginManager.validate_os
        gc.collect()
        try:
            outcomes.append(manager.get_plugin("alphaos").__name__)
        except AttributeError as exc:
            outcomes.append(str(exc))
    print(outcomes[0] == outcomes[1], outcomes[0])
"""


def test_call_after_a_method_was_taken_out_and_collected(tmp_path):
    """After thousands of calls, a validator taken out of the class and
    collected: the next call fails as in Python code."""
    rc, out, problems = run_child(COLLECTED_METHOD_SCRIPT, tmp_path)
    assert rc == 0 and not problems.strip(), problems
    assert out.splitlines()[-1] == "True 'PluginManager' object has no attribute 'validate_os'"


def method_objects():
    for value in vars(ext.PluginManager).values():
        if isinstance(value, staticmethod):
            yield value.__func__
        elif isinstance(value, property):
            yield value.fget
            yield value.fset
        elif callable(value) and not isinstance(value, type):
            yield value


def test_method_objects_show_no_more_attributes_than_python_functions():
    def plain(self):
        pass

    allowed = set(dir(plain)) | {"__text_signature__"}
    objects = list(method_objects())
    assert len(objects) == 16
    for f in objects:
        assert not hasattr(f, "__vectorcalloffset__")
        assert set(dir(f)) <= allowed, f


# ---- 4. discovery's from-import error, worded as the interpreter words it -----


class PartlyInitialised:
    _initializing = True


def plain_module():
    return types.ModuleType("zelmic.plugins")


def module_with_file():
    module = types.ModuleType("zelmic.plugins")
    module.__file__ = "/opt/zelmic/plugins/__init__.py"
    return module


def module_being_initialised():
    module = module_with_file()
    module.__spec__ = PartlyInitialised()
    return module


def error_attributes(exc):
    return (type(exc), str(exc), exc.name, exc.path, getattr(exc, "name_from", None))


def statement_error(statement):
    with pytest.raises(ImportError) as info:
        exec(statement, {})
    return error_attributes(info.value)


@pytest.mark.parametrize("make", [plain_module, types.SimpleNamespace])
def test_discovery_import_error_reads_as_the_statement(monkeypatch, make):
    # Neither __path__ nor __file__: the second from-import fails too.
    monkeypatch.setitem(sys.modules, "zelmic.plugins", make())
    expected = statement_error("from zelmic.plugins import __file__, __name__")
    with pytest.raises(ImportError) as info:
        ext.PluginManager.discover_builtin_plugins()
    assert error_attributes(info.value) == expected


@pytest.mark.parametrize("make", [module_with_file, module_being_initialised])
def test_discovery_handled_import_error_reads_as_the_statement(monkeypatch, make):
    # A file but no __path__: the error of the first from-import is the one
    # being handled when the directory of the file is looked up.
    monkeypatch.setitem(sys.modules, "zelmic.plugins", make())
    expected = statement_error("from zelmic.plugins import __path__, __name__")

    def dirname(path):
        raise Boom("dirname")

    monkeypatch.setattr(ext, "os", types.SimpleNamespace(path=types.SimpleNamespace(
        dirname=dirname)))
    with pytest.raises(Boom) as info:
        ext.PluginManager.discover_builtin_plugins()
    assert error_attributes(info.value.__context__) == expected


def test_discovery_wording_names_the_module_and_unknown_location(monkeypatch):
    monkeypatch.setitem(sys.modules, "zelmic.plugins", plain_module())
    with pytest.raises(ImportError, match=re.escape(
            "cannot import name '__file__' from 'zelmic.plugins' (unknown location)")):
        ext.PluginManager.discover_builtin_plugins()


# ---- loading the extension file again under another name ----------------------

SECOND_LOAD_SCRIPT = """
    import importlib, json, types, _imp
    import zelmic.core.pluginmanager as pm
    result = {}
    # The extension loader's create step, on what the import system would
    # hand to it for the file under each name.
    def create(name):
        return _imp.create_dynamic(types.SimpleNamespace(name=name, origin=pm.__file__))
    try:
        create("elsewhere.pluginmanager")
    except ImportError as exc:
        result["other"] = ["ImportError", exc.name]
    else:
        result["other"] = "loaded"
    result["import_name"] = pm.__spec__.name
    result["reloaded"] = importlib.reload(pm) is pm
    result["same_name"] = create(pm.__name__) is pm
    print(json.dumps(result))
"""


def test_loading_the_file_under_another_name_is_refused(tmp_path):
    rc, out, problems = run_child(SECOND_LOAD_SCRIPT, tmp_path)
    assert rc == 0, problems
    assert json.loads(out.splitlines()[-1]) == {
        "other": ["ImportError", "elsewhere.pluginmanager"],
        "import_name": "zelmic.core.pluginmanager", "reloaded": True, "same_name": True}
