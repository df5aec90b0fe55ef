// The C-stack bounds of the running thread, for the call-depth guard.
#include "calldepth.h"

#include <pthread.h>

#include <algorithm>

namespace pm {

[[gnu::tls_model("initial-exec")]] constinit thread_local uintptr_t t_stack_floor = 0;

uintptr_t find_stack_floor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void* low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr) return 1;
    size_t margin = std::min<size_t>(size / 4, size_t{64} * 1024);
    return reinterpret_cast<uintptr_t>(low) + margin;
}

void raise_c_stack_exhausted() {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s",
                 compat::kRecursionWhere);
}

}  // namespace pm
