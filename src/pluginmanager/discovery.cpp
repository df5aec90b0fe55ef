// Plugin discovery: importing the modules of the built-in plugin package,
// and loading the entry points that installed distributions declare.
#include "methodlist.h"
#include "pyops.h"

namespace pm::discovery {

namespace {

// `from zelmic.plugins import <first>, <second>` inside a function body.
int import_two_from_plugins(PyObject* first, PyObject* second, Ref& first_value,
                            Ref& second_value) {
    Ref fromlist = Ref::steal(PyTuple_Pack(2, first, second));
    if (!fromlist) return -1;
    Ref module = import_module_level(S.str_zelmic_plugins, Py_None, fromlist.get(), 0);
    if (!module) return -1;
    first_value = import_from(module.get(), first, /*as_statement=*/true);
    if (!first_value) return -1;
    second_value = import_from(module.get(), second, /*as_statement=*/true);
    return second_value ? 0 : -1;
}

// Where the plugin package lives: its __path__, or, for a package that
// cannot give one, [os.path.dirname(__file__)]. 0 or -1.
int locate_plugin_package(Ref& plugins_path, Ref& package_name) {
    // Only an ImportError switches to the `__file__` fallback. Any other error leaves `caught`
    // empty and is returned as -1 with its error still set.
    if (import_two_from_plugins(S.str___path__, S.str___name__, plugins_path, package_name) == 0)
        return 0;
    Ref caught = catch_exception(PyExc_ImportError);
    if (!caught) return -1;
    HandledException handling(caught.get());
    Ref package_file;
    if (import_two_from_plugins(S.str___file__, S.str___name__, package_file, package_name) < 0)
        return -1;
    // Each lookup runs only if the one before it succeeded, so an empty Ref at any step keeps that
    // step's error. For example, a package file "/a/b/__init__.py" gives the directory "/a/b".
    Ref os = global(S.str_os);
    Ref os_path = os ? getattr(os.get(), S.str_path) : Ref();
    Ref dirname = os_path ? getattr(os_path.get(), S.str_dirname) : Ref();
    Ref directory = dirname ? call1(dirname.get(), package_file.get()) : Ref();
    if (!directory) return -1;
    plugins_path = Ref::steal(PyList_New(1));
    if (!plugins_path) return -1;
    // PyList_SET_ITEM steals the reference, so the Ref gives it up with release() to avoid
    // dropping it twice.
    PyList_SET_ITEM(plugins_path.get(), 0, directory.release());
    return 0;
}

// `_finder, name, _ispkg = item`: unpacks exactly three values into
// `values`, each replacing the one before as the assignment does; 0 or -1.
int unpack_three(PyObject* item, Ref (&values)[3]) {
    // Exact tuples and lists of length 3 take the fast path. Any other length falls through to the
    // iterator path, which raises the "not enough" or "too many" error.
    if ((PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 3) ||
        (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 3)) {
        // Items go into `fresh` first, so `values` keeps its old contents on failure and all three
        // are replaced together.
        Ref fresh[3];
        for (int i = 0; i < 3; ++i) fresh[i] = Ref::borrow(PySequence_Fast_GET_ITEM(item, i));
        for (int i = 0; i < 3; ++i) values[i] = std::move(fresh[i]);
        return 0;
    }
    Ref iter = Ref::steal(PyObject_GetIter(item));
    if (!iter) {
        // The unpacking message replaces the generic TypeError only when the type can neither
        // iterate nor act as a sequence. A TypeError raised inside a __iter__ keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr &&
            !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    Ref fresh[3];
    for (int i = 0; i < 3; ++i) {
        // An empty result means either the iterator is exhausted, with no error set, or an error.
        // For example, a two-item iterator stops at i == 2 and reports "got 2".
        fresh[i] = Ref::steal(PyIter_Next(iter.get()));
        if (!fresh[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)",
                             i);
            return -1;
        }
    }
    // Only one more item is pulled to detect excess; the rest of the iterator is left unread.
    Ref extra = Ref::steal(PyIter_Next(iter.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        return -1;
    }
    // An empty `extra` may come from an error rather than exhaustion.
    if (PyErr_Occurred()) return -1;
    for (int i = 0; i < 3; ++i) values[i] = std::move(fresh[i]);
    return 0;
}

// The module-name filter: 1 to import, 0 to skip, -1 error.
int wanted_module(PyObject* name) {
    // Each check returns -1, 0 or 1. A name is kept only if it contains the plugins infix, does
    // not contain the tests infix, and does not end with the tests suffix.
    int in_plugins = contains(name, S.str_plugins_infix);
    if (in_plugins <= 0) return in_plugins;
    int in_tests = contains(name, S.str_tests_infix);
    if (in_tests != 0) return in_tests < 0 ? -1 : 0;
    Ref ends = call_method1(name, S.str_endswith, S.str_tests);
    if (!ends) return -1;
    // The truth test of the endswith result can itself fail with -1.
    int is_tests = truth(ends.get());
    if (is_tests != 0) return is_tests < 0 ? -1 : 0;
    return 1;
}

// importlib.import_module(name), result discarded.
int import_plugin_module(PyObject* name) {
    // importlib is fetched anew on every call.
    Ref importlib = global(S.str_importlib);
    if (!importlib) return -1;
    Ref import_module = getattr(importlib.get(), S.str_import_module);
    if (!import_module) return -1;
    return call1(import_module.get(), name) ? 0 : -1;
}

// entry_points(group=ENTRYPOINT_GROUP), or, for an interface that does not
// know groups, entry_points().get(ENTRYPOINT_GROUP, []).
Ref query_entry_points() {
    Ref entry_points = global(S.str_entry_points);
    if (!entry_points) return Ref();
    Ref group = global(S.str_ENTRYPOINT_GROUP);
    if (!group) return Ref();
    PyObject* args[] = {group.get()};
    // No positional arguments are passed; kwnames names one keyword, so `args` holds the group as
    // its value.
    Ref eps = Ref::steal(PyObject_Vectorcall(entry_points.get(), args, 0, S.kw_group));
    if (eps) return eps;
    // Only a TypeError leads to the fallback; anything else returns empty with the error set.
    Ref caught = catch_exception(PyExc_TypeError);
    if (!caught) return Ref();
    HandledException handling(caught.get());
    // The globals are fetched again after the failed call.
    entry_points = global(S.str_entry_points);
    Ref all = entry_points ? call0(entry_points.get()) : Ref();
    Ref get = all ? getattr(all.get(), S.str_get) : Ref();
    if (!get) return Ref();
    group = global(S.str_ENTRYPOINT_GROUP);
    // The empty list is the default for get, so a missing group yields no plugins.
    Ref fallback = group ? Ref::steal(PyList_New(0)) : Ref();
    if (!fallback) return Ref();
    PyObject* get_args[] = {group.get(), fallback.get()};
    return Ref::steal(PyObject_Vectorcall(get.get(), get_args, 2, nullptr));
}

// log.debug("Loading external plugin " + str(name) + " from " + str(module))
int log_loading(PyObject* plugin) {
    // The message is built in a callback given to log_debug. An empty Ref from the callback means
    // the failing step has set an error.
    return log_debug([plugin] {
        Ref name = getattr(plugin, S.str_name);
        Ref name_text = name ? str_of(name.get()) : Ref();
        if (!name_text) return Ref();
        Ref module = getattr(plugin, S.str_module);
        Ref module_text = module ? str_of(module.get()) : Ref();
        if (!module_text) return Ref();
        // Joining with the empty separator concatenates the four pieces.
        Ref pieces = Ref::steal(PyTuple_Pack(4, S.str_loading_external, name_text.get(),
                                             S.str_from_sep, module_text.get()));
        return pieces ? Ref::steal(PyUnicode_Join(S.str_empty, pieces.get())) : Ref();
    });
}

}  // namespace

const char* const discover_builtin_plugins_doc = "loads all plugins";
PyObject* discover_builtin_plugins(PyObject* const*) {
    Ref plugins_path, package_name;
    if (locate_plugin_package(plugins_path, package_name) < 0) return nullptr;

    Ref pkgutil = global(S.str_pkgutil);
    if (!pkgutil) return nullptr;
    Ref walk_packages = getattr(pkgutil.get(), S.str_walk_packages);
    if (!walk_packages) return nullptr;
    // The prefix is the package name plus a dot, so walk_packages yields full dotted names that
    // import_module can take directly.
    Ref prefix = add(package_name.get(), S.str_dot);
    if (!prefix) return nullptr;
    PyObject* walk_args[] = {plugins_path.get(), prefix.get()};
    Ref walked = Ref::steal(PyObject_Vectorcall(walk_packages.get(), walk_args, 2, nullptr));
    if (!walked) return nullptr;
    Ref iter = Ref::steal(PyObject_GetIter(walked.get()));
    if (!iter) return nullptr;
    // The loop variables live on until the next item replaces them, as a
    // function's locals do.
    Ref entry[3];  // _finder, name, _ispkg
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        if (unpack_three(item.get(), entry) < 0) return nullptr;
        // The item is dropped now, so only `entry` keeps its values alive while the module
        // imports.
        item = Ref();
        PyObject* name = entry[1].get();
        int wanted = wanted_module(name);
        if (wanted < 0) return nullptr;
        // The first failed import aborts the walk, and later modules are not imported.
        if (wanted && import_plugin_module(name) < 0) return nullptr;
    }
    // When the loop ends, an error set by PyIter_Next is told apart from exhaustion here.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

const char* const discover_external_plugins_doc =
    "\n        discover external plugins defined that users pip installed.\n        ";
PyObject* discover_external_plugins(PyObject* const*) {
    Ref eps = query_entry_points();
    if (!eps) return nullptr;
    Ref iter = Ref::steal(PyObject_GetIter(eps.get()));
    if (!iter) return nullptr;
    Ref plugin;  // lives on until the next entry point replaces it
    // The first plugin that fails to log or load stops discovery, and the entry points after it
    // are not loaded.
    while (PyObject* next = PyIter_Next(iter.get())) {
        plugin = Ref::steal(next);
        if (log_loading(plugin.get()) < 0) return nullptr;
        // load()'s result is discarded; only its failure matters.
        if (!call_method0(plugin.get(), S.str_load)) return nullptr;
    }
    // Exhaustion and an iteration error are told apart here, as in the built-in walk.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace pm::discovery
