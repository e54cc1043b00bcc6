// Parakeet end to end through orvel_run: each head and attention mode on small
// fixture models, checked against a float64 PyTorch encoder and an
// independent greedy loop (parakeet_ref.py); the run's refusals; repeated and
// concurrent runs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/model.h"
#include "models/parakeet/model.h"
#include "parakeet_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::ParakeetSession;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_parakeet_fixture;
using orvel::test::ParakeetGeometry;
using orvel::test::TempDir;

// A voiced sound with a gliding pitch and a little noise, so that the mel
// features vary over time and across bands.
std::vector<float> speech_like(int32_t n, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(n));
    // The generator starts from the given seed and nothing else, so equal seeds and lengths give
    // equal audio, and a failure repeats from run to run.
    uint32_t r = seed;
    double phase = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        const double f0 = 120.0 + 60.0 * std::sin(2.0 * M_PI * 1.3 * t);
        // The pitch swings between 60 and 180 Hz, so the phase is summed sample by sample.
        // Computing it as f0 * t would make the phase jump about as the pitch changes.
        phase += 2.0 * M_PI * f0 / 16000.0;
        double v = 0.0;
        // Twelve harmonics, the h-th at 1/h of the strength, each with its own slow swell: 0.9 Hz
        // for h = 1, 3.1 Hz for h = 12, with the gain between 0.2 and 1.8. The bands therefore
        // rise and fall at different times, not together.
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h * (1.0 + 0.8 * std::sin(2.0 * M_PI * (0.7 + 0.2 * h) * t));
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The top 24 bits
        // divided by 2^24 lie in [0, 1), so the noise stays within 0.025 either side of zero.
        r = r * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 0.05;
        x[static_cast<size_t>(i)] = static_cast<float>(0.2 * v + noise);
    }
    return x;
}

// Owns both handles. Either may still be null when open() stopped early, and the destructor then
// skips it.
struct Loaded {
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~Loaded() {
        // The session goes first because it was created from the model.
        if (session != nullptr) orvel_session_free(session);
        if (model != nullptr) orvel_model_free(model);
    }
};

// Writes the fixture as a GGUF file, loads it on the CPU and starts a session. It returns the
// first status that is not OK, so a test can assert on it; a model already loaded when the session
// fails stays in out and is freed with it.
orvel_status open(const FixtureSpec& f, const TempDir& dir, Loaded& out, int32_t n_threads = 2) {
    const auto path = dir / "m.gguf";
    if (!f.write(path)) return ORVEL_STATUS_INVALID_ARGUMENT;
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_status st = orvel_model_load_file(path.c_str(), &lp, &out.model);
    if (st != ORVEL_STATUS_OK) return st;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = n_threads;
    return orvel_session_init(out.model, &sp, &out.session);
}

// One token in the form both sides are brought to, the run's through tokens_of and the reference's
// from its text file. Times are in milliseconds, and word is the index of the word the token
// belongs to.
struct RunToken {
    int32_t id;
    int64_t t0, t1;
    float conf;
    int32_t word;
};

std::vector<RunToken> tokens_of(const orvel_session* s) {
    std::vector<RunToken> v;
    for (int32_t i = 0; i < orvel_n_tokens(s); ++i) {
        orvel_token t;
        orvel_token_init(&t);
        EXPECT_EQ(orvel_get_token(s, i, &t), ORVEL_STATUS_OK);
        v.push_back({t.id, t.t0_ms, t.t1_ms, t.confidence, t.word});
    }
    return v;
}

// One model shape and the run made on it. shape is a plain function pointer, so the lambdas in the
// table cannot capture; each edits a default geometry.
struct E2eCase {
    const char* what;
    void (*shape)(ParakeetGeometry&);
    const char* language; // run language, null for none
    int32_t prompt_id;    // the prompt the reference applies, -1 none
    double tol;           // encoder: max |diff| / max |expected|
};

// Joins with commas and no spaces, the form the script's durations argument is passed in: {0, 1,
// 2} gives "0,1,2", and an empty list gives an empty string.
std::string ints(const std::vector<int32_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// With the fixture's small weights every encoder frame looks alike and the
// head's logits follow its biases, so each frame emits the same token (or
// ten). These scalings make the frames differ and the decoders choose
// between tokens, blanks and durations frame by frame.
void sharpen(FixtureSpec& f, const ParakeetGeometry& g) {
    // Reads the tensor's current values and writes them back multiplied, so two calls on one name
    // compound and a factor of 0 clears the tensor.
    auto scale = [&](const std::string& name, float k) {
        std::vector<float> v = f.tensor(name).values;
        for (float& x : v) x *= k;
        f.set_tensor_values(name, v);
    };
    // The pre-encoder's bias, scaled by sqrt(d), would otherwise outweigh
    // what the features contribute, and every frame would look alike.
    const std::string pe = "enc.pre_encode.";
    for (const char* n : {"conv.0", "conv.2", "conv.3", "conv.5", "conv.6"}) scale(pe + n + ".weight", 6.0f);
    scale(pe + "conv.0.bias", 0.0f);
    scale(pe + "out.bias", 0.0f);
    if (g.num_prompts > 0) scale("prompt.mlp.2.weight", 4.0f);
    if (g.head == "ctc") {
        // A CTC head decodes from this one matrix, without a prediction network or joint, so the
        // scalings further down do not apply to it.
        scale("head.ctc.weight", 12.0f);
        return;
    }
    scale("pred.embed.weight", 5.0f);
    scale("pred.lstm.0.Wx", 3.0f);
    scale("pred.lstm.0.Wh", 3.0f);
    scale("joint.enc.weight", 2.0f);
    scale("joint.pred.weight", 10.0f);
    scale("joint.out.weight", 4.0f);
    // The bias holds g.vocab entries for the tokens, the last being the blank, and for tdt one
    // more per duration after them. With durations {0, 1, 2}, entries vocab + 1 and vocab + 2 are
    // raised and the one for duration 0 is left alone.
    std::vector<float> bias = f.tensor("joint.out.bias").values;
    bias[static_cast<size_t>(g.vocab - 1)] += 4.0f; // the blank competes with the tokens
    // and durations past 0 compete with 0
    for (size_t k = 1; k < g.durations.size() && g.head == "tdt"; ++k) bias[static_cast<size_t>(g.vocab) + k] += 3.0f;
    f.set_tensor_values("joint.out.bias", bias);
}

void use_type(ParakeetGeometry& g, ggml_type t) {
    g.matrix_type = g.conv_type = g.pointwise_type = t;
}

// Each case runs the fixture through orvel_run, then hands the same weights and the run's own mel
// features to the script. The script never gets the audio, so the mel front end is not checked
// independently here; the encoder, the tokens, their times and confidences, and the text are.
TEST(ParakeetRun, EndToEndMatchesTheReference) {
    const E2eCase cases[] = {
        {"tdt, full attention", [](ParakeetGeometry& g) { g.head = "tdt"; }, nullptr, -1, 2e-3},
        {"rnnt, full attention", [](ParakeetGeometry& g) { g.head = "rnnt"; }, nullptr, -1, 2e-3},
        {"ctc, full attention", [](ParakeetGeometry& g) { g.head = "ctc"; }, nullptr, -1, 2e-3},
        {"tdt, F16 weights",
         [](ParakeetGeometry& g) {
             // Half-precision weights carry rounding error, hence a tolerance of 1e-2 where the
             // other full-attention cases use 2e-3. The Q8_0 case is coarser still, at 4e-2.
             g.head = "tdt";
             use_type(g, GGML_TYPE_F16);
         },
         nullptr, -1, 1e-2},
        {"rnnt, Q8_0 matrices",
         [](ParakeetGeometry& g) {
             g.head = "rnnt";
             // Q8_0 packs a row in blocks of 32 values, so the row lengths of the quantized
             // matrices must be multiples of 32.
             g.d_model = 32;
             g.d_ff = 64;
             g.subsampling_channels = 16; // pre-encoder projection rows of 32
             g.matrix_type = GGML_TYPE_Q8_0;
         },
         nullptr, -1, 4e-2},
        {"tdt, limited context 3 back 2 ahead",
         [](ParakeetGeometry& g) {
             g.head = "tdt";
             g.att_left = 3;
             g.att_right = 2;
         },
         nullptr, -1, 2e-3},
        {"rnnt, chunks of 2 with 4 frames back",
         [](ParakeetGeometry& g) {
             g.head = "rnnt";
             g.att_style = "chunked_limited";
             // A chunk is the current frame plus the right context: att_right = 1 makes chunks of
             // 2, and 0, as in a later case, chunks of 1. A value of -1 lifts the limit on that
             // side.
             g.att_left = 4;
             g.att_right = 1;
         },
         nullptr, -1, 2e-3},
        {"ctc, chunked with no right context limit",
         [](ParakeetGeometry& g) {
             g.head = "ctc";
             g.att_style = "chunked_limited";
             g.att_left = -1;
             g.att_right = -1;
         },
         nullptr, -1, 2e-3},
        {"ctc, chunks of 1, unlimited past",
         [](ParakeetGeometry& g) {
             g.head = "ctc";
             g.att_style = "chunked_limited";
             g.att_left = -1;
             g.att_right = 0;
         },
         nullptr, -1, 2e-3},
        {"tdt, prompted, language fr",
         [](ParakeetGeometry& g) {
             g.head = "tdt";
             g.num_prompts = 3;
             // Locales and indices pair up by position. "fr" is third and maps to prompt 1, which
             // is the prompt_id given to the reference; a lookup that returned the position would
             // give 2 and fail.
             g.prompt_locales = {"en", "de", "fr"};
             g.prompt_indices = {2, 0, 1};
         },
         "fr", 1, 2e-3},
        {"tdt, prompted, no language takes the first index",
         [](ParakeetGeometry& g) {
             g.head = "tdt";
             g.num_prompts = 3;
             g.prompt_locales = {"en", "de", "fr"};
             // Without a language the first entry of this list applies, prompt 2, not prompt 0.
             g.prompt_indices = {2, 0, 1};
         },
         nullptr, 2, 2e-3},
    };
    for (const E2eCase& c : cases) {
        SCOPED_TRACE(c.what);
        ParakeetGeometry g;
        c.shape(g);
        FixtureSpec f = make_parakeet_fixture(g);
        // Must come before both write_npy and open, or the reference and the run would work from
        // different weights.
        sharpen(f, g);
        TempDir dir;
        ASSERT_TRUE(f.write_npy(dir.path()));
        Loaded m;
        ASSERT_EQ(open(f, dir, m), ORVEL_STATUS_OK);
        // 1.5 s at 16 kHz, which at 80 ms a frame is about 19 encoder frames.
        const std::vector<float> pcm = speech_like(24000, 7);
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        rp.language = c.language;
        ASSERT_EQ(orvel_run(m.session, pcm.data(), static_cast<int>(pcm.size()), &rp), ORVEL_STATUS_OK);

        const auto* ps = dynamic_cast<const ParakeetSession*>(m.session);
        ASSERT_NE(ps, nullptr);
        const int64_t n_frames = static_cast<int64_t>(ps->mel.size()) / g.num_mels;
        // The features are stored band by band, so the bands are the first dimension. The encoder
        // output below is the other way round, a row of d_model values per frame.
        ASSERT_TRUE(orvel::test::write_npy(dir / "mel.npy", ps->mel.data(), {g.num_mels, n_frames}));
        const int64_t T = static_cast<int64_t>(ps->enc_out_host.size()) / g.d_model;
        ASSERT_GT(T, 4);
        ASSERT_TRUE(orvel::test::write_npy(dir / "enc.npy", ps->enc_out_host.data(), {T, g.d_model}));

        // These must describe the same model and decoding limits as the run. max_symbols caps the
        // tokens emitted on one frame; a different cap would change the result wherever a frame
        // reaches it.
        std::vector<std::string> args = {dir.path().string(),
                                         "head=" + g.head,
                                         "d_model=" + std::to_string(g.d_model),
                                         "n_heads=" + std::to_string(g.n_heads),
                                         "kernel=" + std::to_string(g.conv_kernel),
                                         "style=" + g.att_style,
                                         "att_left=" + std::to_string(g.att_left),
                                         "att_right=" + std::to_string(g.att_right),
                                         std::string("xscaling=") + (g.xscaling ? "1" : "0"),
                                         "durations=" + ints(g.durations),
                                         "max_symbols=10",
                                         "activation=" + g.joint_activation,
                                         "prompt_id=" + std::to_string(c.prompt_id)};
        std::string out;
        ASSERT_EQ(orvel::test::run_python("models/parakeet/parakeet_ref.py", args, &out), 0) << out;

        std::vector<float> expect;
        std::vector<int64_t> shape;
        ASSERT_TRUE(orvel::test::read_npy(dir / "expect_enc.npy", expect, shape));
        ASSERT_EQ(expect.size(), ps->enc_out_host.size());
        double peak = 0.0, worst = 0.0;
        // The error is judged against the largest expected magnitude, not value by value, so
        // entries near zero do not fail on rounding. With a peak of 3 and a tolerance of 2e-3, any
        // value may be off by 0.006.
        for (size_t i = 0; i < expect.size(); ++i) {
            peak = std::max(peak, std::fabs(static_cast<double>(expect[i])));
            worst = std::max(worst, std::fabs(static_cast<double>(expect[i]) - ps->enc_out_host[i]));
        }
        EXPECT_LE(worst, c.tol * peak) << "encoder output off by " << worst << " of " << peak;

        std::ifstream in(dir / "ref_tokens.txt");
        std::vector<RunToken> want;
        for (std::string line; std::getline(in, line);) {
            std::istringstream ls(line);
            int32_t id = 0, frame = 0, dur = 0;
            double conf = 0.0;
            ls >> id >> frame >> dur >> conf;
            // A frame is 80 ms, so frame 5 with duration 2 spans 400 to 560 ms. The word index is
            // want.size() before the push, so it counts from 0 with one word per token.
            want.push_back({id, std::llround(80.0 * frame), std::llround(80.0 * (frame + dur)),
                            static_cast<float>(conf), static_cast<int32_t>(want.size())});
        }
        ASSERT_FALSE(want.empty()) << "the fixture decodes to blanks only; nothing is compared";
        const std::vector<RunToken> got = tokens_of(m.session);
        // Fatal on a mismatch, because the loop indexes got by the length of want.
        ASSERT_EQ(got.size(), want.size());
        std::string text;
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].id, want[i].id);
            EXPECT_EQ(got[i].t0, want[i].t0);
            EXPECT_EQ(got[i].t1, want[i].t1);
            EXPECT_NEAR(got[i].conf, want[i].conf, 1e-4);
            // every fixture piece begins a word: "▁t<id>"
            EXPECT_EQ(got[i].word, want[i].word);
            // The first piece loses its leading space: ids 5 and 9 give "t5 t9".
            text += (i ? " t" : "t") + std::to_string(want[i].id);
        }
        EXPECT_EQ(orvel_full_text(m.session), text);
        EXPECT_EQ(orvel_n_words(m.session), static_cast<int32_t>(want.size()));
        // The whole run is one segment, from the first token's start to the last one's end.
        // front() and back() are valid since want was asserted non-empty.
        ASSERT_EQ(orvel_n_segments(m.session), 1);
        orvel_segment seg;
        orvel_segment_init(&seg);
        ASSERT_EQ(orvel_get_segment(m.session, 0, &seg), ORVEL_STATUS_OK);
        EXPECT_EQ(seg.t0_ms, want.front().t0);
        EXPECT_EQ(seg.t1_ms, want.back().t1);
        EXPECT_EQ(orvel_returned_timestamp_kind(m.session), ORVEL_TIMESTAMPS_TOKEN);
    }
}

// One refused run: what is passed, the status it must return and the exact text it must log.
struct FailCase {
    const char* what;
    int32_t n_samples;
    const char* language;
    bool abort;
    orvel_status want;
    const char* msg; // null: no error message
};

bool always_abort(void*) { return true; }

TEST(ParakeetRun, RefusalsLeaveNoResult) {
    const FailCase cases[] = {
        {"fewer samples than one hop", 100, nullptr, false, ORVEL_STATUS_INVALID_ARGUMENT,
         "parakeet run: MelFrontend::compute failed (invalid argument)"},
        {"language outside the prompt dictionary", 16000, "de", false, ORVEL_STATUS_UNSUPPORTED_LANGUAGE,
         "parakeet run: language \"de\" not in prompt dictionary"},
        {"abort callback", 16000, "en", true, ORVEL_STATUS_ABORTED, nullptr},
    };
    ParakeetGeometry g;
    g.num_prompts = 2;
    g.prompt_locales = {"en", "fr"};
    g.prompt_indices = {0, 1};
    TempDir dir;
    Loaded m;
    // All cases share this session, so what one run leaves behind is there when the next starts.
    ASSERT_EQ(open(make_parakeet_fixture(g), dir, m), ORVEL_STATUS_OK);
    const std::vector<float> pcm = speech_like(16000, 3);
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.what);
        // a good run first, so that a refusal must clear what it left
        orvel_set_abort_callback(m.session, nullptr, nullptr);
        orvel_run_params ok;
        orvel_run_params_init(&ok);
        ok.language = "en";
        ASSERT_EQ(orvel_run(m.session, pcm.data(), 16000, &ok), ORVEL_STATUS_OK);
        ASSERT_GT(orvel_n_segments(m.session), 0);

        // Installed only after the good run, which it would otherwise stop as well.
        if (c.abort) orvel_set_abort_callback(m.session, &always_abort, nullptr);
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        rp.language = c.language;
        // Created after the good run, so it holds only what the refused run logs.
        LogCapture log;
        // Only the first n_samples of the buffer are passed; 100 is less than the hop of 160.
        EXPECT_EQ(orvel_run(m.session, pcm.data(), c.n_samples, &rp), c.want);
        EXPECT_EQ(orvel_n_segments(m.session), 0);
        EXPECT_EQ(orvel_n_tokens(m.session), 0);
        EXPECT_STREQ(orvel_full_text(m.session), "");
        // Tells an abort from the other refusals, which must leave the flag false.
        EXPECT_EQ(m.session->aborted, c.abort);
        if (c.msg != nullptr) {
            // One refusal logs exactly one message. The check is fatal because the next line reads
            // element 0.
            ASSERT_EQ(log.messages().size(), 1u) << log.joined();
            EXPECT_EQ(log.messages()[0].second, c.msg);
        } else {
            // An abort is the caller's own request and is not logged as an error.
            EXPECT_TRUE(log.messages().empty()) << log.joined();
        }
    }
}

// The scheduler and buffers a run leaves behind serve the next run, of
// another length too; two sessions of one model run at the same time.
TEST(ParakeetRun, RepeatedAndConcurrentRunsAgree) {
    ParakeetGeometry g;
    g.head = "rnnt";
    TempDir dir;
    Loaded a;
    ASSERT_EQ(open(make_parakeet_fixture(g), dir, a), ORVEL_STATUS_OK);
    const std::vector<float> x = speech_like(20000, 11), y = speech_like(33000, 5);
    // Returns a copy of the text, so it can still be compared after later runs on the same
    // session. The check is EXPECT because gtest's ASSERT cannot be used in a function that
    // returns a value.
    auto run = [](orvel_session* s, const std::vector<float>& pcm) {
        EXPECT_EQ(orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), ORVEL_STATUS_OK);
        return std::string(orvel_full_text(s));
    };
    // These serial results are the expected values for everything below. The lengths go 20000,
    // 33000 and back to 20000, so the session has to both grow and then serve a shorter input.
    const std::string tx = run(a.session, x), ty = run(a.session, y);
    ASSERT_FALSE(tx.empty());
    EXPECT_EQ(run(a.session, x), tx);

    // A second session on a's model. It is a plain handle that must be freed before a goes out of
    // scope and takes the model with it.
    orvel_session* b = nullptr;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(a.model, &sp, &b), ORVEL_STATUS_OK);
    std::string ra, rb;
    for (int round = 0; round < 3; ++round) {
        // Each thread has its own session and its own result string; only the model and the
        // read-only audio are shared. The strings are read after both joins, so they need no lock.
        std::thread t1([&] { ra = run(a.session, x); });
        std::thread t2([&] { rb = run(b, y); });
        t1.join();
        t2.join();
        EXPECT_EQ(ra, tx);
        EXPECT_EQ(rb, ty);
    }
    orvel_session_free(b);
}

} // namespace
