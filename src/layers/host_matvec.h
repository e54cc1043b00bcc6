// Products of F32 weights with a few columns (1 to a few dozen), as a
// recurrent decoder's steps run them: each weight row is read once for all
// columns of the step, in ggml's own compute threads.
//
// Every (row, column) sum runs the same operations in the same order
// whatever the number of columns, the column's place among them, its stride
// or the thread count: eight lanes each accumulate every eighth term in
// order (the last partial group of eight read with zeros past K), then the
// lanes are added in one fixed tree. A column computed alone therefore equals
// the same column computed beside others, bit for bit, so a decoder that
// steps one utterance and one that steps many in lock-step agree exactly.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace orvel::host_matvec {

// True when the operators below take these operands: w [K, M] F32 with
// contiguous rows, x [K, N] F32 with contiguous columns (any column stride),
// both two-dimensional.
bool takes(const ggml_tensor* w, const ggml_tensor* x);

// w·x + bias as a [M, N] F32 result; bias (M values) may be null. The caller
// checks takes(w, x) and the bias's size first (ggml would assert later).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

enum class Act { Relu, Sigmoid, Tanh };

// act(a + b) elementwise, a and b [K, N] F32 with contiguous columns; the
// result is a contiguous [K, N]. The same values in any column or thread.
ggml_tensor* act_sum(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, Act act);

// One LSTM layer's step of N columns, gates i, f, g, o (gate q owns rows
// q·H .. q·H + H − 1): gates = (wx·x + wh·h) + bias, c = f·c_prev + i·g,
// h = o·tanh(c). With wx null, x already holds wx·x ([4H, N], as linear()
// computes it without a bias), which gives the same bits as the product
// done here. The result is [H, N, 2]: h in plane 0, c in plane 1.
ggml_tensor* lstm_step(ggml_context* ctx, ggml_tensor* wx, ggml_tensor* x, ggml_tensor* wh, ggml_tensor* h_prev,
                       ggml_tensor* c_prev, ggml_tensor* bias);

// True when lstm_step takes these operands (wx may be null, see above).
bool lstm_takes(const ggml_tensor* wx, const ggml_tensor* x, const ggml_tensor* wh, const ggml_tensor* h_prev,
                const ggml_tensor* c_prev, const ggml_tensor* bias);

// A decode step's products of F32, F16 or Q8_0 weights with 1 to kStepCols
// columns, bound by reading the weights: the rows are shared out over the
// threads and each row is streamed once for all columns. F32 rows are summed
// as linear() sums them; F16 rows are widened and multiplied in F32 (the
// activations are not rounded to F16). Q8_0 keeps
// ggml's arithmetic: every thread quantizes the columns per block of 32 as
// ggml's CPU backend does, and each (row, column) sum runs ggml's own
// AVX2 operations in their order, so it equals ggml's product of that row with that
// column alone bit for bit. As with linear(), a (row, column) sum
// runs the same operations whatever the column count, the column's place, its
// stride or the thread count, so a column alone equals itself among others.
constexpr int64_t kStepCols = 4;

// True when step_product takes these operands: w [K, M] F32 or F16 with
// contiguous rows, or Q8_0 with K a multiple of 32, two-dimensional with
// whole rows; x [K, N] F32 with contiguous columns (any stride) and
// 1 <= N <= kStepCols.
bool step_takes(const ggml_tensor* w, const ggml_tensor* x);

// w·x as a contiguous [M, N] F32 result; the caller checks step_takes first.
// `portable` runs the plain C++ kernels (what a processor without AVX2 runs)
// so that they can be checked where AVX2 is present.
ggml_tensor* step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool portable = false);

// w·x for a graph that steps a decoder: step_product for F32, F16 and Q8_0
// weights where it takes the operands (x any shape whose columns,
// ne1·ne2·ne3 of them, are contiguous rows of ne0), the weight sits in host
// memory and the processor has the vector unit; else ggml's product (F16
// accumulating in F32). The result is shaped as ggml_mul_mat's. Where x is
// host_conv's layer norm node, or ggml_mul(ggml_rms_norm(x0), gain) or
// ggml_mul(ggml_norm(x0), gain) with a gain of x0's width (ggml_norm's where
// step_swiglu_fuses()), and the columns hold at most 4096 values in all, the
// step node normalises them itself to those nodes' bits (the norm's nodes
// then drop out of a graph whose readers of them all do so).
ggml_tensor* mul_mat_step(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// GeluErf: ggml_gelu_erf. SwigluSwapped: ggml_swiglu_swapped over the
// product's 2G rows (G rows out: silu(row G + i) · row i); Swiglu:
// ggml_swiglu's silu(row i) · row G + i. The step node takes the SwiGLUs
// only where step_swiglu_fuses(), their other forms are the nodes.
enum class StepAct { None, GeluErf, SwigluSwapped, Swiglu };

// True when the step node's SwiGLU rounds as ggml's: ggml's CPU backend
// built for AVX2 and FMA, not AVX-512, and this processor running the
// vector kernels.
bool step_swiglu_fuses();

// step_product's node finishing its rows as below: residual + act(w·x +
// bias). The caller checks step_takes(w, x), that bias (when given) is M
// contiguous F32 values and that residual (when given) is a contiguous F32
// tensor of the result's M · N values, M a column (M / 2 for the SwiGLU,
// M even).
ggml_tensor* step_product_fused(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, StepAct act,
                                ggml_tensor* residual, bool portable = false);

// step_product_fused with a factor: residual + scale · act(w·x + bias), the
// product times the factor rounded before the residual is added, as
// ggml_scale's node and ggml_add's after it round.
ggml_tensor* step_product_fused_scaled(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                       StepAct act, float scale, ggml_tensor* residual, bool portable = false);

// A decoder step's projection with what follows it: residual + act(w·x +
// bias), bias (M values, broadcast over the columns), act and residual (the
// result's shape) each optional. Where mul_mat_step takes the step product,
// one node does it all, each thread finishing its own rows, which saves the
// nodes after it and the pauses between them that a step of many small
// products otherwise waits in; else mul_mat_step, ggml_add, ggml_gelu_erf
// or ggml_swiglu_swapped, and ggml_add. Either way the same bits as those
// separate nodes. A layer norm's node as x is taken into the one node as
// mul_mat_step takes it.
ggml_tensor* mul_mat_step_fused(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, StepAct act,
                                ggml_tensor* residual);

// mul_mat_step_fused with a factor after the activation: residual + scale ·
// act(w·x + bias); off the step product a factor other than one is
// ggml_scale's node before the residual's ggml_add. The same bits either way.
// With a factor other than one a layer norm's node as x stays a node.
ggml_tensor* mul_mat_step_fused_scaled(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                       StepAct act, float scale, ggml_tensor* residual);

// Up to kMaxGroup step products of the same columns (a layer's query, key
// and value projections): out[i] = w[i]·x + bias[i] (bias null, or any
// bias[i] null, for none), each shaped as ggml_mul_mat's and contiguous.
// Where mul_mat_step_fused takes every one as the step node, one node
// computes them all, its threads sharing out all their rows, so a step
// pauses once for the three, not three times (a norm's node as x is taken
// in as mul_mat_step takes it); else each is mul_mat_step_fused's. The
// same bits either way.
constexpr int kMaxGroup = 3;
void mul_mat_step_group(ggml_context* ctx, int count, ggml_tensor* const* w, ggml_tensor* const* bias, ggml_tensor* x,
                        ggml_tensor** out);

} // namespace orvel::host_matvec
