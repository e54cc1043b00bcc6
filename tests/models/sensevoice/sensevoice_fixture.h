// Tiny SenseVoice model files for tests: every key and tensor a model of the
// given geometry needs, with seeded random weights, and a vocabulary whose
// control pieces are the language and normalisation tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "models/sensevoice/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace orvel::test {

struct SenseVoiceGeometry {
    std::string variant; // empty: no stt.variant key
    int32_t n_blocks = 3;
    int32_t tp_blocks = 2;
    int32_t d_model = 16;
    int32_t n_heads = 2;
    int32_t d_ff = 32;
    int32_t kernel = 3;
    int32_t num_mels = 8;
    int32_t lfr_m = 3;
    int32_t lfr_n = 2;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type fsmn_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
};

// Vocabulary of the fixture; ids 1 to 6 are control pieces.
enum SenseVoiceFixtureIds : int32_t {
    kSvBlank = 0,
    kSvEn = 1,       // "\u2581<|en|>": decodes to " <|en|>"
    kSvZh = 2,       // "<|zh|>"
    kSvXx = 3,       // "<|xx|>"
    kSvNoSpeech = 4, // "<|nospeech|>"
    kSvSpeech = 5,   // "<|Speech|>"
    kSvWithItn = 6,  // "<|withitn|>"
    kSvA = 7,        // "\u2581a"
    kSvB = 8,        // "b"
    kSvC = 9,        // "\u2581c"
    kSvVocab = 12,
};

// Embedding rows of the special values in the fixture.
constexpr uint32_t kSvRowAuto = 0, kSvRowZh = 3, kSvRowEn = 4, kSvRowYue = 7, kSvRowJa = 11, kSvRowKo = 12,
                   kSvRowNoSpeech = 13, kSvRowWithItn = 14, kSvRowWoItn = 15;

FixtureSpec make_sensevoice_fixture(const SenseVoiceGeometry& g);

// A fixture written to a temporary folder and loaded on the CPU.
struct SenseVoiceLoaded {
    TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr; // null unless asked for
    ~SenseVoiceLoaded() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    sensevoice::SenseVoiceModel& sv() { return *static_cast<sensevoice::SenseVoiceModel*>(model); }
    sensevoice::SenseVoiceSession& ss() { return *static_cast<sensevoice::SenseVoiceSession*>(session); }
};

// Writes the fixture of `g` into l.dir as m.gguf and loads it, then opens a
// two-thread session when `with_session`. Failures are fatal to the calling
// test (check HasFatalFailure).
void load_sensevoice(SenseVoiceLoaded& l, const SenseVoiceGeometry& g, bool with_session = true);

// n samples of a seeded, voiced-sounding signal with a little noise.
std::vector<float> speech_like(int n, uint32_t seed);

// The F32 dump `name` of this process's dump folder (empty when absent).
std::vector<float> read_dump_f32(const std::string& name);

} // namespace orvel::test
