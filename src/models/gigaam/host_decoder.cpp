/*
 * Copies the head's weight tensors from their backend buffers into plain float vectors, converting
 * other element types on the way. The builder picks the CTC or the RNN-T set and passes each
 * tensor through the same readback. A tensor that cannot be read shows up as an empty vector and
 * not as an error status, so users of the result must check sizes.
 */
#include "models/gigaam/host_decoder.h"

#include <cstdint>

#include "core/log.h"
#include "ggml-backend.h"

namespace orvel::gigaam {

void readback_f32(const ggml_tensor* t, std::vector<float>& out) {
    out.clear();
    if (t == nullptr) return;
    const int64_t n = ggml_nelements(t);
    if (n < 1 || t->buffer == nullptr) return;
    if (t->type == GGML_TYPE_F32) {
        out.assign(static_cast<size_t>(n), 0.0f);
        ggml_backend_tensor_get(t, out.data(), 0, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    // Other types are fetched as raw bytes and expanded by ggml's own converter: 1000 F16 elements
    // are 2000 bytes and become 1000 floats.
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
                ggml_type_name(t->type));
        return;
    }
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    // Sized only after the converter is known to exist, so a type without one leaves out empty.
    out.assign(static_cast<size_t>(n), 0.0f);
    traits->to_float(raw.data(), out.data(), n);
}

orvel_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, HostDecoderWeights& host) {
    if (hp.head_is_ctc) {
        readback_f32(w.ctc_w, host.ctc_w);
        readback_f32(w.ctc_b, host.ctc_b);
        return ORVEL_STATUS_OK;
    }
    readback_f32(w.predictor.embedding, host.pred_embed);
    const size_t L = w.predictor.layers.size();
    // The three lists get the same length, so index i means the same layer in each, and assign
    // drops whatever an earlier call left there.
    host.lstm_Wx.assign(L, {});
    host.lstm_Wh.assign(L, {});
    host.lstm_bias.assign(L, {});
    for (size_t i = 0; i < L; ++i) {
        readback_f32(w.predictor.layers[i].Wx, host.lstm_Wx[i]);
        readback_f32(w.predictor.layers[i].Wh, host.lstm_Wh[i]);
        readback_f32(w.predictor.layers[i].bias, host.lstm_bias[i]);
    }
    readback_f32(w.joint_enc_w, host.joint_enc_w);
    readback_f32(w.joint_enc_b, host.joint_enc_b);
    readback_f32(w.joint_pred_w, host.joint_pred_w);
    readback_f32(w.joint_pred_b, host.joint_pred_b);
    readback_f32(w.joint_out_w, host.joint_out_w);
    readback_f32(w.joint_out_b, host.joint_out_b);
    return ORVEL_STATUS_OK;
}

} // namespace orvel::gigaam
