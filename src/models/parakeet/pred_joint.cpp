/*
 * Runs an LSTM predictor and the joint network it feeds as small ggml graphs, for one decode or
 * for several columns at once. A builder checks the weights' shapes, describes the tensors, has
 * the backend allocate them together and sets ready last; a graph may be stepped only while ready
 * is true. A step copies host floats into input tensors, computes, and copies the results out. The
 * predictor's output reaches the joint either as hidden values or already projected, while the
 * recurrent state lives with the caller. The joint, encoder and column graphs run on a backend
 * they do not own, which must outlive them.
 */
#include "models/parakeet/pred_joint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/debug.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "layers/host_matvec.h"
#include "models/parakeet/decoder.h"

namespace orvel::parakeet {

namespace {

// Finds a function by name through the registry of the backend's device. A null at any link of the
// chain, or an unknown name, gives null, so the result must be tested before it is cast and
// called.
void* cpu_proc(ggml_backend_t backend, const char* name) {
    if (backend == nullptr) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (dev == nullptr) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    if (reg == nullptr) return nullptr;
    return ggml_backend_reg_get_proc_address(reg, name);
}

using threadpool_new_fn = ggml_threadpool* (*)(ggml_threadpool_params*);
using threadpool_free_fn = void (*)(ggml_threadpool*);
using set_threadpool_fn = void (*)(ggml_backend_t, ggml_threadpool_t);
using threadpool_pause_fn = void (*)(ggml_threadpool*);

bool compute(ggml_backend_t backend, ggml_cgraph* graph) {
    return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
}

} // namespace

PredGraph::~PredGraph() { release(); }

// Frees what the graph owns and returns the handles to null, so a second call, such as the
// destructor's after a failed build, does nothing. hidden and n_layers keep their old values;
// ready is the field that tells whether they mean anything.
void PredGraph::release() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    // The pool goes before the backend because its free function is looked up through that
    // backend. The CPU backend does not free a pool it was given.
    if (threadpool != nullptr) {
        auto tp_free = reinterpret_cast<threadpool_free_fn>(cpu_proc(backend, "ggml_threadpool_free"));
        if (tp_free != nullptr) tp_free(threadpool);
    }
    if (backend != nullptr) ggml_backend_free(backend);
    buffer = nullptr;
    ctx = nullptr;
    threadpool = nullptr;
    backend = nullptr;
    graph = nullptr;
    input_graph = nullptr;
    embed_in = input_proj = joint_proj = nullptr;
    h_in.clear();
    c_in.clear();
    h_out.clear();
    c_out.clear();
    ready = false;
}

void pause_pred_threads(PredGraph& g) {
    // A build that found no pool functions still works, without a pool; there is nothing to pause
    // then.
    if (g.threadpool == nullptr) return;
    if (auto pause = reinterpret_cast<threadpool_pause_fn>(cpu_proc(g.backend, "ggml_threadpool_pause")))
        pause(g.threadpool);
}

JointGraph::~JointGraph() { release(); }

// The backend pointer is only forgotten here, not freed, because it belongs to whoever passed it
// to the build.
void JointGraph::release() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    backend = nullptr;
    graph = pred_graph = nullptr;
    pred_in = pred_proj_in = enc_proj_in = out = nullptr;
    ready = false;
}

namespace {

// The encoder projection's buffer kept for the next run: some twelve minutes
// of audio at 512 wide with a 640-wide joint.
constexpr size_t kKeptEncProjBytes = size_t{64} << 20;

// A bias of n floats the kernels can read.
bool bias_of(const ggml_tensor* b, int64_t n) {
    // The element count covers all dimensions, so n values shaped (n, 1) pass as well. Contiguity
    // matters because the kernels read them as one run of floats.
    return b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == n;
}

// Every layer's weights fit the step kernel for a predictor of width H
// (checked before anything reaches ggml, which would assert).
bool layers_fit(const HostPredictor& pred, int64_t H) {
    // Each matrix takes H inputs to 4 * H outputs, H for each of the LSTM's four parts: with H =
    // 640 it must be 640 by 2560 and the bias must hold 2560 floats. The null tests come first so
    // that ne is not read through a null pointer. An empty layer list would pass, so the builders
    // reject it beforehand.
    for (const HostLstmLayer& layer : pred.layers)
        if (layer.t_Wx == nullptr || layer.t_Wh == nullptr || layer.t_Wx->ne[0] != H || layer.t_Wx->ne[1] != 4 * H ||
            layer.t_Wh->ne[0] != H || layer.t_Wh->ne[1] != 4 * H || !bias_of(layer.t_bias, 4 * H) ||
            !host_matvec::takes(layer.t_Wx, layer.t_Wh))
            return false;
    return true;
}

// The joint's output layer and prediction half fit the kernels.
bool joint_fits(const HostJoint& joint) {
    if (!joint.ready || joint.t_out_w == nullptr || joint.t_out_b == nullptr || joint.t_pred_w == nullptr ||
        joint.t_pred_b == nullptr)
        return false;
    const int64_t P = joint.pred_hidden, J = joint.joint_h, N = joint.joint_n;
    // takes() checks a pair of matrices; a lone one is passed twice. The encoder half is not
    // looked at here, since precompute_enc_proj_ggml checks its own weights.
    return P > 0 && J > 0 && N > 0 && joint.t_pred_w->ne[0] == P && joint.t_pred_w->ne[1] == J &&
           bias_of(joint.t_pred_b, J) && joint.t_out_w->ne[0] == J && joint.t_out_w->ne[1] == N &&
           bias_of(joint.t_out_b, N) && host_matvec::takes(joint.t_pred_w, joint.t_pred_w) &&
           host_matvec::takes(joint.t_out_w, joint.t_out_w);
}

// Any name other than these two, an empty one included, gives tanh.
host_matvec::Act joint_act(const HostJoint& joint) {
    if (joint.activation == "relu") return host_matvec::Act::Relu;
    if (joint.activation == "sigmoid") return host_matvec::Act::Sigmoid;
    return host_matvec::Act::Tanh;
}

// One layer's step of ne[1] columns from x (layer 0: its input product
// already done, with wx null); h and c receive views of the result. Null
// when the operands do not fit the kernel.
ggml_tensor* lstm_layer(ggml_context* ctx, const HostLstmLayer& layer, bool input_done, ggml_tensor* x,
                        ggml_tensor* h_prev, ggml_tensor* c_prev, ggml_tensor*& h, ggml_tensor*& c) {
    ggml_tensor* wx = input_done ? nullptr : layer.t_Wx;
    if (!host_matvec::lstm_takes(wx, x, layer.t_Wh, h_prev, c_prev, layer.t_bias)) return nullptr;
    ggml_tensor* hc = host_matvec::lstm_step(ctx, wx, x, layer.t_Wh, h_prev, c_prev, layer.t_bias);
    // hc holds h in its first plane and c in its second, nb[2] bytes further on. For 640 floats
    // and one column that offset is 640 * 4 = 2560 bytes.
    h = ggml_view_2d(ctx, hc, hc->ne[0], hc->ne[1], hc->nb[1], 0);
    c = ggml_view_2d(ctx, hc, hc->ne[0], hc->ne[1], hc->nb[1], hc->nb[2]);
    // The views own no memory and compute nothing, so callers expand and mark hc itself: once it
    // is computed, both h and c can be read.
    return hc;
}

} // namespace

void build_pred_graph(PredGraph& g, const HostPredictor& pred, int32_t n_threads, const HostJoint* joint) {
    // Releasing first allows a rebuild in place, and each early return below then leaves ready
    // false.
    g.release();
    if (!pred.ready || pred.hidden <= 0 || pred.layers.empty()) return;
    const int32_t H = pred.hidden;
    const int32_t L = static_cast<int32_t>(pred.layers.size());
    // The joint multiplies the top layer's h, so its input width has to equal H.
    if (joint != nullptr && (!joint_fits(*joint) || joint->pred_hidden != H)) return;
    if (!layers_fit(pred, H)) return;

    g.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (g.backend == nullptr) return;
    // Zero or a negative count becomes one thread.
    const int threads = std::max(n_threads, 1);
    if (auto set_n = reinterpret_cast<ggml_backend_set_n_threads_t>(cpu_proc(g.backend, "ggml_backend_set_n_threads")))
        set_n(g.backend, threads);
    auto tp_new = reinterpret_cast<threadpool_new_fn>(cpu_proc(g.backend, "ggml_threadpool_new"));
    auto set_tp = reinterpret_cast<set_threadpool_fn>(cpu_proc(g.backend, "ggml_backend_cpu_set_threadpool"));
    // A pool is made only if it can also be attached. Without one, or if its creation fails, the
    // build goes on and the backend uses the thread count set above.
    if (tp_new != nullptr && set_tp != nullptr) {
        ggml_threadpool_params params = ggml_threadpool_params_default(threads);
        g.threadpool = tp_new(&params);
        if (g.threadpool != nullptr) set_tp(g.backend, g.threadpool);
    }

    // A ggml context cannot grow, so this is an upper bound on the tensors made below: 32 per
    // layer plus 16, which is 80 for two layers. A change that adds tensors per layer must keep
    // within it. The memory size also covers the two graphs.
    const size_t n_nodes = 32 * static_cast<size_t>(L) + 16;
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * n_nodes + 2 * ggml_graph_overhead_custom(n_nodes, false);
    // The context holds descriptions only. The data comes from one backend allocation at the end,
    // where each tensor that is not a view has its own place, so input_proj keeps its contents
    // between the run of input_graph and that of graph.
    ip.no_alloc = true;
    g.ctx = ggml_init(ip);
    if (g.ctx == nullptr) {
        g.release();
        return;
    }
    ggml_context* ctx = g.ctx;
    g.graph = ggml_new_graph_custom(ctx, n_nodes, false);
    g.input_graph = ggml_new_graph_custom(ctx, n_nodes, false);
    g.hidden = H;
    g.n_layers = L;
    g.embed_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_set_name(g.embed_in, "pred.embed_in");
    ggml_set_input(g.embed_in);
    g.input_proj = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * static_cast<int64_t>(H));
    ggml_set_name(g.input_proj, "pred.input_proj");
    ggml_set_input(g.input_proj);
    // The product carries no bias because the step kernel receives layer 0's bias itself; adding
    // it here would count it twice.
    ggml_build_forward_expand(
        g.input_graph, ggml_cpy(ctx, host_matvec::linear(ctx, pred.layers[0].t_Wx, g.embed_in, nullptr), g.input_proj));
    // Layer 0 does not read this value: it takes input_proj, and x is replaced by its h before
    // layer 1 runs.
    ggml_tensor* x = g.embed_in;
    for (int32_t l = 0; l < L; ++l) {
        const HostLstmLayer& layer = pred.layers[static_cast<size_t>(l)];
        ggml_tensor* h_prev = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
        ggml_tensor* c_prev = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
        ggml_format_name(h_prev, "pred.h_in.%d", l);
        ggml_format_name(c_prev, "pred.c_in.%d", l);
        ggml_set_input(h_prev);
        ggml_set_input(c_prev);
        ggml_tensor* h = nullptr;
        ggml_tensor* c = nullptr;
        ggml_tensor* hc = lstm_layer(ctx, layer, l == 0, l == 0 ? g.input_proj : x, h_prev, c_prev, h, c);
        if (hc == nullptr) {
            g.release();
            return;
        }
        ggml_format_name(h, "pred.h_out.%d", l);
        ggml_format_name(c, "pred.c_out.%d", l);
        ggml_set_output(hc);
        ggml_build_forward_expand(g.graph, hc);
        g.h_in.push_back(h_prev);
        g.c_in.push_back(c_prev);
        g.h_out.push_back(h);
        g.c_out.push_back(c);
        // Each layer feeds its h to the next one. After the loop x is the top layer's h, which the
        // joint projection below starts from.
        x = h;
    }
    if (joint != nullptr) {
        // Being part of the step graph, the projection comes out of the same computation as the
        // new state.
        g.joint_proj = host_matvec::linear(ctx, joint->t_pred_w, x, joint->t_pred_b);
        ggml_set_name(g.joint_proj, "pred.joint_proj");
        ggml_set_output(g.joint_proj);
        ggml_build_forward_expand(g.graph, g.joint_proj);
    }
    // Allocation comes after the last tensor is created, since a later one would have no data. The
    // weights live in other contexts and are only referred to.
    g.buffer = ggml_backend_alloc_ctx_tensors(ctx, g.backend);
    if (g.buffer == nullptr) {
        g.release();
        return;
    }
    g.ready = true;
}

// Builds two graphs that meet in pred_proj_in: pred_graph fills it, and graph reads it as a plain
// input. Several frames can thus be scored against one prediction by rewriting enc_proj_in alone.
void build_joint_graph(JointGraph& g, const HostJoint& joint, ggml_backend_t backend) {
    g.release();
    if (backend == nullptr || !joint_fits(joint)) return;
    const int32_t P = joint.pred_hidden, J = joint.joint_h;
    const size_t n_nodes = 16;
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * n_nodes + 2 * ggml_graph_overhead_custom(n_nodes, false);
    ip.no_alloc = true;
    g.ctx = ggml_init(ip);
    if (g.ctx == nullptr) return;
    ggml_context* ctx = g.ctx;
    g.backend = backend;
    g.graph = ggml_new_graph_custom(ctx, n_nodes, false);
    g.pred_graph = ggml_new_graph_custom(ctx, n_nodes, false);
    g.pred_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, P);
    g.pred_proj_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, J);
    g.enc_proj_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, J);
    ggml_set_name(g.pred_in, "joint.pred_in");
    ggml_set_name(g.pred_proj_in, "joint.pred_proj_in");
    ggml_set_name(g.enc_proj_in, "joint.enc_proj_in");
    ggml_set_input(g.pred_in);
    ggml_set_input(g.pred_proj_in);
    ggml_set_input(g.enc_proj_in);
    ggml_build_forward_expand(
        g.pred_graph, ggml_cpy(ctx, host_matvec::linear(ctx, joint.t_pred_w, g.pred_in, joint.t_pred_b), g.pred_proj_in));
    ggml_tensor* a = host_matvec::act_sum(ctx, g.enc_proj_in, g.pred_proj_in, joint_act(joint));
    g.out = host_matvec::linear(ctx, joint.t_out_w, a, joint.t_out_b);
    ggml_set_name(g.out, "joint.out");
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    g.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (g.buffer == nullptr) {
        g.release();
        return;
    }
    g.ready = true;
}

EncProjGraph::~EncProjGraph() { release(); }

void EncProjGraph::release() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    graph = nullptr;
    enc_in = out = nullptr;
    T = d = 0;
    ready = false;
}

StepColumns::~StepColumns() { release(); }

void StepColumns::release() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    input = pred = joint = nullptr;
    cols = 0;
    embed_in = input_proj_in = joint_proj = pred_proj_in = enc_proj_in = out = conf = nullptr;
    h_in.clear();
    c_in.clear();
    h_out.clear();
    c_out.clear();
    ready = false;
}

namespace {

// Each thread's share of the columns' confidences (see StepColumns::conf).
void confidence_op(ggml_tensor* dst, int ith, int nth, void* args) {
    // args is the graph's conf_args, in the order vocab, blank.
    const int32_t vocab = static_cast<const int32_t*>(args)[0], blank = static_cast<const int32_t*>(args)[1];
    const ggml_tensor* logits = dst->src[0];
    const int64_t cols = logits->ne[1];
    float* conf = static_cast<float*>(dst->data);
    // One scratch vector per worker thread: the threads do not share it, and its capacity is
    // reused for later columns.
    thread_local std::vector<float> scratch;
    // Splits the columns into ranges that meet without gap or overlap. Ten columns on four threads
    // give 0-1, 2-4, 5-6 and 7-9; with more threads than columns some ranges are empty.
    for (int64_t n = cols * ith / nth; n < cols * (ith + 1) / nth; ++n) {
        const float* l = reinterpret_cast<const float*>(static_cast<const char*>(logits->data) + n * logits->nb[1]);
        conf[n] = 0.0f;
        // Only the first vocab logits are searched, although a column may hold more. A column won
        // by the blank keeps the 0 written above.
        if (first_argmax(l, vocab) == blank) continue;
        // An exception must not leave this callback, because it runs on ggml's worker threads
        // where nothing would catch it. NaN marks just this column and cannot be mistaken for the
        // blank's 0.
        try {
            conf[n] = token_confidence(l, vocab, scratch);
        } catch (...) {
            conf[n] = std::nanf(""); // no memory for the scratch: the caller computes it
        }
    }
}

} // namespace

// Widens the predictor and joint graphs to cols columns, in three graphs to be run in the order
// input, pred, joint. Returns false with everything released if a shape does not fit or an
// allocation fails.
bool build_step_columns(StepColumns& g, const HostPredictor& pred, const HostJoint& joint, ggml_backend_t backend,
                        int32_t cols, int32_t blank) {
    g.release();
    if (backend == nullptr || cols < 1 || !pred.ready || pred.hidden <= 0 || pred.layers.empty()) return false;
    const int64_t H = pred.hidden, K = cols;
    const int32_t L = static_cast<int32_t>(pred.layers.size());
    if (!layers_fit(pred, H) || !joint_fits(joint) || joint.pred_hidden != H) return false;
    const int64_t J = joint.joint_h;
    // The confidence node reads vocab values from a column of joint_n logits, so vocab must not
    // exceed joint_n. The blank is an index within the vocabulary: with vocab 1025, blank 1024 is
    // accepted and 1025 is refused.
    if (pred.vocab < 1 || pred.vocab > joint.joint_n || blank < 0 || blank >= pred.vocab) return false;

    const size_t n_nodes = 40 * static_cast<size_t>(L) + 32;
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * 2 * n_nodes + 3 * ggml_graph_overhead_custom(n_nodes, false);
    ip.no_alloc = true;
    g.ctx = ggml_init(ip);
    if (g.ctx == nullptr) return false;
    ggml_context* ctx = g.ctx;
    g.cols = cols;
    g.input = ggml_new_graph_custom(ctx, n_nodes, false);
    g.pred = ggml_new_graph_custom(ctx, n_nodes, false);
    g.joint = ggml_new_graph_custom(ctx, n_nodes, false);

    // The same kernels as the one-column graphs: each column's sums do not
    // depend on the others.
    g.embed_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, K);
    ggml_set_input(g.embed_in);
    g.input_proj_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4 * H, K);
    ggml_set_input(g.input_proj_in);
    ggml_build_forward_expand(
        g.input, ggml_cpy(ctx, host_matvec::linear(ctx, pred.layers[0].t_Wx, g.embed_in, nullptr), g.input_proj_in));
    ggml_tensor* x = g.input_proj_in;
    for (int32_t l = 0; l < L; ++l) {
        const HostLstmLayer& layer = pred.layers[static_cast<size_t>(l)];
        // Columns lie one after another, so column k starts at float k * H: with H = 640, column 3
        // starts at float 1920, byte 7680.
        ggml_tensor* h_prev = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, K);
        ggml_tensor* c_prev = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, K);
        ggml_set_input(h_prev);
        ggml_set_input(c_prev);
        ggml_tensor* h = nullptr;
        ggml_tensor* c = nullptr;
        ggml_tensor* hc = lstm_layer(ctx, layer, l == 0, x, h_prev, c_prev, h, c);
        if (hc == nullptr) {
            g.release();
            return false;
        }
        ggml_set_output(hc);
        ggml_build_forward_expand(g.pred, hc);
        g.h_in.push_back(h_prev);
        g.c_in.push_back(c_prev);
        g.h_out.push_back(h);
        g.c_out.push_back(c);
        x = h;
    }
    // The joint's prediction half changes only when the predictor steps.
    g.joint_proj = host_matvec::linear(ctx, joint.t_pred_w, x, joint.t_pred_b);
    ggml_set_output(g.joint_proj);
    ggml_build_forward_expand(g.pred, g.joint_proj);

    // No graph built here copies joint_proj into pred_proj_in. That transfer is left to the
    // caller, who can therefore update only the columns whose predictor stepped.
    g.pred_proj_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, J, K);
    g.enc_proj_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, J, K);
    ggml_set_input(g.pred_proj_in);
    ggml_set_input(g.enc_proj_in);
    g.out = host_matvec::linear(ctx, joint.t_out_w, host_matvec::act_sum(ctx, g.enc_proj_in, g.pred_proj_in, joint_act(joint)),
                                joint.t_out_b);
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.joint, g.out);
    // The node below keeps a pointer to this array and reads it at each computation. It is a
    // member of g, which cannot be copied, so it stays in place as long as the graph does.
    g.conf_args[0] = pred.vocab;
    g.conf_args[1] = blank;
    ggml_tensor* conf_src[1] = {g.out};
    // Naming out as the source makes ggml finish the logits before this node starts. The task
    // setting asks for as many shares as the graph has threads.
    g.conf = ggml_custom_4d(ctx, GGML_TYPE_F32, K, 1, 1, 1, conf_src, 1, confidence_op, GGML_N_TASKS_MAX, g.conf_args);
    ggml_set_output(g.conf);
    ggml_build_forward_expand(g.joint, g.conf);

    g.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (g.buffer == nullptr) {
        g.release();
        return false;
    }
    g.ready = true;
    return true;
}

// The graph must be one of those in a StepColumns, and the backend the one it was built on.
bool step_columns_compute(ggml_backend_t backend, ggml_cgraph* graph) { return compute(backend, graph); }

bool precompute_enc_proj_ggml(const HostJoint& joint, ggml_backend_t backend, EncProjGraph& g, const float* enc,
                              int32_t T, int32_t d, std::vector<float>& out) {
    if (backend == nullptr || joint.t_enc_w == nullptr || joint.t_enc_b == nullptr) return false;
    const int32_t J = joint.joint_h;
    // ggml asserts on mismatched shapes; refuse them here instead.
    if (enc == nullptr || T <= 0 || d <= 0 || J <= 0 || joint.t_enc_w->ne[0] != d || joint.t_enc_w->ne[1] != J ||
        ggml_nelements(joint.t_enc_b) != J)
        return false;
    // Only T and d decide whether a kept graph is used again, so a caller that keeps g must pass
    // the same joint and backend each time.
    if (!g.ready || g.T != T || g.d != d) {
        g.release();
        // Three tensors are made here: the input, the product and the in-place sum. Six leaves
        // room to spare.
        const size_t n_nodes = 6;
        ggml_init_params ip{};
        ip.mem_size = ggml_tensor_overhead() * n_nodes + ggml_graph_overhead_custom(n_nodes, false);
        ip.no_alloc = true;
        g.ctx = ggml_init(ip);
        if (g.ctx == nullptr) return false;
        g.graph = ggml_new_graph_custom(g.ctx, n_nodes, false);
        g.enc_in = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, d, T);
        ggml_set_name(g.enc_in, "joint.enc_in");
        ggml_set_input(g.enc_in);
        // The bias goes onto the product in place: a long file's projection
        // is held once, not twice.
        g.out = ggml_add_inplace(g.ctx, ggml_mul_mat(g.ctx, joint.t_enc_w, g.enc_in), joint.t_enc_b);
        ggml_set_name(g.out, "joint.enc_proj");
        ggml_set_output(g.out);
        ggml_build_forward_expand(g.graph, g.out);
        g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
        if (g.buffer == nullptr) {
            g.release();
            return false;
        }
        g.T = T;
        g.d = d;
        g.ready = true;
    }
    // The factors are widened before multiplying: 4,000,000 frames of 640 values make
    // 2,560,000,000, more than an int32_t holds.
    out.resize(static_cast<size_t>(T) * static_cast<size_t>(J));
    // ggml's first dimension runs fastest, so a (d, T) tensor has the layout of frame-major input
    // and a plain copy is enough.
    ggml_backend_tensor_set(g.enc_in, enc, 0, ggml_nbytes(g.enc_in));
    // On this path out already has its final size but no results, so callers must go by the return
    // value.
    if (!compute(backend, g.graph)) return false;
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    // A long file's graph is not kept for a next run of its length: its
    // buffer would sit beside the decoder's host copy for the whole search.
    if (ggml_backend_buffer_get_size(g.buffer) > kKeptEncProjBytes) g.release();
    return true;
}

bool precompute_enc_proj_ggml(const HostJoint& joint, ggml_backend_t backend, const float* enc, int32_t T, int32_t d,
                              std::vector<float>& out) {
    // A graph for this call only, freed on return.
    EncProjGraph g;
    return precompute_enc_proj_ggml(joint, backend, g, enc, T, d, out);
}

// Chooses layer 0's input product from the memo or computes it, then runs all layers in one graph.
// g must be ready, and in and out must hold g.n_layers vectors of at least g.hidden floats each.
const float* predictor_step_ggml(const HostPredictor& pred, PredGraph& g, int32_t token, const LstmState& in,
                                 LstmState& out, std::vector<float>& embed_scratch, TokenInputMemo* memo,
                                 float* joint_proj_out) {
    const size_t H = static_cast<size_t>(g.hidden);
    if (embed_scratch.size() < H) embed_scratch.resize(H);
    // Only a token inside the table has a row; anything else (the start of a
    // sequence, or a hostile carried id) is the zero input.
    const bool in_vocab = token >= 0 && token < pred.vocab &&
                          (static_cast<size_t>(token) + 1) * H <= pred.embedding.size();
    // Row t of the table starts at float t * H: with H = 640, token 3 copies floats 1920 to 2559,
    // and the test above requires the table to hold at least 2560.
    if (in_vocab)
        std::memcpy(embed_scratch.data(), pred.embedding.data() + static_cast<size_t>(token) * H, H * sizeof(float));
    else
        std::fill(embed_scratch.begin(), embed_scratch.begin() + static_cast<std::ptrdiff_t>(H), 0.0f);
    const size_t bytes = H * sizeof(float);
    // A memo filled from other weights is of no use here.
    const void* wx = pred.layers.empty() ? nullptr : pred.layers[0].t_Wx;
    if (memo != nullptr && (memo->weights != wx || memo->vocab != pred.vocab || memo->width != 4 * g.hidden))
        memo->reset(wx, pred.vocab, 4 * g.hidden);
    // A token without a table row is neither looked up nor stored, so the zero input goes through
    // input_graph each time.
    const float* kept = memo != nullptr && in_vocab ? memo->find(token) : nullptr;
    if (kept != nullptr) {
        // On a hit input_graph is skipped and embed_in keeps an older embedding; the step graph
        // does not read it.
        ggml_backend_tensor_set(g.input_proj, kept, 0, ggml_nbytes(g.input_proj));
    } else {
        ggml_backend_tensor_set(g.embed_in, embed_scratch.data(), 0, bytes);
        compute(g.backend, g.input_graph);
        // add may yield no row. The step is unaffected, as input_proj already holds the product;
        // it is just not kept.
        if (float* row = memo != nullptr && in_vocab ? memo->add(token) : nullptr)
            ggml_backend_tensor_get(g.input_proj, row, 0, ggml_nbytes(g.input_proj));
    }
    for (int32_t l = 0; l < g.n_layers; ++l) {
        ggml_backend_tensor_set(g.h_in[static_cast<size_t>(l)], in.h[static_cast<size_t>(l)].data(), 0, bytes);
        ggml_backend_tensor_set(g.c_in[static_cast<size_t>(l)], in.c[static_cast<size_t>(l)].data(), 0, bytes);
    }
    // All of in has been copied into the graph by now and out is written only afterwards, so both
    // may be the same object.
    compute(g.backend, g.graph);
    for (int32_t l = 0; l < g.n_layers; ++l) {
        ggml_backend_tensor_get(g.h_out[static_cast<size_t>(l)], out.h[static_cast<size_t>(l)].data(), 0, bytes);
        ggml_backend_tensor_get(g.c_out[static_cast<size_t>(l)], out.c[static_cast<size_t>(l)].data(), 0, bytes);
    }
    // If the graph was built without a joint, joint_proj_out is left untouched.
    if (joint_proj_out != nullptr && g.joint_proj != nullptr)
        ggml_backend_tensor_get(g.joint_proj, joint_proj_out, 0, ggml_nbytes(g.joint_proj));
    // The pointer refers to out's own storage and holds only until that vector is resized or
    // destroyed.
    return out.h.back().data();
}

// Projects pred first, then passes null as the projection so that the second half uses the values
// pred_graph has just left in pred_proj_in.
void joint_step(const HostJoint& joint, JointGraph& g, const float* enc_proj, const float* pred,
                std::vector<float>& logits) {
    ggml_backend_tensor_set(g.pred_in, pred, 0, ggml_nbytes(g.pred_in));
    compute(g.backend, g.pred_graph);
    joint_step_projected(joint, g, enc_proj, nullptr, logits);
}

void joint_step_projected(const HostJoint& joint, JointGraph& g, const float* enc_proj, const float* pred_proj,
                          std::vector<float>& logits) {
    const size_t N = static_cast<size_t>(joint.joint_n);
    // The vector only grows, so a longer one keeps old values past joint_n; just the first joint_n
    // are this step's.
    if (logits.size() < N) logits.resize(N);
    // Without one, the prediction half is what pred_graph left there.
    if (pred_proj != nullptr) ggml_backend_tensor_set(g.pred_proj_in, pred_proj, 0, ggml_nbytes(g.pred_proj_in));
    ggml_backend_tensor_set(g.enc_proj_in, enc_proj, 0, ggml_nbytes(g.enc_proj_in));
    compute(g.backend, g.graph);
    ggml_backend_tensor_get(g.out, logits.data(), 0, N * sizeof(float));
    // This changes the values the caller receives, but for finite logits the same amount is taken
    // from each, so none overtakes another.
    if (orvel::debug::enabled()) to_log_probs(logits.data(), N);
}

// The strict comparison keeps the earliest of equal values: {1, 3, 3} gives 1. With n of 0 or less
// nothing is read and the result is 0.
int32_t first_argmax(const float* v, int32_t n) {
    int32_t best = 0;
    for (int32_t k = 1; k < n; ++k)
        if (v[k] > v[best]) best = k;
    return best;
}

// Subtracting the maximum first keeps each exponent at or below zero, so exp cannot overflow for
// finite logits. For {1000, 1000}, m is 1000, s is 2 and shift about 1000.693, which makes both
// values about -0.693.
void to_log_probs(float* logits, size_t N) {
    if (N == 0) return;
    float m = logits[0];
    for (size_t k = 1; k < N; ++k)
        if (logits[k] > m) m = logits[k];
    double s = 0.0;
    for (size_t k = 0; k < N; ++k) s += std::exp(static_cast<double>(logits[k]) - m);
    const double shift = static_cast<double>(m) + std::log(s);
    for (size_t k = 0; k < N; ++k) logits[k] = static_cast<float>(logits[k] - shift);
}

} // namespace orvel::parakeet
