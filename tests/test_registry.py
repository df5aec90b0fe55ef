"""Registration, unregistration and lookup of connection classes."""
import inspect
import sys
import types

import pytest

from support import (AlphaConn, Boom, GammaConn, ShowsFormatStr, assert_infra, freeze, nested,
                     override_line)

PKG_FILE = "/opt/pkg/beta.py"


class PkgConn:
    """A connection class of the module pkg.beta, whose file is PKG_FILE."""


PkgConn.__module__ = "pkg.beta"


@pytest.fixture(autouse=True)
def beta_module(monkeypatch):
    """Makes `pkg.beta` importable enough for getfile to find PkgConn's file."""
    module = types.ModuleType("pkg.beta")
    module.__file__ = PKG_FILE
    monkeypatch.setitem(sys.modules, "pkg.beta", module)
    return module


def record(cls):
    return {"cls": cls, "path": inspect.getfile(cls)}


# ------------------------------------------------------------- tree shapes


def test_register_on_empty_manager(manager, debug_log):
    assert manager.register_plugin(AlphaConn, os="alphaos") is None
    assert manager._plugins == {"alphaos": {"data": {"single_rp": record(AlphaConn)}}}
    stored = manager._plugins["alphaos"]["data"]["single_rp"]
    assert list(stored) == ["cls", "path"]
    assert stored["cls"] is AlphaConn
    assert stored["path"] == inspect.getfile(AlphaConn)
    assert debug_log.messages == []


@pytest.mark.parametrize(
    "args, kwargs, path, chassis",
    [
        ((), {"os": "alphaos"}, ["alphaos"], "single_rp"),
        ((), {"os": "alphaos", "platform": "p1"}, ["alphaos", "p1"], "single_rp"),
        ((), {"os": "alphaos", "platform": "p1", "model": "m1"},
         ["alphaos", "p1", "m1"], "single_rp"),
        ((), {"os": "alphaos", "platform": "p1", "model": "m1", "submodel": "s1"},
         ["alphaos", "p1", "m1", "s1"], "single_rp"),
        ((), {"os": "alphaos", "os_flavor": "f1"}, ["alphaos", "f1"], "single_rp"),
        ((), {"os": "alphaos", "platform": "p1", "os_flavor": "f1"},
         ["alphaos", "p1", "f1"], "single_rp"),
        ((), {"os": "alphaos", "platform": "p1", "model": "m1", "os_flavor": "f1"},
         ["alphaos", "p1", "m1", "f1"], "single_rp"),
        ((), {"os": "alphaos", "platform": "p1", "model": "m1", "submodel": "s1",
              "os_flavor": "f1", "chassis_type": "stack"},
         ["alphaos", "p1", "m1", "s1", "f1"], "stack"),
        # identity tests against None: empty strings are given details
        ((), {"os": "alphaos", "platform": ""}, ["alphaos", ""], "single_rp"),
        ((), {"os": "alphaos", "model": ""}, ["alphaos", None, ""], "single_rp"),
        ((), {"os": "alphaos", "os_flavor": ""}, ["alphaos", ""], "single_rp"),
        # positional order: cls, os, platform, model, os_flavor, chassis_type, submodel
        (("alphaos", "p1", None, "f1", "dual_rp"), {}, ["alphaos", "p1", "f1"], "dual_rp"),
        (("alphaos", "p1", "m1", None, "dual_rp", "s1"), {},
         ["alphaos", "p1", "m1", "s1"], "dual_rp"),
        # linux accepts any chassis type, None included
        ((), {"os": "linux", "chassis_type": None}, ["linux"], None),
    ],
)
def test_register_tree_shape(manager, args, kwargs, path, chassis):
    manager.register_plugin(AlphaConn, *args, **kwargs)
    assert manager._plugins == nested(path, {chassis: record(AlphaConn)})

    node = manager._plugins
    for key in path:
        assert type(node) is dict and list(node) == [key]
        node = node[key]
    assert list(node) == ["data"]
    assert type(node["data"]) is dict and list(node["data"]) == [chassis]
    assert list(node["data"][chassis]) == ["cls", "path"]


def test_register_cls_by_keyword(manager):
    manager.register_plugin(os="alphaos", cls=AlphaConn)
    assert manager.get_plugin(os="alphaos") is AlphaConn


def test_register_several_levels_reuses_nodes(manager, debug_log):
    manager.register_plugin(AlphaConn, os="alphaos")
    alphaos = manager._plugins["alphaos"]
    alpha_data = alphaos["data"]
    manager.register_plugin(PkgConn, os="alphaos", platform="p1", chassis_type="dual_rp")
    manager.register_plugin(GammaConn, os="alphaos", os_flavor="f1")

    assert manager._plugins == {
        "alphaos": {
            "data": {"single_rp": record(AlphaConn)},
            "p1": {"data": {"dual_rp": record(PkgConn)}},
            "f1": {"data": {"single_rp": record(GammaConn)}},
        }
    }
    assert manager._plugins["alphaos"] is alphaos
    assert alphaos["data"] is alpha_data
    assert list(alphaos) == ["data", "p1", "f1"]
    assert alphaos["p1"]["data"]["dual_rp"]["path"] == PKG_FILE
    assert debug_log.messages == []


def test_os_flavor_sits_below_the_deepest_named_level(manager):
    manager.register_plugin(AlphaConn, os="alphaos", platform="p1", model="m1")
    manager.register_plugin(PkgConn, os="alphaos", platform="p1", model="m1", os_flavor="f1")
    manager.register_plugin(GammaConn, os="alphaos", platform="p1", os_flavor="f1")
    p1 = manager._plugins["alphaos"]["p1"]
    assert list(p1) == ["m1", "f1"]
    assert p1["m1"] == {"data": {"single_rp": record(AlphaConn)},
                        "f1": {"data": {"single_rp": record(PkgConn)}}}
    assert p1["f1"] == {"data": {"single_rp": record(GammaConn)}}


def test_second_chassis_type_joins_the_same_data(manager, debug_log):
    manager.register_plugin(AlphaConn, os="alphaos", platform="p1")
    data = manager._plugins["alphaos"]["p1"]["data"]
    manager.register_plugin(PkgConn, os="alphaos", platform="p1", chassis_type="dual_rp")
    assert manager._plugins["alphaos"]["p1"]["data"] is data
    assert list(data) == ["single_rp", "dual_rp"]
    assert data == {"single_rp": record(AlphaConn), "dual_rp": record(PkgConn)}
    assert debug_log.messages == []


@pytest.mark.parametrize("details, path", [
    ({"os": "alphaos"}, ["alphaos"]),
    ({"os": "alphaos", "platform": "p1", "os_flavor": "f1", "chassis_type": "dual_rp"},
     ["alphaos", "p1", "f1"]),
    ({"os": "linux", "platform": "p1", "model": "m1", "submodel": "s1", "chassis_type": None},
     ["linux", "p1", "m1", "s1"]),
])
def test_override_replaces_and_logs_once(manager, debug_log, details, path):
    manager.register_plugin(AlphaConn, **details)
    data = manager._plugins
    for key in path:
        data = data[key]
    data = data["data"]
    manager.register_plugin(PkgConn, **details)

    chassis = details.get("chassis_type", "single_rp")
    assert data == {chassis: record(PkgConn)}
    assert data[chassis]["cls"] is PkgConn
    assert list(data[chassis]) == ["cls", "path"]
    assert debug_log.messages == [override_line(AlphaConn, PkgConn, path)]


def test_override_line_text(manager, debug_log):
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(PkgConn, os="alphaos")
    assert debug_log.messages == [
        " AlphaConn already registered for ['alphaos'], PkgConn from pkg.beta "
        "is overriding this class"]


def test_registering_the_same_class_twice(manager, debug_log):
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(AlphaConn, os="alphaos")
    assert manager._plugins == {"alphaos": {"data": {"single_rp": record(AlphaConn)}}}
    assert debug_log.messages == [override_line(AlphaConn, AlphaConn, ["alphaos"])]


def test_detail_named_data_shares_the_key_space(manager, debug_log):
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(PkgConn, os="alphaos", platform="data")
    assert manager._plugins == {"alphaos": {"data": {
        "single_rp": record(AlphaConn),
        "data": {"single_rp": record(PkgConn)},
    }}}
    assert debug_log.messages == []
    assert manager.get_plugin(os="alphaos") is AlphaConn


class KeysRecorder(dict):
    """A node that records its `keys` calls and plain containment tests."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.keys_calls = 0
        self.contains = []

    def keys(self):
        self.keys_calls += 1
        return super().keys()

    def __contains__(self, key):
        self.contains.append(key)
        return super().__contains__(key)


@pytest.mark.parametrize("operation, keys_calls, contains", [
    # level membership goes through keys(); "data" is a plain containment test
    (lambda m: m.register_plugin(AlphaConn, os="alphaos", platform="p1"), 1, []),
    (lambda m: m.register_plugin(AlphaConn, os="alphaos"), 0, ["data"]),
    (lambda m: m.get_plugin(os="alphaos", platform="p1"), 1, []),
    (lambda m: m.get_plugin(os="alphaos", platform="p9"), 1, ["data"]),
    (lambda m: m.unregister_plugin(os="alphaos", platform="p1"), 1, []),
    (lambda m: m.unregister_plugin(os="alphaos", chassis_type="single_rp"), 0, ["data"]),
])
def test_level_membership_uses_the_node_keys_method(manager, operation, keys_calls,
                                                    contains):
    node = KeysRecorder({"data": {"single_rp": record(AlphaConn)},
                         "p1": {"data": {"single_rp": record(GammaConn)}}})
    manager._plugins["alphaos"] = node
    operation(manager)
    assert node.keys_calls == keys_calls
    assert node.contains == contains


def test_keys_view_decides_membership(manager, pm):
    class Blind(dict):
        def keys(self):
            return ()

    node = Blind({"p1": {"data": {"single_rp": record(GammaConn)}},
                  "data": {"single_rp": record(AlphaConn)}})
    manager._plugins["alphaos"] = node
    # "p1" looks absent: lookup stays at the os node
    assert manager.get_plugin(os="alphaos", platform="p1") is AlphaConn
    assert_infra(pm, lambda: manager.unregister_plugin(os="alphaos", platform="p1"),
                 "Plugin data not found")


# ------------------------------------------------------------ unregistration


def populate(manager):
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(PkgConn, os="alphaos", chassis_type="dual_rp")
    manager.register_plugin(GammaConn, os="alphaos", platform="p1")
    manager.register_plugin(GammaConn, os="alphaos", platform="p2", model="m1")


@pytest.fixture
def populated(manager):
    populate(manager)
    return manager


def test_unregister_one_chassis_type(populated):
    data = populated._plugins["alphaos"]["data"]
    assert populated.unregister_plugin(os="alphaos", chassis_type="dual_rp") is None
    assert populated._plugins["alphaos"]["data"] is data
    assert data == {"single_rp": record(AlphaConn)}
    assert populated._plugins["alphaos"]["p1"] == {"data": {"single_rp": record(GammaConn)}}


def test_unregister_all_chassis_types_keeps_child_levels(populated, pm):
    children = {key: populated._plugins["alphaos"][key] for key in ("p1", "p2")}
    assert populated.unregister_plugin(os="alphaos") is None
    assert populated._plugins == {"alphaos": children}
    assert list(populated._plugins["alphaos"]) == ["p1", "p2"]
    assert_infra(pm, lambda: populated.unregister_plugin(os="alphaos"),
                 "Plugin data not found")


def test_unregister_positionally(populated):
    populated.unregister_plugin("alphaos", "p2", "m1", None, "single_rp")
    assert populated._plugins["alphaos"]["p2"] == {"m1": {"data": {}}}


def test_nothing_is_pruned(manager, pm):
    manager.register_plugin(AlphaConn, os="alphaos", platform="p1")
    manager.unregister_plugin(os="alphaos", platform="p1", chassis_type="single_rp")
    assert manager._plugins == {"alphaos": {"p1": {"data": {}}}}
    assert_infra(pm, lambda: manager.get_plugin(os="alphaos", platform="p1"),
                 "Plugin data not found for (alphaos/p1), type: single_rp ")
    assert_infra(pm, lambda: manager.unregister_plugin(
        os="alphaos", platform="p1", chassis_type="single_rp"),
        "Plugin data not found for single_rp")
    manager.unregister_plugin(os="alphaos", platform="p1")
    assert manager._plugins == {"alphaos": {"p1": {}}}
    assert_infra(pm, lambda: manager.unregister_plugin(os="alphaos", platform="p1"),
                 "Plugin data not found")


@pytest.mark.parametrize(
    "details, message",
    [
        ({"os": "zetaos"}, "Plugin data not found"),
        ({"os": "alphaos", "platform": "p9"}, "Plugin data not found"),  # no fall-back
        ({"os": "alphaos", "platform": "p9", "chassis_type": "single_rp"},
         "Plugin data not found"),
        ({"os": "alphaos", "os_flavor": "f9"}, "Plugin data not found"),
        ({"os": "alphaos", "platform": "p2"}, "Plugin data not found"),  # interior node
        ({"os": "alphaos", "platform": "p2", "chassis_type": "single_rp"},
         "Plugin data not found"),
        ({"os": "alphaos", "platform": "p1", "chassis_type": "dual_rp"},
         "Plugin data not found for dual_rp"),
        # the chassis type of an unregistration is never validated
        ({"os": "alphaos", "chassis_type": "quad"}, "Plugin data not found for quad"),
        ({"os": "alphaos", "chassis_type": ""}, "Plugin data not found for "),
        ({"os": "alphaos", "chassis_type": 0}, "Plugin data not found for 0"),
        ({"os": "alphaos", "chassis_type": ("quad",)}, "Plugin data not found for quad"),
    ],
)
def test_unregister_failures_leave_the_tree(populated, pm, details, message):
    unchanged = freeze(populated)
    assert_infra(pm, lambda: populated.unregister_plugin(**details), message)
    unchanged()


def test_unregister_on_empty_manager(manager, pm):
    assert_infra(pm, lambda: manager.unregister_plugin(os="alphaos"), "Plugin data not found")
    assert manager._plugins == {}


@pytest.mark.parametrize("operation, expected", [
    (lambda m: m.register_plugin(AlphaConn, "alphaos", "p1", "m1", "f1", "dual_rp", "s1"),
     ("alphaos", "p1", "m1", "dual_rp", "s1")),
    (lambda m: m.register_plugin(AlphaConn, os="alphaos"),
     ("alphaos", None, None, "single_rp", None)),
    (lambda m: m.unregister_plugin("alphaos", "p1", "m1", "f1", "dual_rp", "s1"),
     ("alphaos", "p1", "m1", "single_rp", "s1")),
    (lambda m: m.unregister_plugin(os="alphaos", chassis_type=None),
     ("alphaos", None, None, "single_rp", None)),
    (lambda m: m.unregister_plugin(os="alphaos", chassis_type="quad"),
     ("alphaos", None, None, "single_rp", None)),
    (lambda m: m.get_plugin("alphaos", "p1", "m1", "f1", "dual_rp", "s1"),
     ("alphaos", "p1", "m1", "dual_rp", "s1")),
    (lambda m: m.get_plugin(os="alphaos"), ("alphaos", None, None, "single_rp", None)),
    (lambda m: m.get_plugin(os="linux", chassis_type=None), ("linux", None, None, None, None)),
])
def test_validate_arguments_receives_positional_details(populated, operation, expected):
    seen = []
    failure = Boom("refused")

    def validate_arguments(*args, **kwargs):
        seen.append((args, kwargs))
        raise failure

    populated.validate_arguments = validate_arguments
    unchanged = freeze(populated)
    with pytest.raises(Boom) as info:
        operation(populated)
    assert info.value is failure
    assert seen == [(expected, {})]
    unchanged()


@pytest.mark.parametrize("operation, message", [
    (lambda m: m.register_plugin(AlphaConn, os=None), "OS should be one of these "
     "['alphaos', 'linux'] , but got None"),
    (lambda m: m.register_plugin(AlphaConn, os="alphaos", chassis_type="quad"),
     "chassis Type should be one of these ['single_rp', 'dual_rp', 'stack'], but got quad"),
    (lambda m: m.register_plugin(AlphaConn, os="alphaos", platform="P1"),
     "platform (P1) has to be in lowercase"),
    (lambda m: m.unregister_plugin(os="alphaos", model="m1"),
     "OS and platform are required for Model: m1"),
    (lambda m: m.get_plugin(os="alphaos", chassis_type=None),
     "chassis Type should be one of these ['single_rp', 'dual_rp', 'stack'], but got None"),
    (lambda m: m.get_plugin(os="alphaos", platform="p1", submodel="s1"),
     "OS, platform and model are required for Submodel: s1"),
])
def test_invalid_details_are_refused_before_the_tree(populated, pm, operation, message):
    unchanged = freeze(populated)
    assert_infra(pm, lambda: operation(populated), message)
    unchanged()


# -------------------------------------------------------------------- lookup


def test_get_plugin_returns_the_registered_class(populated):
    assert populated.get_plugin(os="alphaos") is AlphaConn
    assert populated.get_plugin("alphaos", None, None, None, "dual_rp") is PkgConn
    assert populated.get_plugin(os="alphaos", platform="p1") is GammaConn


@pytest.mark.parametrize("details", [
    {"os": "alphaos", "platform": "p9"},
    {"os": "alphaos", "platform": "p9", "model": "m9"},
    {"os": "alphaos", "platform": "p9", "model": "m9", "submodel": "s9"},
    {"os": "alphaos", "os_flavor": "f9"},
])
def test_get_plugin_falls_through_to_a_shallower_registration(manager, details):
    manager.register_plugin(AlphaConn, os="alphaos")
    assert manager.get_plugin(**details) is AlphaConn


def test_skipped_element_does_not_end_the_walk(manager):
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(GammaConn, os="alphaos", os_flavor="f1")
    assert manager.get_plugin(os="alphaos", platform="p9", os_flavor="f1") is GammaConn
    assert manager.get_plugin(os="alphaos", platform="p9", model="m9",
                              os_flavor="f1") is GammaConn


def test_os_need_not_match(manager, debug_log):
    manager._plugins["data"] = {"single_rp": {"cls": GammaConn, "path": "/x.py"}}
    assert manager.get_plugin(os="zetaos") is GammaConn
    manager.register_plugin(AlphaConn, os="alphaos")
    # "zetaos" is skipped at the root, "alphaos" (the os_flavor) is found there
    assert manager.get_plugin(os="zetaos", os_flavor="alphaos") is AlphaConn


@pytest.mark.parametrize(
    "details, message",
    [
        ({"os": "alphaos", "platform": "p1"},
         "Plugin data not found for (alphaos/p1), type: single_rp "),  # no fall-back upward
        ({"os": "alphaos", "platform": "p1", "model": "m9"},
         "Plugin data not found for (alphaos/p1/m9), type: single_rp "),
        ({"os": "alphaos", "platform": "p1", "os_flavor": "f1", "chassis_type": "stack"},
         "Plugin data not found for (alphaos/p1/f1), type: stack "),
        ({"os": "alphaos", "platform": "p9", "os_flavor": "f1", "chassis_type": "stack"},
         "Plugin data not found for (alphaos/p9/f1), type: stack "),
        ({"os": "zetaos"}, "Plugin data not found for (zetaos), type: single_rp "),
        ({"os": "linux", "chassis_type": None}, "Plugin data not found for (linux), type: None "),
        ({"os": "linux", "chassis_type": 5}, "Plugin data not found for (linux), type: 5 "),
        ({"os": "linux", "chassis_type": "quad"},
         "Plugin data not found for (linux), type: quad "),
        ({"os": "alphaos", "platform": "", "chassis_type": "stack"},
         "Plugin data not found for (alphaos/), type: stack "),
    ],
)
def test_get_plugin_failure_message(manager, pm, details, message):
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(PkgConn, os="alphaos", platform="p1", chassis_type="dual_rp")
    assert manager.get_plugin(os="alphaos", platform="p1", chassis_type="dual_rp") is PkgConn
    unchanged = freeze(manager)
    assert_infra(pm, lambda: manager.get_plugin(**details), message)
    unchanged()


def test_get_plugin_on_empty_manager(manager, pm):
    assert_infra(pm, lambda: manager.get_plugin(os="alphaos"),
                 "Plugin data not found for (alphaos), type: single_rp ")
    assert manager._plugins == {}


def test_get_plugin_chassis_text_goes_through_format(manager, pm):
    assert_infra(pm, lambda: manager.get_plugin(os="linux", chassis_type=ShowsFormatStr("odd")),
                 "Plugin data not found for (linux), type: formatted(odd,) ")


def test_get_plugin_linux_record_under_none(manager):
    manager.register_plugin(AlphaConn, os="linux", chassis_type=None)
    assert manager._plugins == {"linux": {"data": {None: record(AlphaConn)}}}
    assert manager.get_plugin(os="linux", chassis_type=None) is AlphaConn


@pytest.mark.parametrize("details", [
    {"os": "alphaos", "os_flavor": 5},
    {"os": 5},
    {"os": "alphaos", "model": ""},  # path ["alphaos", None, ""]
])
def test_get_plugin_non_str_path_element_fails_in_join(manager, details):
    unchanged = freeze(manager)
    with pytest.raises(TypeError):
        manager.get_plugin(**details)
    unchanged()


def test_get_plugin_looks_up_the_error_name_before_joining(manager, pm, monkeypatch):
    monkeypatch.delattr(pm, "ConnectionInfraError")
    with pytest.raises(NameError, match="name 'ConnectionInfraError' is not defined"):
        manager.get_plugin(os="alphaos", os_flavor=5)


def test_get_plugin_after_last_chassis_removed(populated, pm):
    populated.unregister_plugin(os="alphaos", chassis_type="single_rp")
    populated.unregister_plugin(os="alphaos", chassis_type="dual_rp")
    assert populated._plugins["alphaos"]["data"] == {}
    for chassis in ("single_rp", "dual_rp"):
        assert_infra(pm, lambda chassis=chassis: populated.get_plugin(
                         os="alphaos", platform="p9", chassis_type=chassis),
                     "Plugin data not found for (alphaos/p9), type: %s " % chassis)


def test_get_plugin_never_changes_the_tree(populated, pm):
    unchanged = freeze(populated)
    for _ in range(2):
        assert populated.get_plugin(os="alphaos", platform="p9", model="m9") is AlphaConn
        assert populated.get_plugin(os="alphaos", platform="p2", model="m1") is GammaConn
        with pytest.raises(pm.ConnectionInfraError):
            populated.get_plugin(os="alphaos", platform="p2")
    unchanged()


# ------------------------------------- a failed registration changes nothing


def test_getfile_failure_leaves_tree_and_lookup_as_before(manager, debug_log):
    manager.register_plugin(AlphaConn, os="alphaos")
    assert manager.get_plugin(os="alphaos", platform="p1", model="m1") is AlphaConn
    unchanged = freeze(manager)
    with pytest.raises(TypeError):
        manager.register_plugin(int, os="alphaos", platform="p1", model="m1")
    unchanged()
    assert manager.get_plugin(os="alphaos", platform="p1", model="m1") is AlphaConn


@pytest.mark.parametrize("details", [
    {"os": "alphaos"},  # existing record stays
    {"os": "alphaos", "platform": "p1"},
    {"os": "linux", "platform": "p1", "model": "m1", "submodel": "s1", "os_flavor": "f1"},
])
def test_getfile_of_builtin_class_changes_nothing(manager, details):
    manager.register_plugin(AlphaConn, os="alphaos")
    unchanged = freeze(manager)
    with pytest.raises(TypeError):
        manager.register_plugin(int, **details)
    unchanged()


def test_getfile_on_empty_manager_leaves_it_empty(manager):
    with pytest.raises(TypeError):
        manager.register_plugin(int, os="alphaos", platform="p1")
    assert manager._plugins == {}


def test_unhashable_os_flavor_after_new_levels(manager):
    manager.register_plugin(AlphaConn, os="alphaos")
    assert manager.get_plugin(os="alphaos", platform="p1") is AlphaConn
    unchanged = freeze(manager)
    with pytest.raises(TypeError):
        manager.register_plugin(PkgConn, os="alphaos", platform="p1", model="m1",
                                os_flavor=["f1"])
    unchanged()
    assert manager.get_plugin(os="alphaos", platform="p1") is AlphaConn


@pytest.mark.parametrize("details", [
    {"os": "zetaos", "os_flavor": ["f1"]},
    {"os": ["zetaos"]},
])
def test_unhashable_detail_on_empty_manager(manager, details):
    with pytest.raises(TypeError):
        manager.register_plugin(AlphaConn, **details)
    assert manager._plugins == {}


def test_raising_logger_on_override_changes_nothing(manager, pm, monkeypatch):
    manager.register_plugin(AlphaConn, os="alphaos", platform="p1")
    unchanged = freeze(manager)
    failure = Boom("debug")

    class FailingLog:
        def debug(self, message):
            raise failure

    monkeypatch.setattr(pm, "log", FailingLog())
    with pytest.raises(Boom) as info:
        manager.register_plugin(PkgConn, os="alphaos", platform="p1")
    assert info.value is failure
    unchanged()
    assert manager.get_plugin(os="alphaos", platform="p1") is AlphaConn


def test_rebound_getfile_failure_propagates_and_changes_nothing(manager, pm, monkeypatch):
    manager.register_plugin(AlphaConn, os="alphaos")
    unchanged = freeze(manager)
    failure = Boom("getfile")
    seen = []

    def getfile(obj):
        seen.append(obj)
        raise failure

    monkeypatch.setattr(pm, "getfile", getfile)
    with pytest.raises(Boom) as info:
        manager.register_plugin(PkgConn, os="alphaos", platform="p1", os_flavor="f1")
    assert info.value is failure
    assert seen == [PkgConn]
    unchanged()


def test_getfile_runs_after_the_walk_and_before_the_override_line(manager, pm, debug_log,
                                                                 monkeypatch):
    manager.register_plugin(AlphaConn, os="alphaos")
    seen = []

    def getfile(obj):
        node = manager._plugins["alphaos"]
        seen.append("p1" in node and "f1" in node["p1"])
        raise Boom("getfile")

    monkeypatch.setattr(pm, "getfile", getfile)
    with pytest.raises(Boom):
        manager.register_plugin(PkgConn, os="alphaos", platform="p1", os_flavor="f1")
    assert seen == [True]  # the new levels existed when getfile ran
    with pytest.raises(TypeError):  # unhashable key: the walk fails first
        manager.register_plugin(PkgConn, os="alphaos", platform="p1", os_flavor=["f1"])
    assert seen == [True]
    with pytest.raises(Boom):  # override path: no debug line before getfile
        manager.register_plugin(PkgConn, os="alphaos")
    assert debug_log.messages == []


def test_rebound_getfile_result_is_stored(manager, pm, monkeypatch):
    monkeypatch.setattr(pm, "getfile", lambda obj: "/somewhere/else.py")
    manager.register_plugin(AlphaConn, os="alphaos")
    assert manager._plugins["alphaos"]["data"]["single_rp"] == {
        "cls": AlphaConn, "path": "/somewhere/else.py"}


# ------------------------------------------------- foreign exceptions escape


class BadKeys(dict):
    def keys(self):
        raise Boom("keys")


@pytest.mark.parametrize("plugins, error", [
    (None, AttributeError),
    ([], AttributeError),
    (BadKeys(), Boom),
])
@pytest.mark.parametrize("operation", [
    lambda m: m.register_plugin(AlphaConn, os="alphaos"),
    lambda m: m.unregister_plugin(os="alphaos"),
    lambda m: m.get_plugin(os="alphaos"),
])
def test_unusable_root_propagates(manager, plugins, error, operation):
    manager._plugins = plugins
    with pytest.raises(error):
        operation(manager)
    assert manager._plugins is plugins


@pytest.mark.parametrize("operation", [
    lambda m: m.register_plugin(AlphaConn, os="alphaos"),
    lambda m: m.unregister_plugin(os="alphaos"),
    lambda m: m.get_plugin(os="alphaos"),
])
def test_missing_root_propagates(manager, operation):
    del manager._plugins
    with pytest.raises(AttributeError):
        operation(manager)


def missing_log(manager, pm, monkeypatch):
    manager.register_plugin(AlphaConn, os="alphaos")
    monkeypatch.delattr(pm, "log")


def record_without_cls(manager, pm, monkeypatch):
    manager._plugins["alphaos"] = {"data": {"single_rp": {"path": "/x.py"}}}


# Calls that fail once the walk has begun: (set-up, call, exception, its text).
FAILURES_AFTER_THE_WALK = [
    pytest.param(missing_log, lambda m: m.register_plugin(PkgConn, os="alphaos"),
                 NameError, "name 'log' is not defined", id="log-missing-on-the-override-path"),
    pytest.param(record_without_cls, lambda m: m.register_plugin(PkgConn, os="alphaos"),
                 KeyError, "'cls'", id="record-without-cls-on-the-override-path"),
    pytest.param(lambda m, pm, mp: populate(m),
                 lambda m: m.unregister_plugin(os="alphaos", chassis_type=["single_rp"]),
                 TypeError, None, id="unhashable-chassis-type-in-unregister"),
    pytest.param(lambda m, pm, mp: populate(m),
                 lambda m: m.unregister_plugin(os="alphaos", chassis_type=("quad", "stack")),
                 TypeError, None, id="two-tuple-chassis-type-breaks-the-percent-format"),
]


@pytest.mark.parametrize("set_up, call, error, text", FAILURES_AFTER_THE_WALK)
def test_failure_after_the_walk_leaves_the_tree(manager, pm, monkeypatch, set_up, call, error,
                                                text):
    set_up(manager, pm, monkeypatch)
    unchanged = freeze(manager)
    with pytest.raises(error) as info:
        call(manager)
    assert type(info.value) is error
    if text is not None:
        assert str(info.value) == text
    unchanged()


# ------------------------------------------------------------- robustness


def assert_usable(manager, pm):
    manager.register_plugin(GammaConn, os="linux", platform="usable")
    assert manager.get_plugin(os="linux", platform="usable") is GammaConn
    manager.unregister_plugin(os="linux", platform="usable")
    with pytest.raises(pm.ConnectionInfraError):
        manager.get_plugin(os="linux", platform="usable")


def run_hostile(call):
    """Runs a call that may or may not fail; only survival counts."""
    try:
        call()
    except Exception:
        pass


MUTATIONS = {
    "clear root": lambda m: m._plugins.clear(),
    "rebind root": lambda m: setattr(m, "_plugins", {}),
    "unregister entry": lambda m: m.unregister_plugin(os="alphaos", platform="p1",
                                                      chassis_type="single_rp"),
    "unregister data": lambda m: m.unregister_plugin(os="alphaos", platform="p1"),
    "clear node": lambda m: m._plugins["alphaos"].clear(),
}


@pytest.mark.parametrize("then_raise", [False, True])
@pytest.mark.parametrize("mutation", list(MUTATIONS))
def test_logger_mutating_the_registry_mid_override(manager, pm, monkeypatch, mutation,
                                                   then_raise):
    manager.register_plugin(AlphaConn, os="alphaos", platform="p1")

    class MeddlingLog:
        def debug(self, message):
            MUTATIONS[mutation](manager)
            if then_raise:
                raise Boom(message)

    with monkeypatch.context() as patch:
        patch.setattr(pm, "log", MeddlingLog())
        run_hostile(lambda: manager.register_plugin(PkgConn, os="alphaos", platform="p1"))
    assert_usable(manager, pm)


class ClearingKey(str):
    """Equal to its text; every comparison first empties `target`."""

    target = None

    def __eq__(self, other):
        if self.target is not None:
            self.target.clear()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("target", ["node", "root"])
@pytest.mark.parametrize("operation", [
    lambda m, key: m.register_plugin(PkgConn, os="alphaos", os_flavor=key),
    lambda m, key: m.register_plugin(PkgConn, os="alphaos", platform="p1", os_flavor=key),
    lambda m, key: m.get_plugin(os="alphaos", os_flavor=key),
    lambda m, key: m.unregister_plugin(os="alphaos", os_flavor=key),
    lambda m, key: m.unregister_plugin(os="alphaos", os_flavor=key, chassis_type="single_rp"),
])
def test_key_whose_comparison_clears_the_node(manager, pm, operation, target):
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(AlphaConn, os="alphaos", platform="p1")
    manager.register_plugin(GammaConn, os="alphaos", os_flavor="f1")
    manager.register_plugin(GammaConn, os="alphaos", platform="p1", os_flavor="f1")
    key = ClearingKey("f1")
    key.target = manager._plugins if target == "root" else manager._plugins["alphaos"]
    run_hostile(lambda: operation(manager, key))
    key.target = None
    assert_usable(manager, pm)


@pytest.mark.parametrize("then_raise", [False, True])
@pytest.mark.parametrize("details", [
    {"os": "alphaos"},
    {"os": "alphaos", "platform": "p1", "model": "m1"},
])
def test_getfile_clearing_the_tree(manager, pm, monkeypatch, details, then_raise):
    manager.register_plugin(AlphaConn, os="alphaos")

    def getfile(obj):
        manager._plugins.clear()
        if then_raise:
            raise Boom("getfile")
        return inspect.getfile(obj)

    with monkeypatch.context() as patch:
        patch.setattr(pm, "getfile", getfile)
        run_hostile(lambda: manager.register_plugin(PkgConn, **details))
    assert_usable(manager, pm)


# ---- the rollback of a failed registration, with nodes that react -----------------


class ReadFails(dict):
    """A root whose item read fails for one new key."""

    def __getitem__(self, key):
        if key == "newos":
            raise LookupError("read")
        return dict.__getitem__(self, key)


class StoresCopies(dict):
    """A root that stores a copy of what it is given."""

    def __setitem__(self, key, value):
        dict.__setitem__(self, key, dict(value))


def test_rollback_when_the_new_level_cannot_be_read(manager):
    manager._plugins = ReadFails()
    with pytest.raises(LookupError):
        manager.register_plugin(AlphaConn, os="newos")
    assert dict(manager._plugins) == {}


def test_rollback_when_the_node_stores_something_else(manager, pm, monkeypatch):
    manager._plugins = StoresCopies()
    monkeypatch.setattr(pm, "getfile", lambda cls: (_ for _ in ()).throw(Boom("getfile")))
    with pytest.raises(Boom):
        manager.register_plugin(AlphaConn, os="linux")
    assert dict(manager._plugins) == {}


def test_rollback_runs_while_the_failure_is_being_handled(manager, pm, monkeypatch):
    seen = []

    class Watching(dict):
        def __delitem__(self, key):
            seen.append((key, sys.exc_info()[0]))
            dict.__delitem__(self, key)

    manager._plugins = Watching()
    monkeypatch.setattr(pm, "getfile", lambda cls: (_ for _ in ()).throw(Boom("getfile")))
    with pytest.raises(Boom):
        manager.register_plugin(AlphaConn, os="linux", platform="p1")
    assert seen == [("linux", Boom)]
    assert dict(manager._plugins) == {}
    assert sys.exc_info() == (None, None, None)


def test_failing_rollback_raises_its_error_with_the_failure_as_context(manager, pm, monkeypatch):
    class DeleteFails(dict):
        def __delitem__(self, key):
            raise KeyError("cannot delete")

    manager._plugins = DeleteFails()
    monkeypatch.setattr(pm, "getfile", lambda cls: (_ for _ in ()).throw(Boom("getfile")))
    with pytest.raises(KeyError) as info:
        manager.register_plugin(AlphaConn, os="linux")
    assert isinstance(info.value.__context__, Boom)
