// The legacy single-file Whisper format (magic 0x67676d6c): a header of
// geometry, a mel filterbank, a byte vocabulary and tensor records. The
// reader validates and indexes a file without reading any payload; the
// payloads are copied into backend tensors later, one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "orvel.h"

namespace orvel::bin_loader {

constexpr uint32_t kWhisperBinMagic = 0x67676d6c;

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t type = 0;
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool multilingual = false;
    int32_t n_languages = 0;
    int32_t n_mel = 0;
    int32_t n_fft = 0;
    std::vector<float> mel_filters;
    std::vector<std::string> vocab;
    std::vector<BinTensorEntry> tensors;
};

struct BinStreamSlot {
    ggml_tensor* tensor = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

orvel_status parse_whisper_bin(const char* path, WhisperBinModel& out);
orvel_status stream_tensor_data_from_bin(const std::string& path, const std::vector<BinStreamSlot>& slots,
                                         const char* tag);
// Payload bytes of a tensor; 0 for a type without blocks, an element count
// that is not a multiple of the block size, or a size past int64.
int64_t tensor_nbytes(ggml_type type, const int64_t ne[4]);
bool hparams_look_whisper(const WhisperBinHParams& hp);

} // namespace orvel::bin_loader
