// The methods of PluginManager, by subsystem: the shape of each (docstring,
// parameters, body) for the class table, declared from the method list, and
// what one subsystem calls of another directly.
#pragma once

#include "function.h"
#include "methodlist.h"

namespace pm {

#define PM_DECLARE_SHAPE(Enum, name, subsystem, shape, binding) \
    namespace subsystem {                                       \
    extern const MethodShape shape;                             \
    }
PM_METHOD_LIST(PM_DECLARE_SHAPE)
#undef PM_DECLARE_SHAPE

namespace frame {
// The setter of the plugins property.
extern const MethodShape plugins_setter_shape;
}  // namespace frame

namespace validation {
// self.validate_arguments(os, platform, model, chassis_type, submodel), as
// registration and lookup call it, counted on `ts`; 0 or -1.
int call_validate_arguments(PyThreadState* ts, PyObject* self, PyObject* os, PyObject* platform,
                            PyObject* model, PyObject* chassis_type, PyObject* submodel);
}  // namespace validation

}  // namespace pm
