"""Speed and memory of the extension against its baselines.

Sides, all loaded into this one process:

  module  zelmic.core.pluginmanager, the C++ extension as installed
  model   tests/model/pluginmanager_model.py, the plain-Python reference
  cython  the same model file compiled by Cython 3 for this interpreter into
          build/bench-cython/<its extension suffix>/ under the module name
          pm_model_cython (a baseline only; it is never part of the package)
  floor   the cheapest Python code that does the same job: for a lookup,
          a function with get_plugin's signature whose body is the one
          subscription chain to the record the lookup reaches, e.g.
          root[os][platform][model]["data"][chassis_type]["cls"]

Every operation is timed on each side in turn, the order of the sides
rotating from one repeat to the next, so that load on the shared machine
hits all sides alike; a figure is the minimum over the repeats.  Compare the
ratios, not the times.

    bash scripts/dev.sh bench [--python 3.12]   (sets up .venv-bench-py3.12, then this)
    .venv-bench-py3.12/bin/python bench/bench_pluginmanager.py [--quick] [--only repr]...
"""
import argparse
import gc
import hashlib
import importlib
import inspect
import os
import platform
import select
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import timeit
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODEL_SOURCE = os.path.join(ROOT, "tests", "model", "pluginmanager_model.py")
CYTHON_NAME = "pm_model_cython"
# Extension modules of one interpreter cannot be loaded by another: each
# interpreter (by its extension suffix, e.g. .cpython-312-x86_64-linux-gnu.so)
# gets a build of its own.
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
CYTHON_DIR = os.path.join(ROOT, "build", "bench-cython",
                          EXT_SUFFIX.strip(".").rsplit(".", 1)[0])
CYTHON_BUILT = os.path.join(CYTHON_DIR, CYTHON_NAME + EXT_SUFFIX)

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from bench_classes import CLASSES, FILE_OF  # noqa: E402

SIDES = ("module", "model", "cython", "floor")
GROUPS = ("calls", "register", "repr", "scale", "threads")
CODE_SIDES = SIDES[:3]
SUPPORTED_OS = ["alphaos", "betaos", "gammaos", "linux"]
SUPPORTED_CHASSIS = ["single_rp", "dual_rp", "stack"]


# ---------------------------------------------------------------- set-up

def cython_stamp():
    """What the build in CYTHON_DIR was made from: the model's text, the
    Cython release and the interpreter's extension suffix."""
    import Cython
    with open(MODEL_SOURCE, "rb") as source:
        digest = hashlib.sha256(source.read()).hexdigest()
    return ("model sha256 %s\nCython %s\n%s\nfreethreading_compatible\n"
            % (digest, Cython.__version__, EXT_SUFFIX))


def build_cython_model():
    """Compile the model with Cython 3 for this interpreter, unless its
    build is there and was made from the same model by the same Cython."""
    source = os.path.join(CYTHON_DIR, CYTHON_NAME + ".py")
    stamp_path = os.path.join(CYTHON_DIR, CYTHON_NAME + ".stamp")
    stamp = cython_stamp()
    if os.path.exists(CYTHON_BUILT) and os.path.exists(stamp_path):
        with open(stamp_path) as old:
            if old.read() == stamp:
                return
    shutil.rmtree(CYTHON_DIR, ignore_errors=True)
    os.makedirs(CYTHON_DIR)
    shutil.copyfile(MODEL_SOURCE, source)
    print("compiling the model with Cython into %s ..." % CYTHON_DIR, flush=True)
    # Declared safe without the interpreter lock, as the module is: else a
    # free-threaded interpreter turns the lock back on when it loads it.
    subprocess.run([sys.executable, "-m", "Cython.Build.Cythonize", "-i", "-3", "-q",
                    "-X", "freethreading_compatible=True", source],
                   cwd=CYTHON_DIR, check=True, stdout=subprocess.DEVNULL)
    if not os.path.exists(CYTHON_BUILT):
        sys.exit("Cython built no %s" % CYTHON_BUILT)
    with open(stamp_path, "w") as new:
        new.write(stamp)


class QuietLog:
    def debug(self, message):
        pass


def load_sides():
    import zelmic.core.pluginmanager as module
    from model import pluginmanager_model as model

    build_cython_model()
    sys.path.insert(0, CYTHON_DIR)
    cython = importlib.import_module(CYTHON_NAME)
    if os.path.realpath(cython.__file__) != os.path.realpath(CYTHON_BUILT):
        sys.exit("the Cython baseline was not loaded from its build: %s" % cython.__file__)
    if not module.__file__.endswith(EXT_SUFFIX):
        sys.exit("the extension was not loaded from its build: %s" % module.__file__)
    return {"module": module, "model": model, "cython": cython}


def configure(modules, getfile):
    """The same quiet logger, supported lists, error class and getfile everywhere."""
    for module in modules.values():
        module.log = QuietLog()
        module.supported_os = SUPPORTED_OS
        module.supported_chassis = SUPPORTED_CHASSIS
        module.ConnectionInfraError = modules["module"].ConnectionInfraError
        module.getfile = getfile


def populated(module):
    """A manager with a few hundred registrations at every depth, among them
    alphaos, alphaos/p1, alphaos/p1/m1 and alphaos/p1/m1/s1 (single_rp)."""
    manager = module.PluginManager()
    for i, cls in enumerate(CLASSES):
        platform_name = "p%d" % (i % 10)
        model_name = "m%d" % (i % 7)
        manager.register_plugin(cls, os="alphaos")
        manager.register_plugin(cls, os="alphaos", platform=platform_name,
                                chassis_type="dual_rp")
        manager.register_plugin(cls, os="alphaos", platform=platform_name)
        manager.register_plugin(cls, os="alphaos", platform=platform_name,
                                model=model_name)
        manager.register_plugin(cls, os="alphaos", platform=platform_name,
                                model=model_name, submodel="s%d" % i)
    return manager


# ---------------------------------------------------------------- timing

def calibrate(timer, sample):
    """The number of loops for which one run of timer lasts about sample s."""
    number = 1
    while True:
        elapsed = timer(number)
        if elapsed >= sample / 4 or number >= 1 << 24:
            return max(1, int(number * sample / max(elapsed, 1e-9)))
        number *= 4


def interleaved(timers, repeats, sample):
    """timers: {side: (run(number) -> seconds, calls per loop)}.  Returns
    {side: seconds per call}, the minimum over repeats, the sides taking
    turns in a rotating order."""
    numbers = {side: calibrate(run, sample) for side, (run, _) in timers.items()}
    best = {side: float("inf") for side in timers}
    order = list(timers)
    for r in range(repeats):
        shift = r % len(order)
        for side in order[shift:] + order[:shift]:
            run, calls = timers[side]
            best[side] = min(best[side], run(numbers[side]) / (numbers[side] * calls))
    return best


# CPU time of this process: the time it waits for a core on the shared
# machine does not count.
clock = time.process_time


def stmt_timer(stmt, namespace):
    return timeit.Timer(stmt, timer=clock, globals=namespace).timeit


# ---------------------------------------------------------------- cases

def floor_function(name, body, namespace, first=""):
    """A function with get_plugin's parameters (after `first`, if given)."""
    source = ("def %s(%sos=None, platform=None, model=None, os_flavor=None,\n"
              "        chassis_type='single_rp', submodel=None):\n    %s\n"
              % (name, first, body))
    exec(source, namespace)
    return namespace[name]


# name, positional call, keyword call, floor body
LOOKUPS = [
    ("depth 1", '"alphaos"', 'os="alphaos"',
     'return root[os]["data"][chassis_type]["cls"]'),
    ("depth 2", '"alphaos", "p1"', 'os="alphaos", platform="p1"',
     'return root[os][platform]["data"][chassis_type]["cls"]'),
    ("depth 3", '"alphaos", "p1", "m1"', 'os="alphaos", platform="p1", model="m1"',
     'return root[os][platform][model]["data"][chassis_type]["cls"]'),
    ("depth 4", '"alphaos", "p1", "m1", None, "single_rp", "s1"',
     'os="alphaos", platform="p1", model="m1", submodel="s1"',
     'return root[os][platform][model][submodel]["data"][chassis_type]["cls"]'),
    ("fall-through", '"alphaos", "p9x"', 'os="alphaos", platform="p9x"',
     'return root[os]["data"][chassis_type]["cls"]'),
]

MISS_STMT = """\
try:
    m.get_plugin(os="alphaos", platform="p1", chassis_type="stack")
except E:
    pass"""

MISS_FLOOR = """\
if chassis_type not in root[os][platform]["data"]:
        raise E("Plugin data not found for (" + os + "/" + platform + "), type: "
                + chassis_type + " ")"""


def call_cases(modules, managers):
    """Operations on the populated managers: (name, {side: stmt}, namespaces)."""
    error = modules["module"].ConnectionInfraError
    floor_ns = {"root": managers["module"].plugins, "E": error}
    namespaces = {side: {"m": managers[side], "E": error, "cls": CLASSES[0]}
                  for side in CODE_SIDES}
    namespaces["floor"] = floor_ns
    cases = []
    for label, positional, keyword, body in LOOKUPS:
        fname = "f_" + label.replace(" ", "_").replace("-", "_")
        floor_function(fname, body, floor_ns)
        for form, args in (("positional", positional), ("keyword", keyword)):
            stmts = {side: "m.get_plugin(%s)" % args for side in CODE_SIDES}
            stmts["floor"] = "%s(%s)" % (fname, args)
            cases.append(("get_plugin %s, %s" % (label, form), "lookup", stmts))
    floor_function("f_miss", MISS_FLOOR, floor_ns)
    stmts = {side: MISS_STMT for side in CODE_SIDES}
    stmts["floor"] = MISS_STMT.replace("m.get_plugin", "f_miss")
    cases.append(("get_plugin miss (raises)", "miss", stmts))
    stmts = {side: 'm.validate_arguments("alphaos", "p1", "m1", "single_rp")'
             for side in CODE_SIDES}
    cases.append(("validate_arguments", "validate", stmts))
    return cases, namespaces


def check_lookups(managers):
    """Every side returns the same class for every lookup case."""
    for label, positional, _, _ in LOOKUPS:
        found = {side: eval("m.get_plugin(%s)" % positional, {"m": managers[side]})
                 for side in CODE_SIDES}
        if len(set(map(id, found.values()))) != 1:
            sys.exit("sides disagree on get_plugin %s: %r" % (label, found))


def thread_rates(make_call, repeats, seconds):
    """Calls per second of wall time from 1 and from 2 threads at once, the
    best of `repeats` runs: (one thread, two threads). Each thread calls
    what make_call() gives it, asked in that thread before the clock starts.
    Without the interpreter lock two threads can run on two cores at once."""
    def work(make_call, count, barrier):
        call = make_call()
        barrier.wait()
        for _ in range(count):
            call()

    count = 1000
    while True:
        began = time.perf_counter()
        work(make_call, count, threading.Barrier(1))
        if time.perf_counter() - began >= seconds / 4:
            break
        count *= 2
    rates = []
    for threads in (1, 2):
        best = 0.0
        for _ in range(repeats):
            barrier = threading.Barrier(threads + 1)
            workers = [threading.Thread(target=work, args=(make_call, count, barrier))
                       for _ in range(threads)]
            for worker in workers:
                worker.start()
            barrier.wait()
            began = time.perf_counter()
            for worker in workers:
                worker.join()
            best = max(best, threads * count / (time.perf_counter() - began))
        rates.append(best)
    return tuple(rates)


def threads_case(modules, repeats, seconds):
    """get_plugin("alphaos", "p1", "m1") from 1 and 2 threads, per side: on
    one manager that the threads share, and on a manager of each thread's
    own; and a method that does nothing, bound to one shared manager (what
    the interpreter's own work per call allows)."""
    def shared_lookup(manager):
        get = manager.get_plugin
        get("alphaos", "p1", "m1")
        return lambda: get

    def own_lookup(module):
        return lambda: populated(module).get_plugin

    def lookup(get):
        return lambda: get("alphaos", "p1", "m1")

    shared = {side: shared_lookup(populated(modules[side])) for side in CODE_SIDES}
    result = {}
    for side in CODE_SIDES:
        get_shared, get_own = shared[side], own_lookup(modules[side])
        result["shared", side] = thread_rates(lambda get=get_shared: lookup(get()), repeats,
                                              seconds)
        result["own", side] = thread_rates(lambda get=get_own: lookup(get()), repeats, seconds)
    nothing = populated(modules["module"]).__sizeof__
    result["nothing"] = thread_rates(lambda: nothing, repeats, seconds)
    return result


REGISTER_FLOOR = """\
root[os].setdefault(platform, {})[model] = {
        "data": {chassis_type: {"cls": cls, "path": getfile(cls)}}}"""
UNREGISTER_FLOOR = 'del root[os][platform][model]["data"]'


def register_unregister(modules, repeats, batch):
    """register_plugin of new records (getfile a built-in callable), then
    unregister_plugin of the same records, in batches of fresh details."""
    managers = {side: populated(modules[side]) for side in CODE_SIDES}
    keys = ["n%d" % i for i in range(batch)]
    floor_ns = {"root": {"alphaos": {}}, "getfile": FILE_OF.__getitem__}
    floor_function("reg", REGISTER_FLOOR, floor_ns, first="cls, ")
    floor_function("unreg", UNREGISTER_FLOOR, floor_ns)
    calls = {side: ("m.register_plugin(cls, 'alphaos', plat, k)",
                    "m.unregister_plugin('alphaos', plat, k)") for side in CODE_SIDES}
    calls["floor"] = ("reg(cls, 'alphaos', plat, k)", "unreg('alphaos', plat, k)")
    timers = {}
    for side in SIDES:
        ns = dict(floor_ns) if side == "floor" else {"m": managers[side]}
        ns.update(keys=keys, cls=CLASSES[1])
        timers[side] = (ns, *(timeit.Timer("for k in keys: " + call, timer=clock, globals=ns)
                              for call in calls[side]))
    best_reg = {side: float("inf") for side in SIDES}
    best_unreg = dict(best_reg)
    order = list(SIDES)
    for r in range(repeats):
        shift = r % len(order)
        for side in order[shift:] + order[:shift]:
            ns, register, unregister = timers[side]
            ns["plat"] = "b%d" % r  # a new level each repeat: every record is new
            best_reg[side] = min(best_reg[side], register.timeit(1) / batch)
            best_unreg[side] = min(best_unreg[side], unregister.timeit(1) / batch)
    return best_reg, best_unreg


def register_override(modules, repeats, sample):
    """register_plugin over an existing record with the real inspect.getfile:
    every call also formats and logs the override line."""
    configure(modules, inspect.getfile)
    try:
        managers = {side: populated(modules[side]) for side in CODE_SIDES}
        timers = {side: (stmt_timer("m.register_plugin(cls, 'alphaos', 'p1', 'm1')",
                                    {"m": managers[side], "cls": CLASSES[1]}), 1)
                  for side in CODE_SIDES}
        return interleaved(timers, repeats, sample)
    finally:
        configure(modules, FILE_OF.__getitem__)


def tree_of(module, leaves):
    """A manager whose repr has the given number of leaf lines (two a record)."""
    manager = module.PluginManager()
    records = leaves // 2
    for i in range(records):
        manager.register_plugin(CLASSES[i % len(CLASSES)], "alphaos",
                                "p%d" % (i // 50), "m%d" % (i % 50))
    return manager


class AtLeast(float):
    """A time that is only known to be at least this long."""


def child_stat(pid):
    """(CPU seconds so far, resident bytes) of a child process."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return cpu, int(fields[21]) * os.sysconf("SC_PAGE_SIZE")


def memory_cap():
    """The resident size a timed child may reach: half of what is available
    now, at most 4 GiB."""
    with open("/proc/meminfo") as meminfo:
        fields = dict(line.split(":", 1) for line in meminfo)
    available = int(fields["MemAvailable"].split()[0]) * 1024
    return min(4 << 30, available // 2)


def time_in_child(fn, limit):
    """Seconds of CPU time that fn() takes, run in a forked child that is
    killed after `limit` seconds of wall time, or once it holds more memory
    than memory_cap(); then AtLeast(its CPU time)."""
    cap = memory_cap()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            start = clock()
            fn()
            os.write(write_end, repr(clock() - start).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.perf_counter() + limit
    while True:
        ready, _, _ = select.select([read_end], [], [], 0.1)
        if ready:
            elapsed = float(os.read(read_end, 64) or "nan")
            break
        cpu, resident = child_stat(pid)
        if time.perf_counter() >= deadline or resident > cap:
            # What the child has had of the processor so far is a lower bound.
            os.kill(pid, signal.SIGKILL)
            elapsed = AtLeast(cpu)
            break
    os.close(read_end)
    os.waitpid(pid, 0)
    return elapsed


def repr_case(modules, leaves, repeats, once=(), limited=(), time_limit=None):
    """ns per output character of repr(manager), per side.  The sides in
    `once` are timed by one call; those in `limited` by one call in a child
    process that is given time_limit seconds at most."""
    managers = {side: tree_of(modules[side], leaves) for side in CODE_SIDES}
    texts = {side: repr(managers[side]) for side in CODE_SIDES if side not in limited}
    bodies = {side: text.split("\n", 1)[1] for side, text in texts.items()}
    if len(set(bodies.values())) != 1:
        sys.exit("sides render different trees for %d leaves" % leaves)
    length = {side: len(texts.get(side, texts["module"])) for side in CODE_SIDES}
    best = {side: float("inf") for side in CODE_SIDES}
    order = list(CODE_SIDES)
    for r in range(repeats):
        shift = r % len(order)
        for side in order[shift:] + order[:shift]:
            if side in limited:
                if not r:
                    elapsed = time_in_child(lambda m=managers[side]: repr(m), time_limit)
                    best[side] = type(elapsed)(elapsed / length[side])
                continue
            if side in once and r:
                continue
            start = clock()
            repr(managers[side])
            best[side] = min(best[side], (clock() - start) / length[side])
    return best


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def scale_case(modules, big, repeats, sample):
    """get_plugin("alphaos", "p1", "m1") on 10 registrations and on `big`,
    one side at a time (the big trees do not fit side by side comfortably),
    the small and the big manager taking turns.  Also the growth of the
    resident set while the big tree was built, per registration."""
    width = int(round(big ** 0.5))
    platforms = ["p%d" % i for i in range(width)]
    models = ["m%d" % i for i in range(big // width)]
    cls = CLASSES[2]
    result = {}
    for side in SIDES:
        gc.collect()
        before = rss()
        if side == "floor":
            record = {"data": {"single_rp": {"cls": cls, "path": FILE_OF[cls]}}}
            small_root = {"alphaos": {"p1": {"m1": record}}}
            big_root = {"alphaos": {p: {mm: {"data": {"single_rp": {"cls": cls,
                                                                     "path": FILE_OF[cls]}}}
                                        for mm in models} for p in platforms}}
            grown = rss() - before
            body = 'return root[os][platform][model]["data"][chassis_type]["cls"]'
            small = floor_function("f", body, {"root": small_root})
            large = floor_function("f", body, {"root": big_root})
            stmt = 'f("alphaos", "p1", "m1")'
            timers = {"small": (stmt_timer(stmt, {"f": small}), 1),
                      "big": (stmt_timer(stmt, {"f": large}), 1)}
        else:
            module = modules[side]
            small_manager = module.PluginManager()
            for i in range(10):
                small_manager.register_plugin(cls, "alphaos", "p%d" % i, "m1")
            big_manager = module.PluginManager()
            register = big_manager.register_plugin
            for p in platforms:
                for mm in models:
                    register(cls, "alphaos", p, mm)
            grown = rss() - before
            stmt = 'm.get_plugin("alphaos", "p1", "m1")'
            timers = {"small": (stmt_timer(stmt, {"m": small_manager}), 1),
                      "big": (stmt_timer(stmt, {"m": big_manager}), 1)}
        times = interleaved(timers, 2 * repeats, sample)
        result[side] = (times["small"], times["big"], grown / (len(platforms) * len(models)))
        timers = small_manager = big_manager = big_root = register = None
        gc.collect()
    return result, len(platforms) * len(models)


def memory_case(modules, count):
    """Bytes per registration traced by tracemalloc while `count` records
    are registered, per side (and for the plain dict tree of the floor)."""
    width = int(round(count ** 0.5))
    platforms = ["p%d" % i for i in range(width)]
    models = ["m%d" % i for i in range(count // width)]
    cls = CLASSES[3]
    path = FILE_OF[cls]
    result = {}
    for side in SIDES:
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        if side == "floor":
            keep = {"alphaos": {p: {mm: {"data": {"single_rp": {"cls": cls, "path": path}}}
                                    for mm in models} for p in platforms}}
        else:
            keep = modules[side].PluginManager()
            for p in platforms:
                for mm in models:
                    keep.register_plugin(cls, "alphaos", p, mm)
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        result[side] = (after - before) / (len(platforms) * len(models))
        keep = None
    return result, len(platforms) * len(models)


# ---------------------------------------------------------------- report

def targets():
    """The targets of this interpreter, by kind of row: (min model/module,
    min cython/module, max module/floor), None where a ratio has none.
    3.10 keeps its own; 3.11 and later are held to the guarded fast paths,
    except 3.13.0, whose instance guard is off (its dict watcher misses
    stores to inline values), which is held to the general path's, and the
    free-threaded builds, held to their lookups' own."""
    if sys.version_info < (3, 11):
        return {"lookup": (10, 4, 2), "miss": (3, None, None), "validate": (10, 3, None),
                "register": (8, 3, None), "repr": (10, None, None)}
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        return {"lookup": (2, 1.5, None), "miss": None, "validate": None,
                "register": None, "repr": None}
    if sys.version_info[:3] == (3, 13, 0):
        both = (1.3, 1.3, None)
        return {"lookup": both, "miss": None, "validate": both,
                "register": both, "repr": (6, None, None)}
    return {"lookup": (3, 2.5, 3), "miss": None, "validate": (2.5, 2.5, None),
            "register": (2, 2, None), "repr": (6, None, None)}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, times, unit="ns", scale=1e9, need=None):
        """need: (min model/module, min cython/module, max module/floor)."""
        t = {side: times.get(side) for side in SIDES}
        ratios = [
            t["model"] / t["module"] if t["model"] else None,
            t["cython"] / t["module"] if t["cython"] else None,
            t["module"] / t["floor"] if t["floor"] else None,
        ]
        target, met = "-", "-"
        if need:
            parts, ok = [], True
            for (limit, value, label, at_least) in zip(
                    need, ratios, ("model", "cython", "floor"), (True, True, False), strict=True):
                if limit is None:
                    continue
                parts.append(("%s >= %gx" if at_least else "%s <= %gx") % (label, limit))
                ok = ok and value is not None and (value >= limit if at_least else value <= limit)
            target, met = ", ".join(parts), "yes" if ok else "NO"
        cells = [name + ("" if unit == "ns" else " (%s)" % unit)]
        cells += [fmt(t[side] * scale if t[side] else None) for side in SIDES]
        cells += [fmt_ratio(r, t["cython"] if i == 1 else None) if r else "-"
                  for i, r in enumerate(ratios)]
        cells += [target, met]
        self.rows.append(cells)

    def add_plain(self, cells):
        self.rows.append(cells + [""] * (12 - len(cells)))

    def render(self):
        head = ["operation", "module", "model", "cython", "floor",
                "model/module", "cython/module", "module/floor", "target", "met"]
        lines = ["| " + " | ".join(head) + " |",
                 "|---|" + "---:|" * 7 + "---|---|"]
        lines += ["| " + " | ".join(row[:len(head)]) + " |" for row in self.rows]
        return "\n".join(lines)


def fmt(value):
    if value is None:
        return "-"
    if isinstance(value, AtLeast):
        return ">" + fmt(float(value))
    if value >= 100:
        return "{:,.0f}".format(value)
    return "%.1f" % value


def fmt_ratio(ratio, bound=None):
    """A ratio; with > when it was computed from a lower bound."""
    return (">" if isinstance(bound, AtLeast) else "") + "%.2fx" % ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer repeats and 100,000 in place of 1,000,000 registrations")
    parser.add_argument("--only", action="append", choices=GROUPS,
                        help="only these rows (again for more): the calls of get_plugin "
                        "and validate_arguments, registration, repr, scale and memory, "
                        "or lookups from threads")
    args = parser.parse_args()
    groups = set(args.only or GROUPS)
    repeats = 3 if args.quick else 11
    sample = 0.01 if args.quick else 0.015
    big = 100_000 if args.quick else 1_000_000
    started = time.perf_counter()

    modules = load_sides()
    configure(modules, FILE_OF.__getitem__)
    import Cython
    print("CPython %s, %s; Cython %s; %s" % (platform.python_version(), platform.machine(),
                                             Cython.__version__, time.strftime("%Y-%m-%d %H:%M")))
    for side in CODE_SIDES:
        print("  %-7s %s" % (side, modules[side].__file__))
    print("load average at the start: %.2f %.2f %.2f" % os.getloadavg())
    print(flush=True)

    table = Table()
    notes = []
    needs = targets()
    if "calls" in groups:
        managers = {side: populated(modules[side]) for side in CODE_SIDES}
        check_lookups(managers)
        cases, namespaces = call_cases(modules, managers)
        for name, kind, stmts in cases:
            timers = {side: (stmt_timer(stmts[side], namespaces[side]), 1) for side in stmts}
            table.add(name, interleaved(timers, repeats, sample), need=needs[kind])
        managers = namespaces = None

    if "register" in groups:
        batch = 2000 if args.quick else 5000
        reg, unreg = register_unregister(modules, repeats, batch)
        table.add("register_plugin new record, getfile built-in", reg, need=needs["register"])
        table.add("unregister_plugin", unreg, need=needs["register"])
        table.add("register_plugin over a record, inspect.getfile, override line",
                  register_override(modules, repeats, sample))

    if "repr" in groups:
        per_char = {}
        cython_limit = 10 if args.quick else 20
        # Without the interpreter lock texts are not extended in place: the
        # model's accumulation is quadratic at 100,000 leaves (minutes a
        # call on 3.13t), and the memory of the Cython build's grows with
        # every intermediate text while the call runs (past 9 GB at 10,000
        # leaves), so those run in a child.
        free_build = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
        for leaves in (1_000, 10_000, 100_000):
            limited = ({10_000: ("cython",), 100_000: ("cython", "model")} if free_build
                       else {100_000: ("cython",)}).get(leaves, ())
            if limited:
                per_char[leaves] = repr_case(modules, leaves, 3, limited=limited,
                                             time_limit=cython_limit)
            else:
                per_char[leaves] = repr_case(modules, leaves, max(3, repeats // (leaves // 1000)),
                                             once=("cython",) if leaves == 10_000 else ())
            table.add("repr, {:,} leaves".format(leaves), per_char[leaves],
                      unit="ns/char", need=needs["repr"])
        spread = {side: max(per_char[n][side] for n in per_char) /
                  min(per_char[n][side] for n in per_char) for side in CODE_SIDES}
        flat = spread["module"] <= 1.3
        table.add_plain(["repr ns/char, slowest size / fastest size"]
                        + [fmt_ratio(spread[side], per_char[100_000][side]) for side in CODE_SIDES]
                        + ["-", "-", "-", "-", "module <= 1.3x", "yes" if flat else "NO"])
        where = ("at 10,000 and 100,000 leaves, and so was the model at 100,000 leaves"
                 if free_build else
                 "at 100,000 leaves (and by one call at 10,000 leaves)")
        notes.append("repr: the Cython build was timed by one call of at most %d s of wall time "
                     "and %.1f GB of memory, in a child process, %s; its text accumulation is "
                     "quadratic there, and a figure with > is a lower bound."
                     % (cython_limit, memory_cap() / 1e9, where))

    if "scale" in groups:
        scale, count = scale_case(modules, big, repeats, sample)
        cells = ["get_plugin depth 3, {:,} / 10 registrations".format(count)]
        cells += ["%.2f" % (scale[side][1] / scale[side][0]) for side in SIDES]
        ok = scale["module"][1] / scale["module"][0] <= 1.5
        table.add_plain(cells + ["-", "-", "-", "module <= 1.5", "yes" if ok else "NO"])
        for label, index in (("10", 0), ("{:,}".format(count), 1)):
            table.add("get_plugin depth 3 at %s registrations" % label,
                      {side: scale[side][index] for side in SIDES})
        memory, mem_count = memory_case(modules, 100_000)
        ok = memory["module"] <= memory["model"]
        table.add_plain(["bytes per registration, tracemalloc ({:,})".format(mem_count)]
                        + [fmt(memory[side]) for side in SIDES]
                        + ["%.2fx" % (memory["model"] / memory["module"]),
                           "%.2fx" % (memory["cython"] / memory["module"]),
                           "%.2fx" % (memory["module"] / memory["floor"]),
                           "module <= model", "yes" if ok else "NO"])
        table.add_plain(["bytes per registration, resident set growth ({:,})".format(count)]
                        + [fmt(scale[side][2]) for side in SIDES]
                        + ["-", "-", "-", "-", "-"])

    if "threads" in groups:
        rates = threads_case(modules, max(3, repeats // 2), 1.0)
        free = not getattr(sys, "_is_gil_enabled", lambda: True)()
        for label, index in (("1 thread", 0), ("2 threads", 1)):
            table.add_plain(["get_plugin depth 3, lookups/s, %s on one manager" % label]
                            + ["{:,.0f}".format(rates["shared", side][index])
                               for side in CODE_SIDES]
                            + ["-"] * 6)

        def scaling(key):
            return rates[key][1] / rates[key][0]

        ok = scaling(("shared", "module")) >= 1.6
        table.add_plain(["get_plugin depth 3, 2 threads / 1 thread, one manager"]
                        + ["%.2f" % scaling(("shared", side)) for side in CODE_SIDES]
                        + ["-"] * 4
                        + (["module >= 1.6", "yes" if ok else "NO"] if free else ["-", "-"]))
        table.add_plain(["get_plugin depth 3, 2 threads / 1 thread, a manager each"]
                        + ["%.2f" % scaling(("own", side)) for side in CODE_SIDES]
                        + ["-"] * 6)
        table.add_plain(["a method doing nothing (__sizeof__) on one manager, 2 threads / 1 thread"]
                        + ["%.2f" % scaling("nothing"), "-", "-"] + ["-"] * 6)
        notes.append("threads: calls per second of wall time (not CPU time), the best of "
                     "several runs; the interpreter lock is %s, so two threads %s."
                     % (("off", "can run on two cores at once") if free
                        else ("on", "take turns")))

    print(table.render())
    print()
    front = [
        "Times in ns of process CPU time per call (repr: per output character), so "
        "that waiting for a core on the shared machine does not count; the minimum of %d "
        "repeats in which the sides take turns in a rotating order. model/module and "
        "cython/module: how many times faster the module is; module/floor: how many "
        "floors the module takes." % repeats]
    if groups & {"calls", "register"}:
        front.append(
            "floor: a Python function with get_plugin's parameters whose body is the "
            "subscription chain to the record that the lookup reaches, e.g. "
            'root[os][platform][model]["data"][chassis_type]["cls"]; for the miss, that '
            "chain to the data dict, then the containment test and the raise of the "
            "same message; for registration, one setdefault and the new record; for "
            'unregistration, del root[os][platform][model]["data"].')
    if "register" in groups:
        front.append(
            "register_plugin new record: getfile is the built-in FILE_OF.__getitem__ "
            "(bench/bench_classes.py), which returns the class's file; batches of %d new "
            "details under a new platform level, then unregister_plugin of the same "
            "details (chassis type None). The override row uses the real inspect.getfile "
            "and formats the override line for a logger whose debug does nothing." % batch)
    if "scale" in groups:
        front += [
            "Scale: get_plugin(\"alphaos\", \"p1\", \"m1\") on a manager with 10 "
            "registrations and on one with {:,}, the two taking turns; ratio big / small. "
            "Resident set growth: while the big tree was built.".format(count),
            "tracemalloc counts what goes through Python's allocators only; memory taken "
            "with malloc or new directly by the extension shows only in the resident set "
            "row."]
    notes[:0] = front
    for note in notes:
        print("- " + note)
    print()
    print("Run time %.0f s; load average at the end: %.2f %.2f %.2f."
          % ((time.perf_counter() - started,) + os.getloadavg()))


if __name__ == "__main__":
    main()
