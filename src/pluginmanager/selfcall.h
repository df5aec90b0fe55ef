// A method's calls of other methods on self, self.<method>(...): while
// `self.<method>` resolves to the own method object (the guards of
// fastpath.h), the body is called directly, counted as the Python frame the
// call would make; otherwise the call goes through Python. The body and the
// name follow from the Method (methodlist.h).
#pragma once

#include "calldepth.h"
#include "fastpath.h"
#include "methodlist.h"
#include "pyops.h"
#include "state.h"

#include <cstddef>

namespace pm {

// self.<M>(...): `slots` holds self and the arguments in parameter order,
// for the direct call of the body, counted on `ts` as a Python frame;
// `args`, `nargs` and `kwnames` describe the same call as the general path
// makes it (args[0] is self).
template <Method M>
inline Ref call_on_self(PyThreadState* ts, PyObject* const* slots, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
    if (resolves_to_own(slots[0], M)) {
        CallDepth depth(ts, Counted::AsFrame);
        if (!depth.entered()) return Ref();
        constexpr Body body = shape_of(M).body;
        return Ref::steal(body(slots));
    }
    return call_method_kw(method_name(M), args, nargs, kwnames);
}

// self.<M>(*args[1:]): args[0] is self, then every parameter by position.
template <Method M, size_t N>
inline Ref call_on_self(PyThreadState* ts, PyObject* const (&args)[N]) {
    static_assert(N == shape_of(M).nparams, "every parameter given by position");
    return call_on_self<M>(ts, args, args, N, nullptr);
}

// self.<M>(k=v, ...), naming the parameters as the keyword call of M does
// (PM_KEYWORD_CALL_LIST): values[0] is self, then the values in the order
// of the keywords.
template <Method M, size_t N>
inline Ref call_on_self_by_keyword(PyThreadState* ts, PyObject* const (&values)[N]) {
    using Call = KeywordCall<M>;
    static_assert(N == std::size(Call::keywords) + 1, "a value for each keyword");
    if constexpr (kKeywordsInParameterOrder<M>) {
        return call_on_self<M>(ts, values, values, 1, keyword_names<M>());
    } else {
        PyObject* slots[N];
        slots[0] = values[0];
        for (size_t i = 0; i + 1 < N; ++i) slots[Call::keywords[i]] = values[i + 1];
        return call_on_self<M>(ts, slots, values, 1, keyword_names<M>());
    }
}

}  // namespace pm
