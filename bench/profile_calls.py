"""Where the instructions of one call go, by function, from callgrind.

    python bench/profile_calls.py OPERATION [--calls N] [--side module|model|cython]
                                  [--top K] [--arcs TEXT] [--lines TEXT]

runs this file twice under `valgrind --tool=callgrind`: both runs set up the
same populated manager (as bench_pluginmanager.py does) and warm the
operation up, then one of them performs it N more times.  The difference of
the two runs, function by function, divided by N, is the cost of one call:
inclusive and self instructions per call, each also as a share of the whole
call.  Instruction counts do not depend on the load of the machine.
--arcs adds the calls from and to the functions whose names contain TEXT
("" for all), with their number per call; --lines the instructions by
source line of the files whose paths contain TEXT (e.g. pluginmanager/).

For names inside the extension, build it with symbols into a venv of its
own, e.g.

    pip install -C build-dir=/tmp/prof-build -C install.strip=false \\
        -C cmake.define.CMAKE_CXX_FLAGS=-g . ./standins

Operations: %(operations)s.
"""
import argparse
import collections
import itertools
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import bench_pluginmanager as bench  # noqa: E402
from bench_classes import FILE_OF  # noqa: E402

# name: statement; `m` is a populated manager, `t` a manager whose repr has
# 1,000 leaf lines, `f` the floor of get_plugin at depth 3 on m's tree.
OPERATIONS = {
    "get_plugin": 'm.get_plugin("alphaos", "p1", "m1")',
    "get_plugin-keyword": 'm.get_plugin(os="alphaos", platform="p1", model="m1")',
    "get_plugin-depth1": 'm.get_plugin("alphaos")',
    "validate_arguments": 'm.validate_arguments("alphaos", "p1", "m1", "single_rp")',
    "repr": "repr(t)",
    # A new record under a new model level each call, as the benchmark's
    # registration row; `k` yields fresh model names.
    "register_plugin": 'm.register_plugin(c, "alphaos", "bx", next(k))',
    # The floor of get_plugin: a function with its parameters that only
    # walks the subscriptions to the record.
    "get_plugin-floor": 'f("alphaos", "p1", "m1")',
}
__doc__ %= {"operations": ", ".join(OPERATIONS)}

WARM = 200


def load(side):
    if side == "module":
        import zelmic.core.pluginmanager as module
    elif side == "model":
        from model import pluginmanager_model as module
    else:
        bench.build_cython_model()
        sys.path.insert(0, bench.CYTHON_DIR)
        import pm_model_cython as module
    import zelmic.core.pluginmanager as extension
    bench.configure({side: module, "module": extension}, FILE_OF.__getitem__)
    return module


def child(operation, side, calls):
    """Set up, warm up, then `calls` more calls of the operation."""
    module = load(side)
    manager = bench.populated(module)
    namespace = {"m": manager, "t": bench.tree_of(module, 1000), "repeat": itertools.repeat,
                 "c": bench.CLASSES[1], "k": ("n%d" % i for i in itertools.count())}
    namespace["f"] = bench.floor_function(
        "f", 'return root[os][platform][model]["data"][chassis_type]["cls"]',
        {"root": manager.plugins})
    # As timeit loops: no int object made per turn.
    exec("def run(n):\n    for _ in repeat(None, n):\n        %s\n" % OPERATIONS[operation],
         namespace)
    namespace["run"](WARM + calls)


NAMESPACE = {"fl": "file", "fi": "file", "fe": "file", "cfi": "file", "cfl": "file",
             "fn": "fn", "cfn": "fn", "ob": "ob", "cob": "ob"}


def read_profile(path):
    """(self, inclusive, lines, arcs, counts) from a callgrind file written with
    --compress-pos=no: instructions by function (recursion levels f'2...
    merged into f for self; a function's inclusive count is that of its
    outermost level, which holds the deeper ones), self instructions by
    (source file, line), inlined code under its own file, and the inclusive
    instructions and the number of the calls by (caller, callee)."""
    names = {"file": {}, "fn": {}, "ob": {}}
    own = collections.Counter()
    calls = collections.Counter()
    arcs = collections.Counter()
    counts = collections.Counter()
    lines = collections.Counter()
    fn = source = home = callee = None
    in_call = False
    with open(path) as profile:
        for line in profile:
            head = line[:1]
            if head.isdigit():
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                if in_call:
                    if callee != fn:
                        calls[fn] += cost
                    arcs[(base(fn), base(callee))] += cost
                    in_call = False
                else:
                    own[fn] += cost
                    lines[(source, int(fields[0]))] += cost
                continue
            key, sep, value = line.rstrip("\n").partition("=")
            if not sep:
                continue
            if key in NAMESPACE:
                table = names[NAMESPACE[key]]
                match = re.match(r"\((\d+)\)(?: (.*))?$", value)
                if match:
                    if match.group(2) is not None:
                        table[match.group(1)] = match.group(2)
                    value = table[match.group(1)]
            if key == "fn":
                fn, source = value, home
            elif key == "fl":
                source = home = value
            elif key in ("fi", "fe"):
                source = value
            elif key == "cfn":
                callee = value
            elif key == "calls":
                in_call = True
                counts[(base(fn), base(callee))] += int(value.split()[0])
    merged_self = collections.Counter()
    inclusive = collections.Counter()
    for name, count in own.items():
        merged_self[base(name)] += count
        if base(name) == name:
            inclusive[name] += count + calls[name]
    return merged_self, inclusive, lines, arcs, counts


def base(name):
    """The function of a recursion level: f for f'2."""
    return re.sub(r"'\d+$", "", name) if name else name


def profile(operation, side, calls, top, arcs_of, lines_of):
    """Print the cost of one call by function, then (arcs_of) by call from
    and to the functions whose name contains that text, then (lines_of) by
    source line of the files whose path contains that text."""
    runs = []
    with tempfile.TemporaryDirectory() as scratch:
        for n in (0, calls):
            out = os.path.join(scratch, "callgrind.%d" % n)
            # valgrind's banner goes to stderr: shown only when the run fails.
            run = subprocess.run(["valgrind", "--tool=callgrind", "--compress-pos=no",
                                  "--callgrind-out-file=" + out,
                                  sys.executable, os.path.abspath(__file__), "--child",
                                  operation, "--side", side, "--calls", str(n)],
                                 env=dict(os.environ, PYTHONHASHSEED="0"),
                                 stderr=subprocess.PIPE, text=True)
            if run.returncode != 0:
                sys.stderr.write(run.stderr)
                sys.exit("the profiled run failed (exit %d)" % run.returncode)
            runs.append(read_profile(out))
    (self0, inc0, lines0, arcs0, counts0), (self1, inc1, lines1, arcs1, counts1) = runs
    per_call = (sum(self1.values()) - sum(self0.values())) / calls
    rows = [(name, (inc1[name] - inc0[name]) / calls, (self1[name] - self0[name]) / calls)
            for name in set(self1) | set(self0)]
    # Not shown: the callers of the measured loop, which spend nothing themselves.
    shown = [row for row in rows if max(abs(row[1]), abs(row[2])) >= per_call / 200
             and (row[2] >= 0.5 or row[1] < 0.995 * per_call)]
    shown.sort(key=lambda row: (-row[1], -row[2]))
    print("%s, %s side, Python %s: %.0f instructions per call (%d calls)"
          % (operation, side, sys.version.split()[0], per_call, calls))
    print()
    print("| function | inclusive | % | self | % |")
    print("|---|---:|---:|---:|---:|")
    for name, inclusive, own in shown[:top]:
        print("| %s | %.0f | %.1f | %.0f | %.1f |" % (
            name.replace("|", "\\|"), inclusive, 100 * inclusive / per_call,
            own, 100 * own / per_call))
    if arcs_of is not None:
        print()
        print("| caller | callee | inclusive | % | calls |")
        print("|---|---|---:|---:|---:|")
        found = [(caller, callee, (arcs1[(caller, callee)] - arcs0[(caller, callee)]) / calls,
                  (counts1[(caller, callee)] - counts0[(caller, callee)]) / calls)
                 for caller, callee in set(arcs1) | set(arcs0)
                 if arcs_of in str(caller) or arcs_of in str(callee)]
        for caller, callee, cost, number in sorted(found, key=lambda arc: -arc[2]):
            if abs(cost) >= 0.5:
                print("| %s | %s | %.1f | %.1f | %.2f |"
                      % (caller, callee, cost, 100 * cost / per_call, number))
    if lines_of is not None:
        print()
        print("| source line | self | % |")
        print("|---|---:|---:|")
        for (source, line) in sorted(set(lines1) | set(lines0),
                                     key=lambda key: (str(key[0]), key[1])):
            if source and lines_of in source:
                own = (lines1[(source, line)] - lines0[(source, line)]) / calls
                if abs(own) >= 0.5:
                    print("| %s:%d | %.1f | %.1f |" % (source, line, own, 100 * own / per_call))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("operation", choices=sorted(OPERATIONS))
    parser.add_argument("--side", choices=("module", "model", "cython"), default="module")
    parser.add_argument("--calls", type=int,
                        help="calls measured (default 10,000; repr: 100)")
    parser.add_argument("--top", type=int, default=60, help="functions shown")
    parser.add_argument("--arcs", metavar="TEXT",
                        help="also the calls from and to the functions whose name contains TEXT")
    parser.add_argument("--lines", metavar="TEXT",
                        help="also the cost by line of the sources whose path contains TEXT")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    calls = args.calls if args.calls is not None else 100 if args.operation == "repr" else 10_000
    if args.child:
        child(args.operation, args.side, calls)
    else:
        profile(args.operation, args.side, calls, args.top, args.arcs, args.lines)


if __name__ == "__main__":
    main()
