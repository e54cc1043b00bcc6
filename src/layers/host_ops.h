// Element-wise steps that ggml's CPU backend runs on a single thread
// (sigmoid, ReLU, log): on that backend the graph builders use these instead, which
// split rows over all of the compute threads. Results are bit-identical to
// ggml's own operators. On other backends each falls back to ggml's form.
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

// The natural logarithm of each element, as relu.
ggml_tensor* log(ggml_context* ctx, ggml_tensor* x, bool host);

} // namespace orvel::host_ops
