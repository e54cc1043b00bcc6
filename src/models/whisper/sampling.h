// Choosing the next token from one step's logits, greedily or by temperature
// sampling, and the log-probability the acceptance test averages.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace orvel::whisper {

// The first maximum (id 0 for no entries) and its log-probability under the
// softmax of the logits (-inf when nothing is finite).
int32_t sample_argmax_and_logprob(const std::vector<float>& logits, float* logprob);

// temperature <= 0: the first maximum. Otherwise a draw from
// softmax(logits / temperature) by the generator; `scratch` (grown, never
// shrunk) holds the weights, a local vector when null.
int32_t sample_from_logits(const std::vector<float>& logits, float temperature, std::mt19937& gen,
                           std::vector<double>* scratch);

// The log-probability of `token` under the softmax of the logits multiplied
// by the temperature (by 1 when it is not above 0); -inf outside the logits.
float logprob_of_token_hf(const std::vector<float>& logits, int32_t token, float temperature);

} // namespace orvel::whisper
