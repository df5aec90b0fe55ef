// The registry tree: registration, unregistration and lookup of
// connection classes along the path that device details give.
#include "selfcall.h"
#include "treelock.h"

namespace pm::registry {

namespace {

// The levels of the registry tree, root first, each keyed by the device
// detail of that name. All but the last form a chain: a path goes down to
// the deepest of them given (os at least); the last, os_flavor, keys one
// level further down when it is given.
#define PM_TREE_LEVELS(X) X(os) X(platform) X(model) X(submodel) X(os_flavor)

// The levels by position: TreeLevel::os is 0, ..., TreeLevel::count the
// depth of the tree.
struct TreeLevel {
#define PM_LEVEL(detail) detail,
    enum : int { PM_TREE_LEVELS(PM_LEVEL) count };
#undef PM_LEVEL
};
constexpr int kTreeDepth = TreeLevel::count;

// The path rule: the keys from the root down to the node of the details.
// Every test is an identity test against None. The keys are borrowed from
// the call's arguments; the list is made only where Python code gets to see
// it (a message).
struct Path {
    PyObject* keys[kTreeDepth];
    Py_ssize_t depth = 1;

    // `details` in the order of the levels.
    explicit Path(PyObject* const (&details)[kTreeDepth]) {
        constexpr int kLast = kTreeDepth - 1;
        for (int i = kLast - 1; i > 0; --i) {
            if (details[i] != Py_None) {
                depth = i + 1;
                break;
            }
        }
        for (Py_ssize_t i = 0; i < depth; ++i) keys[i] = details[i];
        if (details[kLast] != Py_None) keys[depth++] = details[kLast];
    }

    // [os, platform, ...] as a new list.
    Ref as_list() const {
        Ref list = Ref::steal(PyList_New(depth));
        if (!list) return list;
        for (Py_ssize_t i = 0; i < depth; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(keys[i]));
        return list;
    }
};

// `key in container`, then, when it is, `container[key]` into `value`: 1
// found, 0 absent, -1 error. One lookup where nobody can tell it from two.
int find_item(PyObject* container, PyObject* key, Ref& value) {
    if (str_lookup_is_pure(container, key)) return dict_lookup(container, key, value);
    int present = contains(container, key);
    if (present <= 0) return present;
    value = item(container, key);
    return value ? 1 : -1;
}

// `key in node.keys()`, then, when it is, `node[key]` into `level`, as
// find_item() answers. The keys view of an exact dict answers as the dict
// itself does.
int find_level(PyObject* node, PyObject* key, Ref& level) {
    if (PyDict_CheckExact(node)) return find_item(node, key, level);
    Ref view = call_method0(node, S.str_keys);
    if (!view) return -1;
    int present = contains(view.get(), key);
    if (present <= 0) return present;
    level = item(node, key);
    return level ? 1 : -1;
}

// In get_plugin's order: `chassis_type in data`, then, when it is,
// `node["data"][chassis_type]` into `record` (`data` being what node["data"]
// gave before); 1 found, 0 absent, -1 error. Where neither lookup can run
// Python code, reading "data" again gives the same dict, and one lookup
// does.
int find_record(PyObject* node, Ref& data, PyObject* chassis_type, Ref& record) {
    if (str_lookup_is_pure(node, S.str_data) && str_lookup_is_pure(data.get(), chassis_type))
        return find_item(data.get(), chassis_type, record);
    int has_type = contains(data.get(), chassis_type);
    if (has_type <= 0) return has_type;
    data = item(node, S.str_data);
    record = data ? item(data.get(), chassis_type) : Ref();
    return record ? 1 : -1;
}

// {"cls": cls, "path": path}
Ref new_record(PyObject* cls, PyObject* path) {
    Ref record = Ref::steal(PyDict_New());
    if (!record || PyDict_SetItem(record.get(), S.str_cls, cls) < 0 ||
        PyDict_SetItem(record.get(), S.str_path, path) < 0)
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
    static constexpr int kMaxDepth = kTreeDepth;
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
            if (dict_lookup(parent, level.key.get(), current) < 0) return -1;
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
Ref walk(PyObject* root, const Path& path, Missing missing, CreatedLevels* created = nullptr) {
    Ref cur = Ref::borrow(root);
    for (Py_ssize_t i = 0; i < path.depth; ++i) {
        PyObject* key = path.keys[i];
        Ref level;
        int present = find_level(cur.get(), key, level);
        if (present < 0) return Ref();
        if (present) {
            cur = std::move(level);
            continue;
        }
        if (missing == Missing::Skip) continue;
        if (missing == Missing::Fail) return Ref::steal(raise_infra("Plugin data not found"));
        Ref fresh = Ref::steal(PyDict_New());
        if (!fresh || PyObject_SetItem(cur.get(), key, fresh.get()) < 0) return Ref();
        created->remember(cur.get(), key, fresh.get());
        cur = item(cur.get(), key);
        if (!cur) return Ref();
        created->read_back(cur.get());
    }
    return cur;
}

// What every method does first: self.validate_arguments(os, platform,
// model, chassis_type, submodel) with the chassis type given, then the
// registry root, self._plugins. `A` names the argument positions.
template <class A>
Ref validated_root(PyObject* const* args, PyObject* chassis_type) {
    using V = ValidateArgumentsArgs;
    PyObject* self = args[A::self];
    // Placed by the positions of validate_arguments' own parameters.
    PyObject* call_args[V::count];
    call_args[V::self] = self;
    call_args[V::os] = args[A::os];
    call_args[V::platform] = args[A::platform];
    call_args[V::model] = args[A::model];
    call_args[V::chassis_type] = chassis_type;
    call_args[V::submodel] = args[A::submodel];
    if (!call_on_self<Method::ValidateArguments>(compat::thread_state(), call_args)) return Ref();
    return instance_attr(self, Attr::Plugins);
}

// The path of the details in the arguments.
template <class A>
Path path_of(PyObject* const* args) {
#define PM_DETAIL_ARG(detail) args[A::detail],
    return Path({PM_TREE_LEVELS(PM_DETAIL_ARG)});
#undef PM_DETAIL_ARG
}

// log.debug(" {} already registered for {}, {} from {} is overriding this class".format(...))
int log_override(PyObject* existing_cls, const Path& path, PyObject* cls) {
    return log_debug([&] {
        Ref existing_name = getattr(existing_cls, S.str___name__);
        if (!existing_name) return Ref();
        Ref name = getattr(cls, S.str___name__);
        if (!name) return Ref();
        Ref module = getattr(cls, S.str___module__);
        if (!module) return Ref();
        // The leading space is part of the message, kept word for word.
        Ref templ = text(" {} already registered for {}, {} from {} is overriding this class");
        Ref tree_hierarchy = templ ? path.as_list() : Ref();
        if (!tree_hierarchy) return Ref();
        PyObject* args[] = {templ.get(), existing_name.get(), tree_hierarchy.get(), name.get(),
                            module.get()};
        return call_method_kw(S.str_format, args, 5, nullptr);
    });
}

// Stores the record at the node reached; 0 or -1.
int store_record(PyObject* node, PyObject* cls, PyObject* chassis_type, PyObject* class_path,
                 const Path& path) {
    Ref data;
    int has_data = find_item(node, S.str_data, data);
    if (has_data < 0) return -1;
    if (!has_data) {
        Ref record = new_record(cls, class_path);
        data = record ? Ref::steal(PyDict_New()) : Ref();
        if (!data || PyDict_SetItem(data.get(), chassis_type, record.get()) < 0) return -1;
        return PyObject_SetItem(node, S.str_data, data.get());
    }
    Ref old_record;
    int has_type = find_item(data.get(), chassis_type, old_record);
    if (has_type < 0) return -1;
    if (has_type) {
        Ref existing = item(old_record.get(), S.str_cls);
        if (!existing || log_override(existing.get(), path, cls) < 0) return -1;
    }
    Ref record = new_record(cls, class_path);
    if (!record || PyObject_SetItem(data.get(), chassis_type, record.get()) < 0) return -1;
    return PyObject_SetItem(node, S.str_data, data.get());
}

// ConnectionInfraError("Plugin data not found for (<a/b/c>), type: <chassis_type> ")
PyObject* raise_lookup_failed(const Path& path, PyObject* chassis_type) {
    return raise_infra([&] {
        Ref list = path.as_list();
        Ref joined = list ? Ref::steal(PyUnicode_Join(S.str_slash, list.get())) : Ref();
        if (!joined) return Ref();
        Ref type_text = str_formatted(chassis_type);
        if (!type_text) return Ref();
        // The trailing space is part of the message, kept word for word.
        return Ref::steal(PyUnicode_FromFormat("Plugin data not found for (%U), type: %U ",
                                               joined.get(), type_text.get()));
    });
}

// ConnectionInfraError("Plugin data not found for %s" % chassis_type)
PyObject* raise_type_not_found(PyObject* chassis_type) {
    return raise_infra([chassis_type] {
        Ref fmt = text("Plugin data not found for %s");
        return fmt ? percent(fmt.get(), chassis_type) : Ref();
    });
}

// get_plugin's walk from `root` and its reads of the node reached: 1 with
// the class in `cls`, 0 when the node holds no record of the chassis type,
// -1 on error.
int class_found(PyObject* root, const Path& path, PyObject* chassis_type, Ref& cls) {
    Ref node = walk(root, path, Missing::Skip);
    if (!node) return -1;
    Ref data;
    int has_data = find_item(node.get(), S.str_data, data);
    if (has_data <= 0) return has_data;
    Ref record;
    int has_type = find_record(node.get(), data, chassis_type, record);
    if (has_type <= 0) return has_type;
    cls = item(record.get(), S.str_cls);
    return cls ? 1 : -1;
}

// class_found() made without a lock where other threads may change the
// tree at the same time, when every lookup of it can be made without
// running Python code and no change of a tree was under way or made
// meanwhile; kNeedsLock otherwise (nothing was run). With the interpreter
// lock, always kNeedsLock (which then takes none).
constexpr int kNeedsLock = -2;
#if PM_FREE_THREADED
int pure_lookup(PyObject* container, PyObject* key, Ref& value) {
    if (!str_lookup_is_pure(container, key)) return kNeedsLock;
    int found = dict_lookup(container, key, value);
    if (found < 0) PyErr_Clear();  // made again under the lock, where it tells
    return found < 0 ? kNeedsLock : found;
}

int class_found_unlocked(PyObject* root, const Path& path, PyObject* chassis_type, Ref& cls) {
    OptimisticRead read;
    if (!read.started()) return kNeedsLock;
    Ref node = Ref::borrow(root);
    for (Py_ssize_t i = 0; i < path.depth; ++i) {
        Ref level;
        int found = pure_lookup(node.get(), path.keys[i], level);
        if (found == kNeedsLock) return kNeedsLock;
        if (found) node = std::move(level);
    }
    Ref data, record;
    int found = pure_lookup(node.get(), S.str_data, data);
    if (found == 1) found = pure_lookup(data.get(), chassis_type, record);
    if (found == 1) found = pure_lookup(record.get(), S.str_cls, cls);
    if (found == 0 && record) found = kNeedsLock;  // a record without a class: as Python says it
    return read.valid() ? found : kNeedsLock;
}
#else
int class_found_unlocked(PyObject*, const Path&, PyObject*, Ref&) {
    return kNeedsLock;
}
#endif

}  // namespace

const char* const register_plugin_doc =
    "\n            This method registers all the implementation plugin(i.e connection class)\n"
    "            to the zelmic plugin manager\n"
    "\n"
    "            It takes OS, platform, MODEL information and based on that\n"
    "            registers it\n"
    "\n"
    "            cls refer to the connection class\n"
    "            chassis_type indicates if the connection class is for single_rp or\n"
    "            dual_rp or stack(default single_rp)\n"
    "\n"
    "        ";
PyObject* register_plugin(PyObject* const* args) {
    using A = RegisterPluginArgs;
    PyObject* cls = args[A::cls];
    PyObject* chassis_type = args[A::chassis_type];
    Ref root = validated_root<A>(args, chassis_type);
    if (!root) return nullptr;
    const Path path = path_of<A>(args);

    TreeLock lock(args[A::self], TreeLock::Writing);
    CreatedLevels created;
    Ref node = walk(root.get(), path, Missing::Create, &created);
    Ref getfile = node ? global(S.str_getfile) : Ref();
    Ref class_path = getfile ? call1(getfile.get(), cls) : Ref();
    if (!class_path || store_record(node.get(), cls, chassis_type, class_path.get(), path) < 0) {
        created.undo();
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char* const unregister_plugin_doc =
    "\n            This method unregister a particular implementations from\n"
    "            the internal database\n        ";
PyObject* unregister_plugin(PyObject* const* args) {
    using A = UnregisterPluginArgs;
    PyObject* chassis_type = args[A::chassis_type];
    // The chassis type of an unregistration is not what gets validated: the
    // method validates with the default 'single_rp', whatever type it removes.
    Ref root = validated_root<A>(args, S.str_single_rp);
    if (!root) return nullptr;
    const Path path = path_of<A>(args);
    TreeLock lock(args[A::self], TreeLock::Writing);
    Ref cur = walk(root.get(), path, Missing::Fail);
    if (!cur) return nullptr;
    Ref data;
    // The data is read only for a chassis type to delete.
    int has_data = chassis_type == Py_None ? contains(cur.get(), S.str_data)
                                           : find_item(cur.get(), S.str_data, data);
    if (has_data < 0) return nullptr;
    if (!has_data) return raise_infra("Plugin data not found");
    if (chassis_type == Py_None) {
        if (PyObject_DelItem(cur.get(), S.str_data) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    int has_type = contains(data.get(), chassis_type);
    if (has_type < 0) return nullptr;
    if (!has_type) return raise_type_not_found(chassis_type);
    if (PyObject_DelItem(data.get(), chassis_type) < 0) return nullptr;
    Py_RETURN_NONE;
}

const char* const get_plugin_doc =
    "\n            This method returns the connection class based on the\n"
    "            input details provided\n        ";
PyObject* get_plugin(PyObject* const* args) {
    using A = GetPluginArgs;
    PyObject* chassis_type = args[A::chassis_type];
    Ref root = validated_root<A>(args, chassis_type);
    if (!root) return nullptr;
    const Path path = path_of<A>(args);
    Ref cls;
    int found = class_found_unlocked(root.get(), path, chassis_type, cls);
    if (found == kNeedsLock) {
        TreeLock lock(args[A::self], TreeLock::Reading);
        found = class_found(root.get(), path, chassis_type, cls);
    }
    if (found < 0) return nullptr;
    return found ? cls.release() : raise_lookup_failed(path, chassis_type);
}

}  // namespace pm::registry
