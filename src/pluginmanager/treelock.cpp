// The registry trees shared between threads (see treelock.h).
#include "treelock.h"

namespace pm {

#if PM_FREE_THREADED

namespace {

// Changes of the trees, process-wide: the number under way (written by the
// writers, each inside its manager's critical section, read by every
// optimistic reader) and the number of times one started or ended.
std::atomic<uint32_t> g_changing{0};
std::atomic<uint64_t> g_changes{0};

// The innermost tree lock this thread holds (each links to the next one out).
thread_local TreeLock* t_innermost = nullptr;

bool held_by_this_thread(PyObject* self, const TreeLock* innermost);

}  // namespace

TreeLock::TreeLock(PyObject* self, Mode mode) : self_(self), mode_(mode), outer_(t_innermost) {
    if (!held_by_this_thread(self, outer_)) {
        PyCriticalSection_Begin(&section_, self);
        entered_ = true;
    }
    t_innermost = this;
    if (mode_ == Writing) {
        g_changing.fetch_add(1, std::memory_order_seq_cst);
        g_changes.fetch_add(1, std::memory_order_seq_cst);
    }
}

TreeLock::~TreeLock() {
    if (mode_ == Writing) {
        g_changes.fetch_add(1, std::memory_order_release);
        g_changing.fetch_sub(1, std::memory_order_release);
    }
    t_innermost = outer_;
    if (entered_) PyCriticalSection_End(&section_);
}

OptimisticRead::OptimisticRead() {
    if (g_changing.load(std::memory_order_acquire) != 0) return;
    changes_ = g_changes.load(std::memory_order_acquire);
    started_ = g_changing.load(std::memory_order_acquire) == 0;
}

bool OptimisticRead::valid() const {
    // What the read saw of the trees comes before the counts read here.
    std::atomic_thread_fence(std::memory_order_acquire);
    return started_ && g_changing.load(std::memory_order_relaxed) == 0 &&
           g_changes.load(std::memory_order_relaxed) == changes_;
}

namespace {

bool held_by_this_thread(PyObject* self, const TreeLock* innermost) {
    for (const TreeLock* lock = innermost; lock != nullptr; lock = lock->outer())
        if (lock->self() == self) return true;
    return false;
}

}  // namespace

#endif

}  // namespace pm
