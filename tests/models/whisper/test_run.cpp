// Whisper runs on the fixtures: the temperature ladder and the first-
// timestamp limit, every refusal before decoding, windows of long audio,
// decodes whose logits are fixed by the fixture (immediate end, no end,
// silence), abort mid-run, a history that outgrows the decoder context, the
// seek of long audio by its last complete segment, which windows are
// conditioned after a sampled attempt, the timing report, and the static
// step graph of GPU-class backends against the per-step graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/backends.h"
#include "models/whisper/run.h"
#include "models/whisper/timestamps.h"
#include "run_harness.h"

namespace {

using namespace orvel::test;
using orvel::whisper::max_initial_timestamp_index;
using orvel::whisper::temperature_ladder;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

TEST(WhisperRun, TemperatureLadder) {
    struct Case {
        float first, inc;
        size_t n;
        float last;
    } cases[] = {
        {0.0f, 0.2f, 6, 1.0f},          // the defaults
        {0.0f, 0.0f, 1, 0.0f},          // no increment
        {0.3f, -1.0f, 1, 0.3f},         //
        {1.5f, 0.2f, 1, 1.5f},          // first above the bound
        {0.0f, kNaN, 1, 0.0f},          //
        {1.0f, 1e-9f, 1, 1.0f},         // an increment the sum cannot feel ends at once
        {0.0f, 1e-6f, orvel::whisper::kMaxLadder, 0.0f}, // capped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.inc));
        const std::vector<float> l = temperature_ladder(c.first, c.inc);
        ASSERT_EQ(l.size(), c.n);
        if (c.n < orvel::whisper::kMaxLadder) {
            EXPECT_NEAR(l.back(), c.last, 1e-6f);
        }
    }
    EXPECT_EQ(temperature_ladder(0.9f, 0.1f).size(), 2u); // 1.0 is within 1.0001
}

TEST(WhisperRun, MaxInitialTimestampIndex) {
    EXPECT_EQ(max_initial_timestamp_index(1.0f, 51865), 50);
    EXPECT_EQ(max_initial_timestamp_index(0.0f, 51865), 0);
    EXPECT_EQ(max_initial_timestamp_index(-0.5f, 51865), -1);
    EXPECT_EQ(max_initial_timestamp_index(kInfF, 51865), -1);
    EXPECT_EQ(max_initial_timestamp_index(kNaN, 51865), -1);
    EXPECT_EQ(max_initial_timestamp_index(1e30f, 51865), 51865); // no overflow
}

TEST(WhisperRun, RefusalsBeforeDecoding) {
    WhisperGeometry geo;
    RunHarness ml(geo);
    geo.multilingual = false;
    RunHarness en(geo);
    ASSERT_TRUE(ml.error.empty() && en.error.empty());
    const WhisperIds ids = whisper_ids(true);
    const std::vector<float> audio = noise_audio(16000);
    const int32_t prev_first[] = {ids.prev_sot, 5};
    const int32_t out_of_range[] = {5, ids.vocab};
    const int32_t negative[] = {5, 6, -1};
    struct Case {
        const char* name;
        bool english;
        int32_t task, ts;
        const char* language;
        std::function<void(orvel_whisper_run_ext&)> edit;
        orvel_status want;
        const char* message;
    } cases[] = {
        {"word timestamps", false, 0, ORVEL_TIMESTAMPS_WORD, "en", {}, ORVEL_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY,
         nullptr},
        {"translate on English-only", true, ORVEL_TASK_TRANSLATION, 0, "", {}, ORVEL_STATUS_INVALID_ARGUMENT,
         "does not support translate"},
        {"unknown language", false, 0, 0, "xx", {}, ORVEL_STATUS_INVALID_ARGUMENT, "language 'xx' not in model's"},
        {"language of a code prefix", false, 0, 0, "e", {}, ORVEL_STATUS_INVALID_ARGUMENT, "language 'e' not in"},
        {"non-English on English-only", true, 0, 0, "de", {}, ORVEL_STATUS_INVALID_ARGUMENT, "only 'en'"},
        {"ALL_SEGMENTS without conditioning", false, 0, 0, "en",
         [](orvel_whisper_run_ext& e) { e.prompt_condition = ORVEL_WHISPER_PROMPT_ALL_SEGMENTS; },
         ORVEL_STATUS_INVALID_ARGUMENT, "requires condition_on_prev_tokens=true"},
        {"prompt ids opened by prev-sot", false, 0, 0, "en",
         [&](orvel_whisper_run_ext& e) {
             e.prompt_tokens = prev_first;
             e.n_prompt_tokens = 2;
         },
         ORVEL_STATUS_INVALID_ARGUMENT, "must not include <|startofprev|>"},
        {"prompt id past the vocabulary", false, 0, 0, "en",
         [&](orvel_whisper_run_ext& e) {
             e.prompt_tokens = out_of_range;
             e.n_prompt_tokens = 2;
         },
         ORVEL_STATUS_INVALID_ARGUMENT, "prompt_tokens[1]"},
        {"negative prompt id", false, 0, 0, "en",
         [&](orvel_whisper_run_ext& e) {
             e.prompt_tokens = negative;
             e.n_prompt_tokens = 3;
         },
         ORVEL_STATUS_INVALID_ARGUMENT, "prompt_tokens[2]"},
        {"special piece in the prompt text", false, 0, 0, "en",
         [](orvel_whisper_run_ext& e) { e.initial_prompt = "hello <|de|> there"; }, ORVEL_STATUS_INVALID_ARGUMENT,
         "disallowed special token \"<|de|>\""},
        {"malformed UTF-8 in the prompt text", false, 0, 0, "en",
         [](orvel_whisper_run_ext& e) { e.initial_prompt = "ab\xff\xfe"; }, ORVEL_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.encode failed on initial_prompt"},
        {"prompt too long for the context", false, 0, 0, "en",
         [](orvel_whisper_run_ext& e) { e.initial_prompt = "w w w w w w w w w w w w w w w w w w w w w w w w w w w w w w w w w w w"; },
         ORVEL_STATUS_INVALID_ARGUMENT, "exceeds decoder context"},
        {"bad extension size", false, 0, 0, "en", [](orvel_whisper_run_ext& e) { e.struct_size = 16; },
         ORVEL_STATUS_BAD_STRUCT_SIZE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunHarness& h = c.english ? en : ml;
        orvel_whisper_run_ext ext = greedy_ext();
        ext.max_prompt_tokens = 100;
        if (c.edit) c.edit(ext);
        orvel_run_params p = params_with(&ext, c.language);
        p.task = c.task;
        p.timestamp_kind = c.ts;
        LogCapture log;
        // The family's own checks, not the core's (which refuses some earlier).
        EXPECT_EQ(orvel::whisper::whisper_run(h.session, audio.data(), static_cast<int>(audio.size()), &p), c.want)
            << log.joined();
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << log.joined();
        }
        EXPECT_FALSE(h.s().has_result);
    }
}

// A fixture whose every step prefers `winner`; context `n_ctx`.
struct Forced {
    WhisperGeometry geo;
    RunHarness h;
    Forced(int32_t winner, int32_t n_ctx, std::vector<int32_t> suppress = {1, 2, 7},
           std::vector<int32_t> begin = {220})
        : geo(make_geo(n_ctx)), h(geo, [&](FixtureSpec& f) {
              force_token(f, geo, winner);
              f.set_arr_i32("stt.whisper.suppress_tokens", suppress);
              f.set_arr_i32("stt.whisper.begin_suppress_tokens", begin);
          }) {}
    static WhisperGeometry make_geo(int32_t n_ctx) {
        WhisperGeometry g;
        g.max_target_positions = n_ctx;
        return g;
    }
    orvel_whisper_chunk_trace trace(int i) {
        orvel_whisper_chunk_trace t;
        orvel_whisper_chunk_trace_init(&t);
        EXPECT_EQ(orvel_get_whisper_chunk_trace(h.session, i, &t), ORVEL_STATUS_OK);
        return t;
    }
};

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

TEST(WhisperRun, ImmediateEndAndWindowsOfLongAudio) {
    const WhisperIds ids = whisper_ids(true);
    Forced f(ids.eot, 64);
    ASSERT_TRUE(f.h.error.empty()) << f.h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    struct Case {
        size_t samples;
        int windows;
        int64_t last_start, last_end;
    } cases[] = {
        // 480001 samples is long form but still 3000 frames: one window.
        {480000, 1, 0, 30000}, {480001, 1, 0, 30000}, {480160, 2, 30000, 30010}, {1000000, 3, 60000, 62500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        LogCapture log;
        ASSERT_EQ(f.h.run(noise_audio(c.samples), &p), ORVEL_STATUS_OK) << log.joined();
        ASSERT_EQ(orvel_get_whisper_chunk_count(f.h.session), c.windows);
        const orvel_whisper_chunk_trace t = f.trace(c.windows - 1);
        EXPECT_EQ(t.start_ms, c.last_start);
        EXPECT_EQ(t.end_ms, c.last_end);
        EXPECT_EQ(t.fallback_index, 0);
        EXPECT_EQ(f.h.s().text, "");
        ASSERT_EQ(f.h.s().segments.size(), 1u);
        EXPECT_EQ(f.h.s().segments[0].t1_ms, 0);
    }
}

TEST(WhisperRun, DecodeWithoutEndStopsAfter256Steps) {
    Forced f(300, 448);
    ASSERT_TRUE(f.h.error.empty()) << f.h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    LogCapture log;
    ASSERT_EQ(f.h.run(noise_audio(16000), &p), ORVEL_STATUS_OK) << log.joined();
    EXPECT_EQ(count_of(f.h.s().text, "w300"), 256u);
    const orvel_whisper_chunk_trace t = f.trace(0);
    // Over the 256 appended ids, no end-of-text.
    EXPECT_FLOAT_EQ(t.compression_ratio,
                    orvel::whisper::compute_compression_ratio_hf(std::vector<int32_t>(256, 300), 51865));
    EXPECT_GT(t.avg_logprob, -1e-3f);
    EXPECT_FALSE(t.skipped_as_silence);
}

TEST(WhisperRun, SilenceYieldsOneEmptySegment) {
    const WhisperIds ids = whisper_ids(true);
    // The no-speech id leads the SOT row but is suppressed from decoding, so
    // what is decoded is nearly uniform: low average log-probability.
    Forced f(ids.no_speech, 64, {1, 2, 7, ids.no_speech});
    ASSERT_TRUE(f.h.error.empty()) << f.h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    LogCapture log;
    ASSERT_EQ(f.h.run(noise_audio(16000), &p), ORVEL_STATUS_OK) << log.joined();
    const orvel_whisper_chunk_trace t = f.trace(0);
    EXPECT_TRUE(t.skipped_as_silence);
    EXPECT_GT(t.no_speech_prob, 0.99f);
    EXPECT_LT(t.avg_logprob, -1.0f);
    EXPECT_EQ(f.h.s().text, "");
    ASSERT_EQ(f.h.s().segments.size(), 1u);
    EXPECT_EQ(f.h.s().segments[0].text, "");
}

struct AbortAt {
    int calls = 0;
    int at = 0;
    static bool cb(void* self) {
        auto* a = static_cast<AbortAt*>(self);
        return ++a->calls >= a->at;
    }
};

TEST(WhisperRun, AbortInThirdWindowKeepsTwoWindowsText) {
    Forced f(300, 64);
    ASSERT_TRUE(f.h.error.empty()) << f.h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    // Polls: one at entry, then per window one at its start and one per step
    // (61 steps: the context ends each window's decode).
    AbortAt a;
    a.at = 1 + 2 * 62 + 5;
    f.h.s().abort_callback = &AbortAt::cb;
    f.h.s().abort_user_data = &a;
    LogCapture log;
    ASSERT_EQ(f.h.run(noise_audio(3 * 480000), &p), ORVEL_STATUS_ABORTED) << log.joined();
    EXPECT_TRUE(f.h.s().aborted);
    EXPECT_EQ(orvel_get_whisper_chunk_count(f.h.session), 2);
    EXPECT_EQ(count_of(f.h.s().text, "w300"), 2u * 61u);
    EXPECT_TRUE(f.h.s().has_result);
}

TEST(WhisperRun, LongHistoryNeverRefusesALaterWindow) {
    Forced f(300, 448);
    ASSERT_TRUE(f.h.error.empty()) << f.h.error;
    orvel_whisper_run_ext ext = greedy_ext();
    ext.prompt_condition = ORVEL_WHISPER_PROMPT_ALL_SEGMENTS;
    ext.condition_on_prev_tokens = true;
    const std::vector<int32_t> prompt(300, 400);
    ext.prompt_tokens = prompt.data();
    ext.n_prompt_tokens = prompt.size();
    ext.max_prompt_tokens = 0; // 223
    const orvel_run_params p = params_with(&ext);
    LogCapture log;
    ASSERT_EQ(f.h.run(noise_audio(2 * 480000), &p), ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(orvel_get_whisper_chunk_count(f.h.session), 2);
    // Prefix 1 + 223 + 4 each time: the history of window one is dropped
    // whole, and both windows decode to the end of the context.
    EXPECT_EQ(count_of(f.h.s().text, "w300"), 2u * (448u - 228u + 1u));
}

TEST(WhisperRun, StaticStepGraphDecodesAsPerStepGraphs) {
    WhisperGeometry geo;
    RunHarness h(geo);
    ASSERT_TRUE(h.error.empty()) << h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    orvel_run_params p = params_with(&ext);
    p.timestamp_kind = ORVEL_TIMESTAMPS_SEGMENT;
    const std::vector<float> audio = noise_audio(100000);
    LogCapture log;
    ASSERT_EQ(h.run(audio, &p), ORVEL_STATUS_OK) << log.joined();
    const std::string per_step = h.s().text;
    const size_t n_seg = h.s().segments.size();
    EXPECT_EQ(h.s().timestamp_kind, ORVEL_TIMESTAMPS_SEGMENT);
    orvel::testing::set_backend_kind_override(orvel::BackendKind::Vulkan);
    const orvel_status st = h.run(audio, &p);
    orvel::testing::clear_backend_kind_override();
    ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
    EXPECT_EQ(h.s().text, per_step);
    EXPECT_EQ(h.s().segments.size(), n_seg);
}

// Every step's logits are fixed (zero final-norm weight) at: 'a' 10, the
// 2.00 s timestamp 20, every other timestamp -10, end-of-text 5. With the
// first timestamp held to 0.00 the timestamp rules make every window decode
// <|0.00|> a <|2.00|> <|2.00|> a a a ... up to the context: a complete
// segment, then one left unfinished.
TEST(WhisperRun, LongFormSeeksToTheLastCompleteSegment) {
    const WhisperIds ids = whisper_ids(true);
    WhisperGeometry geo;
    geo.max_target_positions = 16;
    RunHarness h(geo, [&](FixtureSpec& f) {
        force_token(f, geo, 'a', 10.0f);
        std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
        const size_t d = static_cast<size_t>(geo.d_model);
        for (int32_t t = ids.ts_begin; t < ids.vocab; ++t) emb[static_cast<size_t>(t) * d] = -10.0f;
        emb[static_cast<size_t>(ids.ts_begin + 100) * d] = 20.0f;
        emb[static_cast<size_t>(ids.eot) * d] = 5.0f;
        f.set_tensor_values("dec.token_embd.weight", emb);
        f.set_arr_i32("stt.whisper.suppress_tokens", {1, 2, 7});
        f.set_arr_i32("stt.whisper.begin_suppress_tokens", {220});
    });
    ASSERT_TRUE(h.error.empty()) << h.error;
    orvel_whisper_run_ext ext = greedy_ext();
    ext.max_initial_timestamp = 0.0f;
    orvel_run_params p = params_with(&ext);
    p.timestamp_kind = ORVEL_TIMESTAMPS_SEGMENT;
    LogCapture log;
    // One sample past the short form: 3000 frames, decoded from seek 0, 200, ... 2800.
    ASSERT_EQ(h.run(noise_audio(480001), &p), ORVEL_STATUS_OK) << log.joined();
    ASSERT_EQ(orvel_get_whisper_chunk_count(h.session), 15);
    for (int k = 0; k < 15; ++k) {
        SCOPED_TRACE(k);
        orvel_whisper_chunk_trace t;
        orvel_whisper_chunk_trace_init(&t);
        ASSERT_EQ(orvel_get_whisper_chunk_trace(h.session, k, &t), ORVEL_STATUS_OK);
        EXPECT_EQ(t.start_ms, 2000 * k);
        EXPECT_EQ(t.end_ms, 30000);
    }
    // Only the complete segment of each window is text; the unfinished one
    // is decoded again by the next window.
    EXPECT_EQ(h.s().text, std::string(15, 'a'));
    ASSERT_EQ(h.s().segments.size(), 15u);
    for (size_t k = 0; k < 15; ++k) {
        EXPECT_EQ(h.s().segments[k].text, "a") << k;
        EXPECT_EQ(h.s().segments[k].t0_ms, 2000 * static_cast<int64_t>(k)) << k;
        EXPECT_EQ(h.s().segments[k].t1_ms, 2000 * static_cast<int64_t>(k) + 2000) << k;
    }
}

// Every step prefers 'q' by far, except the first, where 'q' is suppressed
// and the choice falls among near-equal logits (log-probability about
// -10). A window's average log-probability is then about -10 / n over its n
// samples, and n is fixed by the context left after the prefix: a long
// prefix is refused at temperature 0 and kept at 0.6, a short one accepted
// at 0. Which windows are conditioned shows in the temperatures kept and in
// the number of 'q' decoded.
TEST(WhisperRun, ConditioningAfterASampledWindow) {
    const WhisperIds ids = whisper_ids(true);
    WhisperGeometry geo;
    geo.max_target_positions = 64;
    RunHarness h(geo, [&](FixtureSpec& f) {
        force_token(f, geo, 'q');
        f.set_arr_i32("stt.whisper.suppress_tokens", {1, 2, 7});
        f.set_arr_i32("stt.whisper.begin_suppress_tokens", {220, ids.eot, 'q'});
    });
    ASSERT_TRUE(h.error.empty()) << h.error;
    struct Case {
        const char* name;
        int32_t mode;
        size_t n_prompt;
        int32_t max_prompt;
        float temperatures[4];
        size_t n_q; // sum over the windows of (65 - prefix length) - 1
    } cases[] = {
        // Window 1: prev-sot, the prompt of 55 and 4: 60, refused. Window 2:
        // no conditioning at all (4), accepted. Window 3: the last 55 of the
        // history (60), refused. Window 4 as window 2.
        {"first segment", ORVEL_WHISPER_PROMPT_FIRST_SEGMENT, 55, 55, {0.6f, 0.0f, 0.6f, 0.0f}, 4 + 60 + 4 + 60},
        // Window 1: prev-sot, the prompt of 10 and 4: 15, accepted. Window 2
        // adds the last 45 of the history (60), refused. Window 3: only
        // prev-sot and the prompt again (15). Window 4 as window 2.
        {"all segments", ORVEL_WHISPER_PROMPT_ALL_SEGMENTS, 10, 45, {0.0f, 0.6f, 0.0f, 0.6f}, 49 + 4 + 49 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int32_t> prompt(c.n_prompt, 400);
        orvel_whisper_run_ext ext = greedy_ext();
        ext.temperature_increment = 0.6f; // 0, 0.6
        ext.compression_ratio_threshold = 1e9f;
        ext.prompt_condition = c.mode;
        ext.condition_on_prev_tokens = true;
        ext.prompt_tokens = prompt.data();
        ext.n_prompt_tokens = prompt.size();
        ext.max_prompt_tokens = c.max_prompt;
        const orvel_run_params p = params_with(&ext);
        LogCapture log;
        ASSERT_EQ(h.run(noise_audio(4 * 480000), &p), ORVEL_STATUS_OK) << log.joined();
        ASSERT_EQ(orvel_get_whisper_chunk_count(h.session), 4);
        for (int k = 0; k < 4; ++k) {
            orvel_whisper_chunk_trace t;
            orvel_whisper_chunk_trace_init(&t);
            ASSERT_EQ(orvel_get_whisper_chunk_trace(h.session, k, &t), ORVEL_STATUS_OK);
            EXPECT_FLOAT_EQ(t.temperature, c.temperatures[k]) << "window " << k << " avg " << t.avg_logprob;
        }
        EXPECT_EQ(count_of(h.s().text, "q"), c.n_q);
    }
}

// The timing report under ORVEL_PERF_DEBUG, at debug level through the log
// callback: five lines, three more when the value asks for the host work.
TEST(WhisperRun, PerfReportLines) {
    Forced f(300, 64);
    ASSERT_TRUE(f.h.error.empty()) << f.h.error;
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    const std::string num = " *[0-9]+\\.[0-9]+";
    const std::string ms5 = "total=" + num + " ms  build=" + num + "  alloc=" + num + "  compute=" + num;
    const std::vector<std::regex> shapes = {
        // One window, one attempt: 60 step graphs fill the context after the prefix of 4.
        std::regex("\\[whisper-perf\\] chunks=1  encs=1  crosses=1  prompts=1  steps=60"),
        std::regex("\\[whisper-perf\\] enc    " + ms5 + "  tget=" + num),
        std::regex("\\[whisper-perf\\] cross  " + ms5),
        std::regex("\\[whisper-perf\\] prompt " + ms5 + "  tget=" + num + "  cpu=" + num),
        std::regex("\\[whisper-perf\\] step   " + ms5 + "  tget=" + num + "  cpu=" + num),
        std::regex("\\[whisper-perf\\] step avg us  build=" + num + "  alloc=" + num + "  compute=" + num +
                   "  tget=" + num + "  cpu=" + num),
        std::regex("\\[whisper-perf\\] prompt cpu  suppress=" + num + "  ts=" + num + "  sample=" + num +
                   "  logprob=" + num + "  \\(ms\\)"),
        std::regex("\\[whisper-perf\\] step   cpu  suppress=" + num + "  ts=" + num + "  sample=" + num +
                   "  logprob=" + num + "  \\(ms\\)"),
        std::regex("\\[whisper-perf\\] step avg us  suppress=" + num + "  ts=" + num + "  sample=" + num +
                   "  logprob=" + num),
    };
    struct Case {
        const char* value; // null: unset
        size_t lines;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"1", 6}, {"cpu", 9}, {"all", 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr) setenv("ORVEL_PERF_DEBUG", c.value, 1);
        LogCapture log;
        const orvel_status st = f.h.run(noise_audio(16000), &p);
        unsetenv("ORVEL_PERF_DEBUG");
        ASSERT_EQ(st, ORVEL_STATUS_OK) << log.joined();
        std::vector<std::string> lines;
        for (const auto& m : log.messages())
            if (m.second.find("[whisper-perf]") != std::string::npos) {
                EXPECT_EQ(m.first, ORVEL_LOG_LEVEL_DEBUG);
                lines.push_back(m.second);
            }
        ASSERT_EQ(lines.size(), c.lines) << log.joined();
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i];
            while (!line.empty() && line.back() == '\n') line.pop_back();
            EXPECT_TRUE(std::regex_match(line, shapes[i])) << line;
        }
    }
}

} // namespace
