"""
Module:
    zelmic.core.pluginmanager

Authors:
    Zelmic platform team

Description:
    This module provides
    1. Methods for identifying and loading plugin implementations
    2. Methods for validating and accessing platform implementation
"""
# Plain-Python reference implementation of zelmic.core.pluginmanager, with
# the module's docstrings. It is used by the differential tests as an oracle
# and by the benchmarks as a baseline, so it stays a straightforward
# rendering of the module's behaviour: no caching, no shortcuts.
#
# Like the extension, every method resolves the module-level names (log,
# ConnectionInfraError, supported_os, supported_chassis, getfile, os,
# pkgutil, importlib, entry_points, ENTRYPOINT_GROUP) in this module's
# namespace at each use, so tests can rebind them here exactly as they do
# on the extension module.
#
# One behaviour goes beyond the historical Python code: a register_plugin
# call that fails removes again the tree levels that it created and that are
# still empty, so the registry tree is left as it was before the call unless
# another registration stored something under them meanwhile.
import os
import pkgutil
import importlib
from zelmic import log
from zelmic.plugins import supported_chassis, supported_os
from inspect import getfile
from zelmic.core.errors import ConnectionInfraError
from importlib.metadata import entry_points

ENTRYPOINT_GROUP = 'zelmic.plugins'


def _holds_empty(parent, key, node):
    """Whether `parent` still maps `key` to `node`, an empty dict. A dict
    parent is read from its own storage, so no override of it runs."""
    if isinstance(parent, dict):
        current = dict.get(parent, key)
    else:
        try:
            current = parent[key]
        except KeyError:
            return False
    return current is node and type(node) is dict and not node


class PluginManager(object):
    """
        Loads all plugin implementation,
        provides API's for accessing plugins
    """

    def __init__(self):
        """
            Initialize
        """
        self._plugins = {}
        self.chassis_type_list = supported_chassis
        self.supported_os = supported_os

    @property
    def plugins(self):
        """ Plugin list getter
        """
        return self._plugins

    @plugins.setter
    def plugins(self, value):
        raise Exception(" Protected Member, cannot modify Plugins")

    def validate_model(self, os, platform, model):
        """
         Validates Model
        """
        if not model:
            return
        if not platform or not os:
            raise ConnectionInfraError(
                "OS and platform are required for Model: " + str(model))
        if not isinstance(model, str):
            raise ConnectionInfraError("Model should be of type str")
        if model.islower() or model.isdigit():
            return
        raise ConnectionInfraError(" Model (%s) has to be in lowecase" % model)

    def validate_submodel(self, os, platform, model, submodel):
        """
         Validates Submodel
        """
        if not submodel:
            return
        if not model or not platform or not os:
            raise ConnectionInfraError(
                "OS, platform and model are required for Submodel: "
                + str(submodel))
        if not isinstance(submodel, str):
            raise ConnectionInfraError("Submodel should be of type str")
        if submodel.islower() or submodel.isdigit():
            return
        raise ConnectionInfraError(
            " Submodel (%s) has to be in lowercase" % submodel)

    def validate_platform(self, os, platform):
        """
         Validates platform
        """
        if not platform:
            return
        if os is None:
            raise ConnectionInfraError(
                "OS information not provided for platform: " + str(platform))
        if not isinstance(platform, str):
            raise ConnectionInfraError("platform should be of type str")
        if platform.islower() or platform.isdigit():
            return
        raise ConnectionInfraError(
            "platform (%s) has to be in lowercase" % platform)

    def validate_os(self, os):
        """
         Validates OS
        """
        if os and os not in self.supported_os:
            log.debug(
                "%s is not part of the built-in list of supported OSes." % os)
            return
        if not os:
            raise ConnectionInfraError(
                "OS should be one of these " + str(self.supported_os)
                + " , but got " + f"{os!s}")

    def validate_chassis_type(self, chassis_type):
        """
         Validate chassis
        """
        if chassis_type and chassis_type in self.chassis_type_list:
            return
        raise ConnectionInfraError(
            "chassis Type should be one of these " + str(self.chassis_type_list)
            + ", but got " + f"{chassis_type!s}")

    def validate_arguments(self, os, platform, model, chassis_type,
                           submodel=None):
        """ Validates the input arguments provided
        """
        self.validate_model(os=os, platform=platform, model=model)
        self.validate_submodel(os=os, platform=platform, model=model,
                               submodel=submodel)
        self.validate_platform(platform=platform, os=os)
        self.validate_os(os=os)
        if os == 'linux':
            return
        self.validate_chassis_type(chassis_type=chassis_type)

    def get_plugin(self, os=None, platform=None, model=None, os_flavor=None,
                   chassis_type='single_rp', submodel=None):
        """
            This method returns the connection class based on the
            input details provided
        """
        self.validate_arguments(os, platform, model, chassis_type, submodel)
        if submodel is not None:
            from_path = [os, platform, model, submodel]
        elif model is not None:
            from_path = [os, platform, model]
        elif platform is not None:
            from_path = [os, platform]
        else:
            from_path = [os]
        if os_flavor is not None:
            from_path.append(os_flavor)

        root = self._plugins
        for path in from_path:
            if path in root.keys():
                root = root[path]

        if 'data' in root and chassis_type in root['data']:
            return root['data'][chassis_type]['cls']
        raise ConnectionInfraError(
            f"Plugin data not found for ({'/'.join(from_path)}), "
            f"type: {chassis_type!s} ")

    def unregister_plugin(self, os=None, platform=None, model=None,
                          os_flavor=None, chassis_type=None, submodel=None):
        """
            This method unregister a particular implementations from
            the internal database
        """
        self.validate_arguments(os, platform, model, 'single_rp', submodel)
        if submodel is not None:
            tree_hierarchy = [os, platform, model, submodel]
        elif model is not None:
            tree_hierarchy = [os, platform, model]
        elif platform is not None:
            tree_hierarchy = [os, platform]
        else:
            tree_hierarchy = [os]
        if os_flavor is not None:
            tree_hierarchy.append(os_flavor)

        cur_node = self._plugins
        for node in tree_hierarchy:
            if node not in cur_node.keys():
                raise ConnectionInfraError("Plugin data not found")
            cur_node = cur_node[node]

        if chassis_type is None:
            if 'data' not in cur_node:
                raise ConnectionInfraError("Plugin data not found")
            del cur_node['data']
        else:
            if 'data' not in cur_node:
                raise ConnectionInfraError("Plugin data not found")
            data = cur_node['data']
            if chassis_type not in data:
                raise ConnectionInfraError(
                    "Plugin data not found for %s" % chassis_type)
            del data[chassis_type]

    def register_plugin(self, cls, os=None, platform=None, model=None,
                        os_flavor=None, chassis_type='single_rp',
                        submodel=None):
        """
            This method registers all the implementation plugin(i.e connection class)
            to the zelmic plugin manager

            It takes OS, platform, MODEL information and based on that
            registers it

            cls refer to the connection class
            chassis_type indicates if the connection class is for single_rp or
            dual_rp or stack(default single_rp)

        """
        self.validate_arguments(os, platform, model, chassis_type, submodel)
        if submodel is not None:
            tree_hierarchy = [os, platform, model, submodel]
        elif model is not None:
            tree_hierarchy = [os, platform, model]
        elif platform is not None:
            tree_hierarchy = [os, platform]
        else:
            tree_hierarchy = [os]
        if os_flavor is not None:
            tree_hierarchy.append(os_flavor)

        # Levels created by this call, as [parent node, key, new node], so
        # that a failure further down can take them out again. The new node
        # is the dict stored, then the node read back from the parent.
        created = []
        try:
            cur_node = self._plugins
            for node in tree_hierarchy:
                if node not in cur_node.keys():
                    level = [cur_node, node, {}]
                    cur_node[node] = level[2]
                    created.append(level)
                    cur_node = cur_node[node]
                    level[2] = cur_node
                else:
                    cur_node = cur_node[node]

            class_path = getfile(cls)

            if 'data' in cur_node:
                data = cur_node['data']
                if chassis_type in data:
                    existing_cls = data[chassis_type]['cls']
                    log.debug(
                        " {} already registered for {}, {} from {} is "
                        "overriding this class".format(
                            existing_cls.__name__, tree_hierarchy,
                            cls.__name__, cls.__module__))
                data[chassis_type] = {'cls': cls, 'path': class_path}
                cur_node['data'] = data
            else:
                cur_node['data'] = {
                    chassis_type: {'cls': cls, 'path': class_path}}
        except BaseException:
            # A level goes only while it is still this call's own empty
            # dict: whatever another registration stored there meanwhile
            # (from getfile, the logger or another thread) stays.
            for parent, key, new_node in reversed(created):
                if _holds_empty(parent, key, new_node):
                    del parent[key]
            raise

    @staticmethod
    def discover_builtin_plugins():
        "loads all plugins"
        try:
            from zelmic.plugins import __path__ as plugins_path, \
                __name__ as zelmic_name
        except ImportError:
            from zelmic.plugins import __file__ as zelmic_init, \
                __name__ as zelmic_name
            plugins_path = [os.path.dirname(zelmic_init)]

        for _finder, name, _ispkg in pkgutil.walk_packages(
                plugins_path, zelmic_name + '.'):
            if '.plugins.' not in name:
                continue
            if '.tests.' in name:
                continue
            if name.endswith('tests'):
                continue
            importlib.import_module(name)

    @staticmethod
    def discover_external_plugins():
        """
        discover external plugins defined that users pip installed.
        """
        try:
            eps = entry_points(group=ENTRYPOINT_GROUP)
        except TypeError:
            eps = entry_points().get(ENTRYPOINT_GROUP, [])

        for plugin in eps:
            log.debug("".join(("Loading external plugin ", str(plugin.name),
                               " from ", str(plugin.module))))
            plugin.load()

    def print_tree(self, data, output='plugin'):
        """ This Method print the plugin list in tree structure

        Sample Tree Structure::

            plugin
              |__ alphaos
                |__ data
                  |__ dual_rp
                  |  |__ cls = <class 'alpha_pkg.AlphaDualConn'>
                  |  |__ path = /opt/alpha_pkg/dual.py
                  |__ single_rp
                    |__ cls = <class 'alpha_pkg.AlphaConn'>
                    |__ path = /opt/alpha_pkg/conn.py

        """
        if not data:
            return ""
        if data == {}:
            return ""
        if not isinstance(data, dict):
            return output + " = " + str(data)

        sorted_keys = sorted(data.keys())
        last_key = sorted_keys[-1]
        for key in sorted_keys:
            temp_output = self.print_tree(data=data[key], output='__ ' + key)
            separator = "  " if key == last_key else "  |"
            current_line = 1
            for line in temp_output.split('\n'):
                if current_line == 1 and key == last_key:
                    line = "\n  |" + str(line)
                else:
                    line = "\n" + separator + str(line)
                current_line += 1
                output += line
        return output

    def __repr__(self):
        output = "".join(("plugins (", str(self.__class__), " at ", hex(id(self)),
                          ") "))
        return self.print_tree(data=self._plugins, output=output)


__test__ = {}
