// The bases every family derives from: what the core reads and writes about a
// model and a session without knowing the family.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/arch.h"
#include "orvel.h"

struct ggml_backend;

namespace orvel {
class Tokenizer;
}

struct orvel_model {
    struct ContextLimits {
        bool ctx_limited = false;
        bool fixed_max_audio = false;
        int32_t max_ctx = 0;
        int32_t prompt_reserve = 0;
        int32_t gen_reserve = 0;
        double ms_per_token = 0.0;
        int64_t kv_elems_per_pos = 0;
    };

    orvel_model() = default;
    // Virtual, so deleting a family's model through this base also runs the family's destructor.
    virtual ~orvel_model();
    // Capability records point into the language vectors: never copied.
    orvel_model(const orvel_model&) = delete;
    orvel_model& operator=(const orvel_model&) = delete;

    // The base returns null, so callers have to expect a model without a tokenizer.
    virtual const orvel::Tokenizer* tokenizer() const { return nullptr; }

    // Change the two language lists through these setters only: assigning to the vectors directly
    // would leave caps pointing at freed strings.
    void set_languages(std::vector<std::string> list);
    void set_translate_target_languages(std::vector<std::string> list);
    void set_translation_pairs(std::vector<std::string> list);
    bool allows_translation_pair(const char* source, const char* target) const;

    const orvel::Arch* arch = nullptr;
    std::string variant;
    std::map<std::string, std::string> meta;
    std::string backend_name;
    ggml_backend* primary_backend = nullptr; // owned by the family
    orvel_capabilities caps{};
    // Each feature constant is a bit position, not a mask: feature number 3 is present when the
    // value 8 is set in here.
    uint64_t features = 0;
    ContextLimits limits;
    int64_t load_us = 0;
    std::vector<std::string> languages;
    std::vector<const char*> language_ptrs;
    std::vector<std::string> target_languages;
    std::vector<const char*> target_language_ptrs;
    // Entries read source>target, such as "en>de"; an empty list allows every pair.
    std::vector<std::string> translation_pairs;
};

struct orvel_session {
    struct TokenEntry {
        int32_t id = 0;
        std::string text;
        float confidence = 0.0f;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t word = 0;
    };
    struct WordEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t reserved = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    // A result detached from its session, so that a batch can keep one per utterance along with
    // its status and times.
    struct ResultSet {
        std::vector<TokenEntry> tokens;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        std::string text;
        std::string language;
        int32_t timestamp_kind = 0;
        bool has_result = false;
        int32_t status = ORVEL_STATUS_OK;
        int64_t mel_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;
    };

    orvel_session() = default;
    virtual ~orvel_session() = default;
    orvel_session(const orvel_session&) = delete;
    orvel_session& operator=(const orvel_session&) = delete;

    void clear_result();
    ResultSet capture_result(orvel_status status) const;

    // May be null: a run or stream is then refused with NOT_IMPLEMENTED once its arguments have
    // passed.
    orvel_model* model = nullptr;
    bool owns_model = false;
    int32_t n_threads = 0;
    int32_t n_ctx = 0;
    int32_t precision = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    // Holds one entry per utterance in input order after a batch has run; entry 0 is also copied
    // into the current result.
    std::vector<ResultSet> batch_results;
    std::string language;
    int32_t timestamp_kind = 0;
    bool has_result = false;
    // The batch fallback asks this before each utterance, and true ends the batch.
    orvel_abort_callback abort_callback = nullptr;
    void* abort_user_data = nullptr;
    bool aborted = false;
    bool truncated = false;
    // When > 0, the most tokens a language-model decoding loop lists per
    // sequence, under the family's own budget: lets a benchmark decode a fixed
    // number of tokens from weights that never reach end-of-stream.
    int32_t max_new_tokens = 0;
    // While this is STREAMING, offline runs, batch runs and a second begin are refused.
    int32_t stream_state = ORVEL_STREAM_IDLE;
    int32_t stream_revision = 0;
    int32_t n_committed_segments = 0;
    int32_t n_committed_words = 0;
    int32_t n_committed_tokens = 0;
    // The status of the failure that moved the stream to its error state; clear_result sets it
    // back to 0.
    int32_t stream_last_status = 0;
    int64_t stream_audio_us = 0;
    int64_t stream_processed_us = 0;
    int32_t stream_mode = 0;
    int32_t stream_stable_after = 0;
    // The parameter record handed to the family at stream begin points into these two strings, so
    // they must not be reassigned while the stream runs.
    std::string stream_language;
    std::string stream_target_language;
    std::string committed_text;
    std::string tentative_text;
    // Compared and restored together with committed_text; it may exceed the size of text, so
    // readers cap it.
    size_t committed_len = 0;
    std::deque<std::string> hypotheses;
};
