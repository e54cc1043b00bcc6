// The projections of an encoder-decoder model's decoder step (self and cross
// attention, feed-forward, vocabulary head), for every family that steps one:
// a step's one to a few columns are bound by reading the weights, so on the
// CPU backend they go through host_matvec's few-column product, which streams
// each weight row once; wider inputs (a prompt, the encoder's rows) and other
// backends keep ggml's product accumulating in F32.
#pragma once

#include "layers/host_matvec.h"

namespace orvel::step_linear {

// w·x, plus b (M values, broadcast over the columns) when b is set; w [K, M],
// x [K, ...] with its columns as ggml_mul_mat takes them; the result is shaped
// as ggml_mul_mat's.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b = nullptr);

// residual + linear(w, x, b), residual shaped like the product: on the
// few-column product one node, its threads adding bias and residual as
// they finish their rows (a step of many small projections otherwise
// waits between the nodes after each); the same bits either way.
ggml_tensor* linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, ggml_tensor* residual);

// residual + act(w·x + b), b and residual each optional: the activation
// (the exact GELU of ggml_gelu_erf, or ggml_swiglu_swapped's SwiGLU over
// the product's two halves) finished in the product's node too.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, host_matvec::StepAct act,
                    ggml_tensor* residual = nullptr);

// residual + scale · (w·x + b), the product times the factor rounded before
// the residual is added, as ggml_scale's node and the ggml_add after it.
ggml_tensor* linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, float scale,
                             ggml_tensor* residual);

// Up to host_matvec::kMaxGroup projections of the same x (a layer's query,
// key and value): out[i] = w[i]·x + b[i], b[i] each optional; on the
// few-column product one node for them all (host_matvec::mul_mat_step_group),
// the same bits as linear() of each.
void linear_group(ggml_context* ctx, int count, ggml_tensor* const* w, ggml_tensor* const* b, ggml_tensor* x,
                  ggml_tensor** out);

} // namespace orvel::step_linear
