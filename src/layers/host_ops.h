// Element-wise steps that ggml's CPU backend runs on a single thread
// (sigmoid, ReLU): on that backend the graph builders use these instead, which
// split rows over all of the compute threads. Results are bit-identical to
// ggml's own operators (log_softmax, which replaces two of them, within float
// rounding). On other backends each falls back to ggml's form.
#pragma once

struct ggml_context;
struct ggml_tensor;

namespace orvel::host_ops {

// True for ggml's CPU backend, the one that runs these custom operators.
bool runs_on_host(const char* backend_name);

// a * sigmoid(g), a and g of one shape with contiguous rows (views allowed);
// the result is contiguous.
ggml_tensor* sigmoid_gate(ggml_context* ctx, ggml_tensor* a, ggml_tensor* g, bool host);

// max(x, 0) of a tensor with contiguous rows; contiguous result.
ggml_tensor* relu(ggml_context* ctx, ggml_tensor* x, bool host);

// log(softmax(x)) over dimension 0 of x (contiguous rows; contiguous
// result). On the host one operator per row: its max m, the sum s of
// exp(x - m) in double, then x - m - ln s, so a row costs one logarithm, not
// one per element. Not bit-identical to ggml's soft_max and log but within
// float rounding of them; where ggml's soft-max would round to zero or to a
// denormal (log-probabilities below -80) the value is ggml's own log of its
// rounded probability, -inf included. Elsewhere ggml's two nodes.
ggml_tensor* log_softmax(ggml_context* ctx, ggml_tensor* x, bool host);

} // namespace orvel::host_ops
