"""Fixtures shared by the test modules."""
import pytest

try:
    from _testcapi import type_get_version
except ImportError:  # an interpreter built without the test module
    type_get_version = None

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


@pytest.fixture(autouse=True)
def class_keeps_a_version_tag():
    """From 3.13 on a class gets a limited number of version tags; a class
    that has used them up (and every subclass made later) keeps none, and the
    guards that note what a class holds per tag are never taken again. A test
    that changes the module's class thousands of times does it to a
    throwaway subclass instead, so that the tests after it still reach
    those guards."""
    yield
    if type_get_version is None:
        return
    cls = pm_module.PluginManager
    cls.get_plugin  # noqa: B018 - a lookup gives the class a tag if it can have one
    assert type_get_version(cls) != 0, "the module's class has used up its version tags"
