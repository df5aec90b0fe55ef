"""Fixtures shared by the test modules."""
import pytest

import zelmic.core.pluginmanager as pm_module

from support import SUPPORTED_CHASSIS, SUPPORTED_OS, AlphaConn, RecordingLog


@pytest.fixture
def pm():
    """The extension module itself."""
    return pm_module


@pytest.fixture
def debug_log(monkeypatch):
    """Replaces the module's `log` with a recorder for the test's duration."""
    recorder = RecordingLog()
    monkeypatch.setattr(pm_module, "log", recorder)
    return recorder


@pytest.fixture
def supported(monkeypatch):
    """Binds small, known supported lists on the module."""
    monkeypatch.setattr(pm_module, "supported_os", list(SUPPORTED_OS))
    monkeypatch.setattr(pm_module, "supported_chassis", list(SUPPORTED_CHASSIS))


@pytest.fixture
def manager(supported, debug_log):
    """A fresh manager over the known supported lists, logging to `debug_log`."""
    return pm_module.PluginManager()


@pytest.fixture
def raising_manager(manager):
    """The `manager`, holding AlphaConn at alphaos/p1 and nothing else: each
    call of support.RAISE_SITES fails on it."""
    manager.register_plugin(AlphaConn, os="alphaos", platform="p1")
    return manager
