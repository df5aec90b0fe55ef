// Tree text: print_tree and __repr__, and the call of self.print_tree that
// both renderers make (see treetext.h).
#include "treetext.h"
#include "treelock.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace pm::treetext {

namespace {

// print_tree(data=data, output=output) on the method found on self; the
// method is looked up before the arguments are evaluated, as in Python.
Ref call_print_tree(PyObject* method, PyObject* data, PyObject* output) {
    PyObject* args[] = {data, output};
    return Ref::steal(PyObject_Vectorcall(method, args, 0, keyword_names<Method::PrintTree>()));
}

}  // namespace

Ref SelfPrintTree::operator()(PyObject* data, PyObject* output) const {
    if (!own_) return call_print_tree(method_.get(), data, output);
    PyObject* call_args[PrintTreeArgs::count] = {self_, data, output};
    CallDepth depth(Counted::AsFrameOnCStack);
    if (!depth.entered()) return Ref();
    return Ref::steal(print_tree(call_args));
}

// The keys are held in C++ storage, so rendering makes no garbage the
// collector has to look at.
bool sorted_str_keys_of(PyObject* data, std::vector<Ref>& keys) {
    if (!PyDict_CheckExact(data) || PyDict_GET_SIZE(data) == 0) return false;
    keys.clear();
    bool all_str = true;
    bool out_of_memory = false;
    // Another thread may change the dict: its keys are taken as one.
    PM_BEGIN_OBJECT_LOCKED(data)
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    try {
        keys.reserve(static_cast<size_t>(PyDict_GET_SIZE(data)));
        while (PyDict_Next(data, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                all_str = false;
                break;
            }
            keys.push_back(Ref::borrow(key));
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    PM_END_OBJECT_LOCKED
    if (out_of_memory) throw std::bad_alloc();
    if (!all_str || keys.empty()) return false;
    // The order of list.sort() for exact strs: by code points.
    std::sort(keys.begin(), keys.end(),
              [](const Ref& a, const Ref& b) { return PyUnicode_Compare(a.get(), b.get()) < 0; });
    return true;
}

const char* const print_tree_doc =
    " This Method print the plugin list in tree structure\n"
    "\n"
    "        Sample Tree Structure::\n"
    "\n"
    "            plugin\n"
    "              |__ alphaos\n"
    "                |__ data\n"
    "                  |__ dual_rp\n"
    "                  |  |__ cls = <class 'alpha_pkg.AlphaDualConn'>\n"
    "                  |  |__ path = /opt/alpha_pkg/dual.py\n"
    "                  |__ single_rp\n"
    "                    |__ cls = <class 'alpha_pkg.AlphaConn'>\n"
    "                    |__ path = /opt/alpha_pkg/conn.py\n"
    "\n"
    "        ";
PyObject* print_tree(PyObject* const* args) {
    PyObject* self = args[PrintTreeArgs::self];
    PyObject* data = args[PrintTreeArgs::data];
    PyObject* output = args[PrintTreeArgs::output];
    // No change of the manager's tree half made is rendered.
    TreeLock lock(self, TreeLock::Reading);

    if (PyUnicode_CheckExact(output)) {
        std::vector<Ref> keys;
        try {
            if (sorted_str_keys_of(data, keys))
                return render_in_place(self, data, std::move(keys), output);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }

    return render_general(self, data, output);
}

const char* const repr_doc = nullptr;
PyObject* repr(PyObject* const* args) {
    PyObject* self = args[ReprArgs::self];
    Ref klass = getattr(self, S.str___class__);
    if (!klass) return nullptr;
    Ref class_text = str_of(klass.get());
    if (!class_text) return nullptr;
    Ref id = Ref::steal(PyLong_FromVoidPtr(self));
    Ref id_text = id ? Ref::steal(PyNumber_ToBase(id.get(), 16)) : Ref();
    if (!id_text) return nullptr;
    Ref pieces = Ref::steal(PyTuple_Pack(5, S.str_repr_open, class_text.get(), S.str_repr_at,
                                         id_text.get(), S.str_repr_close));
    Ref output = pieces ? Ref::steal(PyUnicode_Join(S.str_empty, pieces.get())) : Ref();
    if (!output) return nullptr;
    const SelfPrintTree method(self);
    if (!method.found()) return nullptr;
    Ref tree = instance_attr(self, Attr::Plugins);
    if (!tree) return nullptr;
    return method(tree.get(), output.get()).release();
}

}  // namespace pm::treetext
