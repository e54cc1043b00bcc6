// A matrix product for ggml's CPU backend that keeps near the processor's
// sgemm peak where ggml's own kernels fall short on AVX2 without AVX-512:
// F32 weights, and short inner dimensions (attention's per-head products).
// The weight is packed in panels of 16 rows, a register tile of 16 x 6 runs
// over them, and the work splits over ggml's own compute threads, so no
// second thread pool takes turns with the graph's. F16 weights are widened
// while they are packed, so activations stay F32 (ggml's F16 kernels round
// them to F16). Bias, SiLU and a scaled residual can be applied as the sums
// are stored, which saves the graph a pass over the result each (GELU, tanh
// and ReLU too).
// The threads of a product take its panels from a counter, so one slowed
// thread does not hold the node back; the counters of a context's products
// live in one small node of that context that zeroes them, which the
// products read, so it runs first in every graph that holds them.
// Activations too many for L2 under a weight of many panels are packed
// once, by a node before the product, for all of its threads, rather than
// by each thread for its share: one such node for all the products of one
// activation (an attention's query, key and value), and where the
// activations are a layer norm's rows (host_conv::layer_norm) that node
// normalises them as it packs, so the norm's own node and its pass over the
// rows drop out of the graph. A 2-D weight over a contiguous batch of
// activations runs all of the batch's columns as one matrix.
// Q8_0 weights take an int8 product instead: a node before it quantizes the
// activations per block of 32 as ggml's CPU backend does, and the product
// sums the blocks' integer dot products times their two scales, as ggml's
// own Q8_0 product does, from weight rows repacked sixteen at a time and
// widened to int16, so that one AVX2 multiply-add takes two values of eight
// rows against two of a column. Processors without AVX2 run the same sums
// in plain C++.
#pragma once

struct ggml_context;
struct ggml_tensor;

namespace orvel::host_gemm {

// True when this processor runs the packed product (AVX2 with FMA and F16C).
bool available();

// True when mul_mat below takes the packed (or, for Q8_0 weights, the int8)
// product for these operands.
bool takes(const ggml_tensor* a, const ggml_tensor* b);

// ggml_mul_mat(a, b): a [K, M, A2, A3] in F32, F16 or Q8_0, b [K, N, B2, B3]
// in F32 with B2 and B3 multiples of A2 and A3; the result is [M, N, B2, B3]
// F32. With `host` false, or operands the packed product does not take,
// this is ggml's own product (F16 weights accumulating in F32). A 2-D a
// over a contiguous b takes b's columns as one run (so a batch of a few
// columns each is taken when all of them together are enough); the result
// keeps b's batch shape.
ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, bool host);

// Gelu is the exact (erf) GELU; the packed product's store computes it to
// within a few ulp of 0.5 x erfc(-x / sqrt 2), and tanh to about an ulp.
// Relu is x > 0 ? x : 0, NaN to 0, as ggml's own.
enum class Act { None, Silu, Gelu, Tanh, Relu };

// act(mul_mat(w, x) + bias): a bias of w->ne[1] values (none when null),
// which the packed product adds, with the activation, as it stores its sums.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, bool host,
                    Act act = Act::None);

// residual + scale * (mul_mat(w, x) + bias), residual shaped like the product.
ggml_tensor* linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, float scale,
                             ggml_tensor* residual, bool host);

// linear_residual(w2, linear(w1, x, b1, act), b2, scale, residual): a
// feed-forward pair, to the same bits, whose first product also packs its
// sums, as each thread finishes them, in the form the second product reads,
// so no packing node (nor its pass over the sums from the other threads'
// caches) sits between the two; the first product's own node then holds
// only the sums at its edges (no node reads it: only the packed sums are
// read). Where that does not apply, the two calls.
ggml_tensor* feed_forward_residual(ggml_context* ctx, ggml_tensor* w1, ggml_tensor* b1, Act act, ggml_tensor* w2,
                                   ggml_tensor* b2, ggml_tensor* x, float scale, ggml_tensor* residual, bool host);

// The int8 product of a Q8_0 weight as linear (residual null) or
// linear_residual, on its plain C++ kernels whatever the processor: what one
// without AVX2 runs, so it can be checked where AVX2 is present. Null when
// the operands are not ones the int8 product takes.
ggml_tensor* linear_q8_portable(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, Act act,
                                float scale, ggml_tensor* residual);

// `blocks` blocks of 32 values of x quantized as the int8 product's
// activations are (and as ggml's CPU backend quantizes them), each 36 bytes
// at out: the F32 value of the F16-rounded scale, then the 32 int8 values.
// The plain C++ quantizer when `portable`, else the AVX2 one where present.
void quantize_q8_blocks(const float* x, int blocks, char* out, bool portable);

namespace testing {
// Bytes of packed columns past which the product's threads stream them
// from memory in large groups of panels from now on (0 restores the
// default); returns the previous setting. Process-wide; tests only, set
// between graphs.
long long set_cached_columns_bytes(long long bytes);

// Where the threads of the packed products' nodes spend their time, for a
// benchmark's probe: per thread of each node run while it is on, the
// nanoseconds from the node's first thread starting to this thread's start
// and end, the jobs it ran and the nanoseconds it spent packing weight
// panels. Off (costing nothing but a flag's read) unless set; process-wide;
// set between graphs.
struct ThreadTimes {
    long long start_ns = 0, end_ns = 0, pack_ns = 0;
    int jobs = 0;
};
constexpr int kProbeThreads = 64;
void set_probe(bool on);
// The last node's threads (up to kProbeThreads), and how many ran it.
int probe_last(ThreadTimes* out);
} // namespace testing

} // namespace orvel::host_gemm
