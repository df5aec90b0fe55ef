"""Connection classes for linux hosts."""
from demo_registry import manager


class LinuxConn:
    """Serves plain linux hosts."""


class LinuxStackConn:
    """Serves stacked linux hosts."""


manager.register_plugin(LinuxConn, os="linux")
manager.register_plugin(LinuxStackConn, os="linux", chassis_type="stack")
