// The methods of PluginManager, one row each, in class-body order: the one
// declaration of each method's name, parameters and body. What the rest of
// the module knows of a method is made from its row, so that nothing can
// disagree with it in order or count:
// - the Method enum and kMethodCount;
// - <Enum>Args, the positions of its parameters, for the body to read its
//   arguments by (args[ValidateOsArgs::os]), and their number
//   (ValidateOsArgs::count);
// - its shape (kShapes: parameter names, defaults, body), from which its
//   method object is made, and kMaxParams, the most parameters of any;
// - the declarations of its body and its docstring;
// - its name, the interned str S.str_<name> (state.h);
// - the keyword-name tuples of the calls made of it (PM_KEYWORD_CALL_LIST
//   below).
//
// X(Enum, name, file, body, binding, params):
//   Enum     the method's Method value;
//   name     its name;
//   file     the namespace of its body, named as the file that defines it;
//   body     its body, file::body, beside its docstring, file::body_doc
//            (nullptr: none);
//   binding  Instance (a method object), Static (wrapped in staticmethod)
//            or Property (the getter of the read-only `plugins` property,
//            whose setter is instance::plugins_setter_shape);
//   params   its parameters in order, each R(name) (required), N(name)
//            (defaults to None) or T(name, "text") (defaults to that str).
#pragma once

#include "function.h"

#include <algorithm>
#include <array>
#include <cstddef>

// clang-format off
#define PM_METHOD_LIST(X, R, N, T)                                                                 \
    X(Init, __init__, instance, init, Instance,                                                    \
      R(self))                                                                                     \
    X(Plugins, plugins, instance, plugins_getter, Property,                                        \
      R(self))                                                                                     \
    X(ValidateModel, validate_model, validation, validate_model, Instance,                         \
      R(self) R(os) R(platform) R(model))                                                          \
    X(ValidateSubmodel, validate_submodel, validation, validate_submodel, Instance,                \
      R(self) R(os) R(platform) R(model) R(submodel))                                              \
    X(ValidatePlatform, validate_platform, validation, validate_platform, Instance,                \
      R(self) R(os) R(platform))                                                                   \
    X(ValidateOs, validate_os, validation, validate_os, Instance,                                   \
      R(self) R(os))                                                                               \
    X(ValidateChassisType, validate_chassis_type, validation, validate_chassis_type, Instance,      \
      R(self) R(chassis_type))                                                                     \
    X(ValidateArguments, validate_arguments, validation, validate_arguments, Instance,             \
      R(self) R(os) R(platform) R(model) R(chassis_type) N(submodel))                              \
    X(GetPlugin, get_plugin, registry, get_plugin, Instance,                                       \
      R(self) N(os) N(platform) N(model) N(os_flavor) T(chassis_type, "single_rp") N(submodel))    \
    X(UnregisterPlugin, unregister_plugin, registry, unregister_plugin, Instance,                  \
      R(self) N(os) N(platform) N(model) N(os_flavor) N(chassis_type) N(submodel))                 \
    X(RegisterPlugin, register_plugin, registry, register_plugin, Instance,                        \
      R(self) R(cls) N(os) N(platform) N(model) N(os_flavor) T(chassis_type, "single_rp")          \
      N(submodel))                                                                                 \
    X(DiscoverBuiltinPlugins, discover_builtin_plugins, discovery, discover_builtin_plugins,       \
      Static, )                                                                                    \
    X(DiscoverExternalPlugins, discover_external_plugins, discovery, discover_external_plugins,    \
      Static, )                                                                                    \
    X(PrintTree, print_tree, treetext, print_tree, Instance,                                       \
      R(self) R(data) T(output, "plugin"))                                                         \
    X(Repr, __repr__, treetext, repr, Instance,                                                    \
      R(self))

// The calls that methods make of methods on self with keyword arguments,
// X(Enum, keyword...): the method called, then the parameters the call
// names, in the order it names them (a caller's own override sees that
// order in its **kwargs). Each must name every parameter after self.
#define PM_KEYWORD_CALL_LIST(X)                \
    X(ValidateModel, os, platform, model)      \
    X(ValidateSubmodel, os, platform, model, submodel) \
    X(ValidatePlatform, platform, os)          \
    X(ValidateOs, os)                          \
    X(ValidateChassisType, chassis_type)       \
    X(PrintTree, data, output)
// clang-format on

namespace pm {

// How a method is put into the class.
enum class Binding { Instance, Static, Property };

// The methods of the class, in class-body order.
enum class Method {
#define PM_METHOD_ENUM(Enum, ...) Enum,
    PM_METHOD_LIST(PM_METHOD_ENUM, , , )
#undef PM_METHOD_ENUM
        Count
};
constexpr int kMethodCount = static_cast<int>(Method::Count);

// The positions of each method's parameters: <Enum>Args::<parameter>, and
// <Enum>Args::count.
#define PM_POSITION(name, ...) name,
#define PM_ARGS_STRUCT(Enum, name, file, body, binding, params) \
    struct Enum##Args {                                         \
        enum : int { params count };                            \
    };
PM_METHOD_LIST(PM_ARGS_STRUCT, PM_POSITION, PM_POSITION, PM_POSITION)
#undef PM_ARGS_STRUCT
#undef PM_POSITION

// The most parameters of any method: the size of a method object's
// parameter slots.
constexpr int kMaxParams = std::max({
#define PM_PARAM_COUNT(Enum, ...) int{Enum##Args::count},
    PM_METHOD_LIST(PM_PARAM_COUNT, , , )
#undef PM_PARAM_COUNT
});

// The bodies and docstrings, each in the namespace of its file.
#define PM_DECLARE_BODY(Enum, name, file, body, ...) \
    namespace file {                                 \
    PyObject* body(PyObject* const* args);           \
    extern const char* const body##_doc;             \
    }
PM_METHOD_LIST(PM_DECLARE_BODY, , , )
#undef PM_DECLARE_BODY

namespace instance {
// The setter of the `plugins` property, put into the class with its getter
// (not a method of its own).
extern const MethodShape plugins_setter_shape;
extern const char* const plugins_setter_doc;
}  // namespace instance

// The parameters of each method, parameters::<Enum>.
namespace parameters {
#define PM_REQUIRED(name) required(#name),
#define PM_NONE(name) defaults_to_none(#name),
#define PM_TEXT(name, text) defaults_to(#name, text),
#define PM_PARAM_ARRAY(Enum, name, file, body, binding, params) \
    inline constexpr std::array<Param, Enum##Args::count> Enum = {params};
PM_METHOD_LIST(PM_PARAM_ARRAY, PM_REQUIRED, PM_NONE, PM_TEXT)
#undef PM_PARAM_ARRAY
#undef PM_TEXT
#undef PM_NONE
#undef PM_REQUIRED
}  // namespace parameters

// The shapes of the methods, by Method.
inline constexpr MethodShape kShapes[kMethodCount] = {
#define PM_SHAPE(Enum, name, file, body, ...) \
    {Enum##Args::count, parameters::Enum.data(), &file::body},
    PM_METHOD_LIST(PM_SHAPE, , , )
#undef PM_SHAPE
};
constexpr const MethodShape& shape_of(Method m) {
    return kShapes[static_cast<int>(m)];
}

// How each method is put into the class, by Method.
inline constexpr Binding kBindings[kMethodCount] = {
#define PM_BINDING(Enum, name, file, body, binding, ...) Binding::binding,
    PM_METHOD_LIST(PM_BINDING, , , )
#undef PM_BINDING
};

// The keyword call of a method (PM_KEYWORD_CALL_LIST): `keywords` holds the
// positions of the parameters it names, in its order.
template <Method M>
struct KeywordCall;
#define PM_KEYWORD_CALL(Enum, ...)                                        \
    template <>                                                           \
    struct KeywordCall<Method::Enum> : Enum##Args {                       \
        static constexpr int keywords[] = {__VA_ARGS__};                  \
        static_assert(std::size(keywords) + 1 == Enum##Args::count,       \
                      "a keyword call names every parameter after self"); \
    };
PM_KEYWORD_CALL_LIST(PM_KEYWORD_CALL)
#undef PM_KEYWORD_CALL

// Whether the keyword call of M names the parameters in their own order.
template <Method M>
constexpr bool kKeywordsInParameterOrder = [] {
    for (size_t i = 0; i < std::size(KeywordCall<M>::keywords); ++i)
        if (KeywordCall<M>::keywords[i] != static_cast<int>(i) + 1) return false;
    return true;
}();

}  // namespace pm
