"""Connection classes for alphaos devices in general."""
from demo_registry import manager


class AlphaConn:
    """Serves every alphaos device that has no class of its own."""


manager.register_plugin(AlphaConn, os="alphaos")
