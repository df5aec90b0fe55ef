"""Hostile inputs: objects that raise or answer oddly wherever the manager
calls back into Python.

Every case runs against a manager that already holds two registrations. It
must end as an ordinary Python implementation would end: with its regular
result, with ConnectionInfraError, or with the exception that the hostile
object raised. Afterwards the interpreter is still alive, the garbage
collector finds nothing broken, the same manager re-initialised and a new
manager both work, and a registration that failed left the tree as it was.

Cases that recurse without end run in a child interpreter: they must end in
RecursionError, and if the C stack overflows instead, one test fails rather
than the whole run ending.
"""
import gc
import subprocess
import sys
import textwrap
import inspect
import types

import pytest

from support import (CHASSIS_LIST, AlphaConn, BadBool, BetaConn, Boom, ClaimsDigits,
                     MappingRoot, RaisingLog, StrGivesFormatted, boom, freeze, raises)


# ---- str subclasses ---------------------------------------------------------

class EqRaises(str):
    __eq__ = boom
    __hash__ = str.__hash__


class EqAlways(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class EqBadBool(str):
    def __eq__(self, other):
        return BadBool()

    __hash__ = str.__hash__


class HashRaises(str):
    __hash__ = boom


class HashNotInt(str):
    def __hash__(self):
        return "not an int"


class HashVarying(str):
    """A different hash at every call: the key can never be found again."""

    calls = 0

    def __hash__(self):
        HashVarying.calls += 1
        return HashVarying.calls


class StrRaises(str):
    __str__ = boom


class StrNotStr(str):
    def __str__(self):
        return 42


class FormatRaises(str):
    __format__ = boom


class StrGivesFormatRaises(str):
    def __str__(self):
        return FormatRaises(str.__str__(self))


class RmodCustom(str):
    def __rmod__(self, other):
        return "RMOD"


class RmodRaises(str):
    __rmod__ = boom


class ModRaises(str):
    """Only ever the right operand of %, so its __mod__ is never asked."""

    __mod__ = boom


class IslowerRaises(str):
    islower = boom


class IslowerBadBool(str):
    def islower(self):
        return BadBool()


class IslowerNoneIsdigitZero(str):
    def islower(self):
        return None

    def isdigit(self):
        return 0


class IsdigitRaises(str):
    def islower(self):
        return False

    isdigit = boom


class RaddTagged(str):
    """str() gives itself; `x + self` and `split` keep the type, and every
    reflected addition leaves a visible mark."""

    def __str__(self):
        return self

    def __radd__(self, other):
        return RaddTagged("<" + other + str.__str__(self) + ">")

    def split(self, sep):
        return [RaddTagged(piece) for piece in str.split(self, sep)]


class LeafGivesRadd:
    def __str__(self):
        return RaddTagged("v")


# ---- containers, loggers, mappings -----------------------------------------

class ContainsRaises(list):
    __contains__ = boom


class ContainsBadBool(list):
    def __contains__(self, item):
        return BadBool()


class NothingContainedStrRaises(list):
    def __contains__(self, item):
        return False

    __str__ = boom


class KeysGives(dict):
    """A dict whose keys() answers with `self.answer` (a callable)."""

    def keys(self):
        return self.answer(self)


def keys_dict(answer, content=()):
    node = KeysGives(content)
    node.answer = answer
    return node


# ---- helpers -----------------------------------------------------------------

def infra(pm, message, call, *args, **kwargs):
    exc = raises(pm.ConnectionInfraError, call, *args, **kwargs)
    assert exc.args == (message,)


def register_fails_unchanged(m, exc_type, *args, **kwargs):
    """A failing registration: the exception, and the tree as it was."""
    unchanged = freeze(m)
    exc = raises(exc_type, m.register_plugin, *args, **kwargs)
    unchanged()
    return exc


@pytest.fixture
def populated(manager):
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(BetaConn, os="alphaos", platform="p1", chassis_type="dual_rp")
    return manager


def assert_manager_works(pm, manager):
    manager.register_plugin(AlphaConn, os="alphaos", platform="x1")
    manager.register_plugin(BetaConn, os="alphaos", platform="x1", chassis_type="stack")
    assert manager.get_plugin(os="alphaos", platform="x1") is AlphaConn
    assert manager.get_plugin(os="alphaos", platform="x1", model="m9",
                              chassis_type="stack") is BetaConn
    manager.unregister_plugin(os="alphaos", platform="x1", chassis_type="stack")
    infra(pm, "Plugin data not found for (alphaos/x1), type: stack ",
          manager.get_plugin, os="alphaos", platform="x1", chassis_type="stack")
    assert "|__ x1" in repr(manager)
    assert manager.print_tree({"b": 1, "a": {}}) == "plugin\n  |\n  |__ b = 1"


# ---- the table ---------------------------------------------------------------
# Each case gets the module, the populated manager, a monkeypatch context that
# is undone before the after-checks, and the debug recorder.

def eq_raises_in_os(pm, m, mp, log):
    raises(Boom, m.get_plugin, os=EqRaises("alphaos"))  # `os in supported_os`
    register_fails_unchanged(m, Boom, AlphaConn, os=EqRaises("newos"))


def eq_raises_against_an_existing_level(pm, m, mp, log):
    # the key compares equal by hash with the stored "p1": dict lookup asks __eq__
    raises(Boom, m.get_plugin, os="alphaos", platform=EqRaises("p1"), chassis_type="dual_rp")
    register_fails_unchanged(m, Boom, AlphaConn, os="alphaos", platform=EqRaises("p1"))


def eq_always_true_passes_as_linux(pm, m, mp, log):
    os = EqAlways("alphaos")
    # contained (no debug line), equal to "linux": no chassis-type check
    infra(pm, "Plugin data not found for (alphaos), type: quad ",
          m.get_plugin, os=os, chassis_type="quad")
    assert m.get_plugin(os=os) is AlphaConn
    assert log.messages == []


def eq_result_without_truth_value(pm, m, mp, log):
    raises(Boom, m.get_plugin, os=EqBadBool("alphaos"))


def hash_raises(pm, m, mp, log):
    register_fails_unchanged(m, Boom, AlphaConn, os="gammaos", platform=HashRaises("p9"))
    raises(Boom, m.get_plugin, os="alphaos", platform=HashRaises("p1"))
    raises(Boom, m.unregister_plugin, os=HashRaises("alphaos"))


def hash_not_an_int(pm, m, mp, log):
    register_fails_unchanged(m, TypeError, AlphaConn, os="alphaos",
                             os_flavor=HashNotInt("f1"))
    raises(TypeError, m.get_plugin, os="alphaos", os_flavor=HashNotInt("f1"))


def hash_varying(pm, m, mp, log):
    # Stored under one hash, read back under another: whether `cur_node[node]`
    # still finds the key depends on the probe order of the dict (identity is
    # tested before the hash), so KeyError and success are both ordinary.
    try:
        m.register_plugin(AlphaConn, os="alphaos", platform=HashVarying("p7"))
    except KeyError:
        pass
    assert m.get_plugin(os="alphaos", platform=HashVarying("p7")) is AlphaConn


def str_raises_in_messages(pm, m, mp, log):
    raises(Boom, m.get_plugin, os=None, platform=StrRaises("edge9"))
    raises(Boom, m.get_plugin, os="alphaos", chassis_type=StrRaises("quad"))
    raises(Boom, m.get_plugin, os="linux", chassis_type=StrRaises("quad"))
    raises(Boom, m.unregister_plugin, os="alphaos", chassis_type=StrRaises("quad"))
    raises(Boom, m.print_tree, {"k": StrRaises("leaf")})


def str_returns_a_non_str(pm, m, mp, log):
    raises(TypeError, m.get_plugin, os="alphaos", chassis_type=StrNotStr("quad"))
    raises(TypeError, m.print_tree, StrNotStr("leaf"))


def str_result_passes_through_format(pm, m, mp, log):
    infra(pm, "chassis Type should be one of these " + CHASSIS_LIST
          + ", but got formatted(quad,)",
          m.get_plugin, os="alphaos", chassis_type=StrGivesFormatted("quad"))
    infra(pm, "Plugin data not found for (linux), type: formatted(quad,) ",
          m.get_plugin, os="linux", chassis_type=StrGivesFormatted("quad"))
    infra(pm, "OS should be one of these ['alphaos', 'linux'] , but got formatted(,)",
          m.validate_os, StrGivesFormatted(""))


def format_raises(pm, m, mp, log):
    raises(Boom, m.get_plugin, os="alphaos", chassis_type=StrGivesFormatRaises("quad"))
    raises(Boom, m.get_plugin, os="linux", chassis_type=StrGivesFormatRaises("quad"))


def rmod_makes_the_message(pm, m, mp, log):
    infra(pm, "RMOD", m.get_plugin, os="alphaos", platform=RmodCustom("EDGE9"))
    infra(pm, "RMOD", m.unregister_plugin, os="alphaos", chassis_type=RmodCustom("quad"))
    assert m.validate_os(RmodCustom("betaos")) is None
    assert log.messages == ["RMOD"]


def rmod_raises(pm, m, mp, log):
    raises(Boom, m.get_plugin, os="alphaos", platform="edge9", model=RmodRaises("M1"))
    raises(Boom, m.validate_os, RmodRaises("betaos"))


def mod_of_the_value_is_not_asked(pm, m, mp, log):
    infra(pm, "platform (EDGE9) has to be in lowercase",
          m.get_plugin, os="alphaos", platform=ModRaises("EDGE9"))


def islower_and_isdigit_hostile(pm, m, mp, log):
    raises(Boom, m.get_plugin, os="alphaos", platform=IslowerRaises("edge9"))
    raises(Boom, m.get_plugin, os="alphaos", platform=IslowerBadBool("edge9"))
    raises(Boom, m.get_plugin, os="alphaos", platform="p1", model=IsdigitRaises("m1"))
    infra(pm, " Submodel (s1) has to be in lowercase", m.get_plugin, os="alphaos",
          platform="p1", model="m1", submodel=IslowerNoneIsdigitZero("s1"))


def odd_islower_answers_decide(pm, m, mp, log):
    platform = ClaimsDigits("EDGE")  # upper case, but the methods say yes
    m.register_plugin(BetaConn, os="alphaos", platform=platform, chassis_type="stack")
    assert m.get_plugin(os="alphaos", platform=platform, chassis_type="stack") is BetaConn


def truth_value_raises(pm, m, mp, log):
    raises(Boom, m.get_plugin, os="alphaos", platform="p1", model=BadBool())
    raises(Boom, m.get_plugin, os=BadBool())
    raises(Boom, m.get_plugin, os="alphaos", platform=BadBool(), model="m1")
    raises(Boom, m.get_plugin, os="alphaos", platform="p1", model="m1", submodel=BadBool())
    raises(Boom, m.get_plugin, os="alphaos", chassis_type=BadBool())
    raises(Boom, m.print_tree, BadBool())
    raises(Boom, m.print_tree, {"k": BadBool()})


def unhashable_os(pm, m, mp, log):
    register_fails_unchanged(m, TypeError, AlphaConn, os=["alphaos"])
    assert log.messages == ["['alphaos'] is not part of the built-in list of supported OSes."]
    raises(TypeError, m.get_plugin, os=["alphaos"])
    raises(TypeError, m.unregister_plugin, os=["alphaos"])


def unhashable_platform(pm, m, mp, log):
    infra(pm, "platform should be of type str",
          m.register_plugin, AlphaConn, os="alphaos", platform=["p1"])


def unhashable_os_flavor(pm, m, mp, log):
    register_fails_unchanged(m, TypeError, AlphaConn, os="newos", platform="p1",
                             os_flavor=["f1"])
    raises(TypeError, m.get_plugin, os="alphaos", os_flavor=["f1"])
    raises(TypeError, m.unregister_plugin, os="alphaos", os_flavor=["f1"])


def unhashable_chassis_type(pm, m, mp, log):
    infra(pm, "chassis Type should be one of these " + CHASSIS_LIST + ", but got ['stack']",
          m.get_plugin, os="alphaos", chassis_type=["stack"])
    # "linux" lets any chassis type through validation
    register_fails_unchanged(m, TypeError, AlphaConn, os="linux", chassis_type=["stack"])
    infra(pm, "Plugin data not found for (linux), type: ['stack'] ",
          m.get_plugin, os="linux", chassis_type=["stack"])
    m.register_plugin(AlphaConn, os="linux")
    register_fails_unchanged(m, TypeError, BetaConn, os="linux", chassis_type=["stack"])
    raises(TypeError, m.get_plugin, os="linux", chassis_type=["stack"])
    raises(TypeError, m.unregister_plugin, os="linux", chassis_type=["stack"])


def containers_that_raise(pm, m, mp, log):
    m.supported_os = ContainsRaises(["alphaos"])
    raises(Boom, m.get_plugin, os="alphaos")
    m.supported_os = ContainsBadBool(["alphaos"])
    raises(Boom, m.get_plugin, os="alphaos")
    m.supported_os = NothingContainedStrRaises()
    assert m.get_plugin(os="alphaos") is AlphaConn  # not contained: a debug line only
    assert log.messages == ["alphaos is not part of the built-in list of supported OSes."]
    raises(Boom, m.get_plugin, os="")  # the message lists the container
    m.supported_os = None
    raises(TypeError, m.get_plugin, os="alphaos")
    del m.supported_os
    raises(AttributeError, m.get_plugin, os="alphaos")

    m.supported_os = ["alphaos", "linux"]
    m.chassis_type_list = ContainsRaises(["single_rp"])
    raises(Boom, m.get_plugin, os="alphaos")
    infra(pm, "Plugin data not found for (linux), type: single_rp ", m.get_plugin, os="linux")
    m.chassis_type_list = NothingContainedStrRaises()
    raises(Boom, m.get_plugin, os="alphaos")
    del m.chassis_type_list
    raises(AttributeError, m.get_plugin, os="alphaos")


def logger_raises(pm, m, mp, log):
    mp.setattr(pm, "log", RaisingLog())
    raises(Boom, m.get_plugin, os="betaos")
    register_fails_unchanged(m, Boom, BetaConn, os="alphaos")  # the override line
    register_fails_unchanged(m, Boom, BetaConn, os="betaos")  # unsupported os line
    mp.setattr(pm, "log", object())
    raises(AttributeError, m.get_plugin, os="betaos")
    mp.setattr(pm, "log", types.SimpleNamespace(debug=5))
    raises(TypeError, m.get_plugin, os="betaos")


def logger_mutates_the_registry(pm, m, mp, log):
    # the override line empties the root: the record lands in the detached node
    mp.setattr(pm, "log", types.SimpleNamespace(debug=lambda message: m._plugins.clear()))
    assert m.register_plugin(BetaConn, os="alphaos") is None
    assert m._plugins == {}
    # the unsupported-os line rebinds the root before the walk reads it
    def rebind(message):
        m._plugins = 5
    mp.setattr(pm, "log", types.SimpleNamespace(debug=rebind))
    raises(AttributeError, m.register_plugin, AlphaConn, os="betaos")
    assert m._plugins == 5


def getfile_hostile(pm, m, mp, log):
    mp.setattr(pm, "getfile", boom)
    register_fails_unchanged(m, Boom, AlphaConn, os="alphaos", platform="p2", model="m2")
    register_fails_unchanged(m, Boom, BetaConn, os="alphaos")
    mp.setattr(pm, "getfile", lambda cls: 42)
    m.register_plugin(BetaConn, os="alphaos", platform="p2")
    assert m._plugins["alphaos"]["p2"]["data"] == {"single_rp": {"cls": BetaConn, "path": 42}}
    assert "|__ path = 42" in repr(m)


def very_long_strings(pm, m, mp, log):
    long = "p" * 1_000_000
    m.register_plugin(BetaConn, os="alphaos", platform=long)
    assert m.get_plugin(os="alphaos", platform=long) is BetaConn
    assert "|__ " + long + "\n" in repr(m)
    m.unregister_plugin(os="alphaos", platform=long)
    infra(pm, "platform (%s) has to be in lowercase" % ("P" * 1_000_000),
          m.get_plugin, os="alphaos", platform="P" * 1_000_000)
    infra(pm, "Plugin data not found for (alphaos/%s), type: stack " % long,
          m.get_plugin, os="alphaos", platform=long, chassis_type="stack")
    assert m.validate_os("q" * 1_000_000) is None
    assert log.messages == ["q" * 1_000_000
                            + " is not part of the built-in list of supported OSes."]


def non_ascii_strings(pm, m, mp, log):
    infra(pm, "platform (日本) has to be in lowercase", m.get_plugin, os="alphaos", platform="日本")
    infra(pm, "platform (ΩMEGA) has to be in lowercase",
          m.get_plugin, os="alphaos", platform="ΩMEGA")
    # lower-case Greek, Arabic-Indic digits and a lone surrogate in os_flavor
    m.register_plugin(BetaConn, os="ωmega", platform="ωp", model="١٢٣", os_flavor="\udcff")
    assert m.get_plugin(os="ωmega", platform="ωp", model="١٢٣", os_flavor="\udcff") is BetaConn
    assert "\n      |__ ١٢٣\n" in repr(m)
    infra(pm, "Plugin data not found for (linux/ωp/\udcff), type: 🚀 ",
          m.get_plugin, os="linux", platform="ωp", os_flavor="\udcff", chassis_type="🚀")
    assert log.messages == ["ωmega is not part of the built-in list of supported OSes."] * 2


def root_not_a_dict(pm, m, mp, log):
    for root, header_text in ((5, " = 5"), (None, None), ([], None)):
        m._plugins = root
        raises(AttributeError, m.register_plugin, AlphaConn, os="alphaos")
        raises(AttributeError, m.get_plugin, os="alphaos")
        raises(AttributeError, m.unregister_plugin, os="alphaos")
        text = repr(m)
        if header_text is None:
            assert text == ""
        else:
            assert text.startswith("plugins (") and text.endswith(") " + header_text)
    del m._plugins
    raises(AttributeError, m.register_plugin, AlphaConn, os="alphaos")
    raises(AttributeError, repr, m)
    raises(AttributeError, getattr, m, "plugins")


def root_a_mapping_not_a_dict(pm, m, mp, log):
    m._plugins = root = MappingRoot()
    m.register_plugin(AlphaConn, os="alphaos", platform="p1")
    m.register_plugin(BetaConn, os="alphaos", platform="p1")  # override through the mapping
    assert root.store == {"alphaos": {"p1": {"data": {"single_rp": {
        "cls": BetaConn, "path": inspect.getfile(BetaConn)}}}}}
    assert m.get_plugin(os="alphaos", platform="p1") is BetaConn
    m.unregister_plugin(os="alphaos", platform="p1")
    infra(pm, "Plugin data not found", m.unregister_plugin, os="alphaos", platform="p1")
    assert repr(m).endswith(")  = MappingRoot")  # not a dict: one leaf line


def root_keys_odd(pm, m, mp, log):
    m._plugins = keys_dict(lambda node: None, m._plugins)
    raises(TypeError, m.register_plugin, AlphaConn, os="alphaos")
    raises(TypeError, m.get_plugin, os="alphaos")
    m._plugins.answer = boom
    raises(Boom, m.get_plugin, os="alphaos")
    raises(Boom, m.unregister_plugin, os="alphaos")
    m._plugins.answer = lambda node: iter(list(dict.keys(node)))  # a one-shot iterator
    assert m.get_plugin(os="alphaos") is AlphaConn
    # keys() that hides everything: every level looks missing and is made anew
    m._plugins.answer = lambda node: []
    assert m.register_plugin(BetaConn, os="alphaos") is None
    assert dict.__getitem__(m._plugins, "alphaos") == {"data": {"single_rp": {
        "cls": BetaConn, "path": inspect.getfile(BetaConn)}}}
    infra(pm, "Plugin data not found for (alphaos), type: single_rp ", m.get_plugin, os="alphaos")
    raises(IndexError, repr, m)  # sorted([])[-1]
    m._plugins.answer = lambda node: [1, "a"]
    raises(TypeError, repr, m)  # unorderable keys
    m._plugins.answer = lambda node: ["zz"]
    raises(KeyError, repr, m)  # a key that is not there


def print_tree_overrides(pm, m, mp, log):
    class Sub(pm.PluginManager):
        def print_tree(self, data, output="plugin"):
            return 5

    raises(AttributeError, pm.PluginManager.print_tree, Sub(), {"a": 1})  # 5 .split
    class BadClass(pm.PluginManager):
        @property
        def __class__(self):
            raise Boom()

    raises(Boom, repr, BadClass())


def foreign_self(pm, m, mp, log):
    # methods taken from the class and handed an object that is no manager
    for name, args in [("__init__", ()), ("__repr__", ()), ("validate_os", ("alphaos",)),
                       ("validate_arguments", ("alphaos", None, None, "stack")),
                       ("get_plugin", ()), ("unregister_plugin", ()),
                       ("register_plugin", (AlphaConn,)), ("print_tree", ({"a": 1},))]:
        for stranger in (5, None, object()):
            raises(AttributeError, vars(pm.PluginManager)[name], stranger, *args)
    raises(AttributeError, pm.PluginManager.plugins.fget, 5)


def output_grows_with_plus_equals(pm, m, mp, log):
    # `output += line`: a line whose type reflects + gets the last word
    assert m.print_tree({"a": LeafGivesRadd()}) == "<plugin<\n  |<__ a = v>>>"


CASES = [
    eq_raises_in_os,
    eq_raises_against_an_existing_level,
    eq_always_true_passes_as_linux,
    eq_result_without_truth_value,
    hash_raises,
    hash_not_an_int,
    hash_varying,
    str_raises_in_messages,
    str_returns_a_non_str,
    str_result_passes_through_format,
    format_raises,
    rmod_makes_the_message,
    rmod_raises,
    mod_of_the_value_is_not_asked,
    islower_and_isdigit_hostile,
    odd_islower_answers_decide,
    truth_value_raises,
    unhashable_os,
    unhashable_platform,
    unhashable_os_flavor,
    unhashable_chassis_type,
    containers_that_raise,
    logger_raises,
    logger_mutates_the_registry,
    getfile_hostile,
    very_long_strings,
    non_ascii_strings,
    root_not_a_dict,
    root_a_mapping_not_a_dict,
    root_keys_odd,
    print_tree_overrides,
    foreign_self,
    output_grows_with_plus_equals,
]


@pytest.mark.parametrize("case", CASES, ids=[case.__name__ for case in CASES])
def test_hostile_input(pm, populated, debug_log, monkeypatch, case):
    with monkeypatch.context() as mp:
        case(pm, populated, mp, debug_log)
    gc.collect()
    populated.__init__()
    assert_manager_works(pm, populated)
    assert_manager_works(pm, pm.PluginManager())


# ---- cases that used to overflow the C stack -----------------------------------

RECURSION_SCRIPTS = {
    "deeply_nested_dict": """
        data = leaf = {}
        for _ in range(100_000):
            leaf["k"] = leaf = {}
        leaf["k"] = 1
        run(lambda: m.print_tree(data))
    """,
    "nested_just_past_the_limit": """
        data = leaf = {}
        for _ in range(sys.getrecursionlimit() + 50):
            leaf["k"] = leaf = {}
        leaf["k"] = 1
        run(lambda: m.print_tree(data))
    """,
    "self_containing_dict": """
        data = {}
        data["k"] = data
        run(lambda: m.print_tree(data))
    """,
    "validator_calls_back_into_lookup": """
        m.validate_os = m.get_plugin
        run(lambda: m.get_plugin(os="alphaos"))
    """,
    "validate_arguments_is_register_plugin": """
        m.validate_arguments = m.register_plugin
        run(lambda: m.register_plugin(object, os="alphaos"))
    """,
}


@pytest.mark.parametrize("body", RECURSION_SCRIPTS.values(), ids=list(RECURSION_SCRIPTS))
def test_unbounded_recursion_raises_recursion_error(body):
    script = "import sys\nimport zelmic.core.pluginmanager as pm\n" + textwrap.dedent("""
        m = pm.PluginManager()

        def run(call):
            try:
                call()
            except RecursionError:
                m2 = pm.PluginManager()
                m2.register_plugin(pm.PluginManager, os="alphaos")
                assert m2.get_plugin(os="alphaos") is pm.PluginManager
                print("RecursionError")
            else:
                print("returned")
    """) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    outcome = (proc.returncode, proc.stdout.split())
    assert outcome == (0, ["RecursionError"]), proc.stderr[-3000:]
