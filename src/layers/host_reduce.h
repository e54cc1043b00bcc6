// Reductions over a row of logits that the decoders' host-side sampling runs
// every step (a log-softmax's max and sum): over a vocabulary of tens of
// thousands, scalar double exponentials cost as much as a step's graph at
// several threads. Non-finite values (suppressed tokens at -inf, NaN) take
// no part in either. The argmax below is the same scan's vector form.
#pragma once

#include <cstddef>

namespace orvel::host_reduce {

// The largest finite value of x[0 .. n), in m; false (m untouched) when none is.
bool max_finite(const float* x, size_t n, float& m);

// The sum over the finite x[i] of exp(x[i] - m), for m no smaller than any of
// them. Each term is a single-precision exponential (within a few ulp; terms
// below e^-87 count as about 1e-38) and the sum is kept in double, so the
// result is within float rounding of the double-precision sum.
double sum_exp_finite(const float* x, size_t n, float m);

// The index a scan from x[0] that moves only to a strictly larger value ends
// on: the first of the largest values, NaN entries passed over (a NaN at x[0]
// keeps 0); 0 for n = 0. Greedy decoding that keeps the first of equal maxima
// reads a whole vocabulary with it every step.
size_t argmax_first(const float* x, size_t n);

} // namespace orvel::host_reduce
