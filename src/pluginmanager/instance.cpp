// The instance's own attributes: __init__, which sets them, and the
// read-only `plugins` property over the registry tree.
#include "methodlist.h"
#include "pyops.h"

#include <iterator>

namespace pm::instance {

const char* const init_doc = "\n            Initialize\n        ";
PyObject* init(PyObject* const* args) {
    PyObject* self = args[InitArgs::self];
    Ref tree = Ref::steal(PyDict_New());
    if (!tree || PyObject_SetAttr(self, S.str__plugins, tree.get()) < 0) return nullptr;
    Ref chassis = global(S.str_supported_chassis);
    if (!chassis || PyObject_SetAttr(self, S.str_chassis_type_list, chassis.get()) < 0)
        return nullptr;
    Ref os_list = global(S.str_supported_os);
    if (!os_list || PyObject_SetAttr(self, S.str_supported_os, os_list.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The getter of the plugins property: self._plugins itself.
const char* const plugins_getter_doc = " Plugin list getter\n        ";
PyObject* plugins_getter(PyObject* const* args) {
    return PyObject_GetAttr(args[PluginsArgs::self], S.str__plugins);
}

// The setter of the plugins property, plugins_setter(self, value): always
// refuses. (Not a method of its own: it is put into the class with the
// getter.)
const char* const plugins_setter_doc = nullptr;
PyObject* plugins_setter(PyObject* const*) {
    // The base Exception and the leading space, kept as they have always
    // been: callers catch and match this error.
    PyErr_SetString(PyExc_Exception, " Protected Member, cannot modify Plugins");
    return nullptr;
}
constexpr Param kSetterParams[] = {required("self"), required("value")};
static_assert(std::size(kSetterParams) <= kMaxParams);
const MethodShape plugins_setter_shape = {std::size(kSetterParams), kSetterParams, plugins_setter};

}  // namespace pm::instance
