// The transducer and CTC heads' weights as float32 on the host side, built
// once at load: the prediction network and joint in buffers of private CPU
// backends (the step graphs run outside the session's scheduler), the CTC
// projection as plain vectors. Only read after loading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orvel.h"

namespace orvel::parakeet {

class ParakeetModel;

// One LSTM layer, gates i, f, g, o: gate k owns outputs k*hidden .. (k+1)*hidden - 1.
struct HostLstmLayer {
    std::vector<float> Wx;   // 4*hidden x hidden, released after upload
    std::vector<float> Wh;
    std::vector<float> bias; // 4*hidden
    ggml_tensor* t_Wx = nullptr;   // (hidden, 4*hidden)
    ggml_tensor* t_Wh = nullptr;
    ggml_tensor* t_bias = nullptr; // (4*hidden)
};

struct HostPredictor {
    int32_t hidden = 0;
    int32_t vocab = 0;
    std::vector<float> embedding; // vocab x hidden, row t is token t
    std::vector<HostLstmLayer> layers;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;

    HostPredictor() = default;
    ~HostPredictor() { release(); }
    HostPredictor(const HostPredictor&) = delete;
    HostPredictor& operator=(const HostPredictor&) = delete;
    // Frees buffer, context and backend, then the host vectors.
    void release();
};

struct HostJoint {
    int32_t d_enc = 0;
    int32_t pred_hidden = 0;
    int32_t joint_h = 0;
    int32_t joint_n = 0; // vocab + extra outputs: token logits (blank last), then durations
    std::string activation;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b; // released after upload
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* t_enc_w = nullptr;  // (d_enc, joint_h)
    ggml_tensor* t_enc_b = nullptr;  // (joint_h)
    ggml_tensor* t_pred_w = nullptr; // (pred_hidden, joint_h)
    ggml_tensor* t_pred_b = nullptr; // (joint_h)
    ggml_tensor* t_out_w = nullptr;  // (joint_h, joint_n)
    ggml_tensor* t_out_b = nullptr;  // (joint_n)
    bool ready = false;

    HostJoint() = default;
    ~HostJoint() { release(); }
    HostJoint(const HostJoint&) = delete;
    HostJoint& operator=(const HostJoint&) = delete;
    void release();
};

struct HostDecoderWeights {
    uint32_t head_kind = 0; // 0 TDT, 1 RNN-T, 2 CTC
    HostPredictor predictor;
    HostJoint joint;
    int32_t ctc_n_classes = 0;
    int32_t ctc_blank_id = 0;
    int32_t ctc_d_enc = 0;
    std::vector<float> ctc_weight; // class-major: class k at k*d_enc
    std::vector<float> ctc_bias;
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    int32_t blank_id = 0;
};

// Per-layer h and c vectors of the prediction network.
struct LstmState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;

    LstmState() = default;
    LstmState(const LstmState&) = default;
    LstmState(LstmState&&) noexcept = default;
    LstmState& operator=(const LstmState&) = default;
    LstmState& operator=(LstmState&&) noexcept = default;
    ~LstmState() = default;

    void reset(int32_t n_layers, int32_t hidden);
    void swap(LstmState& other) noexcept {
        h.swap(other.h);
        c.swap(other.c);
    }
};

inline void swap(LstmState& a, LstmState& b) noexcept { a.swap(b); }

// The whole tensor as float32, read from its backend buffer; false after a
// logged error.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);

// 0, 4 (unreadable or mis-sized tensor) or 8 (backend tensors not made).
orvel_status build_host_decoder_weights(const ParakeetModel& model, HostDecoderWeights& host);

// Creates the joint's private backend, context, tensors and buffer and uploads
// the host vectors and out_w; false (everything released) on failure.
bool build_joint_weight(HostJoint& joint, const ggml_tensor* out_w);

} // namespace orvel::parakeet
