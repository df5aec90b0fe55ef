// The methods of PluginManager, one row each, in class-body order. The
// Method enum, the table of method names, the declarations of the shapes
// and the class table are all made from this list, so that they cannot
// disagree in order or count.
//
// X(Enum, name, subsystem, shape, binding):
//   Enum       the method's Method value;
//   name       its name, an interned name of the process state (S.<name>);
//   subsystem  the namespace that defines its shape;
//   shape      the MethodShape (docstring, parameters, body);
//   binding    Instance (a method object), Static (wrapped in staticmethod)
//              or Property (the getter of the read-only `plugins`
//              property, whose setter is frame::plugins_setter_shape).
#pragma once

// clang-format off
#define PM_METHOD_LIST(X)                                                                          \
    X(Init,                    __init__,                  frame,      init_shape,                     Instance) \
    X(Plugins,                 plugins,                   frame,      plugins_getter_shape,           Property) \
    X(ValidateModel,           validate_model,            validation, validate_model_shape,           Instance) \
    X(ValidateSubmodel,        validate_submodel,         validation, validate_submodel_shape,        Instance) \
    X(ValidatePlatform,        validate_platform,         validation, validate_platform_shape,        Instance) \
    X(ValidateOs,              validate_os,               validation, validate_os_shape,              Instance) \
    X(ValidateChassisType,     validate_chassis_type,     validation, validate_chassis_type_shape,    Instance) \
    X(ValidateArguments,       validate_arguments,        validation, validate_arguments_shape,       Instance) \
    X(GetPlugin,               get_plugin,                registry,   get_plugin_shape,               Instance) \
    X(UnregisterPlugin,        unregister_plugin,         registry,   unregister_plugin_shape,        Instance) \
    X(RegisterPlugin,          register_plugin,           registry,   register_plugin_shape,          Instance) \
    X(DiscoverBuiltinPlugins,  discover_builtin_plugins,  discovery,  discover_builtin_plugins_shape, Static)   \
    X(DiscoverExternalPlugins, discover_external_plugins, discovery,  discover_external_plugins_shape, Static)  \
    X(PrintTree,               print_tree,                treetext,   print_tree_shape,               Instance) \
    X(Repr,                    __repr__,                  treetext,   repr_shape,                     Instance)
// clang-format on
