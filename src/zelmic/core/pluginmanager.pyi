"""Registry of connection classes keyed by device details."""

import importlib as importlib
import os as os
import pkgutil as pkgutil
from importlib.metadata import entry_points as entry_points
from inspect import getfile as getfile
from logging import Logger
from typing import Any

from zelmic.core.errors import ConnectionInfraError as ConnectionInfraError

# Module-level names are looked up at each use, so callers may rebind them
# (a logger of their own, other supported lists); hence no Final.
log: Logger
supported_chassis: list[str]
supported_os: list[str]
ENTRYPOINT_GROUP: str
__test__: dict[str, Any]

# The registry tree: os keys at the root, then platform, model, submodel and
# os_flavor levels; any level may hold "data", a dict from chassis type to a
# record {"cls": <connection class>, "path": <file defining it>}.
_Tree = dict[str, Any]

class PluginManager:
    _plugins: _Tree
    chassis_type_list: list[str]
    supported_os: list[str]
    def __init__(self) -> None: ...
    # Assigning raises Exception at run time, so the property is declared
    # read-only here: checkers reject `manager.plugins = ...` outright.
    @property
    def plugins(self) -> _Tree: ...
    def validate_model(self, os: str | None, platform: str | None, model: str | None) -> None: ...
    def validate_submodel(
        self, os: str | None, platform: str | None, model: str | None, submodel: str | None
    ) -> None: ...
    def validate_platform(self, os: str | None, platform: str | None) -> None: ...
    def validate_os(self, os: str | None) -> None: ...
    def validate_chassis_type(self, chassis_type: str | None) -> None: ...
    def validate_arguments(
        self,
        os: str | None,
        platform: str | None,
        model: str | None,
        chassis_type: str | None,
        submodel: str | None = None,
    ) -> None: ...
    def get_plugin(
        self,
        os: str | None = None,
        platform: str | None = None,
        model: str | None = None,
        os_flavor: str | None = None,
        chassis_type: str | None = "single_rp",
        submodel: str | None = None,
    ) -> type[Any]: ...
    def unregister_plugin(
        self,
        os: str | None = None,
        platform: str | None = None,
        model: str | None = None,
        os_flavor: str | None = None,
        chassis_type: str | None = None,
        submodel: str | None = None,
    ) -> None: ...
    def register_plugin(
        self,
        cls: type,
        os: str | None = None,
        platform: str | None = None,
        model: str | None = None,
        os_flavor: str | None = None,
        chassis_type: str | None = "single_rp",
        submodel: str | None = None,
    ) -> None: ...
    @staticmethod
    def discover_builtin_plugins() -> None: ...
    @staticmethod
    def discover_external_plugins() -> None: ...
    def print_tree(self, data: object, output: str = "plugin") -> str: ...
