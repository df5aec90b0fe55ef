"""Stand-in for zelmic.core.errors."""


class ConnectionInfraError(Exception):
    """Raised for failures of the connection infrastructure."""
