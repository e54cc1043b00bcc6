#include "models/parakeet/host_decoder.h"

namespace orvel::parakeet {

void HostPredictor::release() {}
void HostJoint::release() {}

void LstmState::reset(int32_t n_layers, int32_t hidden) {
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
    c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
}

} // namespace orvel::parakeet
