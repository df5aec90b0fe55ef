"""Helpers shared by several test modules."""


def has_subinterpreters():
    """Whether this interpreter can start a sub-interpreter for a test."""
    try:
        import _xxsubinterpreters  # noqa: F401
        return True
    except ImportError:
        pass
    try:
        import _testcapi
    except ImportError:
        return False
    return hasattr(_testcapi, "run_in_subinterp")
