// How the methods share a manager's registry tree with other threads where
// no interpreter lock serialises them (a free-threaded build). With the
// lock, nothing here does anything: a method's steps between two calls into
// Python code run as one, as they always have.
//
// Without it, each method acts on the tree as one step too:
// - A method that changes the tree (registration, unregistration) holds a
//   critical section on the manager (`self`) from its walk to its last
//   store, and marks the change as under way (`TreeLock` for writing).
// - `print_tree` and the lookups that may run Python code hold the same
//   critical section (`TreeLock` for reading), so they see no change half
//   made.
// - A lookup that runs no Python code takes no lock: it reads the tree
//   optimistically and keeps the answer only if no change was under way or
//   made meanwhile (`OptimisticRead`); otherwise it reads again under the
//   critical section. Lookups from several threads so never wait on each
//   other.
// Critical sections cannot deadlock: the interpreter releases a thread's
// sections while it waits (for a lock, for another thread's section, for a
// stop of the world) and takes them again before it goes on. Python code
// called while one is held (getfile, the logger, an override, a key's
// __eq__) may therefore see the tree as a thread switch under the
// interpreter lock would have let it; a call that comes back to the same
// manager on the same thread does not take its section again.
#pragma once

#include "compat.h"

#include <atomic>
#include <cstdint>

namespace pm {

#if PM_FREE_THREADED

class TreeLock {
public:
    enum Mode { Reading, Writing };
    TreeLock(PyObject* self, Mode mode);
    ~TreeLock();
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;
    PyObject* self() const { return self_; }
    const TreeLock* outer() const { return outer_; }

private:
    PyObject* self_;
    Mode mode_;
    bool entered_ = false;  // false: this thread already held it further out
    PyCriticalSection section_{};
    TreeLock* outer_;  // the thread's next lock further out
};

// A lock-free read of the trees: valid() tells, after the read, whether no
// change of any tree was under way or made while it ran.
class OptimisticRead {
public:
    OptimisticRead();
    // Whether a read can start now (no change under way).
    bool started() const { return started_; }
    bool valid() const;

private:
    uint64_t changes_ = 0;
    bool started_ = false;
};

#else

class TreeLock {
public:
    enum Mode { Reading, Writing };
    TreeLock(PyObject*, Mode) {}
};

#endif

}  // namespace pm
