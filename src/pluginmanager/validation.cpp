// Validation of device details: the five field validators and the
// combined check that registration and lookup run first.
#include "common.h"

namespace pm::validation {

namespace {

// str.islower() or str.isdigit() of an exact str, computed in place: the
// methods of the exact str type cannot be replaced, so nobody can tell.
int exact_str_is_lower_or_digit(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {
        const unsigned char* bytes = PyUnicode_1BYTE_DATA(text);
        bool cased = false, upper = false, digits = length > 0;
        for (Py_ssize_t i = 0; i < length; ++i) {
            const unsigned char ch = bytes[i];
            if (ch >= 'A' && ch <= 'Z') upper = true;
            else if (ch >= 'a' && ch <= 'z') cased = true;
            if (ch < '0' || ch > '9') digits = false;
        }
        return (cased && !upper) || digits;
    }
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    bool cased = false;
    bool lower = true;
    bool digits = length > 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISUPPER(ch) || Py_UNICODE_ISTITLE(ch))
            lower = false;
        else if (Py_UNICODE_ISLOWER(ch))
            cased = true;
        if (!Py_UNICODE_ISDIGIT(ch)) digits = false;
    }
    return (lower && cased) || digits;
}

// The lowercase rule: value.islower() or value.isdigit(), each called on
// the value itself; 1 holds, 0 fails, -1 error.
int passes_lowercase_rule(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return exact_str_is_lower_or_digit(value);
    Ref lower = call_method0(value, S.islower);
    if (!lower) return -1;
    int holds = truth(lower.get());
    if (holds != 0) return holds;
    Ref digit = call_method0(value, S.isdigit);
    if (!digit) return -1;
    return truth(digit.get());
}

// ConnectionInfraError(<prefix> + str(value))
PyObject* raise_prefixed(const char* prefix, PyObject* value) {
    Ref cls = global(S.ConnectionInfraError);
    if (!cls) return nullptr;
    Ref head = Ref::steal(PyUnicode_FromString(prefix));
    if (!head) return nullptr;
    Ref text = str_of(value);
    if (!text) return nullptr;
    Ref message = add(head.get(), text.get());
    if (!message) return nullptr;
    return raise_with(cls.get(), message.get());
}

// ConnectionInfraError(<format> % value)
PyObject* raise_percent(const char* format, PyObject* value) {
    Ref cls = global(S.ConnectionInfraError);
    if (!cls) return nullptr;
    Ref fmt = Ref::steal(PyUnicode_FromString(format));
    if (!fmt) return nullptr;
    Ref message = percent(fmt.get(), value);
    if (!message) return nullptr;
    return raise_with(cls.get(), message.get());
}

// ConnectionInfraError(<head> + str(self.<list_attr>) + <middle> + text of value),
// the supported values listed; the list is read after the class lookup.
PyObject* raise_not_supported(PyObject* self, PyObject* list_attr, const char* head,
                              const char* middle, PyObject* value) {
    Ref cls = global(S.ConnectionInfraError);
    if (!cls) return nullptr;
    Ref head_text = Ref::steal(PyUnicode_FromString(head));
    if (!head_text) return nullptr;
    Ref listed = getattr(self, list_attr);
    if (!listed) return nullptr;
    Ref listed_text = str_of(listed.get());
    if (!listed_text) return nullptr;
    Ref message = add(head_text.get(), listed_text.get());
    if (!message) return nullptr;
    Ref middle_text = Ref::steal(PyUnicode_FromString(middle));
    if (!middle_text) return nullptr;
    message = add(message.get(), middle_text.get());
    if (!message) return nullptr;
    Ref value_text = str_formatted(value);
    if (!value_text) return nullptr;
    message = add(message.get(), value_text.get());
    if (!message) return nullptr;
    return raise_with(cls.get(), message.get());
}

// isinstance(value, str): 1, 0, or -1 with the error set.
int is_str_instance(PyObject* value) {
    if (PyUnicode_Check(value)) return 1;
    return PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

// Shared tail of the platform, model and submodel checks: a str that
// follows the lowercase rule.
PyObject* check_lowercase_str(PyObject* value, const char* type_message,
                              const char* case_format) {
    int is_str = is_str_instance(value);
    if (is_str < 0) return nullptr;
    if (!is_str) return raise_infra(type_message);
    int holds = passes_lowercase_rule(value);
    if (holds < 0) return nullptr;
    if (!holds) return raise_percent(case_format, value);
    Py_RETURN_NONE;
}

// Truth values of `values` in order, stopping at the first falsy one:
// 1 all truthy, 0 one falsy, -1 error.
int all_truthy(std::initializer_list<PyObject*> values) {
    for (PyObject* v : values) {
        int t = truth(v);
        if (t <= 0) return t;
    }
    return 1;
}

}  // namespace

// validate_os(self, os)
PyObject* validate_os(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* os = a[1];
    int given = truth(os);
    if (given < 0) return nullptr;
    if (given) {
        Ref supported = getattr(self, S.supported_os);
        if (!supported) return nullptr;
        int known = contains(supported.get(), os);
        if (known < 0) return nullptr;
        if (!known) {
            int rc = log_debug([os] {
                Ref fmt = Ref::steal(PyUnicode_FromString(
                    "%s is not part of the built-in list of supported OSes."));
                return fmt ? percent(fmt.get(), os) : Ref();
            });
            if (rc < 0) return nullptr;
            Py_RETURN_NONE;
        }
    }
    given = truth(os);
    if (given < 0) return nullptr;
    if (!given)
        return raise_not_supported(self, S.supported_os, "OS should be one of these ",
                                   " , but got ", os);
    Py_RETURN_NONE;
}

// validate_chassis_type(self, chassis_type)
PyObject* validate_chassis_type(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* chassis_type = a[1];
    int given = truth(chassis_type);
    if (given < 0) return nullptr;
    if (given) {
        Ref supported = getattr(self, S.chassis_type_list);
        if (!supported) return nullptr;
        int known = contains(supported.get(), chassis_type);
        if (known < 0) return nullptr;
        if (known) Py_RETURN_NONE;
    }
    return raise_not_supported(self, S.chassis_type_list,
                               "chassis Type should be one of these ", ", but got ",
                               chassis_type);
}

// validate_platform(self, os, platform)
PyObject* validate_platform(PyObject* const* a) {
    PyObject* os = a[1];
    PyObject* platform = a[2];
    int given = truth(platform);
    if (given < 0) return nullptr;
    if (!given) Py_RETURN_NONE;
    if (os == Py_None) return raise_prefixed("OS information not provided for platform: ", platform);
    return check_lowercase_str(platform, "platform should be of type str",
                               "platform (%s) has to be in lowercase");
}

// validate_model(self, os, platform, model)
PyObject* validate_model(PyObject* const* a) {
    PyObject* os = a[1];
    PyObject* platform = a[2];
    PyObject* model = a[3];
    int given = truth(model);
    if (given < 0) return nullptr;
    if (!given) Py_RETURN_NONE;
    int present = all_truthy({platform, os});
    if (present < 0) return nullptr;
    if (!present) return raise_prefixed("OS and platform are required for Model: ", model);
    return check_lowercase_str(model, "Model should be of type str",
                               " Model (%s) has to be in lowecase");
}

// validate_submodel(self, os, platform, model, submodel)
PyObject* validate_submodel(PyObject* const* a) {
    PyObject* os = a[1];
    PyObject* platform = a[2];
    PyObject* model = a[3];
    PyObject* submodel = a[4];
    int given = truth(submodel);
    if (given < 0) return nullptr;
    if (!given) Py_RETURN_NONE;
    int present = all_truthy({model, platform, os});
    if (present < 0) return nullptr;
    if (!present)
        return raise_prefixed("OS, platform and model are required for Submodel: ", submodel);
    return check_lowercase_str(submodel, "Submodel should be of type str",
                               " Submodel (%s) has to be in lowercase");
}

namespace {

// Keyword-name tuples of the validator calls, made once per process.
PyObject* keywords(PyObject** cache, std::initializer_list<PyObject*> keys) {
    if (*cache == nullptr) {
        PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(keys.size()));
        if (t == nullptr) return nullptr;
        Py_ssize_t i = 0;
        for (PyObject* k : keys) PyTuple_SET_ITEM(t, i++, Py_NewRef(k));
        *cache = t;
    }
    return *cache;
}

// self.<method>(k1=v1, ...), result discarded; 0 or -1.
int call_validator(PyObject* self, PyObject* method, PyObject* kwnames,
                   std::initializer_list<PyObject*> values) {
    if (kwnames == nullptr) return -1;
    PyObject* args[1 + 4] = {self};
    Py_ssize_t n = 0;
    for (PyObject* v : values) args[1 + n++] = v;
    return call_method_kw(method, args, 1, kwnames) ? 0 : -1;
}

PyObject* kw_model = nullptr;
PyObject* kw_submodel = nullptr;
PyObject* kw_platform = nullptr;
PyObject* kw_os = nullptr;
PyObject* kw_chassis = nullptr;

}  // namespace

// validate_arguments(self, os, platform, model, chassis_type, submodel=None)
PyObject* validate_arguments(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* os = a[1];
    PyObject* platform = a[2];
    PyObject* model = a[3];
    PyObject* chassis_type = a[4];
    PyObject* submodel = a[5];
    if (call_validator(self, S.validate_model,
                       keywords(&kw_model, {S.os, S.platform, S.model}),
                       {os, platform, model}) < 0 ||
        call_validator(self, S.validate_submodel,
                       keywords(&kw_submodel, {S.os, S.platform, S.model, S.submodel}),
                       {os, platform, model, submodel}) < 0 ||
        call_validator(self, S.validate_platform,
                       keywords(&kw_platform, {S.platform, S.os}), {platform, os}) < 0 ||
        call_validator(self, S.validate_os, keywords(&kw_os, {S.os}), {os}) < 0)
        return nullptr;
    int is_linux = equals(os, S.linux);
    if (is_linux < 0) return nullptr;
    if (is_linux) Py_RETURN_NONE;
    if (call_validator(self, S.validate_chassis_type,
                       keywords(&kw_chassis, {S.chassis_type}), {chassis_type}) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace pm::validation
