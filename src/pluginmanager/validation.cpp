// Validation of device details: the five field validators and the
// combined check that registration and lookup run first.
#include "selfcall.h"

#include <initializer_list>

namespace pm::validation {

namespace {

// str.islower() or str.isdigit() of an exact ASCII str, computed in place:
// the methods of the exact str type cannot be replaced, so nobody can tell.
bool ascii_is_lower_or_digit(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const unsigned char* bytes = PyUnicode_1BYTE_DATA(text);
    bool cased = false, upper = false, digits = length > 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const unsigned char ch = bytes[i];
        if (ch >= 'A' && ch <= 'Z')
            upper = true;
        else if (ch >= 'a' && ch <= 'z')
            cased = true;
        if (ch < '0' || ch > '9') digits = false;
    }
    return (cased && !upper) || digits;
}

// The lowercase rule: value.islower() or value.isdigit(), each called on
// the value itself; 1 holds, 0 fails, -1 error.
int passes_lowercase_rule(PyObject* value) {
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value))
        return ascii_is_lower_or_digit(value);
    Ref lower = call_method0(value, S.str_islower);
    if (!lower) return -1;
    int holds = truth(lower.get());
    if (holds != 0) return holds;
    Ref digit = call_method0(value, S.str_isdigit);
    if (!digit) return -1;
    return truth(digit.get());
}

// ConnectionInfraError(<prefix> + str(value))
PyObject* raise_prefixed(const char* prefix, PyObject* value) {
    return raise_infra([=] {
        Ref head = text(prefix);
        Ref tail = head ? str_of(value) : Ref();
        return tail ? add(head.get(), tail.get()) : Ref();
    });
}

// ConnectionInfraError(<format> % value)
PyObject* raise_percent(const char* format, PyObject* value) {
    return raise_infra([=] {
        Ref fmt = text(format);
        return fmt ? percent(fmt.get(), value) : Ref();
    });
}

// ConnectionInfraError(<head> + str(self.<list_attr>) + <middle> + text of value),
// the supported values listed; the list is read after the class lookup.
PyObject* raise_not_supported(PyObject* self, Attr list_attr, const char* head, const char* middle,
                              PyObject* value) {
    return raise_infra([=] {
        Ref message = text(head);
        if (!message) return Ref();
        Ref listed = instance_attr(self, list_attr);
        Ref listed_text = listed ? str_of(listed.get()) : Ref();
        if (!listed_text) return Ref();
        message = add(message.get(), listed_text.get());
        Ref middle_text = message ? text(middle) : Ref();
        if (!middle_text) return Ref();
        message = add(message.get(), middle_text.get());
        Ref value_text = message ? str_formatted(value) : Ref();
        return value_text ? add(message.get(), value_text.get()) : Ref();
    });
}

// isinstance(value, str): 1, 0, or -1 with the error set.
int is_str_instance(PyObject* value) {
    if (PyUnicode_Check(value)) return 1;
    return PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

// Shared tail of the platform, model and submodel checks: a str that
// follows the lowercase rule.
PyObject* check_lowercase_str(PyObject* value, const char* type_message, const char* case_format) {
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

// The rule of a detail that needs others: nothing to check when it is not
// given; otherwise every detail of `needed` is given (their truth tested in
// that order), and it is a str that follows the lowercase rule.
PyObject* check_dependent_detail(PyObject* value, std::initializer_list<PyObject*> needed,
                                 const char* missing_prefix, const char* type_message,
                                 const char* case_format) {
    int given = truth(value);
    if (given < 0) return nullptr;
    if (!given) Py_RETURN_NONE;
    int present = all_truthy(needed);
    if (present < 0) return nullptr;
    if (!present) return raise_prefixed(missing_prefix, value);
    return check_lowercase_str(value, type_message, case_format);
}

}  // namespace

const char* const validate_os_doc = "\n         Validates OS\n        ";
PyObject* validate_os(PyObject* const* args) {
    PyObject* self = args[ValidateOsArgs::self];
    PyObject* os = args[ValidateOsArgs::os];
    int given = truth(os);
    if (given < 0) return nullptr;
    if (given) {
        Ref supported = instance_attr(self, Attr::SupportedOs);
        if (!supported) return nullptr;
        int known = contains(supported.get(), os);
        if (known < 0) return nullptr;
        if (!known) {
            int rc = log_debug([os] {
                Ref fmt = text("%s is not part of the built-in list of supported OSes.");
                return fmt ? percent(fmt.get(), os) : Ref();
            });
            if (rc < 0) return nullptr;
            Py_RETURN_NONE;
        }
    }
    // Tested again rather than reusing the first answer: the method tests
    // `not os` a second time, and an object whose truth is its own code sees
    // (and may answer) both tests. " , but got " (a space before the comma,
    // unlike the chassis message): messages are kept word for word, as
    // callers match them.
    given = truth(os);
    if (given < 0) return nullptr;
    if (!given)
        return raise_not_supported(self, Attr::SupportedOs, "OS should be one of these ",
                                   " , but got ", os);
    Py_RETURN_NONE;
}

const char* const validate_chassis_type_doc = "\n         Validate chassis\n        ";
PyObject* validate_chassis_type(PyObject* const* args) {
    PyObject* self = args[ValidateChassisTypeArgs::self];
    PyObject* chassis_type = args[ValidateChassisTypeArgs::chassis_type];
    int given = truth(chassis_type);
    if (given < 0) return nullptr;
    if (given) {
        Ref supported = instance_attr(self, Attr::ChassisTypeList);
        if (!supported) return nullptr;
        int known = contains(supported.get(), chassis_type);
        if (known < 0) return nullptr;
        if (known) Py_RETURN_NONE;
    }
    return raise_not_supported(self, Attr::ChassisTypeList, "chassis Type should be one of these ",
                               ", but got ", chassis_type);
}

const char* const validate_platform_doc = "\n         Validates platform\n        ";
PyObject* validate_platform(PyObject* const* args) {
    PyObject* os = args[ValidatePlatformArgs::os];
    PyObject* platform = args[ValidatePlatformArgs::platform];
    int given = truth(platform);
    if (given < 0) return nullptr;
    if (!given) Py_RETURN_NONE;
    // An identity test, not a truth test, as the method makes it.
    if (os == Py_None)
        return raise_prefixed("OS information not provided for platform: ", platform);
    return check_lowercase_str(platform, "platform should be of type str",
                               "platform (%s) has to be in lowercase");
}

const char* const validate_model_doc = "\n         Validates Model\n        ";
PyObject* validate_model(PyObject* const* args) {
    PyObject* os = args[ValidateModelArgs::os];
    PyObject* platform = args[ValidateModelArgs::platform];
    // Platform before os, in the order the method tests them. "lowecase"
    // (sic) and the leading space: the message is kept word for word, since
    // callers may match it.
    return check_dependent_detail(
        args[ValidateModelArgs::model], {platform, os},
        "OS and platform are required for Model: ", "Model should be of type str",
        " Model (%s) has to be in lowecase");
}

const char* const validate_submodel_doc = "\n         Validates Submodel\n        ";
PyObject* validate_submodel(PyObject* const* args) {
    PyObject* os = args[ValidateSubmodelArgs::os];
    PyObject* platform = args[ValidateSubmodelArgs::platform];
    PyObject* model = args[ValidateSubmodelArgs::model];
    // The leading space of the last message is kept word for word.
    return check_dependent_detail(
        args[ValidateSubmodelArgs::submodel], {model, platform, os},
        "OS, platform and model are required for Submodel: ", "Submodel should be of type str",
        " Submodel (%s) has to be in lowercase");
}

namespace {

// self.<M>(k=v, ...) as the keyword call of M names them (methodlist.h),
// result discarded; `values` holds self, then the values in the order of
// the keywords. Counted on `ts`; 0 or -1.
template <Method M, size_t N>
int call_validator(PyThreadState* ts, PyObject* const (&values)[N]) {
    return call_on_self_by_keyword<M>(ts, values) ? 0 : -1;
}

}  // namespace

const char* const validate_arguments_doc = " Validates the input arguments provided\n        ";
PyObject* validate_arguments(PyObject* const* args) {
    PyObject* self = args[ValidateArgumentsArgs::self];
    PyObject* os = args[ValidateArgumentsArgs::os];
    PyObject* platform = args[ValidateArgumentsArgs::platform];
    PyObject* model = args[ValidateArgumentsArgs::model];
    PyObject* chassis_type = args[ValidateArgumentsArgs::chassis_type];
    PyObject* submodel = args[ValidateArgumentsArgs::submodel];
    PyThreadState* ts = compat::thread_state();
    if (call_validator<Method::ValidateModel>(ts, {self, os, platform, model}) < 0 ||
        call_validator<Method::ValidateSubmodel>(ts, {self, os, platform, model, submodel}) < 0 ||
        call_validator<Method::ValidatePlatform>(ts, {self, platform, os}) < 0 ||
        call_validator<Method::ValidateOs>(ts, {self, os}) < 0)
        return nullptr;
    int is_linux = equals(os, S.str_linux);
    if (is_linux < 0) return nullptr;
    if (is_linux) Py_RETURN_NONE;
    if (call_validator<Method::ValidateChassisType>(ts, {self, chassis_type}) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace pm::validation
