"""Tree text of print_tree and the manager's repr."""
import collections
import sys
import types

import pytest

from model import pluginmanager_model as model
from support import GlueLeaf

WORKED_DATA = {
    "beta": {"single": {"cls": "BetaConn", "path": "/opt/beta"}},
    "alpha": {"cls": "AlphaConn", "path": "/opt/alpha"},
}
WORKED_BODY = [
    "  |__ alpha",
    "  |  |__ cls = AlphaConn",
    "  |  |__ path = /opt/alpha",
    "  |__ beta",
    "    |__ single",
    "      |__ cls = BetaConn",
    "      |__ path = /opt/beta",
]


def header(manager):
    return "plugins (" + str(type(manager)) + " at " + hex(id(manager)) + ") "


class Leaf:
    """A class used as a leaf value."""


class Shout(str):
    def __str__(self):
        return "SHOUT"


class EqualsEmpty:
    """True in a truth test, yet equal to an empty dict."""

    def __bool__(self):
        return True

    def __eq__(self, other):
        return other == {}

    __hash__ = object.__hash__


class BadStr:
    def __str__(self):
        raise ValueError("no text for this leaf")


# ---------------------------------------------------------------------------
# print_tree
# ---------------------------------------------------------------------------


def test_print_tree_worked_example(manager):
    assert manager.print_tree(WORKED_DATA) == "\n".join(["plugin"] + WORKED_BODY)


@pytest.mark.parametrize(
    "data, kwargs, expected",
    [
        # empty and false values drop even the first line
        ({}, {}, ""),
        (None, {}, ""),
        (0, {}, ""),
        ("", {}, ""),
        ([], {"output": "root"}, ""),
        (EqualsEmpty(), {}, ""),
        # a non-dict at the top level is one leaf line
        ("x", {}, "plugin = x"),
        (5, {"output": "root"}, "root = 5"),
        (Shout("quiet"), {}, "plugin = SHOUT"),
        (("a", 1), {}, "plugin = ('a', 1)"),
        # one level
        ({"a": 1}, {"output": "root"}, "root\n  |__ a = 1"),
        ({"b": 1, "a": 2, "c": 3}, {}, "plugin\n  |__ a = 2\n  |__ b = 1\n  |__ c = 3"),
        # the only key is also the last key: two-character prefix below it
        ({"a": {"b": 1, "c": 2}}, {}, "plugin\n  |__ a\n    |__ b = 1\n    |__ c = 2"),
        # empty and false children leave a bare bar line each
        ({"k": {}, "z": 0}, {}, "plugin\n  |\n  |"),
        ({"a": 1, "z": {}}, {}, "plugin\n  |__ a = 1\n  |"),
        ({"a": {"e": {}}, "b": 1}, {}, "plugin\n  |__ a\n  |  |\n  |__ b = 1"),
        ({"z": {"e": {}, "f": None}}, {}, "plugin\n  |__ z\n    |\n    |"),
        ({"a": {"b": False}}, {"output": ""}, "\n  |__ a\n    |"),
        # a non-last key keeps the bar for its whole block, the last key does not
        (
            {"a": {"x": {"p": 1}, "y": 2}, "b": 3},
            {},
            "plugin\n  |__ a\n  |  |__ x\n  |  |  |__ p = 1\n  |  |__ y = 2\n  |__ b = 3",
        ),
        (
            {"a": 1, "b": {"x": {"p": 1}, "y": 2}},
            {},
            "plugin\n  |__ a = 1\n  |__ b\n    |__ x\n    |  |__ p = 1\n    |__ y = 2",
        ),
        # child text is split at line breaks, so a multi-line leaf is prefixed too
        ({"a": "x\ny", "b": 1}, {}, "plugin\n  |__ a = x\n  |y\n  |__ b = 1"),
        ({"a": "x\ny"}, {}, "plugin\n  |__ a = x\n  y"),
        # sorted with Python's ordering: upper case before lower case
        ({"b": 1, "B": 2, "a b": 3}, {}, "plugin\n  |__ B = 2\n  |__ a b = 3\n  |__ b = 1"),
        # dict subclasses count as dicts
        (collections.OrderedDict([("b", 1), ("a", 2)]), {}, "plugin\n  |__ a = 2\n  |__ b = 1"),
        ({"d": collections.defaultdict(int, q=1)}, {}, "plugin\n  |__ d\n    |__ q = 1"),
    ],
)
def test_print_tree_text(manager, data, kwargs, expected):
    assert manager.print_tree(data, **kwargs) == expected


@pytest.mark.parametrize(
    "data, expected",
    [
        # one-byte characters beyond ASCII
        ({"\xe9": 1, "a": "\xfc\n\xdf"}, "plugin\n  |__ a = \xfc\n  |\xdf\n  |__ \xe9 = 1"),
        # the first wide character arrives after narrow text
        (
            {"a": {"b": "x"}, "z": {"\u20ac": "1\n2", "y": "3"}},
            "plugin\n  |__ a\n  |  |__ b = x\n  |__ z\n    |__ y = 3\n    |__ \u20ac = 1\n    2",
        ),
        ({"\U0001f600": {"k": "v\nw"}, "a": "\u20ac"},
         "plugin\n  |__ a = \u20ac\n  |__ \U0001f600\n    |__ k = v\n    w"),
        # a line that is a str subclass is joined by the general rules, in
        # narrow and in wide text
        (
            {"a": {"b": GlueLeaf(), "c": 1}, "\xe9": {"x": "\u20ac"}},
            "plugin\n  |__ a\n  |  |__ b = g\u20ac\n  |  |h\n  |  |__ c = 1\n"
            "  |__ \xe9\n    |__ x = \u20ac",
        ),
        (
            {"a": "\u20ac", "b": {"c": {"d": GlueLeaf()}}},
            "plugin\n  |__ a = \u20ac\n  |__ b\n    |__ c\n      |__ d = g\u20ac\n      h",
        ),
        (
            {"\u20ac": 1, "b": {"c": {"d": GlueLeaf()}}},
            "plugin\n  |__ b\n  |  |__ c\n  |    |__ d = g\u20ac\n  |    h\n  |__ \u20ac = 1",
        ),
    ],
)
def test_print_tree_text_beyond_ascii(manager, data, expected):
    text = manager.print_tree(data)
    assert text == expected
    # the str is built as the interpreter builds it: same encoding, same hash
    assert text.encode() == expected.encode()
    assert hash(text) == hash(expected)


class Folding(str):
    """Keeps its class through split(), str() and + from the right, until
    the left side of a + holds a character beyond ASCII: then it gives the
    plain ASCII str of both sides, those characters dropped."""

    def __str__(self):
        return self

    def split(self, sep):
        return [Folding(piece) for piece in str.split(self, sep)]

    def __radd__(self, other):
        joined = other + str.__str__(self)
        if joined.isascii():
            return Folding(joined)
        return joined.encode("ascii", "ignore").decode("ascii")


class SplitFails(str):
    """Text whose split() yields its lines, then raises."""

    def __str__(self):
        return self

    def __radd__(self, other):
        return SplitFails(other + str.__str__(self))

    def split(self, sep):
        yield from str.split(self, sep)
        raise LookupError("split")


class SplitFailsLeaf:
    def __str__(self):
        return SplitFails("v")


@pytest.mark.parametrize("data", [{"a": SplitFailsLeaf()}, {"a": {"b": 1, "c": SplitFailsLeaf()}}],
                         ids=["leaf", "leaf below a node"])
def test_print_tree_error_while_iterating_child_lines_propagates(manager, data):
    with pytest.raises(LookupError, match="split"):
        model.PluginManager().print_tree(data)
    with pytest.raises(LookupError, match="split"):
        manager.print_tree(data)


class FoldingLeaf:
    def __str__(self):
        return Folding("v")


@pytest.mark.parametrize(
    "data",
    [
        {"\xe9": {"a": FoldingLeaf()}},
        {"b": 1, "z": {"\xe9": {"a": FoldingLeaf(), "c": "x"}}},
        {"\u20ac": {"a": FoldingLeaf()}},
        {"b": "\u20ac", "z": {"\xe9": {"a": FoldingLeaf()}}},
    ],
    ids=["one-byte key", "one-byte key deeper, with siblings", "wide key",
         "wide sibling before"],
)
def test_print_tree_text_made_ascii_again_is_an_ascii_str(manager, data):
    """Text that left the rendering buffer holding characters beyond ASCII
    and came back without them: the result is the str the interpreter
    makes of that text."""
    text = manager.print_tree(data)
    expected = model.PluginManager().print_tree(data)
    assert text == expected and hash(text) == hash(expected)
    fresh = text.encode().decode()
    assert text.isascii() == fresh.isascii()
    assert sys.getsizeof(text) == sys.getsizeof(fresh)


def test_print_tree_leaf_class_shows_as_its_str(manager):
    text = manager.print_tree({"data": {"single_rp": {"cls": Leaf, "path": "/x.py"}}})
    assert text == (
        "plugin\n  |__ data\n    |__ single_rp\n"
        f"      |__ cls = <class '{Leaf.__module__}.Leaf'>\n      |__ path = /x.py"
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda m, d: m.print_tree(d),
        lambda m, d: m.print_tree(data=d),
        lambda m, d: m.print_tree(d, "plugin"),
        lambda m, d: m.print_tree(output="plugin", data=d),
    ],
    ids=["positional", "data-keyword", "output-positional", "both-keywords"],
)
def test_print_tree_output_default_and_keywords(manager, call):
    assert call(manager, {"a": 1}) == "plugin\n  |__ a = 1"


def test_print_tree_output_by_keyword(manager):
    assert manager.print_tree(data={"a": {"b": 1}}, output="top") == "top\n  |__ a\n    |__ b = 1"


def test_print_tree_recurses_through_self_with_keywords(pm):
    calls = []

    class Recording(pm.PluginManager):
        def print_tree(self, *args, **kwargs):
            calls.append((args, kwargs))
            if kwargs.get("output") == "__ b":
                return "__ b (overridden)\nsecond"
            return super().print_tree(*args, **kwargs)

    data = {"b": {"x": 1}, "a": {"y": 2}}
    text = Recording().print_tree(data)

    assert calls == [
        ((data,), {}),
        ((), {"data": {"y": 2}, "output": "__ a"}),
        ((), {"data": 2, "output": "__ y"}),
        ((), {"data": {"x": 1}, "output": "__ b"}),
    ]
    assert calls[1][1]["data"] is data["a"]
    assert text == "plugin\n  |__ a\n  |  |__ y = 2\n  |__ b (overridden)\n  second"


class KeysSubset(dict):
    def keys(self):
        return ["b"]


class TaggedItems(dict):
    def __getitem__(self, key):
        return "tagged-" + dict.__getitem__(self, key)


@pytest.mark.parametrize(
    "data, expected",
    [
        (KeysSubset(a="1", b="2"), "plugin\n  |__ b = 2"),
        (TaggedItems(a="1"), "plugin\n  |__ a = tagged-1"),
    ],
    ids=["keys-method", "subscription"],
)
def test_print_tree_reads_dict_subclass_through_keys_and_subscription(manager, data, expected):
    assert manager.print_tree(data) == expected


@pytest.mark.parametrize(
    "data",
    [
        {"a": 1, 2: 3},  # keys cannot be ordered with each other
        {1: "x"},  # a key that is not a str
        {b"a": 1},
        {"a": {None: 1}},
        {"a": {("p",): 1, "q": 2}},
    ],
)
def test_print_tree_rejects_bad_keys(manager, data):
    with pytest.raises(TypeError):
        manager.print_tree(data)


@pytest.mark.parametrize("data", [BadStr(), {"a": BadStr()}, {"a": {"b": 1, "c": BadStr()}}])
def test_print_tree_propagates_failing_leaf_str(manager, data):
    with pytest.raises(ValueError, match="^no text for this leaf$"):
        manager.print_tree(data)


def test_print_tree_large_tree(manager):
    # 20,000 leaves, all true values
    data = {f"k{i:03d}": {f"l{j:02d}": i * 100 + j + 1 for j in range(100)} for i in range(200)}

    text = manager.print_tree(data)

    assert len(text.split("\n")) == 1 + 200 * 101
    assert text == model.PluginManager().print_tree(data)


def test_print_tree_deep_tree(manager):
    depth = 200
    data = 1
    for _ in range(depth):
        data = {"n": data}
    expected = ["plugin"] + ["  " * d + "  |__ n" for d in range(depth)]
    expected[-1] += " = 1"

    assert manager.print_tree(data) == "\n".join(expected)


# ---------------------------------------------------------------------------
# __repr__
# ---------------------------------------------------------------------------


def test_repr_of_empty_registry_is_empty(manager):
    assert repr(manager) == ""


def test_repr_worked_example(manager):
    manager._plugins = WORKED_DATA
    text = repr(manager)
    assert text == "\n".join([header(manager)] + WORKED_BODY)
    assert text.startswith("plugins (<class 'zelmic.core.pluginmanager.PluginManager'> at 0x")
    assert text.split("\n")[0].endswith(") ")


def test_repr_header_names_the_subclass(pm, supported):
    class Sub(pm.PluginManager):
        pass

    sub = Sub()
    sub._plugins["a"] = 1
    header = f"plugins (<class '{Sub.__module__}.{Sub.__qualname__}'> at {hex(id(sub))}) "
    assert repr(sub) == header + "\n  |__ a = 1"


def test_repr_goes_through_print_tree_with_keywords(pm, supported):
    calls = []
    result = object()

    class Recording(pm.PluginManager):
        def print_tree(self, *args, **kwargs):
            calls.append((args, kwargs))
            return result

    manager = Recording()
    assert manager.__repr__() is result

    (args, kwargs), = calls
    assert args == ()
    assert set(kwargs) == {"data", "output"}
    assert kwargs["data"] is manager._plugins
    assert kwargs["output"] == header(manager)


def test_repr_reads_plugins_attribute_not_property(pm, supported):
    class GuardedProperty(pm.PluginManager):
        @property
        def plugins(self):
            raise AssertionError("the plugins property was used")

    manager = GuardedProperty()
    manager._plugins["a"] = {"b": 1}
    assert repr(manager) == header(manager) + "\n  |__ a\n    |__ b = 1"


def test_repr_without_plugins_attribute_raises(manager):
    del manager._plugins
    with pytest.raises(AttributeError):
        repr(manager)


def made_up_class(monkeypatch, module_name, class_name, file):
    """A class defined in a made-up module whose file is `file`."""
    module = types.ModuleType(module_name)
    module.__file__ = file
    monkeypatch.setitem(sys.modules, module_name, module)
    cls = type(class_name, (), {"__module__": module_name})
    setattr(module, class_name, cls)
    return cls


def test_repr_of_registered_classes(manager, monkeypatch):
    alpha = made_up_class(monkeypatch, "alpha_pkg", "AlphaConn", "/opt/alpha_pkg/conn.py")
    beta = made_up_class(monkeypatch, "beta_pkg", "BetaConn", "/opt/beta_pkg/conn.py")
    manager.register_plugin(alpha, os="alphaos")
    manager.register_plugin(beta, os="alphaos", platform="p1", chassis_type="dual_rp")

    assert repr(manager) == "\n".join(
        [
            header(manager),
            "  |__ alphaos",
            "    |__ data",
            "    |  |__ single_rp",
            "    |    |__ cls = <class 'alpha_pkg.AlphaConn'>",
            "    |    |__ path = /opt/alpha_pkg/conn.py",
            "    |__ p1",
            "      |__ data",
            "        |__ dual_rp",
            "          |__ cls = <class 'beta_pkg.BetaConn'>",
            "          |__ path = /opt/beta_pkg/conn.py",
        ]
    )


# ---- order of the lookups around the recursive call ------------------------------


def _tracing_manager(pm, events, names):
    class Tracing(pm.PluginManager):
        def __getattribute__(self, name):
            if name in names:
                events.append("." + name)
            return object.__getattribute__(self, name)

    return Tracing()


def test_print_tree_looks_the_method_up_before_reading_the_child(pm):
    events = []

    class Node(dict):
        def __getitem__(self, key):
            events.append("[%s]" % key)
            return dict.__getitem__(self, key)

    manager = _tracing_manager(pm, events, {"print_tree"})
    manager.print_tree(Node(a=1, b=2))
    # the outer call, then per key: the method, then the child value
    assert events == [".print_tree", ".print_tree", "[a]", ".print_tree", "[b]"]


def test_repr_looks_print_tree_up_before_reading_the_registry(pm, supported):
    events = []
    manager = _tracing_manager(pm, events, {"print_tree", "_plugins"})
    events.clear()  # __init__ sets attributes but reads none of these
    repr(manager)
    assert events == [".print_tree", "._plugins"]
