// Whisper's public records: the run extension and the per-window trace, their
// initialisers and layouts, the trace getters, and the descriptor's
// extension hooks as the core reaches them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "graph_harness.h"
#include "models/whisper/run_ext.h"

namespace {

using namespace orvel::whisper;

// The sizes and offsets are written as literal numbers, so moving, resizing or inserting a public
// field fails here even if the initialisers are updated to match. Callers fill these records by
// layout, and the validator and the trace getter compare struct_size with these same sizes.
TEST(WhisperRunExt, LayoutAndDefaults) {
    EXPECT_EQ(sizeof(orvel_whisper_run_ext), 80u);
    EXPECT_EQ(alignof(orvel_whisper_run_ext), 8u);
    EXPECT_EQ(offsetof(orvel_whisper_run_ext, initial_prompt), 16u);
    EXPECT_EQ(offsetof(orvel_whisper_run_ext, n_prompt_tokens), 32u);
    EXPECT_EQ(offsetof(orvel_whisper_run_ext, condition_on_prev_tokens), 44u);
    EXPECT_EQ(offsetof(orvel_whisper_run_ext, max_prompt_tokens), 48u);
    EXPECT_EQ(offsetof(orvel_whisper_run_ext, seed), 72u);
    EXPECT_EQ(offsetof(orvel_whisper_run_ext, max_initial_timestamp), 76u);
    EXPECT_EQ(sizeof(orvel_whisper_chunk_trace), 48u);
    EXPECT_EQ(offsetof(orvel_whisper_chunk_trace, temperature), 24u);
    EXPECT_EQ(offsetof(orvel_whisper_chunk_trace, skipped_as_silence), 40u);
    EXPECT_EQ(offsetof(orvel_whisper_chunk_trace, fallback_index), 44u);

    orvel_whisper_run_ext e;
    // Filling the record with a non-zero pattern first makes any field the initialiser forgets
    // show up as 0xAB bytes instead of passing as a lucky zero. The trace record below gets the
    // same treatment with 0xCD.
    std::memset(&e, 0xAB, sizeof e);
    EXPECT_EQ(orvel_whisper_run_ext_init(&e), &e);
    EXPECT_EQ(e.struct_size, 80u);
    EXPECT_EQ(e.kind, 0x4E524857u);
    // The low byte 0x57 is 'W' and the high byte 0x4E is 'N', so the value reads as "WHRN" in
    // memory on a little-endian host; this check would not hold on a big-endian one.
    EXPECT_EQ(std::memcmp(&e.kind, "WHRN", 4), 0);
    EXPECT_EQ(e.reserved0, 0u);
    EXPECT_EQ(e.initial_prompt, nullptr);
    EXPECT_EQ(e.prompt_tokens, nullptr);
    EXPECT_EQ(e.n_prompt_tokens, 0u);
    EXPECT_EQ(e.prompt_condition, 0);
    EXPECT_FALSE(e.condition_on_prev_tokens);
    // The OR is zero only if each of the three padding bytes is zero.
    EXPECT_EQ(e._pad0[0] | e._pad0[1] | e._pad0[2], 0);
    EXPECT_EQ(e.max_prompt_tokens, 223);
    EXPECT_EQ(e.temperature, 0.0f);
    EXPECT_EQ(e.temperature_increment, 0.2f);
    EXPECT_EQ(e.compression_ratio_threshold, 2.4f);
    EXPECT_EQ(e.logprob_threshold, -1.0f);
    EXPECT_EQ(e.no_speech_threshold, 0.6f);
    EXPECT_EQ(e.seed, 0u);
    EXPECT_EQ(e.max_initial_timestamp, 1.0f);
    EXPECT_EQ(orvel_whisper_run_ext_init(nullptr), nullptr);

    orvel_whisper_chunk_trace t;
    std::memset(&t, 0xCD, sizeof t);
    EXPECT_EQ(orvel_whisper_chunk_trace_init(&t), &t);
    EXPECT_EQ(t.struct_size, 48u);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&t);
    // The first eight bytes hold struct_size, so the scan starts after them. Going byte by byte
    // also covers padding that no named field would reveal.
    for (size_t i = 8; i < sizeof t; ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(orvel_whisper_chunk_trace_init(nullptr), nullptr);
}

orvel::test::WhisperHarness& model() {
    static orvel::test::WhisperHarness h([] {
        orvel::test::WhisperGeometry g;
        g.enc_layers = g.dec_layers = 1;
        return g;
    }());
    return h;
}

TEST(WhisperRunExt, ValidationAndHooks) {
    auto& h = model();
    ASSERT_TRUE(h.error.empty()) << h.error;
    orvel_whisper_run_ext e;
    orvel_whisper_run_ext_init(&e);
    orvel_parakeet_buffered_stream_ext pk;
    orvel_parakeet_buffered_stream_ext_init(&pk);
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    struct Case {
        const char* what;
        const void* ext;
        uint64_t size; // 0: as initialised
        orvel_status want;
    };
    const Case cases[] = {
        {"no extension", nullptr, 0, ORVEL_STATUS_OK},
        {"initialised record", &e, 0, ORVEL_STATUS_OK},
        {"struct_size 72", &e, 72, ORVEL_STATUS_BAD_STRUCT_SIZE},
        {"struct_size 8", &e, 8, ORVEL_STATUS_BAD_STRUCT_SIZE},
        {"a Parakeet stream extension", &pk, 0, ORVEL_STATUS_INVALID_ARGUMENT},
    };
    std::vector<float> audio(1600, 0.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works on fresh copies, so an overridden struct_size cannot leak into the next
        // one. The address in c.ext only selects which copy to pass; a size override reaches the
        // Whisper record alone.
        orvel_whisper_run_ext ec = e;
        orvel_parakeet_buffered_stream_ext pc = pk;
        const void* ext = c.ext == &e ? static_cast<const void*>(&ec) : c.ext == &pk ? &pc : nullptr;
        if (c.size != 0) ec.struct_size = c.size;
        rp.ext = ext;
        EXPECT_EQ(whisper_run_validate(h.session, &rp), c.want);
        // Through the core: a valid record reaches the (absent) run entry point.
        const orvel_status through = orvel_run(h.session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
        // A rejected record must come back with the validator's own status, not NOT_IMPLEMENTED,
        // which shows that validation runs before the entry point is looked for. For example, size
        // 72 gives BAD_STRUCT_SIZE on both routes.
        EXPECT_EQ(through, c.want == ORVEL_STATUS_OK ? ORVEL_STATUS_NOT_IMPLEMENTED : c.want);
    }
    EXPECT_EQ(whisper_run_validate(h.session, nullptr), ORVEL_STATUS_OK);

    // Both the slot and the kind must match: the right kind in the stream slot is refused, and so
    // is another kind in the run slot.
    EXPECT_TRUE(whisper_accepts_ext_kind(nullptr, ORVEL_EXT_SLOT_RUN, ORVEL_EXT_KIND('W', 'H', 'R', 'N')));
    EXPECT_FALSE(whisper_accepts_ext_kind(nullptr, ORVEL_EXT_SLOT_STREAM, ORVEL_EXT_KIND('W', 'H', 'R', 'N')));
    EXPECT_FALSE(whisper_accepts_ext_kind(nullptr, ORVEL_EXT_SLOT_RUN, ORVEL_EXT_KIND('P', 'K', 'B', 'S')));
    EXPECT_TRUE(orvel_model_accepts_ext_kind(h.model, ORVEL_EXT_SLOT_RUN, 0x4E524857u));
    EXPECT_FALSE(orvel_model_accepts_ext_kind(h.model, ORVEL_EXT_SLOT_STREAM, 0x4E524857u));
}

TEST(WhisperRunExt, TraceGetters) {
    auto& h = model();
    ASSERT_TRUE(h.error.empty()) << h.error;
    // A reference into the session, so the getters can be tested on hand-made windows without
    // decoding. Window 1 spans 30000 to 60000 ms, at temperature 0.2, and is marked as silence.
    auto& traces = h.s().chunk_traces;
    traces.clear();
    for (int i = 0; i < 2; ++i) {
        orvel_whisper_chunk_trace t;
        orvel_whisper_chunk_trace_init(&t);
        t.start_ms = 30000 * i;
        t.end_ms = 30000 * (i + 1);
        t.temperature = 0.2f * i;
        t.compression_ratio = 1.5f;
        t.avg_logprob = -0.25f;
        t.no_speech_prob = 0.1f;
        t.skipped_as_silence = i == 1;
        t.fallback_index = i;
        traces.push_back(t);
    }
    EXPECT_EQ(orvel_get_whisper_chunk_count(h.session), 2);
    EXPECT_EQ(orvel_get_whisper_chunk_count(nullptr), 0);

    // A buffer larger than the record: exactly 48 bytes are written.
    struct Big {
        orvel_whisper_chunk_trace t;
        // These bytes directly follow the 48-byte record, so a write past its end would change the
        // 0x5A pattern.
        unsigned char tail[16];
    } big;
    std::memset(&big, 0x5A, sizeof big);
    // 48 + 16 = 64, the whole of big: a caller whose record is larger than the library's.
    big.t.struct_size = 64;
    ASSERT_EQ(orvel_get_whisper_chunk_trace(h.session, 1, &big.t), ORVEL_STATUS_OK);
    EXPECT_EQ(big.t.struct_size, 64u); // the caller's value is kept
    EXPECT_EQ(big.t.start_ms, 30000);
    EXPECT_EQ(big.t.end_ms, 60000);
    EXPECT_FLOAT_EQ(big.t.temperature, 0.2f);
    EXPECT_TRUE(big.t.skipped_as_silence);
    EXPECT_EQ(big.t.fallback_index, 1);
    for (unsigned char b : big.tail) EXPECT_EQ(b, 0x5A);

    struct Case {
        const char* what;
        const orvel_session* session;
        int32_t index;
        uint64_t size;
        orvel_status want;
        // An absent trace is not an error: the call returns OK and clears everything after
        // struct_size. A record that is too small is refused before anything is written.
        bool zeroed; // false: untouched
    };
    orvel_model other_model;
    other_model.arch = nullptr;
    orvel_session other;
    other.model = &other_model;
    const Case cases[] = {
        {"index at the count", h.session, 2, 48, ORVEL_STATUS_OK, true},
        {"negative index", h.session, -1, 48, ORVEL_STATUS_OK, true},
        {"null session", nullptr, 0, 48, ORVEL_STATUS_OK, true},
        {"a session of no known family", &other, 0, 48, ORVEL_STATUS_OK, true},
        {"struct_size 40", h.session, 0, 40, ORVEL_STATUS_BAD_STRUCT_SIZE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvel_whisper_chunk_trace t;
        std::memset(&t, 0x77, sizeof t);
        t.struct_size = c.size;
        EXPECT_EQ(orvel_get_whisper_chunk_trace(c.session, c.index, &t), c.want);
        EXPECT_EQ(t.struct_size, c.size);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&t);
        // For the size 40 case index 0 does exist, so the size alone causes the refusal, and the
        // 0x77 fill must survive.
        for (size_t i = 8; i < sizeof t; ++i) EXPECT_EQ(p[i], c.zeroed ? 0 : 0x77) << i;
    }
    EXPECT_EQ(orvel_get_whisper_chunk_trace(h.session, 0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_get_whisper_chunk_count(&other), 0);

    // A model named as another architecture: count 0, zeroed record.
    orvel::Arch fake{};
    fake.name = "parakeet";
    // The session already points at other_model, so setting arch here changes what the getters see
    // through it. Unlike the null arch above, there is now a name to tell apart.
    other_model.arch = &fake;
    EXPECT_EQ(orvel_get_whisper_chunk_count(&other), 0);
    orvel_whisper_chunk_trace t;
    t.struct_size = 48;
    // A non-zero start makes the clearing visible; the remaining fields are uninitialised and are
    // not read.
    t.start_ms = 9;
    EXPECT_EQ(orvel_get_whisper_chunk_trace(&other, 0, &t), ORVEL_STATUS_OK);
    EXPECT_EQ(t.start_ms, 0);
    // The session outlives this test, so the hand-made windows are removed from it.
    traces.clear();
}

} // namespace
