"""Connection class for dual-RP alphaos devices of platform p1."""
from demo_registry import manager


class AlphaP1DualConn:
    """Serves p1 devices with two route processors."""


manager.register_plugin(AlphaP1DualConn, os="alphaos", platform="p1", chassis_type="dual_rp")
