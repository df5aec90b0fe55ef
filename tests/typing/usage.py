"""Typed use of the module: mypy and pyright must accept this file as it is.

It also runs (tests/test_readme.py does so), so every line here is a call
that works.
"""
from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

import zelmic.core.pluginmanager as pm
from zelmic.core.errors import ConnectionInfraError
from zelmic.core.pluginmanager import ENTRYPOINT_GROUP, PluginManager

if TYPE_CHECKING:
    from typing_extensions import assert_type


class AlphaConn:
    pass


class AlphaDualConn:
    pass


manager = PluginManager()
manager.register_plugin(AlphaConn, os="linux")
manager.register_plugin(AlphaDualConn, "linux", "p1", None, None, "dual_rp")
manager.register_plugin(cls=AlphaConn, os="linux", platform="p2", submodel=None)

found = manager.get_plugin(os="linux", platform="p9")
connection = found()
served = manager.get_plugin("linux", "p1", chassis_type="dual_rp")
tree = manager.plugins
text = manager.print_tree(tree, output="registry")
listing = repr(manager)

manager.validate_os("linux")
manager.validate_platform("linux", None)
manager.validate_model(os="linux", platform="p1", model="m1")
manager.validate_submodel("linux", "p1", "m1", None)
manager.validate_chassis_type("stack")
manager.validate_arguments("linux", "p1", None, "single_rp")
manager.unregister_plugin(os="linux", platform="p1")
manager.unregister_plugin("linux", "p2", chassis_type="single_rp")

PluginManager.discover_external_plugins()
manager.discover_builtin_plugins()

try:
    manager.get_plugin(os="linux", platform="p1", chassis_type="stack")
except ConnectionInfraError as exc:
    message = str(exc)

pm.log = logging.getLogger("zelmic.custom")
pm.supported_os = ["linux"]
group: str = ENTRYPOINT_GROUP

if TYPE_CHECKING:
    assert_type(found, type[Any])
    assert_type(tree, dict[str, Any])
    assert_type(text, str)
    assert_type(manager.chassis_type_list, list[str])
    assert_type(manager.validate_os("linux"), None)
    assert_type(PluginManager.discover_builtin_plugins(), None)
    assert_type(pm.log, logging.Logger)
