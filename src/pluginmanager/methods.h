// The methods of PluginManager, by subsystem: the shape of each (name,
// docstring, parameters, body) for the class table, and the bodies that
// other methods call directly on the fast path.
#pragma once

#include "function.h"

namespace pm {

namespace frame {
extern const MethodShape init_shape, plugins_getter_shape, plugins_setter_shape;
}  // namespace frame

namespace validation {
extern const MethodShape validate_model_shape, validate_submodel_shape, validate_platform_shape,
    validate_os_shape, validate_chassis_type_shape, validate_arguments_shape;
// self.validate_arguments(os, platform, model, chassis_type, submodel), as
// registration and lookup call it; 0 or -1.
int call_validate_arguments(PyObject* self, PyObject* os, PyObject* platform, PyObject* model,
                            PyObject* chassis_type, PyObject* submodel);
}  // namespace validation

namespace registry {
extern const MethodShape get_plugin_shape, unregister_plugin_shape, register_plugin_shape;
}  // namespace registry

namespace discovery {
extern const MethodShape discover_builtin_plugins_shape, discover_external_plugins_shape;
}  // namespace discovery

namespace treetext {
extern const MethodShape print_tree_shape, repr_shape;
}  // namespace treetext

}  // namespace pm
