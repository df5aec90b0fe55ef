"""The class PluginManager and the module around it: the class's shape, its
methods as objects and how they take their arguments, the defaults, the
plugins property, the static discovery methods, the constructor, the
module's attributes, and the module-level names the methods look up at each
use."""
import ast
import builtins
import ctypes
import importlib
import importlib.metadata
import inspect
import os
import pkgutil
import types
from pathlib import Path

import pytest

from support import (MODULE_NAMES, PROTECTED, RAISE_SITES, Boom, RecordingLog, as_built,
                     model_parameters)
from model import pluginmanager_model as model

import zelmic
import zelmic.core.pluginmanager as pm_module
import zelmic.plugins
from zelmic.core.errors import ConnectionInfraError

PluginManager = pm_module.PluginManager

MODULE = "zelmic.core.pluginmanager"
BETAOS_LINE = "betaos is not part of the built-in list of supported OSes."

# The class as the plain-Python class statement of the model writes it: the
# namespace, signatures and docstrings that the extension's class matches.
Model = model.PluginManager
# from 3.13 on the compiler adds two entries of its own to a class body
COMPILER_ADDED = {"__firstlineno__", "__static_attributes__"}
METHODS = [name for name, entry in vars(Model).items()
           if isinstance(entry, (types.FunctionType, staticmethod))]


def model_docstrings():
    """The docstrings of the model's source as written, which __doc__ gives
    with their indentation taken out from 3.13 on: the module's under "",
    the class's under "PluginManager", each method's under its name (the
    getter's under "plugins")."""
    source = ast.parse(Path(model.__file__).read_text())
    body = next(node for node in source.body
                if isinstance(node, ast.ClassDef) and node.name == "PluginManager")
    docs = {"": ast.get_docstring(source, clean=False),
            "PluginManager": ast.get_docstring(body, clean=False)}
    for node in body.body:
        if isinstance(node, ast.FunctionDef):
            docs.setdefault(node.name, ast.get_docstring(node, clean=False))
    return docs


DOCSTRINGS = model_docstrings()
STATIC_METHODS = [name for name in METHODS if isinstance(vars(Model)[name], staticmethod)]


class Conn:
    """A connection class defined in a source file, so getfile finds it."""


class FirstError(Exception):
    pass


class SecondError(Exception):
    pass


class Refused(Exception):
    pass


def parameters(name):
    """Parameter names after self, and how many of them are required."""
    params = model_parameters(name)
    return tuple(p.name for p in params), sum(p.default is p.empty for p in params)


def record(cls):
    return {"cls": cls, "path": "/opt/conn.py"}


@pytest.fixture
def module_namespace(pm):
    """The module's namespace; its entries and their order come back afterwards.

    Deleting and re-adding a key moves it to the end of the dict, so the
    snapshot is put back whole rather than key by key."""
    namespace = vars(pm)
    saved = dict(namespace)
    yield namespace
    namespace.clear()
    namespace.update(saved)


@pytest.fixture
def quiet_discovery(pm, monkeypatch):
    """Discovery that finds nothing: an empty package walk and no entry
    points. Gives the list of the walks and queries made."""
    made = []

    def walk_packages(path, prefix):
        made.append("walk")
        return iter(())

    def entry_points(**kwargs):
        made.append("query")
        return []

    monkeypatch.setattr(pm, "pkgutil", types.SimpleNamespace(walk_packages=walk_packages))
    monkeypatch.setattr(pm, "entry_points", entry_points)
    return made


# ---------------------------------------------------------------------------
# Class shape


def test_class_is_an_ordinary_class():
    assert type(PluginManager) is type
    assert PluginManager.__mro__ == (PluginManager, object)
    assert PluginManager.__bases__ == (object,)
    assert PluginManager.__module__ == MODULE
    assert PluginManager.__name__ == "PluginManager"
    assert PluginManager.__qualname__ == "PluginManager"
    assert PluginManager.__doc__ == DOCSTRINGS["PluginManager"]


def test_class_namespace_matches_a_class_statement():
    expected = [key for key in vars(Model) if key not in COMPILER_ADDED]
    assert list(vars(PluginManager)) == expected
    assert "__slots__" not in vars(PluginManager)


def test_instances_carry_a_dict_and_take_new_attributes(manager):
    manager.extra = 42
    assert vars(manager)["extra"] == 42
    assert list(vars(manager)) == ["_plugins", "chassis_type_list", "supported_os", "extra"]


def test_subclass_builds_on_the_class(supported, debug_log, pm):
    class Tagged(PluginManager):
        def __init__(self):
            super().__init__()
            self.tag = "t"

    tagged = Tagged()
    assert type(Tagged) is type
    assert Tagged.__mro__ == (Tagged, PluginManager, object)
    assert isinstance(tagged, PluginManager)
    assert list(vars(tagged)) == ["_plugins", "chassis_type_list", "supported_os", "tag"]
    assert tagged.chassis_type_list is pm.supported_chassis
    assert tagged.plugins is tagged._plugins


@pytest.mark.parametrize("where", ["subclass", "instance", "class"])
def test_override_of_a_validator_is_what_runs(where, supported, debug_log, monkeypatch):
    def refuse(os):
        raise Refused(os)

    if where == "subclass":
        class Strict(PluginManager):
            def validate_os(self, os):
                refuse(os)

        target = Strict()
    elif where == "instance":
        target = PluginManager()
        target.validate_os = refuse
    else:
        monkeypatch.setattr(PluginManager, "validate_os", lambda self, os: refuse(os))
        target = PluginManager()

    with pytest.raises(Refused) as info:
        target.validate_arguments("alphaos", "edge9", "m1", "single_rp")
    assert info.value.args == ("alphaos",)
    with pytest.raises(Refused):
        target.register_plugin(Conn, "alphaos")
    with pytest.raises(Refused):
        target.get_plugin("alphaos")
    assert target._plugins == {}
    assert debug_log.messages == []


# ---------------------------------------------------------------------------
# Method objects


@pytest.mark.parametrize("name", METHODS)
def test_method_name_qualname_and_doc(name):
    func = getattr(PluginManager, name)
    assert func.__name__ == name
    assert func.__qualname__ == "PluginManager." + name
    assert func.__doc__ == DOCSTRINGS[name]


def test_print_tree_docstring_shape():
    lines = PluginManager.print_tree.__doc__.split("\n")
    assert lines[:4] == [
        " This Method print the plugin list in tree structure",
        "",
        "        Sample Tree Structure::",
        "",
    ]
    assert lines[-2:] == ["", "        "]
    sample = lines[4:-2]
    assert sample
    assert all(line.strip() and line.startswith(" ") for line in sample)
    text = "\n".join(sample)
    assert "__ dual_rp" in text and "__ single_rp" in text
    assert text.index("dual_rp") < text.index("single_rp")  # tree text sorts keys
    assert sum("__ cls = " in line for line in sample) == 2
    assert sum("__ path = " in line for line in sample) == 2


def test_class_access_gives_the_function_and_instance_access_binds(manager):
    func = PluginManager.get_plugin
    assert vars(PluginManager)["get_plugin"] is func
    bound = manager.get_plugin
    assert inspect.ismethod(bound)
    assert bound.__self__ is manager
    assert bound.__func__ is func
    assert bound == manager.get_plugin


CALL_CASES = [
    pytest.param("validate_os", ("alphaos",), None, id="validate_os"),
    pytest.param(
        "validate_platform", (None, "edge9"),
        ConnectionInfraError("OS information not provided for platform: edge9"),
        id="validate_platform",
    ),
    pytest.param(
        "validate_model", ("alphaos", "edge9", "M1"),
        ConnectionInfraError(" Model (M1) has to be in lowecase"),
        id="validate_model",
    ),
    pytest.param(
        "validate_submodel", ("alphaos", "edge9", "m1", "S1"),
        ConnectionInfraError(" Submodel (S1) has to be in lowercase"),
        id="validate_submodel",
    ),
    pytest.param(
        "validate_chassis_type", ("quad",),
        ConnectionInfraError(
            "chassis Type should be one of these ['single_rp', 'dual_rp', 'stack'], but got quad"
        ),
        id="validate_chassis_type",
    ),
    pytest.param(
        "validate_arguments", ("alphaos", "edge9", "m1", "stack", "S1"),
        ConnectionInfraError(" Submodel (S1) has to be in lowercase"),
        id="validate_arguments",
    ),
    pytest.param(
        "get_plugin", ("alphaos", "p1", None, "f1", "dual_rp", None), Conn, id="get_plugin"
    ),
    pytest.param("print_tree", ({"a": 1}, "root"), "root\n  |__ a = 1", id="print_tree"),
]

CALL_FORMS = {
    "bound": lambda m, f, a, k: getattr(m, f)(*a),
    "bound-keywords": lambda m, f, a, k: getattr(m, f)(**k),
    "bound-mixed": lambda m, f, a, k: getattr(m, f)(a[0], **dict(list(k.items())[1:])),
    "function": lambda m, f, a, k: getattr(PluginManager, f)(m, *a),
    "function-keywords": lambda m, f, a, k: getattr(PluginManager, f)(m, **k),
    "function-self-keyword": lambda m, f, a, k: getattr(PluginManager, f)(self=m, **k),
}


@pytest.mark.parametrize("form", list(CALL_FORMS))
@pytest.mark.parametrize("name, args, outcome", CALL_CASES)
def test_every_parameter_by_position_or_keyword(manager, name, args, outcome, form):
    manager._plugins = {"alphaos": {"p1": {"f1": {"data": {"dual_rp": record(Conn)}}}}}
    kwargs = dict(zip(parameters(name)[0], args, strict=True))
    call = CALL_FORMS[form]
    if isinstance(outcome, BaseException):
        with pytest.raises(type(outcome)) as info:
            call(manager, name, args, kwargs)
        assert info.value.args == outcome.args
    else:
        assert call(manager, name, args, kwargs) == outcome


def test_direct_method_calls(manager, debug_log):
    # Written out literally so the interpreter's method-call path is taken.
    assert manager.validate_os("alphaos") is None
    assert manager.validate_os("betaos") is None
    assert debug_log.messages == [BETAOS_LINE]
    with pytest.raises(ConnectionInfraError) as info:
        manager.validate_platform(None, "edge9")
    assert info.value.args == ("OS information not provided for platform: edge9",)
    assert manager.print_tree({"a": 1}, "root") == "root\n  |__ a = 1"
    assert PluginManager.validate_os(manager, "alphaos") is None
    manager.register_plugin(Conn, "alphaos", "p1", None, "f1", "dual_rp", None)
    assert manager.get_plugin("alphaos", "p1", None, "f1", "dual_rp") is Conn


def test_register_and_unregister_by_position_and_by_keyword(manager):
    details = {"os": "alphaos", "platform": "p1", "model": "m1",
               "os_flavor": "f1", "chassis_type": "dual_rp", "submodel": "s1"}
    expected = {"alphaos": {"p1": {"m1": {"s1": {"f1": {"data": {"dual_rp": {
        "cls": Conn, "path": inspect.getfile(Conn)}}}}}}}}
    positional = PluginManager()
    positional.register_plugin(Conn, *details.values())
    manager.register_plugin(cls=Conn, **details)
    assert positional._plugins == manager._plugins == expected
    positional.unregister_plugin(*details.values())
    manager.unregister_plugin(**details)
    emptied = {"alphaos": {"p1": {"m1": {"s1": {"f1": {"data": {}}}}}}}
    assert positional._plugins == manager._plugins == emptied


# A valid full argument list for each method, so that a call that wrongly got
# through would not fail with TypeError on its own.
VALID_ARGUMENTS = {
    "__init__": (),
    "validate_model": ("alphaos", "edge9", "m1"),
    "validate_submodel": ("alphaos", "edge9", "m1", "s1"),
    "validate_platform": ("alphaos", "edge9"),
    "validate_os": ("alphaos",),
    "validate_chassis_type": ("stack",),
    "validate_arguments": ("alphaos", "edge9", "m1", "single_rp", "s1"),
    "get_plugin": ("alphaos", "edge9", "m1", None, "single_rp", "s1"),
    "unregister_plugin": ("alphaos", "edge9", "m1", None, "single_rp", "s1"),
    "register_plugin": (Conn, "alphaos", "edge9", "m1", None, "single_rp", "s1"),
    "print_tree": ({"a": 1}, "root"),
    "__repr__": (),
}


class RaisingEq(str):
    """A keyword name whose comparison with a parameter name raises."""

    def __eq__(self, other):
        raise LookupError("eq")

    __hash__ = str.__hash__


def _argument_error_cases():
    """Calls whose arguments do not fit the method: (name, on, args, kwargs),
    `on` being "instance" (bound) or "class" (unbound)."""
    for name, valid in VALID_ARGUMENTS.items():
        params, required = parameters(name)
        surplus = valid + ("surplus",)
        cases = {
            "surplus": (surplus, {}),
            "unknown-keyword": (valid[:required], {"bogus": 1}),
            # the keywords are looked at before the number of positional ones
            "surplus-and-unknown-keyword": (surplus, {"bogus": 1}),
            "surplus-and-raising-keyword": (surplus, {RaisingEq("zz"): 1}),
            "non-str-keyword": (valid, {1: 1}),
            "undecodable-keyword": (valid[:required], {"o\udc80": 1}),
        }
        if params:
            first = params[0]
            cases["duplicate"] = (valid[:1], {first: valid[0]})
            cases["surplus-and-duplicate"] = (surplus, {first: valid[0]})
            # a near miss: "Did you mean ...?" where the interpreter offers it
            cases["misspelt-keyword"] = (valid[:required], {params[-1][:-1]: 1})
            cases["misspelt-and-missing"] = ((), {params[-1].upper(): 1})
        if required:
            cases["missing-one"] = (valid[:required - 1], {})
            cases["missing-all"] = ((), {})
        for kind, (args, kwargs) in cases.items():
            yield pytest.param(name, "instance", args, kwargs, id=f"{name}-{kind}")
        yield pytest.param(name, "class", (), {}, id=f"{name}-no-self")


def _called(target, name, args, kwargs):
    try:
        getattr(target, name)(*args, **kwargs)
    except Exception as exc:  # the exception is what is compared
        return type(exc), exc.args
    return None


@pytest.mark.parametrize("name, on, args, kwargs", list(_argument_error_cases()))
def test_wrong_arguments_fail_as_a_python_method_does(manager, name, on, args, kwargs):
    # The model's methods are Python functions of the same signatures and
    # qualified names: the same exception, message included, on every
    # interpreter.
    theirs = Model.__new__(Model) if on == "instance" else Model
    ours = manager if on == "instance" else PluginManager
    expected = _called(theirs, name, args, kwargs)
    assert expected is not None
    assert _called(ours, name, args, kwargs) == (expected[0], as_built(expected[1]))
    assert manager._plugins == {}


def test_non_str_keyword_from_a_c_caller_fails_as_for_a_python_method(manager):
    # Python code cannot pass one (the call refuses a non-str key of **kwargs
    # on its own); a vectorcall from C can.
    call = ctypes.pythonapi.PyObject_VectorcallMethod
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    raised = []
    for instance in (manager, Model.__new__(Model)):
        args = (ctypes.py_object * 2)(instance, "alphaos")
        with pytest.raises(TypeError) as info:
            call("validate_os", ctypes.addressof(args), 1, (1,))
        raised.append(info.value.args)
    assert raised[0] == raised[1]


# ---------------------------------------------------------------------------
# Defaults, observed through what the callee receives


VALIDATE_ARGUMENTS = inspect.signature(
    lambda os, platform, model, chassis_type, submodel=None: None
)


class Recorder(PluginManager):
    def __init__(self):
        super().__init__()
        self.seen = []

    def validate_arguments(self, *args, **kwargs):
        bound = VALIDATE_ARGUMENTS.bind(*args, **kwargs)
        bound.apply_defaults()
        self.seen.append(dict(bound.arguments))


def _seen(os, chassis_type):
    return {"os": os, "platform": None, "model": None,
            "chassis_type": chassis_type, "submodel": None}


def test_register_and_get_default_to_single_rp(supported, debug_log):
    recorder = Recorder()
    assert recorder.register_plugin(Conn, "alphaos") is None
    assert recorder._plugins == {"alphaos": {"data": {"single_rp": {
        "cls": Conn, "path": inspect.getfile(Conn)}}}}
    assert recorder.get_plugin("alphaos") is Conn
    assert recorder.seen == [_seen("alphaos", "single_rp"), _seen("alphaos", "single_rp")]


def test_unregister_defaults_to_all_chassis_types(supported, debug_log):
    recorder = Recorder()
    recorder._plugins = {"alphaos": {"data": {"single_rp": record(Conn),
                                              "dual_rp": record(Conn)}, "p1": {}}}
    assert recorder.unregister_plugin("alphaos") is None
    assert recorder._plugins == {"alphaos": {"p1": {}}}
    # the chassis type of an unregistration is never what gets validated
    assert recorder.seen == [_seen("alphaos", "single_rp")]


def test_print_tree_defaults_to_plugin_header(manager):
    assert manager.print_tree({"a": 1}) == "plugin\n  |__ a = 1"
    assert manager.print_tree(data={"a": 1}) == "plugin\n  |__ a = 1"


def test_validate_arguments_defaults_submodel_to_none(manager):
    seen = []
    manager.validate_submodel = lambda **kwargs: seen.append(kwargs)
    assert manager.validate_arguments("alphaos", "edge9", "m1", "single_rp") is None
    assert seen == [{"os": "alphaos", "platform": "edge9", "model": "m1", "submodel": None}]


# ---------------------------------------------------------------------------
# The plugins property


def test_plugins_is_a_property_without_deleter():
    prop = vars(PluginManager)["plugins"]
    assert type(prop) is property
    assert PluginManager.plugins is prop
    assert prop.fget.__name__ == prop.fset.__name__ == "plugins"
    assert prop.fget.__qualname__ == prop.fset.__qualname__ == "PluginManager.plugins"
    assert prop.fdel is None
    assert prop.__doc__ == prop.fget.__doc__ == DOCSTRINGS["plugins"]


def test_plugins_returns_the_tree_itself(manager):
    other = PluginManager()
    assert manager.plugins is manager._plugins
    assert manager.plugins == {}
    assert other.plugins is not manager.plugins
    manager.plugins["alphaos"] = {}
    assert manager._plugins == {"alphaos": {}}


def test_assigning_plugins_raises_plain_exception(manager):
    tree = manager._plugins
    tree["alphaos"] = {}
    caught = None
    try:
        try:
            manager.plugins = {"other": {}}
        except ConnectionInfraError:
            pytest.fail("the refusal must not be a ConnectionInfraError")
    except Exception as exc:  # the builtin Exception is the contract
        caught = exc
    assert type(caught) is Exception
    assert caught.args == (PROTECTED,)
    assert manager._plugins is tree
    assert tree == {"alphaos": {}}
    with pytest.raises(Exception) as info:
        PluginManager.plugins.fset(manager, None)
    assert type(info.value) is Exception and info.value.args == (PROTECTED,)


def test_deleting_plugins_raises_attribute_error(manager):
    tree = manager._plugins
    with pytest.raises(AttributeError):
        del manager.plugins
    assert manager._plugins is tree


def test_rebinding_the_tree_directly_is_allowed(manager):
    replacement = {"alphaos": {}}
    manager._plugins = replacement
    assert manager.plugins is replacement


def test_getter_without_tree_raises_attribute_error(manager):
    del manager._plugins
    with pytest.raises(AttributeError):
        manager.plugins  # noqa: B018 - the read is what fails
    with pytest.raises(AttributeError):
        PluginManager.__new__(PluginManager).plugins  # noqa: B018


# ---------------------------------------------------------------------------
# Static methods


@pytest.mark.parametrize("name", STATIC_METHODS)
def test_discovery_methods_are_static(name, manager, quiet_discovery):
    entry = vars(PluginManager)[name]
    assert type(entry) is staticmethod
    assert getattr(PluginManager, name) is entry.__func__
    assert getattr(manager, name) is entry.__func__
    assert getattr(PluginManager, name)() is None
    assert getattr(manager, name)() is None
    assert len(quiet_discovery) == 2


@pytest.mark.parametrize("name", STATIC_METHODS)
@pytest.mark.parametrize("on", ["class", "instance"])
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None, None), {})])
def test_discovery_methods_take_no_arguments(name, on, args, kwargs, manager, quiet_discovery):
    target = PluginManager if on == "class" else manager
    with pytest.raises(TypeError):
        getattr(target, name)(*args, **kwargs)
    assert quiet_discovery == []


# ---------------------------------------------------------------------------
# __init__


def test_init_binds_three_attributes_in_order(supported, pm):
    first = PluginManager()
    second = PluginManager()
    assert list(vars(first)) == ["_plugins", "chassis_type_list", "supported_os"]
    assert type(first._plugins) is dict and first._plugins == {}
    assert first._plugins is not second._plugins
    assert first.chassis_type_list is second.chassis_type_list is pm.supported_chassis
    assert first.supported_os is second.supported_os is pm.supported_os
    assert PluginManager.__init__(first) is None


@pytest.mark.parametrize("module_name, attribute", [
    ("supported_os", "supported_os"),
    ("supported_chassis", "chassis_type_list"),
])
def test_rebinding_supported_lists_affects_later_managers(module_name, attribute, supported,
                                                          pm, monkeypatch):
    old = getattr(pm, module_name)
    earlier = PluginManager()
    new = ["fresh"]
    monkeypatch.setattr(pm, module_name, new)
    later = PluginManager()
    assert getattr(earlier, attribute) is old
    assert getattr(later, attribute) is new


@pytest.mark.parametrize("name, already_set", [
    ("supported_chassis", ["_plugins"]),
    ("supported_os", ["_plugins", "chassis_type_list"]),
])
def test_init_without_module_attribute_raises_name_error(name, already_set, supported,
                                                         module_namespace):
    del module_namespace[name]
    blank = PluginManager.__new__(PluginManager)
    with pytest.raises(NameError) as info:
        blank.__init__()
    assert str(info.value) == f"name '{name}' is not defined"
    assert list(vars(blank)) == already_set
    assert blank._plugins == {}
    with pytest.raises(NameError):
        PluginManager()


# ---------------------------------------------------------------------------
# Module attributes


def test_module_constants(pm):
    assert pm.__name__ == MODULE
    assert pm.ENTRYPOINT_GROUP == "zelmic.plugins"
    assert type(pm.ENTRYPOINT_GROUP) is str
    assert type(pm.__test__) is dict and pm.__test__ == {}


def test_imported_names_are_the_source_objects(pm):
    assert pm.os is os
    assert pm.pkgutil is pkgutil
    assert pm.importlib is importlib
    assert pm.log is zelmic.log
    assert pm.supported_chassis is zelmic.plugins.supported_chassis
    assert pm.supported_os is zelmic.plugins.supported_os
    assert pm.getfile is inspect.getfile
    assert pm.ConnectionInfraError is ConnectionInfraError
    assert pm.entry_points is importlib.metadata.entry_points


def test_module_defines_nothing_else(pm):
    own = {name for name in vars(pm) if not (name.startswith("__") and name.endswith("__"))}
    assert own == set(MODULE_NAMES) - {"__test__"}


def test_module_docstring(pm):
    assert pm.__doc__ == DOCSTRINGS[""]


# ---------------------------------------------------------------------------
# Module-level names are looked up at each use


@pytest.mark.parametrize("call, message", RAISE_SITES)
def test_error_class_is_looked_up_at_each_raise(call, message, raising_manager, pm,
                                                monkeypatch):
    with pytest.raises(ConnectionInfraError) as info:
        call(raising_manager)
    assert type(info.value) is ConnectionInfraError and info.value.args == (message,)
    for replacement in (FirstError, SecondError):
        monkeypatch.setattr(pm, "ConnectionInfraError", replacement)
        with pytest.raises(replacement) as info:
            call(raising_manager)
        assert type(info.value) is replacement
        assert info.value.args == (message,)


@pytest.mark.parametrize("call, message", RAISE_SITES)
def test_error_class_is_called_with_the_message_alone(call, message, raising_manager, pm,
                                                      monkeypatch):
    calls, made = [], []

    def factory(*args, **kwargs):
        calls.append((args, kwargs))
        made.append(LookupError(*args))
        return made[-1]

    monkeypatch.setattr(pm, "ConnectionInfraError", factory)
    with pytest.raises(LookupError) as info:
        call(raising_manager)
    assert calls == [((message,), {})] and type(calls[0][0][0]) is str
    assert info.value is made[0]


class NotAnException:
    def __init__(self, message):
        pass


class MakesNoException(Exception):
    def __new__(cls, *args):
        return 42


FAILURE = Boom("from the error class")


def failing_factory(message):
    raise FAILURE


@pytest.mark.parametrize("replacement, error, text", [
    pytest.param(lambda message: 42, TypeError, "exceptions must derive from BaseException",
                 id="gives-no-exception"),
    pytest.param(NotAnException, TypeError, "exceptions must derive from BaseException",
                 id="class-of-no-exception"),
    pytest.param(lambda message: MakesNoException, TypeError,
                 "calling %r should have returned an instance of BaseException, not %r"
                 % (MakesNoException, int), id="class-whose-instance-is-no-exception"),
    pytest.param(5, TypeError, "'int' object is not callable", id="not-callable"),
    pytest.param(failing_factory, Boom, str(FAILURE), id="raising"),
])
@pytest.mark.parametrize("call, message", RAISE_SITES)
def test_error_class_that_makes_no_exception_fails_as_raise_does(
        call, message, replacement, error, text, raising_manager, pm, monkeypatch):
    monkeypatch.setattr(pm, "ConnectionInfraError", replacement)
    with pytest.raises(error) as info:
        call(raising_manager)
    assert type(info.value) is error and str(info.value) == text
    if error is Boom:
        assert info.value is FAILURE


@pytest.mark.parametrize("call, message", RAISE_SITES)
def test_deleted_error_class_gives_name_error(call, message, raising_manager,
                                              module_namespace):
    del module_namespace["ConnectionInfraError"]
    with pytest.raises(NameError) as info:
        call(raising_manager)
    assert str(info.value) == "name 'ConnectionInfraError' is not defined"


def test_log_and_getfile_are_looked_up_at_each_use(manager, pm, monkeypatch):
    first, second = RecordingLog(), RecordingLog()
    monkeypatch.setattr(pm, "log", first)
    manager.validate_os("betaos")
    monkeypatch.setattr(pm, "log", second)
    manager.validate_os("gammaos")
    assert first.messages == [BETAOS_LINE]
    assert second.messages == ["gammaos is not part of the built-in list of supported OSes."]

    monkeypatch.setattr(pm, "getfile", lambda obj: "/first/conn.py")
    manager.register_plugin(Conn, "alphaos")
    monkeypatch.setattr(pm, "getfile", lambda obj: "/second/conn.py")
    manager.register_plugin(Conn, "alphaos", chassis_type="stack")
    data = manager._plugins["alphaos"]["data"]
    assert data["single_rp"]["path"] == "/first/conn.py"
    assert data["stack"]["path"] == "/second/conn.py"


def test_names_missing_from_module_are_found_in_builtins(manager, module_namespace,
                                                         monkeypatch):
    recorder = RecordingLog()
    chassis, oses = ["stack"], ["alphaos"]
    fallbacks = {
        "ConnectionInfraError": FirstError,
        "log": recorder,
        "getfile": lambda obj: "/from/builtins.py",
        "supported_chassis": chassis,
        "supported_os": oses,
    }
    for name, value in fallbacks.items():
        del module_namespace[name]
        monkeypatch.setattr(builtins, name, value, raising=False)

    fresh = PluginManager()
    assert fresh.chassis_type_list is chassis
    assert fresh.supported_os is oses
    manager.validate_os("betaos")
    assert recorder.messages == [BETAOS_LINE]
    with pytest.raises(FirstError) as info:
        manager.validate_os(None)
    assert info.value.args == ("OS should be one of these ['alphaos', 'linux'] , but got None",)
    manager.register_plugin(Conn, "alphaos")
    assert manager._plugins["alphaos"]["data"]["single_rp"]["path"] == "/from/builtins.py"


# ---- keyword names are matched as the interpreter matches them ----------------


class EqualsOs(str):
    def __eq__(self, other):
        return other == "os"

    __hash__ = str.__hash__


def test_keyword_name_matched_by_equality(manager):
    # a keyword that is not the name, but compares equal to it, binds to it
    assert manager.validate_os(**{EqualsOs("zz"): "alphaos"}) is None


def test_keyword_comparison_error_propagates(manager):
    class Broken(str):
        def __eq__(self, other):
            raise LookupError("eq")

        __hash__ = str.__hash__

    with pytest.raises(LookupError):
        manager.validate_os(**{Broken("zz"): "alphaos"})


# ---- what method objects and the module share with their Python counterparts ----


def test_methods_can_be_weakly_referenced(manager):
    import weakref

    assert weakref.ref(PluginManager.get_plugin)() is PluginManager.get_plugin
    bound = weakref.WeakMethod(manager.get_plugin)
    assert bound().__func__ is PluginManager.get_plugin


@pytest.mark.parametrize("name", METHODS)
def test_methods_introspect_as_python_functions(name):
    ours = inspect.getattr_static(PluginManager, name)
    theirs = inspect.getattr_static(Model, name)
    if isinstance(theirs, staticmethod):
        ours, theirs = ours.__func__, theirs.__func__
    assert inspect.signature(ours) == inspect.signature(theirs)
    assert ours.__defaults__ == theirs.__defaults__


@pytest.mark.parametrize("name", ["get_plugin", "print_tree", "__init__"])
def test_methods_pickle_and_copy_by_name(name):
    import copy
    import pickle

    method = getattr(PluginManager, name)
    assert pickle.loads(pickle.dumps(method)) is method
    assert copy.copy(method) is method
    assert copy.deepcopy(method) is method
    assert repr(method) == "<function PluginManager.%s at %#x>" % (name, id(method))


@pytest.mark.parametrize("attribute, good, bad", [
    ("__name__", "renamed", 5),
    ("__qualname__", "Renamed.renamed", b"x"),
    ("__annotations__", {"os": str}, ["os"]),
])
def test_method_attributes_are_set_as_on_python_functions(attribute, good, bad):
    def python_function():
        pass

    method = PluginManager.get_plugin
    saved = getattr(method, attribute)
    try:
        for target in (method, python_function):
            setattr(target, attribute, good)
            assert getattr(target, attribute) == good
        with pytest.raises(TypeError) as ours:
            setattr(method, attribute, bad)
        with pytest.raises(TypeError) as theirs:
            setattr(python_function, attribute, bad)
        assert str(ours.value) == str(theirs.value)
        assert getattr(method, attribute) == good
    finally:
        setattr(method, attribute, saved)


def test_method_annotations_come_back_empty_after_deletion():
    method = PluginManager.print_tree
    method.__annotations__ = {"data": dict}
    del method.__annotations__
    assert method.__annotations__ == {}


def test_methods_have_empty_annotations():
    import typing

    assert typing.get_type_hints(PluginManager.get_plugin) == {}
    assert PluginManager.discover_builtin_plugins.__annotations__ == {}


def test_module_builtins_is_the_builtins_namespace(pm):
    assert pm.__builtins__ is vars(builtins)


def test_reimport_keeps_changed_attributes(pm, monkeypatch):
    import sys

    monkeypatch.setattr(pm, "__doc__", "changed")
    monkeypatch.delitem(sys.modules, pm.__name__)
    again = importlib.import_module(pm.__name__)
    assert again is pm
    assert again.__doc__ == "changed"
