"""Discover a few sample plugins, look connection classes up, show the registry.

Run from the repository root once the extension is installed:

    .venv/bin/python examples/demo.py
"""
import pathlib
import sys
import types

import zelmic.plugins
from zelmic.core.errors import ConnectionInfraError
from zelmic.core.pluginmanager import PluginManager

# The sample plugins register their classes on this shared manager: they
# import it with `from demo_registry import manager`.
manager = PluginManager()
registry = types.ModuleType("demo_registry")
registry.manager = manager
sys.modules["demo_registry"] = registry

# Let discovery see the sample plugins beside the built-in ones. Only the
# in-memory search path of the package grows; nothing installed is touched.
extra = pathlib.Path(__file__).resolve().parent / "plugins_extra"
zelmic.plugins.__path__.append(str(extra))

print(f"Discovering the built-in plugins, with the samples in {extra.parent.name}/{extra.name}/")
PluginManager.discover_builtin_plugins()
print()

print("alphaos:              ", manager.get_plugin(os="alphaos").__name__)
print("alphaos p1 dual_rp:   ",
      manager.get_plugin(os="alphaos", platform="p1", chassis_type="dual_rp").__name__)
# p9 has no registration of its own, so the class for alphaos serves it
print("alphaos p9 (fallback):", manager.get_plugin(os="alphaos", platform="p9").__name__)
print("linux stack:          ", manager.get_plugin(os="linux", chassis_type="stack").__name__)

manager.unregister_plugin(os="linux", chassis_type="stack")
try:
    manager.get_plugin(os="linux", chassis_type="stack")
except ConnectionInfraError as exc:
    print("after unregistering:  ", exc)

print()
print(repr(manager))
