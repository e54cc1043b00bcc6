// The head's weights as host floats, copied once at load: the decoders of
// both heads run on the caller's thread from these plain vectors. A matrix of
// shape (n_in, n_out) is stored output-major: output o at o * n_in.
#pragma once

#include <vector>

#include "ggml.h"
#include "models/gigaam/hparams.h"
#include "models/gigaam/weights.h"
#include "orvel.h"

namespace orvel::gigaam {

struct HostDecoderWeights {
    std::vector<float> pred_embed; // V x H, row t is token t
    std::vector<std::vector<float>> lstm_Wx;   // per stored layer, 4H x H
    std::vector<std::vector<float>> lstm_Wh;   // per stored layer, 4H x H
    std::vector<std::vector<float>> lstm_bias; // per stored layer, 4H
    std::vector<float> joint_enc_w;  // J x d
    std::vector<float> joint_enc_b;  // J
    std::vector<float> joint_pred_w; // J x H
    std::vector<float> joint_pred_b; // J
    std::vector<float> joint_out_w;  // C x J
    std::vector<float> joint_out_b;  // C
    std::vector<float> ctc_w;        // Q x d, row c is class c
    std::vector<float> ctc_b;        // Q
};

// A loaded tensor as host floats; a null tensor, or a type without a
// conversion (logged), leaves out empty.
void readback_f32(const ggml_tensor* t, std::vector<float>& out);

// Fills only the fields of the model's head. Always 0.
orvel_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, HostDecoderWeights& host);

} // namespace orvel::gigaam
