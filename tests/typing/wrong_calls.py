"""Calls that mypy and pyright must both reject, each on its marked line."""
from zelmic.core.pluginmanager import PluginManager

manager = PluginManager()

manager.get_plugin(os=42)  # expect-error: not a str
manager.get_plugn(os="alphaos")  # expect-error: misspelt method
manager.get_plugin(chassis="dual_rp")  # expect-error: unknown keyword
manager.register_plugin(os="alphaos")  # expect-error: cls missing
manager.register_plugin(object, "a", "p", "m", None, "single_rp", None, "x")  # expect-error: 8 args
manager.unregister_plugin(model=["m1"])  # expect-error: not a str
manager.validate_os()  # expect-error: os missing
manager.plugins = {}  # expect-error: read-only property
PluginManager.discover_builtin_plugins(1)  # expect-error: takes no arguments
PluginManager.get_plugin(os="alphaos")  # expect-error: self missing
width: int = manager.print_tree({})  # expect-error: returns str
manager.validate_chassis_type(chassis_type=3)  # expect-error: not a str
