"""Test modules are left out by discovery: importing this one would fail."""
raise RuntimeError("discovery must not import test modules")
