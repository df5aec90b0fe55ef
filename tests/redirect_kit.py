"""Redirections that a caller can install on a manager, its class or its data.

Every object here writes what is done to it into the one list `EVENTS`, so a
test runs the same call on an extension manager and on a model manager,
clearing `EVENTS` before each, and compares the two event lists: which
overrides ran (with what arguments), which containment tests, key reads and
comparisons happened, and in which order.  The objects are shared by both
sides; only the manager classes differ, so the subclasses are built once per
base class by `subclasses_of`.
"""
import zelmic.core.pluginmanager as ext

from model import pluginmanager_model as model

EVENTS = []

BASES = (ext.PluginManager, model.PluginManager)

# The methods that the module's own methods call through `self`.
SELF_CALLED = ("validate_model", "validate_submodel", "validate_platform",
               "validate_os", "validate_chassis_type", "validate_arguments",
               "print_tree")

# Each base class's own method objects, taken before any test replaces one.
ORIGINALS = {(base, name): base.__dict__[name] for base in BASES
             for name in SELF_CALLED + ("get_plugin", "register_plugin",
                                        "unregister_plugin", "__repr__")}


def note(*event):
    EVENTS.append(event)


def shown(value):
    """A text for an argument that is the same on both sides."""
    if isinstance(value, dict):
        return "{" + ", ".join(f"{shown(k)}: {shown(v)}"
                               for k, v in dict.items(value)) + "}"
    if isinstance(value, type):
        return value.__name__
    if isinstance(value, str):
        return f"{type(value).__name__}({str.__repr__(value)})"
    return repr(value)


def normal(value, manager):
    """`value` (a text, or tuples and lists of them) with the manager's
    address and class name taken out, so that both sides' texts compare."""
    if isinstance(value, (tuple, list)):
        return tuple(normal(item, manager) for item in value)
    if isinstance(value, str):
        return (value.replace(hex(id(manager)), "0xID")
                .replace(str(type(manager)), "<class>"))
    return shown(value)


def _arguments(args, kwargs):
    return (tuple(shown(a) for a in args),
            tuple((k, shown(v)) for k, v in kwargs.items()))


def _base_of(manager):
    # By type: isinstance would read __class__ through __getattribute__.
    return BASES[0] if issubclass(type(manager), BASES[0]) else BASES[1]


# -- method replacements ---------------------------------------------------

def passing_method(name):
    """A class-level replacement that records its call and does the work."""
    def method(self, *args, **kwargs):
        note("call", name, *_arguments(args, kwargs))
        return ORIGINALS[_base_of(self), name](self, *args, **kwargs)
    method.__name__ = name
    return method


def refusing_method(name):
    """A class-level replacement that records its call and raises."""
    def method(self, *args, **kwargs):
        note("call", name, *_arguments(args, kwargs))
        raise ValueError("refused by " + name)
    method.__name__ = name
    return method


def instance_method(manager, name, refuse=False):
    """A replacement to put on one instance (called without self)."""
    inner = (refusing_method if refuse else passing_method)(name)

    def method(*args, **kwargs):
        return inner(manager, *args, **kwargs)
    return method


def recording_getattribute(self, name):
    note("getattr", name)
    return object.__getattribute__(self, name)


def subclasses_of(base):
    """Subclasses of a manager class, by kind: 'plain' overrides nothing,
    'getattribute' records every attribute read, 'override' records every
    method that the module calls through self, and 'refuse' refuses them."""
    plain = type("Sub", (base,), {})
    getattribute = type("Sub", (base,),
                        {"__getattribute__": recording_getattribute})
    override = type("Sub", (base,),
                    {name: passing_method(name) for name in SELF_CALLED})
    refuse = type("Sub", (base,),
                  {name: refusing_method(name) for name in SELF_CALLED
                   if name != "print_tree"})
    return {"plain": plain, "getattribute": getattribute,
            "override": override, "refuse": refuse}


SUBCLASSES = {base: subclasses_of(base) for base in BASES}


# -- containers and details ------------------------------------------------

class ContainsList(list):
    """A supported-values list that records and answers containment itself:
    it holds everything that equals one of its items ignoring case."""

    def __contains__(self, value):
        note("contains", shown(value))
        text = str(value).lower() if isinstance(value, str) else value
        return any(text == item for item in list.__iter__(self))


class RecDict(dict):
    """A tree node that records the dict operations that the module uses."""

    def keys(self):
        note("keys")
        return dict.keys(self)

    def __contains__(self, key):
        note("contains", shown(key))
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        note("getitem", shown(key))
        return dict.__getitem__(self, key)


def rec_tree(node, where="all"):
    """A copy of a registry tree with RecDict nodes: 'root' only the root
    (its children shared), 'inner' every node but the root, 'all' every
    dict node.  Leaves are shared."""
    if not isinstance(node, dict):
        return node
    if where == "root":
        return RecDict(dict.items(node))
    children = {key: rec_tree(value, "all") for key, value in dict.items(node)}
    return dict(children) if where == "inner" else RecDict(children)


def rec_levels(node):
    """A copy of a registry tree whose level nodes record their operations
    while each "data" entry, and what is below it, stays exact dicts."""
    if not isinstance(node, dict):
        return node
    return RecDict({key: plain_tree(value) if key == "data" else rec_levels(value)
                    for key, value in dict.items(node)})


def plain_tree(node):
    if isinstance(node, dict):
        return {key: plain_tree(value) for key, value in dict.items(node)}
    return node


def eqstr_keys(node, where="all", key=None):
    """A copy of a registry tree whose keys are EqStr: 'all' every key,
    'data' the chassis types of the data entries only.  Leaves are shared."""
    if not isinstance(node, dict):
        return node
    swap = where == "all" or key == "data"
    return {(EqStr(k) if swap and type(k) is str else k): eqstr_keys(v, where, k)
            for k, v in dict.items(node)}


def str_keys(node):
    """A copy of a registry tree of exact dicts whose str keys are exact strs."""
    if not isinstance(node, dict):
        return node
    return {(str.__str__(k) if isinstance(k, str) else k): str_keys(v)
            for k, v in dict.items(node)}


class EqStr(str):
    """A detail that records its comparisons and hashes and compares equal
    ignoring case (and hashes so)."""

    def __eq__(self, other):
        note("eq", str.__str__(self), shown(other))
        if isinstance(other, str):
            return str.lower(self) == str.lower(other)
        return NotImplemented

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __hash__(self):
        note("hash", str.__str__(self))
        return hash(str.lower(self))

    def __repr__(self):
        return f"EqStr({str.__repr__(self)})"


class EventLog:
    """Package logger stand-in that writes its debug lines into EVENTS."""

    def debug(self, message):
        note("debug", message)


def fresh_code(mod):
    """Gives every function of the plain-Python module `mod` and of its
    classes a new code object, so that what the interpreter learnt from
    earlier calls (from 3.14 on, re-learning a specialised attribute load
    looks the name up in the instance's namespace once more, comparing its
    keys) depends on nothing that ran before."""
    def functions(namespace):
        for value in list(namespace.values()):
            if isinstance(value, (staticmethod, classmethod)):
                value = value.__func__
            if isinstance(value, property):
                yield from (f for f in (value.fget, value.fset, value.fdel) if f)
            elif isinstance(value, type) and value.__module__ == mod.__name__:
                yield from functions(vars(value))
            elif getattr(value, "__code__", None) is not None:
                yield value
    for function in functions(vars(mod)):
        function.__code__ = function.__code__.replace()
