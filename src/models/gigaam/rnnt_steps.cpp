/*
 * Runs the transducer head as ggml graphs on the CPU. The weights are copied once into tensors by
 * build_rnnt_weights, and ensure_rnnt_steps then builds graphs over them that keep their tensors
 * in one buffer between calls. A decoder sets the state, feeds an input, predicts, and evaluates
 * the joint frame by frame, accepting the new state when it takes an emission. The graphs pass
 * data through shared tensors: input_proj links the input product to the LSTM step, and pred_proj
 * links that step to the joint. project_encoder builds a temporary graph instead, because its size
 * follows the utterance.
 */
#include "models/gigaam/rnnt_steps.h"

#include <algorithm>
#include <cstring>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "layers/host_gemm.h"
#include "layers/host_matvec.h"

namespace orvel::gigaam {

namespace {

bool sized(const std::vector<float>& v, size_t n) { return v.size() == n; }

// ggml puts the fastest-running dimension first, so a matrix is n_out rows of n_in floats, the
// layout of the host vectors. An n_out of 0 asks for a plain vector of n_in floats, which is how
// the biases are made.
ggml_tensor* matrix(ggml_context* ctx, int64_t n_in, int64_t n_out, const char* name) {
    ggml_tensor* t = n_out > 0 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_in, n_out)
                               : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_in);
    ggml_set_name(t, name);
    return t;
}

// Writes as many bytes as the vector holds, not as many as the tensor has room for, so the sizes
// must have been matched beforehand.
void upload(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

bool compute(RnntSteps& s, ggml_cgraph* g) { return ggml_backend_graph_compute(s.backend, g) == GGML_STATUS_SUCCESS; }

} // namespace

// Leaves the object as if newly constructed, so it can be called repeatedly and on a half-built
// object. Tensor pointers are cleared too because their descriptors lived in ctx and their data in
// buffer.
void RnntWeights::release() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    Wx = Wh = bias = enc_w = enc_b = pred_w = pred_b = out_w = out_b = nullptr;
    d = H = J = C = 0;
    ready = false;
}

// Releases the old weights before looking at the arguments, so a failed rebuild leaves w empty
// rather than holding the earlier matrices. ready is set last, after every upload.
bool build_rnnt_weights(RnntWeights& w, const HostDecoderWeights& host, int32_t d, int32_t H, int32_t J, int32_t C) {
    w.release();
    if (d < 1 || H < 1 || J < 1 || C < 1) return false;
    const size_t nd = static_cast<size_t>(d), nh = static_cast<size_t>(H), nj = static_cast<size_t>(J),
                 nc = static_cast<size_t>(C);
    // Only the first LSTM layer is read. The factor 4 covers the gates: with H = 320, Wx and Wh
    // must each hold 4 * 320 * 320 = 409600 floats and the bias 1280. These checks are what keep
    // the later uploads within their tensors.
    if (host.lstm_Wx.empty() || host.lstm_Wh.empty() || host.lstm_bias.empty() || !sized(host.lstm_Wx[0], 4 * nh * nh) ||
        !sized(host.lstm_Wh[0], 4 * nh * nh) || !sized(host.lstm_bias[0], 4 * nh) || !sized(host.joint_enc_w, nj * nd) ||
        !sized(host.joint_enc_b, nj) || !sized(host.joint_pred_w, nj * nh) || !sized(host.joint_pred_b, nj) ||
        !sized(host.joint_out_w, nc * nj) || !sized(host.joint_out_b, nc))
        return false;
    ggml_init_params ip{};
    // The context holds descriptors only, nine of them with room for twelve. With no_alloc set,
    // the floats go into the backend buffer allocated below.
    ip.mem_size = ggml_tensor_overhead() * 12;
    ip.no_alloc = true;
    w.ctx = ggml_init(ip);
    if (w.ctx == nullptr) return false;
    w.Wx = matrix(w.ctx, H, 4 * int64_t{H}, "rnnt.lstm.Wx");
    w.Wh = matrix(w.ctx, H, 4 * int64_t{H}, "rnnt.lstm.Wh");
    w.bias = matrix(w.ctx, 4 * int64_t{H}, 0, "rnnt.lstm.bias");
    w.enc_w = matrix(w.ctx, d, J, "rnnt.joint.enc_w");
    w.enc_b = matrix(w.ctx, J, 0, "rnnt.joint.enc_b");
    w.pred_w = matrix(w.ctx, H, J, "rnnt.joint.pred_w");
    w.pred_b = matrix(w.ctx, J, 0, "rnnt.joint.pred_b");
    w.out_w = matrix(w.ctx, J, C, "rnnt.joint.out_w");
    w.out_b = matrix(w.ctx, C, 0, "rnnt.joint.out_b");
    w.buffer = ggml_backend_alloc_ctx_tensors_from_buft(w.ctx, ggml_backend_cpu_buffer_type());
    if (w.buffer == nullptr) {
        w.release();
        return false;
    }
    upload(w.Wx, host.lstm_Wx[0]);
    upload(w.Wh, host.lstm_Wh[0]);
    upload(w.bias, host.lstm_bias[0]);
    upload(w.enc_w, host.joint_enc_w);
    upload(w.enc_b, host.joint_enc_b);
    upload(w.pred_w, host.joint_pred_w);
    upload(w.pred_b, host.joint_pred_b);
    upload(w.out_w, host.joint_out_w);
    upload(w.out_b, host.joint_out_b);
    w.d = d;
    w.H = H;
    w.J = J;
    w.C = C;
    w.ready = true;
    return true;
}

// The buffer and the graphs go before the backend, and the pool goes last because the backend
// holds a pointer to it. The weights are borrowed, so only the pointer is dropped.
void RnntSteps::release() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    if (backend != nullptr) ggml_backend_free(backend);
    if (threadpool != nullptr) ggml_threadpool_free(threadpool);
    buffer = nullptr;
    ctx = nullptr;
    backend = nullptr;
    threadpool = nullptr;
    weights = nullptr;
    n_threads = 0;
    input = pred = joint = pred_joint = nullptr;
    input_proj = nullptr;
    memo = lstm::TokenInputMemo{};
    x_in = h_in = c_in = h_out = c_out = pred_proj = enc_row = logits = nullptr;
    ready = false;
}

// Weights are compared by address, and the thread count after clamping, so requests for 0 and for
// 1 thread match the same build. A match keeps the memo and its products; anything else rebuilds
// from nothing.
bool ensure_rnnt_steps(RnntSteps& s, const RnntWeights& w, int32_t n_threads) {
    const int32_t threads = std::max(n_threads, 1);
    if (s.ready && s.weights == &w && s.n_threads == threads) return true;
    s.release();
    if (!w.ready) return false;
    const int64_t H = w.H, J = w.J;
    s.backend = ggml_backend_cpu_init();
    if (s.backend == nullptr) return false;
    ggml_backend_cpu_set_n_threads(s.backend, threads);
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    s.threadpool = ggml_threadpool_new(&tp);
    // A pool that cannot be made is not an error: the backend still computes with the thread count
    // set above, just without persistent workers.
    if (s.threadpool != nullptr) ggml_backend_cpu_set_threadpool(s.backend, s.threadpool);

    constexpr size_t kNodes = 32;
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * kNodes + 2 * ggml_graph_overhead_custom(kNodes, false);
    ip.no_alloc = true;
    s.ctx = ggml_init(ip);
    if (s.ctx == nullptr) {
        s.release();
        return false;
    }
    ggml_context* ctx = s.ctx;
    s.input = ggml_new_graph_custom(ctx, kNodes, false);
    s.pred = ggml_new_graph_custom(ctx, kNodes, false);
    s.joint = ggml_new_graph_custom(ctx, kNodes, false);
    s.pred_joint = ggml_new_graph_custom(ctx, kNodes, false);
    s.x_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    s.h_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    s.c_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    s.input_proj = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * H);
    s.pred_proj = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, J);
    s.enc_row = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, J);
    for (ggml_tensor* t : {s.x_in, s.input_proj, s.h_in, s.c_in, s.pred_proj, s.enc_row}) ggml_set_input(t);
    // ggml would assert on operands the kernels do not take.
    if (!host_matvec::lstm_takes(nullptr, s.input_proj, w.Wh, s.h_in, s.c_in, w.bias) ||
        !host_matvec::takes(w.Wx, s.x_in) || !host_matvec::takes(w.pred_w, s.h_in) ||
        !host_matvec::takes(w.out_w, s.enc_row) || w.pred_w->ne[1] != J || w.bias->ne[0] != 4 * H) {
        // Weights of a shape the kernels refuse end here, with the backend and pool already made
        // being given back.
        s.release();
        return false;
    }
    // Layer 0's input product in a graph of its own, so that a memoised one
    // can be put in its place.
    ggml_build_forward_expand(s.input, ggml_cpy(ctx, host_matvec::linear(ctx, w.Wx, s.x_in, nullptr), s.input_proj));
    // The step takes the finished input product in place of x, which is why the input graph or the
    // memo must have filled input_proj before this runs.
    ggml_tensor* hc = host_matvec::lstm_step(ctx, nullptr, s.input_proj, w.Wh, s.h_in, s.c_in, w.bias);
    // Both new states come back in one tensor: h starts at byte 0 and c one nb[2] further on. With
    // H = 320 and one column, that is 320 * 4 = 1280 bytes in.
    s.h_out = ggml_view_2d(ctx, hc, hc->ne[0], hc->ne[1], hc->nb[1], 0);
    s.c_out = ggml_view_2d(ctx, hc, hc->ne[0], hc->ne[1], hc->nb[1], hc->nb[2]);
    ggml_set_output(hc);
    // The prediction half changes only when the predictor steps: it goes
    // with the step, and the joint of every frame until the next one reads
    // the copy.
    ggml_tensor* p = host_matvec::linear(ctx, w.pred_w, s.h_out, w.pred_b);
    ggml_tensor* kept = ggml_cpy(ctx, p, s.pred_proj);
    // Expanding from the copy pulls in all it depends on, so this graph runs the LSTM step, the
    // projection and the copy. The new c is computed as well, since it shares a tensor with h.
    ggml_build_forward_expand(s.pred, kept);
    // ReLU whatever the joint's stored activation says.
    ggml_tensor* z = host_matvec::act_sum(ctx, s.enc_row, s.pred_proj, host_matvec::Act::Relu);
    s.logits = host_matvec::linear(ctx, w.out_w, z, w.out_b);
    ggml_set_output(s.logits);
    // pred_proj is a plain tensor with no operation behind it, so the joint graph does not pull in
    // the LSTM step and can be repeated for further frames cheaply.
    ggml_build_forward_expand(s.joint, s.logits);
    // Nodes run in the order they were added, each after the last has
    // finished: the joint reads pred_proj once the copy has written it.
    ggml_build_forward_expand(s.pred_joint, kept);
    ggml_build_forward_expand(s.pred_joint, s.logits);
    // Every tensor of the context gets its own place for as long as the buffer lives, with no
    // reuse between nodes. That is what lets pred_proj, the new states and the logits survive from
    // one graph run to the next.
    s.buffer = ggml_backend_alloc_ctx_tensors(ctx, s.backend);
    if (s.buffer == nullptr) {
        s.release();
        return false;
    }
    ggml_backend_buffer_clear(s.buffer, 0);
    // Memoised products are valid only for the Wx they were computed with, so the memo is started
    // afresh with each build. A row is one input product of 4H floats.
    s.memo.reset(w.Wx, w.C, 4 * w.H);
    s.weights = &w;
    s.n_threads = threads;
    s.ready = true;
    return true;
}

void pause_rnnt_steps(RnntSteps& s) {
    if (s.threadpool != nullptr) ggml_threadpool_pause(s.threadpool);
}

// The context and buffer live for this call only, because T differs between utterances. out is
// resized and written only after a successful computation, so a failure leaves it untouched.
bool project_encoder(RnntSteps& s, const float* enc, int32_t T, std::vector<float>& out) {
    if (!s.ready || enc == nullptr || T < 1) return false;
    const RnntWeights& w = *s.weights;
    constexpr size_t kNodes = 8;
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false);
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    if (ctx == nullptr) return false;
    ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w.d, T);
    ggml_set_input(in);
    ggml_tensor* y = host_gemm::linear(ctx, w.enc_w, in, w.enc_b, true);
    ggml_set_output(y);
    ggml_cgraph* g = ggml_new_graph_custom(ctx, kNodes, false);
    ggml_build_forward_expand(g, y);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, s.backend);
    bool ok = buf != nullptr;
    if (ok) {
        ggml_backend_tensor_set(in, enc, 0, ggml_nbytes(in));
        ok = compute(s, g);
    }
    if (ok) {
        // For example, T = 100 frames with J = 320 give 32000 floats, so frame t starts at out[t *
        // J] and can be handed to rnnt_joint as it is.
        out.resize(static_cast<size_t>(T) * static_cast<size_t>(w.J));
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    }
    if (buf != nullptr) ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return ok;
}

// The steps must already be built, since the byte count is read from h_in. Each half is handled
// separately, so a null h with a given c zeroes h alone.
void set_rnnt_state(RnntSteps& s, const float* h, const float* c) {
    const size_t bytes = ggml_nbytes(s.h_in);
    if (h != nullptr)
        ggml_backend_tensor_set(s.h_in, h, 0, bytes);
    else
        ggml_backend_tensor_memset(s.h_in, 0, 0, bytes);
    if (c != nullptr)
        ggml_backend_tensor_set(s.c_in, c, 0, bytes);
    else
        ggml_backend_tensor_memset(s.c_in, 0, 0, bytes);
}

bool rnnt_set_input(RnntSteps& s, int32_t token, const float* embedding) {
    if (embedding == nullptr) {
        // Wx times a zero vector is zero, so the product is cleared directly without running a
        // graph. The bias is unaffected, as the LSTM step adds it later.
        ggml_backend_tensor_memset(s.input_proj, 0, 0, ggml_nbytes(s.input_proj));
        return true;
    }
    if (const float* kept = s.memo.find(token)) {
        ggml_backend_tensor_set(s.input_proj, kept, 0, ggml_nbytes(s.input_proj));
        return true;
    }
    ggml_backend_tensor_set(s.x_in, embedding, 0, ggml_nbytes(s.x_in));
    if (!compute(s, s.input)) return false;
    // The memo may decline a new row by returning null. The product is already in input_proj, so
    // the step goes on and the token is simply computed again next time.
    if (float* row = s.memo.add(token)) ggml_backend_tensor_get(s.input_proj, row, 0, ggml_nbytes(s.input_proj));
    return true;
}

bool rnnt_predict(RnntSteps& s) { return compute(s, s.pred); }

const float* rnnt_predict_joint(RnntSteps& s, const float* enc_proj_row) {
    ggml_backend_tensor_set(s.enc_row, enc_proj_row, 0, ggml_nbytes(s.enc_row));
    if (!compute(s, s.pred_joint)) return nullptr;
    return static_cast<const float*>(s.logits->data);
}

// Needed because prediction reads h_in and c_in but writes elsewhere. Until this is called,
// predicting again starts from the old state. It does not touch pred_proj, so joints after it
// still use the last prediction.
void rnnt_accept(RnntSteps& s) {
    // The buffer is host memory: the new state is copied where it lies.
    const size_t bytes = ggml_nbytes(s.h_in);
    std::memcpy(s.h_in->data, s.h_out->data, bytes);
    std::memcpy(s.c_in->data, s.c_out->data, bytes);
}

// Reads whatever prediction half was last written, so at least one prediction must have run for
// the current hypothesis. Null means the computation failed.
const float* rnnt_joint(RnntSteps& s, const float* enc_proj_row) {
    ggml_backend_tensor_set(s.enc_row, enc_proj_row, 0, ggml_nbytes(s.enc_row));
    if (!compute(s, s.joint)) return nullptr;
    return static_cast<const float*>(s.logits->data);
}

} // namespace orvel::gigaam
