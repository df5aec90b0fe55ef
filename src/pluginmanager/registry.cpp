// The registry tree: registration, unregistration and lookup of
// connection classes along the path that device details give.
#include "common.h"

namespace pm::registry {

namespace {

// self.validate_arguments(os, platform, model, chassis_type, submodel)
int validate(PyObject* self, PyObject* os, PyObject* platform, PyObject* model,
             PyObject* chassis_type, PyObject* submodel) {
    PyObject* args[] = {self, os, platform, model, chassis_type, submodel};
    return call_method_kw(S.validate_arguments, args, 6, nullptr) ? 0 : -1;
}

// The path rule: the keys from the root down to the node of the details.
// Every test is an identity test against None.
Ref build_path(PyObject* os, PyObject* platform, PyObject* model, PyObject* submodel,
               PyObject* os_flavor) {
    PyObject* keys[5] = {os, platform, model, submodel, nullptr};
    Py_ssize_t depth = submodel != Py_None ? 4
                       : model != Py_None  ? 3
                       : platform != Py_None ? 2
                                             : 1;
    if (os_flavor != Py_None) keys[depth++] = os_flavor;
    Ref path = Ref::steal(PyList_New(depth));
    if (!path) return path;
    for (Py_ssize_t i = 0; i < depth; ++i)
        PyList_SET_ITEM(path.get(), i, Py_NewRef(keys[i]));
    return path;
}

// Element i of the path, or an empty Ref once the list is shorter.
Ref path_element(PyObject* path, Py_ssize_t i) {
    if (i >= PyList_GET_SIZE(path)) return Ref();
    return Ref::borrow(PyList_GET_ITEM(path, i));
}

// key in node.keys(): how a level is looked for.
int has_level(PyObject* node, PyObject* key) {
    if (PyDict_CheckExact(node)) return PyDict_Contains(node, key);
    Ref view = call_method0(node, S.keys);
    if (!view) return -1;
    return contains(view.get(), key);
}

Ref item(PyObject* container, PyObject* key) {
    return Ref::steal(PyObject_GetItem(container, key));
}

// {"cls": cls, "path": path}
Ref new_record(PyObject* cls, PyObject* path) {
    Ref record = Ref::steal(PyDict_New());
    if (!record || PyDict_SetItem(record.get(), S.cls, cls) < 0 ||
        PyDict_SetItem(record.get(), S.path, path) < 0)
        return Ref();
    return record;
}

// The levels that a registration created, so that a failing registration
// can take them out again.
class CreatedLevels {
public:
    // `parent[key] = node` has just been stored.
    void remember(PyObject* parent, PyObject* key, PyObject* node) {
        if (count_ < kMaxDepth)
            levels_[count_++] = {Ref::borrow(parent), Ref::borrow(key), Ref::borrow(node)};
    }

    // The walk descends into what the parent gives back for the level last
    // remembered, which is the node that the level holds from then on.
    void read_back(PyObject* node) {
        if (count_ > 0) levels_[count_ - 1].node = Ref::borrow(node);
    }

    // As `except BaseException: <delete each level, last first>; raise`:
    // while the levels are deleted the failure is the exception being
    // handled; a failing deletion replaces it (with it as context). A level
    // goes only while its parent still maps it to this call's own node and
    // that node is still empty, so what another registration stored under
    // it meanwhile (from getfile, the logger or another thread) stays.
    void undo() {
        if (count_ == 0) return;
        CaughtException failure;
        if (failure.value() == nullptr) return;
        {
            HandledException handling(failure.value());
            while (count_ > 0) {
                Level& level = levels_[--count_];
                int ours = holds_empty(level);
                if (ours < 0) return;
                if (ours && PyObject_DelItem(level.parent.get(), level.key.get()) < 0) return;
            }
        }
        failure.restore();
    }

private:
    static constexpr int kMaxDepth = 5;  // os, platform, model, submodel, os_flavor
    struct Level {
        Ref parent;
        Ref key;
        Ref node;
    };

    // Whether the parent still maps the key to the level's node, an empty
    // dict: 1, 0, or -1 on error. A dict parent is read from its own
    // storage, so no override of it runs.
    static int holds_empty(const Level& level) {
        PyObject* parent = level.parent.get();
        Ref current;
        if (PyDict_Check(parent)) {
            current = Ref::borrow(PyDict_GetItemWithError(parent, level.key.get()));
            if (!current && PyErr_Occurred()) return -1;
        } else {
            current = item(parent, level.key.get());
            if (!current) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
                PyErr_Clear();
            }
        }
        PyObject* node = level.node.get();
        return current.get() == node && PyDict_CheckExact(node) && PyDict_GET_SIZE(node) == 0;
    }

    Level levels_[kMaxDepth];
    int count_ = 0;
};

// What a walk does at a level that the node does not have.
enum class Missing {
    Create,  // registration: store a new empty dict and descend into it
    Fail,    // unregistration: "Plugin data not found"
    Skip,    // lookup: stay at the node, try the next key there
};

// Walks down `path` from `root`; the node reached. Levels that it creates
// are remembered in `created`.
Ref walk(PyObject* root, PyObject* path, Missing missing, CreatedLevels* created = nullptr) {
    Ref cur = Ref::borrow(root);
    for (Py_ssize_t i = 0;; ++i) {
        Ref key = path_element(path, i);
        if (!key) break;
        int present = has_level(cur.get(), key.get());
        if (present < 0) return Ref();
        if (!present) {
            if (missing == Missing::Skip) continue;
            if (missing == Missing::Fail) return Ref::steal(raise_infra("Plugin data not found"));
            Ref fresh = Ref::steal(PyDict_New());
            if (!fresh || PyObject_SetItem(cur.get(), key.get(), fresh.get()) < 0)
                return Ref();
            created->remember(cur.get(), key.get(), fresh.get());
        }
        cur = item(cur.get(), key.get());
        if (!cur) return Ref();
        if (!present) created->read_back(cur.get());
    }
    return cur;
}

// Device details as the three methods receive them.
struct Details {
    PyObject* self;
    PyObject* os;
    PyObject* platform;
    PyObject* model;
    PyObject* os_flavor;
    PyObject* submodel;
};

// What every method does first: self.validate_arguments(...) with the
// chassis type given, then the path of the details and the registry root.
int begin(const Details& d, PyObject* chassis_type, Ref& path, Ref& root) {
    if (validate(d.self, d.os, d.platform, d.model, chassis_type, d.submodel) < 0) return -1;
    path = build_path(d.os, d.platform, d.model, d.submodel, d.os_flavor);
    if (!path) return -1;
    root = getattr(d.self, S._plugins);
    return root ? 0 : -1;
}

// log.debug(" {} already registered for {}, {} from {} is overriding this class".format(...))
int log_override(PyObject* existing_cls, PyObject* path, PyObject* cls) {
    return log_debug([=] {
        Ref existing_name = getattr(existing_cls, S.__name__);
        if (!existing_name) return Ref();
        Ref name = getattr(cls, S.__name__);
        if (!name) return Ref();
        Ref module = getattr(cls, S.__module__);
        if (!module) return Ref();
        Ref templ = Ref::steal(PyUnicode_FromString(
            " {} already registered for {}, {} from {} is overriding this class"));
        if (!templ) return Ref();
        PyObject* args[] = {templ.get(), existing_name.get(), path, name.get(), module.get()};
        return call_method_kw(S.format, args, 5, nullptr);
    });
}

// Stores the record at the node reached; 0 or -1.
int store_record(PyObject* node, PyObject* cls, PyObject* chassis_type,
                 PyObject* class_path, PyObject* path) {
    int has_data = contains(node, S.data);
    if (has_data < 0) return -1;
    if (!has_data) {
        Ref record = new_record(cls, class_path);
        Ref data = record ? Ref::steal(PyDict_New()) : Ref();
        if (!data || PyDict_SetItem(data.get(), chassis_type, record.get()) < 0) return -1;
        return PyObject_SetItem(node, S.data, data.get());
    }
    Ref data = item(node, S.data);
    if (!data) return -1;
    int has_type = contains(data.get(), chassis_type);
    if (has_type < 0) return -1;
    if (has_type) {
        Ref old_record = item(data.get(), chassis_type);
        Ref existing = old_record ? item(old_record.get(), S.cls) : Ref();
        if (!existing || log_override(existing.get(), path, cls) < 0) return -1;
    }
    Ref record = new_record(cls, class_path);
    if (!record || PyObject_SetItem(data.get(), chassis_type, record.get()) < 0) return -1;
    return PyObject_SetItem(node, S.data, data.get());
}

// ConnectionInfraError("Plugin data not found for (<a/b/c>), type: <chassis_type> ")
PyObject* raise_lookup_failed(PyObject* path, PyObject* chassis_type) {
    Ref cls = global(S.ConnectionInfraError);
    if (!cls) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(S.slash, path));
    if (!joined) return nullptr;
    Ref type_text = str_formatted(chassis_type);
    if (!type_text) return nullptr;
    Ref message = Ref::steal(PyUnicode_FromFormat("Plugin data not found for (%U), type: %U ",
                                                  joined.get(), type_text.get()));
    if (!message) return nullptr;
    return raise_with(cls.get(), message.get());
}

}  // namespace

// register_plugin(self, cls, os=None, platform=None, model=None,
//                 os_flavor=None, chassis_type='single_rp', submodel=None)
PyObject* register_plugin(PyObject* const* a) {
    PyObject* cls = a[1];
    PyObject* chassis_type = a[6];
    const Details details{a[0], a[2], a[3], a[4], a[5], a[7]};
    Ref path, root;
    if (begin(details, chassis_type, path, root) < 0) return nullptr;

    CreatedLevels created;
    Ref node = walk(root.get(), path.get(), Missing::Create, &created);
    Ref getfile = node ? global(S.getfile) : Ref();
    Ref class_path = getfile ? call1(getfile.get(), cls) : Ref();
    if (!class_path ||
        store_record(node.get(), cls, chassis_type, class_path.get(), path.get()) < 0) {
        created.undo();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// unregister_plugin(self, os=None, platform=None, model=None,
//                   os_flavor=None, chassis_type=None, submodel=None)
PyObject* unregister_plugin(PyObject* const* a) {
    PyObject* chassis_type = a[5];
    const Details details{a[0], a[1], a[2], a[3], a[4], a[6]};
    Ref path, root;
    // The chassis type of an unregistration is not what gets validated.
    if (begin(details, S.single_rp, path, root) < 0) return nullptr;
    Ref cur = walk(root.get(), path.get(), Missing::Fail);
    if (!cur) return nullptr;
    int has_data = contains(cur.get(), S.data);
    if (has_data < 0) return nullptr;
    if (!has_data) return raise_infra("Plugin data not found");
    if (chassis_type == Py_None) {
        if (PyObject_DelItem(cur.get(), S.data) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Ref data = item(cur.get(), S.data);
    if (!data) return nullptr;
    int has_type = contains(data.get(), chassis_type);
    if (has_type < 0) return nullptr;
    if (!has_type) {
        Ref error_class = global(S.ConnectionInfraError);
        if (!error_class) return nullptr;
        Ref fmt = Ref::steal(PyUnicode_FromString("Plugin data not found for %s"));
        Ref message = fmt ? percent(fmt.get(), chassis_type) : Ref();
        if (!message) return nullptr;
        return raise_with(error_class.get(), message.get());
    }
    if (PyObject_DelItem(data.get(), chassis_type) < 0) return nullptr;
    Py_RETURN_NONE;
}

// get_plugin(self, os=None, platform=None, model=None, os_flavor=None,
//            chassis_type='single_rp', submodel=None)
PyObject* get_plugin(PyObject* const* a) {
    PyObject* chassis_type = a[5];
    const Details details{a[0], a[1], a[2], a[3], a[4], a[6]};
    Ref path, root;
    if (begin(details, chassis_type, path, root) < 0) return nullptr;
    root = walk(root.get(), path.get(), Missing::Skip);
    if (!root) return nullptr;
    int has_data = contains(root.get(), S.data);
    if (has_data < 0) return nullptr;
    if (has_data) {
        Ref data = item(root.get(), S.data);
        if (!data) return nullptr;
        int has_type = contains(data.get(), chassis_type);
        if (has_type < 0) return nullptr;
        if (has_type) {
            data = item(root.get(), S.data);
            Ref record = data ? item(data.get(), chassis_type) : Ref();
            return record ? item(record.get(), S.cls).release() : nullptr;
        }
    }
    return raise_lookup_failed(path.get(), chassis_type);
}

}  // namespace pm::registry
