"""Built-in and external plugin discovery.

Built-in discovery imports the package named `zelmic.plugins`; these tests point
that name at made-up packages written to a temp dir and restore the real
entries afterwards. External discovery runs against a made-up installed
distribution put on `sys.path`, or against stand-ins for `entry_points`.
"""
import importlib
import os
import subprocess
import sys
import types

import pytest

from support import (TESTS, FakeEntryPoint, install_plugins_module, with_search_path,
                     without_distributions, write_distribution)

PKG = "zelmic.plugins"
IMPORT_RECORD = "_zelmic_discovery_record"
LOAD_RECORD = "_zelmic_external_record"

# Each made-up plugin module notes that it ran.
PLUGIN_SOURCE = f"import {IMPORT_RECORD}\n{IMPORT_RECORD}.names.append(__name__)\n"


def _take_plugin_modules():
    """Removes `zelmic.plugins` and everything below it from sys.modules."""
    taken = {k: v for k, v in sys.modules.items() if k == PKG or k.startswith(PKG + ".")}
    for key in taken:
        del sys.modules[key]
    return taken


# ---------------------------------------------------------------------------
# fixtures and helpers: built-in discovery
# ---------------------------------------------------------------------------


@pytest.fixture
def executed(monkeypatch):
    """Names of the made-up plugin modules whose code ran, in order."""
    record = types.ModuleType(IMPORT_RECORD)
    record.names = []
    monkeypatch.setitem(sys.modules, IMPORT_RECORD, record)
    return record.names


@pytest.fixture
def plugins_root(tmp_path, executed):
    """An empty temp dir; `zelmic.plugins*` is cleared from sys.modules meanwhile."""
    saved = _take_plugin_modules()
    root = tmp_path / "plugins"
    root.mkdir()
    importlib.invalidate_caches()
    try:
        yield root
    finally:
        _take_plugin_modules()
        sys.modules.update(saved)
        importlib.invalidate_caches()


def write_tree(root, files):
    """Writes {relative path: source} below root; None means the recording source."""
    for rel, source in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(PLUGIN_SOURCE if source is None else source)
    importlib.invalidate_caches()


class ImportSpy:
    """Replaces the module's `importlib`: records import_module calls.

    With `delegate` the real import is made, otherwise the call only records.
    """

    def __init__(self, delegate):
        self.delegate = delegate
        self.calls = []

    def import_module(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.delegate:
            return importlib.import_module(*args, **kwargs)
        return object()

    @property
    def names(self):
        return [args[0] for args, _ in self.calls]


class WalkSpy:
    """Replaces the module's `pkgutil`: records walk_packages calls.

    Returns `items` when given, otherwise the real walk over the same arguments.
    """

    def __init__(self, items=None, error=None):
        self.items = items
        self.error = error
        self.calls = []

    def walk_packages(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        if self.items is None:
            import pkgutil

            return pkgutil.walk_packages(*args, **kwargs)
        return iter(self.items)


def walked(*names):
    """Walk items as pkgutil yields them: (finder, name, ispkg)."""
    return [(object(), name, object()) for name in names]


FILTER_TREE = {
    "alpha/__init__.py": None,
    "alpha/beta.py": None,
    "alpha/tests/__init__.py": None,
    "alpha/tests/beta.py": None,
    "alpha/unittests.py": None,
    "alpha/testsuite.py": None,
    "alpha/test.py": None,
    "tests.py": None,
}
FILTER_TREE_IMPORTED = [
    "zelmic.plugins.alpha",
    "zelmic.plugins.alpha.beta",
    "zelmic.plugins.alpha.test",
    "zelmic.plugins.alpha.testsuite",
]


# ---------------------------------------------------------------------------
# built-in discovery over a real package directory
# ---------------------------------------------------------------------------


def test_builtin_imports_plugin_modules_and_skips_test_modules(
        pm, plugins_root, executed, monkeypatch):
    write_tree(plugins_root, FILTER_TREE)
    install_plugins_module(__path__=[str(plugins_root)])
    spy = ImportSpy(delegate=True)
    monkeypatch.setattr(pm, "importlib", spy)

    assert pm.PluginManager.discover_builtin_plugins() is None

    assert sorted(spy.names) == FILTER_TREE_IMPORTED
    assert all(kwargs == {} and len(args) == 1 for args, kwargs in spy.calls)
    # The walk itself imports the `tests` package that it descends into; the
    # modules below it and the skipped plain modules never run.
    assert sorted(executed) == sorted(FILTER_TREE_IMPORTED + ["zelmic.plugins.alpha.tests"])
    assert len(executed) == len(set(executed))
    for skipped in ("alpha.tests.beta", "alpha.unittests", "tests"):
        assert PKG + "." + skipped not in sys.modules


def test_builtin_second_call_imports_nothing_anew(pm, plugins_root, executed, monkeypatch):
    write_tree(plugins_root, FILTER_TREE)
    install_plugins_module(__path__=[str(plugins_root)])
    pm.PluginManager.discover_builtin_plugins()
    ran_first = list(executed)

    spy = ImportSpy(delegate=True)
    monkeypatch.setattr(pm, "importlib", spy)
    assert pm.PluginManager().discover_builtin_plugins() is None

    assert executed == ran_first
    # the package is still walked in full
    assert sorted(spy.names) == FILTER_TREE_IMPORTED


def test_builtin_plugin_that_raises_stops_discovery(pm, plugins_root, executed):
    write_tree(
        plugins_root,
        {
            "alpha/__init__.py": None,
            "alpha/beta.py": PLUGIN_SOURCE + "raise RuntimeError('broken plugin')\n",
            "alpha/gamma.py": None,
        },
    )
    install_plugins_module(__path__=[str(plugins_root)])

    with pytest.raises(RuntimeError, match="^broken plugin$"):
        pm.PluginManager.discover_builtin_plugins()

    assert executed == ["zelmic.plugins.alpha", "zelmic.plugins.alpha.beta"]
    assert "zelmic.plugins.alpha" in sys.modules
    assert "zelmic.plugins.alpha.gamma" not in sys.modules


def test_builtin_fallback_walks_directory_of_plain_module(pm, plugins_root, monkeypatch):
    # `zelmic.plugins` is a plain module: no __path__, only __file__.
    write_tree(plugins_root, {"one.py": None, "two.py": None, "tests.py": None})
    install_plugins_module(__file__=str(plugins_root / "__init__.py"))
    walk = WalkSpy()
    spy = ImportSpy(delegate=False)
    monkeypatch.setattr(pm, "pkgutil", walk)
    monkeypatch.setattr(pm, "importlib", spy)

    assert pm.PluginManager.discover_builtin_plugins() is None

    assert sys.exc_info() == (None, None, None)
    (args, kwargs), = walk.calls
    assert kwargs == {}
    assert type(args[0]) is list and args[0] == [str(plugins_root)]
    assert args[1] == "zelmic.plugins."
    assert sorted(spy.names) == ["zelmic.plugins.one", "zelmic.plugins.two"]


def test_builtin_fallback_uses_module_os_path_dirname(pm, plugins_root, monkeypatch):
    dirname_calls = []

    def dirname(*args, **kwargs):
        dirname_calls.append((args, kwargs))
        return "/made/up/dir"

    fake_os = types.SimpleNamespace(path=types.SimpleNamespace(dirname=dirname))
    walk = WalkSpy(items=walked("zelmic.plugins.solo"))
    spy = ImportSpy(delegate=False)
    monkeypatch.setattr(pm, "os", fake_os)
    monkeypatch.setattr(pm, "pkgutil", walk)
    monkeypatch.setattr(pm, "importlib", spy)
    install_plugins_module(__file__="/elsewhere/plugins/__init__.py")

    pm.PluginManager.discover_builtin_plugins()

    assert dirname_calls == [(("/elsewhere/plugins/__init__.py",), {})]
    assert walk.calls == [((["/made/up/dir"], "zelmic.plugins."), {})]
    assert spy.calls == [(("zelmic.plugins.solo",), {})]
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize(
    "make_module, error_type",
    [
        # neither __path__ nor __file__
        (lambda: install_plugins_module(), ImportError),
        # not importable at all
        (lambda: sys.modules.__setitem__(PKG, None), ModuleNotFoundError),
    ],
    ids=["no-path-no-file", "not-importable"],
)
def test_builtin_fallback_failure_reaches_caller_chained(
        pm, plugins_root, monkeypatch, make_module, error_type):
    make_module()
    walk = WalkSpy(items=[])
    monkeypatch.setattr(pm, "pkgutil", walk)

    with pytest.raises(error_type) as info:
        pm.PluginManager.discover_builtin_plugins()

    # raised while the first ImportError was being handled
    assert isinstance(info.value.__context__, ImportError)
    assert walk.calls == []


def test_builtin_non_import_error_from_locating_package_propagates(pm, plugins_root, monkeypatch):
    error = RuntimeError("path lookup failed")
    lookups = []

    class ExplodingPath(types.ModuleType):
        @property
        def __path__(self):
            # fails once; afterwards it looks like a plain module
            lookups.append(1)
            if len(lookups) == 1:
                raise error
            raise AttributeError("__path__")

    # __file__ is there, so a fallback would succeed: it must not run.
    install_plugins_module(ExplodingPath, __file__=str(plugins_root / "__init__.py"))
    walk = WalkSpy(items=[])
    monkeypatch.setattr(pm, "pkgutil", walk)

    with pytest.raises(RuntimeError) as info:
        pm.PluginManager.discover_builtin_plugins()

    assert info.value is error
    assert info.value.__context__ is None
    assert walk.calls == []


# ---------------------------------------------------------------------------
# built-in discovery with the module's pkgutil / importlib replaced
# ---------------------------------------------------------------------------


class OpaquePath:
    """A search path object that is neither a list nor iterable."""


@pytest.mark.parametrize("package_name", ["zelmic.plugins", "acme.plugins"])
def test_builtin_walks_package_path_object_with_name_prefix(
        pm, plugins_root, monkeypatch, package_name):
    path = OpaquePath()
    install_plugins_module(__path__=path, __name__=package_name)
    walk = WalkSpy(items=walked(package_name + ".alpha", package_name + ".alpha.beta"))
    spy = ImportSpy(delegate=False)
    monkeypatch.setattr(pm, "pkgutil", walk)
    monkeypatch.setattr(pm, "importlib", spy)

    assert pm.PluginManager.discover_builtin_plugins() is None

    (args, kwargs), = walk.calls
    assert kwargs == {}
    assert len(args) == 2
    assert args[0] is path
    assert args[1] == package_name + "."
    assert spy.calls == [
        ((package_name + ".alpha",), {}),
        ((package_name + ".alpha.beta",), {}),
    ]


@pytest.mark.parametrize(
    "name, imported",
    [
        ("zelmic.plugins.alpha", True),
        ("zelmic.plugins.alpha.beta", True),
        ("zelmic.plugins.alpha.tests", False),
        ("zelmic.plugins.alpha.tests.beta", False),
        ("zelmic.plugins.alpha.unittests", False),
        ("zelmic.plugins.alpha.testsuite", True),
        ("zelmic.plugins.alpha.test", True),
        ("zelmic.plugins.tests", False),
        ("zelmic.plugins.alphatests", False),
        ("zelmic.plugins.alpha.tests_extra", True),
        ("zelmic.plugins.tests.alpha", False),
        ("zelmic.other.alpha", False),
        ("plugins.alpha", False),
        ("zelmic.pluginsx.alpha", False),
        ("acme.plugins.alpha", True),
    ],
)
def test_builtin_name_filter(pm, plugins_root, monkeypatch, name, imported):
    install_plugins_module(__path__=[str(plugins_root)])
    spy = ImportSpy(delegate=False)
    monkeypatch.setattr(pm, "pkgutil", WalkSpy(items=walked(name)))
    monkeypatch.setattr(pm, "importlib", spy)

    pm.PluginManager.discover_builtin_plugins()

    assert spy.names == ([name] if imported else [])


class EndsWithAnswer(str):
    """A module name whose endswith gives a fixed answer and records its calls."""

    answer = None
    calls = None

    def endswith(self, *args, **kwargs):
        type(self).calls.append((args, kwargs))
        return type(self).answer


@pytest.mark.parametrize(
    "answer, imported",
    [
        ([0], False),  # a true value that is not a bool: skipped
        ([], True),  # a false value that is not a bool: imported
    ],
)
def test_builtin_endswith_result_goes_through_truth_test(
        pm, plugins_root, monkeypatch, answer, imported):
    EndsWithAnswer.answer = answer
    EndsWithAnswer.calls = []
    name = EndsWithAnswer("zelmic.plugins.alpha")
    install_plugins_module(__path__=[str(plugins_root)])
    spy = ImportSpy(delegate=False)
    monkeypatch.setattr(pm, "pkgutil", WalkSpy(items=[(None, name, False)]))
    monkeypatch.setattr(pm, "importlib", spy)

    pm.PluginManager.discover_builtin_plugins()

    assert EndsWithAnswer.calls == [(("tests",), {})]
    if imported:
        assert len(spy.calls) == 1 and spy.calls[0][0][0] is name
    else:
        assert spy.calls == []


@pytest.mark.parametrize("bad_item", [("f", "zelmic.plugins.b"),
                                      ("f", "zelmic.plugins.b", True, 4)])
def test_builtin_walk_item_of_wrong_length_raises_value_error(
        pm, plugins_root, monkeypatch, bad_item):
    install_plugins_module(__path__=[str(plugins_root)])
    spy = ImportSpy(delegate=False)
    items = walked("zelmic.plugins.a") + [bad_item] + walked("zelmic.plugins.c")
    monkeypatch.setattr(pm, "pkgutil", WalkSpy(items=items))
    monkeypatch.setattr(pm, "importlib", spy)

    with pytest.raises(ValueError):
        pm.PluginManager.discover_builtin_plugins()

    assert spy.names == ["zelmic.plugins.a"]


def test_builtin_walk_failures_reach_caller(pm, plugins_root, monkeypatch):
    install_plugins_module(__path__=[str(plugins_root)])
    spy = ImportSpy(delegate=False)
    monkeypatch.setattr(pm, "importlib", spy)

    error = OSError("walk failed")
    monkeypatch.setattr(pm, "pkgutil", WalkSpy(error=error))
    with pytest.raises(OSError) as info:
        pm.PluginManager.discover_builtin_plugins()
    assert info.value is error

    def failing_walk():
        yield (None, "zelmic.plugins.a", False)
        raise error
        yield (None, "zelmic.plugins.b", False)  # pragma: no cover

    monkeypatch.setattr(pm, "pkgutil", WalkSpy(items=failing_walk()))
    with pytest.raises(OSError) as info:
        pm.PluginManager.discover_builtin_plugins()
    assert info.value is error
    assert spy.names == ["zelmic.plugins.a"]


def test_builtin_import_failure_from_import_module_propagates(pm, plugins_root, monkeypatch):
    install_plugins_module(__path__=[str(plugins_root)])
    error = ImportError("plugin cannot load")
    calls = []

    def import_module(name):
        calls.append(name)
        if name.endswith(".b"):
            raise error

    monkeypatch.setattr(pm, "importlib", types.SimpleNamespace(import_module=import_module))
    monkeypatch.setattr(pm, "pkgutil", WalkSpy(items=walked(
        "zelmic.plugins.a", "zelmic.plugins.b", "zelmic.plugins.c")))

    # an ImportError from a plugin is not mistaken for a missing package
    with pytest.raises(ImportError) as info:
        pm.PluginManager.discover_builtin_plugins()
    assert info.value is error
    assert calls == ["zelmic.plugins.a", "zelmic.plugins.b"]


# ---------------------------------------------------------------------------
# fixtures and helpers: external discovery
# ---------------------------------------------------------------------------


@pytest.fixture
def events(pm, monkeypatch):
    """One list for debug messages and plugin loads, in the order they happen."""
    record = types.ModuleType(LOAD_RECORD)
    record.events = []
    monkeypatch.setitem(sys.modules, LOAD_RECORD, record)

    class Log:
        def debug(self, *args, **kwargs):
            assert kwargs == {} and len(args) == 1
            record.events.append(("debug", args[0]))

    monkeypatch.setattr(pm, "log", Log())
    return record.events


def load_source(extra=""):
    return f"import {LOAD_RECORD}\n{LOAD_RECORD}.events.append(('load', __name__))\n{extra}"


@pytest.fixture
def make_dist(tmp_path, monkeypatch, events):
    """Installs a made-up distribution `example-dist` in a temp dir, and makes
    that dir the only place on sys.path with installed distributions: the
    entry points that discovery sees are the ones the test declares."""
    site = tmp_path / "site"
    module_names = []

    def make(entry_points_text, modules):
        write_distribution(site, "example-dist", entry_points_text, modules)
        module_names.extend(modules)
        monkeypatch.setattr(sys, "path", [str(site)] + without_distributions(sys.path))

    yield make
    for name in module_names:
        sys.modules.pop(name, None)
    importlib.invalidate_caches()


class Text:
    """An object whose str() is the given text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class EntryPointsSpy:
    """Stands in for `entry_points`; `behaviour(args, kwargs)` gives the result."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.behaviour(args, kwargs)


class GroupMapping:
    """The all-groups result of an older entry_points(): records get calls."""

    def __init__(self, groups):
        self.groups = groups
        self.get_calls = []

    def get(self, *args, **kwargs):
        self.get_calls.append((args, kwargs))
        return self.groups.get(*args, **kwargs)


def raising_on_group(error, result):
    def behaviour(args, kwargs):
        if "group" in kwargs:
            raise error
        return result

    return behaviour


# ---------------------------------------------------------------------------
# external discovery against a made-up installed distribution
# ---------------------------------------------------------------------------


def test_external_logs_and_loads_each_entry_point_in_order(pm, make_dist, events):
    make_dist(
        "[zelmic.plugins]\nfirst = ext_first\nsecond = ext_second:thing\n",
        {"ext_first": load_source(), "ext_second": load_source("thing = object()\n")},
    )

    assert pm.PluginManager.discover_external_plugins() is None

    assert events == [
        ("debug", "Loading external plugin first from ext_first"),
        ("load", "ext_first"),
        ("debug", "Loading external plugin second from ext_second"),
        ("load", "ext_second"),
    ]


def test_external_load_failure_stops_discovery(pm, make_dist, events):
    make_dist(
        "[zelmic.plugins]\nfirst = ext_ok\nbroken = ext_broken\nthird = ext_third\n",
        {
            "ext_ok": load_source(),
            "ext_broken": load_source("raise RuntimeError('broken external plugin')\n"),
            "ext_third": load_source(),
        },
    )

    with pytest.raises(RuntimeError, match="^broken external plugin$"):
        pm.PluginManager().discover_external_plugins()

    assert events == [
        ("debug", "Loading external plugin first from ext_ok"),
        ("load", "ext_ok"),
        ("debug", "Loading external plugin broken from ext_broken"),
        ("load", "ext_broken"),
    ]
    assert "ext_third" not in sys.modules


def test_external_group_is_read_from_module_attribute(pm, make_dist, events, monkeypatch):
    make_dist(
        "[zelmic.plugins]\nmain = ext_main\n\n[zelmic.alt]\nalt = ext_alt\n",
        {"ext_main": load_source(), "ext_alt": load_source()},
    )
    monkeypatch.setattr(pm, "ENTRYPOINT_GROUP", "zelmic.alt")

    pm.PluginManager.discover_external_plugins()

    assert events == [("debug", "Loading external plugin alt from ext_alt"), ("load", "ext_alt")]
    assert "ext_main" not in sys.modules


def test_external_no_entry_points_writes_nothing(pm, make_dist, events, monkeypatch):
    make_dist("[zelmic.other]\nother = ext_other\n", {"ext_other": load_source()})
    monkeypatch.setattr(pm, "ENTRYPOINT_GROUP", "zelmic.no-such-group-for-tests")

    assert pm.PluginManager.discover_external_plugins() is None

    assert events == []
    assert "ext_other" not in sys.modules


# ---------------------------------------------------------------------------
# external discovery with `entry_points` replaced
# ---------------------------------------------------------------------------


def test_external_queries_group_by_keyword_and_formats_with_str(pm, events, monkeypatch):
    eps = [FakeEntryPoint(7, Text("pkg.connect"), events)]
    spy = EntryPointsSpy(lambda args, kwargs: eps)
    monkeypatch.setattr(pm, "entry_points", spy)

    assert pm.PluginManager.discover_external_plugins() is None

    assert spy.calls == [((), {"group": "zelmic.plugins"})]
    assert events == [("debug", "Loading external plugin 7 from pkg.connect"), ("load", 7, (), {})]


class OldTypeError(TypeError):
    pass


@pytest.mark.parametrize("error_type", [TypeError, OldTypeError])
def test_external_type_error_falls_back_to_all_groups(pm, events, monkeypatch, error_type):
    mapping = GroupMapping(
        {"zelmic.plugins": [FakeEntryPoint("example", "example_pkg.connect", events)]})
    spy = EntryPointsSpy(
        raising_on_group(error_type("unexpected keyword argument 'group'"), mapping))
    monkeypatch.setattr(pm, "entry_points", spy)

    assert pm.PluginManager.discover_external_plugins() is None

    assert sys.exc_info() == (None, None, None)
    assert spy.calls == [((), {"group": "zelmic.plugins"}), ((), {})]
    (args, kwargs), = mapping.get_calls
    assert kwargs == {}
    assert args[0] == "zelmic.plugins"
    assert type(args[1]) is list and args[1] == []
    assert events == [
        ("debug", "Loading external plugin example from example_pkg.connect"),
        ("load", "example", (), {}),
    ]


def test_external_fallback_without_the_group_loads_nothing(pm, events, monkeypatch):
    spy = EntryPointsSpy(raising_on_group(TypeError("no group"), {"other.group": ["never used"]}))
    monkeypatch.setattr(pm, "entry_points", spy)

    assert pm.PluginManager.discover_external_plugins() is None

    assert events == []
    assert sys.exc_info() == (None, None, None)


def test_external_fallback_reads_group_again(pm, events, monkeypatch):
    monkeypatch.setattr(pm, "ENTRYPOINT_GROUP", "zelmic.first")
    mapping = GroupMapping({})

    def behaviour(args, kwargs):
        if kwargs:
            pm.ENTRYPOINT_GROUP = "zelmic.second"
            raise TypeError("no group")
        return mapping

    spy = EntryPointsSpy(behaviour)
    monkeypatch.setattr(pm, "entry_points", spy)

    pm.PluginManager.discover_external_plugins()

    assert spy.calls[0] == ((), {"group": "zelmic.first"})
    assert mapping.get_calls == [(("zelmic.second", []), {})]


@pytest.mark.parametrize(
    "fallback, error_type",
    [
        ("raises", RuntimeError),
        ("no-get", AttributeError),
    ],
)
def test_external_fallback_failure_carries_type_error_as_context(
        pm, events, monkeypatch, fallback, error_type):
    type_error = TypeError("no group")

    def behaviour(args, kwargs):
        if kwargs:
            raise type_error
        if fallback == "raises":
            raise RuntimeError("all groups failed")
        return object()  # has no get method

    monkeypatch.setattr(pm, "entry_points", EntryPointsSpy(behaviour))

    with pytest.raises(error_type) as info:
        pm.PluginManager.discover_external_plugins()

    assert info.value.__context__ is type_error
    assert events == []


def test_external_other_query_error_propagates_unchanged(pm, events, monkeypatch):
    error = ValueError("query failed")
    spy = EntryPointsSpy(raising_on_group(error, GroupMapping({})))
    monkeypatch.setattr(pm, "entry_points", spy)

    with pytest.raises(ValueError) as info:
        pm.PluginManager.discover_external_plugins()

    assert info.value is error
    assert info.value.__context__ is None
    assert spy.calls == [((), {"group": "zelmic.plugins"})]


class FailingAttribute(FakeEntryPoint):
    def __init__(self, failing, events):
        super().__init__("bad", "bad.mod", events)
        self.failing = failing

    def __getattribute__(self, attr):
        if attr == object.__getattribute__(self, "failing"):
            raise LookupError(attr + " unreadable")
        return object.__getattribute__(self, attr)


@pytest.mark.parametrize("failing", ["name", "module", "debug"])
def test_external_loop_failure_stops_discovery(pm, events, monkeypatch, failing):
    if failing == "debug":
        class FailingLog:
            def debug(self, message):
                if "bad" in message:
                    raise LookupError("debug unusable")
                events.append(("debug", message))

        monkeypatch.setattr(pm, "log", FailingLog())
        bad = FakeEntryPoint("bad", "bad.mod", events)
    else:
        bad = FailingAttribute(failing, events)
    eps = [FakeEntryPoint("good", "good.mod", events), bad,
           FakeEntryPoint("later", "later.mod", events)]
    monkeypatch.setattr(pm, "entry_points", EntryPointsSpy(lambda args, kwargs: eps))

    with pytest.raises(LookupError):
        pm.PluginManager.discover_external_plugins()

    assert events == [("debug", "Loading external plugin good from good.mod"),
                      ("load", "good", (), {})]


# ---------------------------------------------------------------------------
# beside a plugin distribution that the environment has installed
# ---------------------------------------------------------------------------

FOREIGN_PLUGIN = "raise AssertionError('loaded an entry point that no test declared')\n"
LIST_GROUP = ("import importlib.metadata as m; "
              "print(sorted(ep.name for ep in m.entry_points(group='zelmic.plugins')))")


def test_tests_that_meet_entry_points_pass_beside_an_installed_plugin(tmp_path, request):
    """A distribution unrelated to the tests declares an entry point of the
    group, as users' plugins do; the tests that discover or load entry
    points still pass, since each sees only the ones that it declares."""
    site = tmp_path / "site"
    write_distribution(site, "unrelated-plugin", "[zelmic.plugins]\nunrelated = unrelated_plugin\n",
                       {"unrelated_plugin": FOREIGN_PLUGIN})
    env = with_search_path(os.environ, site)
    listed = subprocess.run([sys.executable, "-c", LIST_GROUP], env=env,
                            capture_output=True, text=True)
    assert listed.stdout.split() == ["['unrelated']"], listed.stderr
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           __file__, str(TESTS / "test_readme.py"),
                           "--deselect", request.node.nodeid],
                          cwd=request.config.rootpath, env=env, capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
