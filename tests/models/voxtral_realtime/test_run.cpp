// Voxtral Realtime's offline run: whole runs against the float64 reference
// (from the mel the run dumped), greedy against draft-and-verify decoding,
// the framing arithmetic, the caches a run grows, and the edges (eos first,
// long and too long clips, a tiny vocabulary, abort, the text's clean-up).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "layers/lm_run.h"
#include "models/voxtral_realtime/run.h"
#include "voxtral_realtime_rig.h"

namespace {

using namespace vrt_test;
namespace vr = orvel::voxtral_realtime;

// eos can never win: its row of the tied head is zero.
void never_eos(FixtureSpec& f, int32_t hidden) {
    // Rows lie one after another, hidden floats each, so eos's row starts at eos * hidden. The
    // head shares this table, so the zero row gives eos a logit of 0 whatever the hidden state is.
    std::vector<float> e = f.tensor("dec.token_embd.weight").values;
    std::fill_n(e.begin() + static_cast<ptrdiff_t>(orvel::test::kVoxtralRtEos) * hidden, hidden, 0.0f);
    f.set_tensor_values("dec.token_embd.weight", e);
}

// Layers that add nothing and silent audio rows: each token is a fixed
// function of the one before it, so the output soon repeats itself.
void repeating(FixtureSpec& f, const VoxtralRtGeometry& g) {
    // Zeroing the two projections that write back into the residual stream turns each decoder
    // layer into a pass-through, while the attention and cache code still runs.
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char* n : {"attn.o.weight", "ffn.down.weight"})
            f.set_tensor_values(p + n, std::vector<float>(f.tensor(p + n).values.size(), 0.0f));
    }
    // With this weight at zero the clip's content no longer reaches the decoder, so only the
    // previous token decides the next one.
    f.set_tensor_values("proj.linear_2.weight",
                        std::vector<float>(f.tensor("proj.linear_2.weight").values.size(), 0.0f));
    // Without this the chain of tokens could reach eos and end the run before a repeat gives the
    // drafts something to match.
    never_eos(f, g.hidden);
}

// The prompt's last row makes eos the first token: silent audio, layers that
// add nothing, and an embedding where only the prompt pieces and eos have
// rows (eos's the largest along the pad's).
void eos_first(FixtureSpec& f, const VoxtralRtGeometry& g) {
    // This has to come first: repeating() zeroes eos's row through never_eos(), and the table
    // written below replaces that one as a whole.
    repeating(f, g);
    const size_t H = static_cast<size_t>(g.hidden);
    std::vector<float> e(f.tensor("dec.token_embd.weight").values.size(), 0.0f);
    for (int32_t id : {orvel::test::kVoxtralRtBos, orvel::test::kVoxtralRtPad})
        std::fill_n(e.begin() + static_cast<ptrdiff_t>(id * H), H, 1.0f);
    // Along the all-ones direction eos scores 5 * H against H for bos and pad and 0 for the
    // remaining rows, so it wins by a wide margin.
    std::fill_n(e.begin() + static_cast<ptrdiff_t>(orvel::test::kVoxtralRtEos * H), H, 5.0f);
    f.set_tensor_values("dec.token_embd.weight", e);
    // Random norm weights could turn the hidden state away from the all-ones direction; equal
    // weights keep it there, and eos stays on top.
    f.set_tensor_values("dec.output_norm.weight", std::vector<float>(H, 1.0f));
}

// What one decode() call gave back. The tokens and the counters are what the public call does not
// hand out, so the draft tests compare these and not just the text.
struct Decoded {
    orvel_status status = ORVEL_STATUS_OK;
    std::string text;
    std::vector<int32_t> tokens;
    vr::DecodeStats stats;
};

// Calls the model's forward_buffer directly, below orvel_run, to get at tokens and stats. A draft
// count of 0 is plain greedy decoding. A failed status is reported with the captured log, but the
// caller still gets the record and goes on.
Decoded decode(Loaded& l, const std::vector<float>& a, int32_t n_draft, bool dump = false) {
    Decoded d;
    LogCapture log;
    d.status = vr::forward_buffer(l.s(), l.m(), a.data(), static_cast<int>(a.size()),
                                  l.hp().default_num_delay_tokens, dump, n_draft, d.text, &d.tokens, &d.stats);
    EXPECT_EQ(d.status, ORVEL_STATUS_OK) << log.joined();
    return d;
}

// The public way in, for tests that look at statuses and at the session's result. The default of
// -1 leaves the draft count to the library, which resolves it to 1 (see the draft cases in
// FramingAndDraftCount).
orvel_status run_once(orvel_session* s, const std::vector<float>& a, int32_t n_draft = -1) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.n_draft = n_draft;
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
}

TEST(VoxtralRtRun, FramingAndDraftCount) {
    VoxtralRtGeometry g;
    g.downsample = 4; // 80 ms tokens
    Loaded l;
    open_geometry(l, g);
    const vr::Framing f = vr::frame_clip(l.m(), 16000, 6);
    EXPECT_EQ(f.spt, 1280);
    // 16000 / 1280 is 12.5, and a partly filled token counts as a whole one, so 13.
    EXPECT_EQ(f.n_tok, 13);
    EXPECT_EQ(f.offset, 32 * 1280);
    // 62 is 32 tokens in front of the clip, its own 13, and 17 behind it. The 32 + 17 = 49 extra
    // tokens turn up again in the sample counts of ResultAndEdges.
    EXPECT_EQ(f.total, 1280 * 62);
    EXPECT_EQ(f.T_out, 62);
    // Past 2^31 samples the framed length still counts right.
    const vr::Framing big = vr::frame_clip(l.m(), int64_t{3} << 30, 6);
    // 3 * 2^30 samples do not fit in 32 bits, so the rounding up and the total both have to be
    // done in 64 bits.
    EXPECT_EQ(big.n_tok, ((int64_t{3} << 30) + 1279) / 1280);
    EXPECT_EQ(big.total, 1280 * (big.n_tok + 49));

    // A request is held to 0 ... 8, and a negative one means the default of 1. The record's size
    // decides whether the field is read at all: 60 bytes just cover n_draft, so its 0 counts,
    // while 56 bytes end before it and the default applies.
    struct Case {
        uint64_t size;
        int32_t n_draft;
        int32_t want;
    };
    for (const Case& c : {Case{64, 0, 0}, Case{64, 20, 8}, Case{64, -5, 1}, Case{64, -1, 1}, Case{64, 3, 3},
                          Case{56, 0, 1}, Case{60, 0, 0}}) {
        orvel_run_params rp;
        orvel_run_params_init(&rp);
        rp.struct_size = c.size;
        rp.n_draft = c.n_draft;
        EXPECT_EQ(vr::resolve_n_draft(&rp), c.want) << c.size << " " << c.n_draft;
    }
    EXPECT_EQ(vr::resolve_n_draft(nullptr), 1);

    // 1 s with delay 6: positions 39 ... 61 decoded after the prompt.
    FixtureSpec spec = orvel::test::make_voxtral_rt_fixture(g);
    // The counts below hold only if decoding goes on to the last position, so eos must not cut it
    // short.
    never_eos(spec, g.hidden);
    Loaded ne;
    open_spec(ne, spec);
    const Decoded d = decode(ne, speechlike(16000, 1), 0);
    // The prompt fills positions 0 ... 38 and its last row already gives the first token.
    // Positions 39 ... 61 then take one computation each, 23 in all, for 24 tokens.
    EXPECT_EQ(d.stats.computations, 61 - 39 + 1);
    EXPECT_EQ(d.tokens.size(), static_cast<size_t>(62 - 39 + 1));
}

TEST(VoxtralRtRun, DetokDropsControlPiecesAndTrims) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const int32_t b0 = 33; // the first byte piece
    // The cast to uint8_t keeps characters above 127 from turning negative. For example 'h' is
    // 104, so its piece is 33 + 104 = 137.
    const auto byte = [&](char c) { return b0 + static_cast<uint8_t>(c); };
    struct Case {
        std::vector<int32_t> ids;
        const char* want;
    };
    // Control pieces (0, 1, 2 and 32 here) vanish wherever they stand, and an eos in the middle
    // does not end the text. White space goes from both ends but stays between letters, and a list
    // with nothing left gives an empty string.
    const Case cases[] = {
        {{byte(' '), byte('h'), byte('i'), byte('\n')}, "hi"},
        {{1, byte('a'), 32, byte(' '), 2, byte('b'), 0}, "a b"},
        {{32, 32, 1}, ""},
        {{byte('\t'), byte('\r'), byte('\v'), byte('\f')}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vr::detok_generated(l.m(), c.ids), c.want);
}

// Whole runs against the reference from the dumped mel, greedy and with
// drafts; every draft count decodes the greedy tokens.
TEST(VoxtralRtRun, MatchesTorchReferenceAndDraftsKeepTheTokens) {
    // The reference starts from the mel that the run dumps, so without a dump directory there is
    // nothing to compare.
    ASSERT_TRUE(orvel::debug::init()) << "ORVEL_DUMP_DIR must be set for this test";
    const std::string dump_dir = orvel::debug::dump_dir();
    struct Case {
        const char* name;
        void (*geom)(VoxtralRtGeometry&);
        bool repeat;
        int64_t samples;
    };
    const Case cases[] = {
        {"random", [](VoxtralRtGeometry&) {}, false, 12000},
        {"random_ds4_1layer",
         [](VoxtralRtGeometry& g) {
             g.downsample = 4;
             g.dec_layers = 1;
         },
         false, 20000},
        {"repeating", [](VoxtralRtGeometry&) {}, true, 12000},
    };
    std::string manifest;
    // The manifest names each fixture's directory, and Python reads them only after the loop. Each
    // Loaded therefore has to live on until the end of the test.
    std::vector<std::unique_ptr<Loaded>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxtralRtGeometry g;
        c.geom(g);
        FixtureSpec spec = orvel::test::make_voxtral_rt_fixture(g);
        if (c.repeat) repeating(spec, g);
        keep.push_back(std::make_unique<Loaded>());
        Loaded& l = *keep.back();
        open_spec(l, spec);
        ASSERT_TRUE(l.spec.write_npy(l.dir.path()));
        const auto audio = speechlike(c.samples, 3);
        // The prefix keeps the cases' dumps apart in the one dump directory. The same string finds
        // the files again below and goes into the manifest.
        const std::string prefix = std::string("run.") + c.name + ".";
        orvel::debug::push_name_prefix(prefix.c_str());
        // Only this greedy run dumps; the draft runs leave its files as they are, so rows and
        // tokens that are compared come from the same run.
        const Decoded greedy = decode(l, audio, 0, true);
        orvel::debug::pop_name_prefix();
        ASSERT_FALSE(greedy.tokens.empty());
        // One draft, a few, and the cap of 8.
        for (int32_t k : {1, 2, 8}) {
            SCOPED_TRACE(k);
            const Decoded d = decode(l, audio, k);
            EXPECT_EQ(d.tokens, greedy.tokens);
            EXPECT_EQ(d.text, greedy.text);
            // Only the repeating output is sure to let drafts be accepted, and each accepted one
            // saves a computation. With random weights the drafts may all miss, so just the tokens
            // are checked there.
            if (c.repeat) {
                EXPECT_GT(d.stats.accepted, 0);
                EXPECT_LT(d.stats.computations, greedy.stats.computations);
            }
        }
        // The replay's rows are the run's own predictions.
        for (const auto& [name, index] : {std::pair<const char*, size_t>{"dec.logits_raw", 0}, {"dec.logits_raw.gen8", 8}}) {
            std::vector<float> row(static_cast<size_t>(l.hp().vocab_size));
            std::ifstream in(std::string(dump_dir) + "/" + prefix + name + ".f32", std::ios::binary);
            ASSERT_TRUE(in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size() * 4)))
                << name;
            // The second row belongs to token 8, so the run must have produced at least nine
            // tokens.
            ASSERT_LT(index, greedy.tokens.size());
            EXPECT_EQ(orvel::lm_run::argmax_last(row.data(), static_cast<int64_t>(row.size())), greedy.tokens[index])
                << name;
        }
        std::string toks;
        for (int32_t t : greedy.tokens) toks += std::to_string(t) + " ";
        ASSERT_TRUE(orvel::test::write_file(l.dir / "tokens.txt", toks));
        char line[768];
        // One line per case: fixture directory, dump directory, dump prefix, then the settings as
        // key=value. The geometry comes from g, but the eps, theta and token id values are
        // literals and have to be changed together with the fixture's.
        std::snprintf(line, sizeof line,
                      "%s %s %s n_layers=%d n_heads=%d head_dim=%d window=%d ds=%d eps=1e-5 theta=10000 "
                      "dec_layers=%d dec_heads=%d dec_kv_heads=%d dec_head_dim=%d dec_eps=1e-5 dec_theta=1000000 "
                      "delay=%d bos=1 pad=32 eos=2 n_mels=%d\n",
                      l.dir.path().c_str(), dump_dir.c_str(), prefix.c_str(), g.enc_layers, g.enc_heads,
                      g.enc_head_dim, g.enc_window, g.downsample, g.dec_layers, g.dec_heads, g.dec_kv_heads,
                      g.dec_head_dim, g.delay, g.num_mels);
        manifest += line;
    }
    TempDir mdir;
    ASSERT_TRUE(orvel::test::write_file(mdir / "cases.txt", manifest));
    std::string out;
    // One Python process checks all the cases, and its output is shown only when it returns
    // something other than zero.
    const int rc = orvel::test::run_python("models/voxtral_realtime/run_ref.py", {(mdir / "cases.txt").string()}, &out);
    EXPECT_EQ(rc, 0) << out;
}

TEST(VoxtralRtRun, ResultAndEdges) {
    struct Case {
        const char* what;
        // Runs before the fixture is built, since the geometry sets the tensor shapes; mutate then
        // edits the finished spec.
        void (*geom)(VoxtralRtGeometry&);
        void (*mutate)(FixtureSpec&, const VoxtralRtGeometry&);
        int64_t samples;
        int32_t n_draft;
        orvel_status want;
        void (*check)(Loaded&, int64_t samples);
    };
    // Sample counts follow from the wanted positions: with downsample 1 a token is 320 samples, so
    // (3000 - 49) * 320 samples frame to 3000 positions. In the 2045 case the positions alone
    // would fit in 2048, but 8 drafts on top reach 2053, so the cache has to end at 4096 there
    // too.
    const Case cases[] = {
        {"eos first: empty text, one empty segment", [](VoxtralRtGeometry&) {}, eos_first, 8000, 1,
         ORVEL_STATUS_OK,
         [](Loaded& l, int64_t) {
             EXPECT_EQ(std::string(orvel_full_text(l.session)), "");
             ASSERT_EQ(l.s().segments.size(), 1u);
             EXPECT_EQ(l.s().segments[0].text, "");
             // 8000 samples at 16 per millisecond: the segment spans the clip even when no text
             // came out.
             EXPECT_EQ(l.s().segments[0].t1_ms, 500);
             EXPECT_TRUE(l.s().has_result);
         }},
        {"eos first, eos not a control piece", [](VoxtralRtGeometry&) {},
         [](FixtureSpec& f, const VoxtralRtGeometry& g) {
             eos_first(f, g);
             // 33 special pieces and 256 byte pieces. Type 3 marks a control piece, and eos (2)
             // gets the normal type 1, so the text clean-up would not drop it. The empty text thus
             // shows that the closing eos never gets into the output.
             std::vector<int32_t> types(289, 1);
             for (int i = 0; i < 33; ++i) types[static_cast<size_t>(i)] = i == 2 ? 1 : 3;
             f.set_arr_i32("tokenizer.ggml.token_type", types);
         },
         8000, 0, ORVEL_STATUS_OK, [](Loaded& l, int64_t) { EXPECT_EQ(std::string(orvel_full_text(l.session)), ""); }},
        {"a 135 s clip ends at 135000 ms", [](VoxtralRtGeometry& g) { g.downsample = 1; },
         [](FixtureSpec& f, const VoxtralRtGeometry& g) {
             eos_first(f, g);
             // Tokens of 800 samples instead of 320 bring the clip down from 6750 audio tokens to
             // 2700.
             f.set_u32("stt.frontend.hop_length", 400); // 50 ms tokens
         },
         135 * 16000, 1,
         ORVEL_STATUS_OK, [](Loaded& l, int64_t) { EXPECT_EQ(l.s().segments.at(0).t1_ms, 135000); }},
        {"past the positions: 17 before the mel",
         [](VoxtralRtGeometry& g) { g.max_positions = 70; }, [](FixtureSpec&, const VoxtralRtGeometry&) {}, 16000, 1,
         ORVEL_STATUS_AUDIO_TOO_LONG,
         [](Loaded& l, int64_t) {
             EXPECT_EQ(l.s().mel_us, 0);
             EXPECT_TRUE(l.s().segments.empty());
         }},
        {"3000 tokens grow the cache to 4096", [](VoxtralRtGeometry& g) { g.downsample = 1; },
         [](FixtureSpec& f, const VoxtralRtGeometry& g) { repeating(f, g); }, (3000 - 49) * 320, 8, ORVEL_STATUS_OK,
         [](Loaded& l, int64_t) { EXPECT_EQ(l.s().kv.n_ctx, 4096); }},
        {"just below 2048 with 8 drafts", [](VoxtralRtGeometry& g) { g.downsample = 1; },
         [](FixtureSpec& f, const VoxtralRtGeometry& g) { repeating(f, g); }, (2045 - 49) * 320, 8, ORVEL_STATUS_OK,
         [](Loaded& l, int64_t) { EXPECT_EQ(l.s().kv.n_ctx, 4096); }},
        {"ten pieces, drafts", [](VoxtralRtGeometry&) {},
         [](FixtureSpec& f, const VoxtralRtGeometry& g) {
             // The default pad id 32 would lie outside ten rows, so pad moves to 5, and the size,
             // the types and the embedding table change with it. Bos and eos keep their ids 1 and
             // 2.
             std::vector<std::string> toks = {"<unk>", "<s>", "</s>", "a", "b", "[PAD]", "c", "d", "e", "f"};
             f.set_arr_str("tokenizer.ggml.tokens", toks)
                 .set_arr_i32("tokenizer.ggml.token_type", {3, 3, 3, 1, 1, 3, 1, 1, 1, 1})
                 .set_u32("stt.voxtral_realtime.decoder.vocab_size", 10)
                 .set_u32("stt.voxtral_realtime.streaming_pad_token_id", 5)
                 .remove_tensor("dec.token_embd.weight")
                 .add_tensor("dec.token_embd.weight", {g.hidden, 10}, GGML_TYPE_F32, 0.3f);
         },
         12000, 8, ORVEL_STATUS_OK, [](Loaded& l, int64_t) { EXPECT_TRUE(l.s().has_result); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralRtGeometry g;
        c.geom(g);
        FixtureSpec spec = orvel::test::make_voxtral_rt_fixture(g);
        c.mutate(spec, g);
        Loaded l;
        open_spec(l, spec);
        const auto audio = speechlike(c.samples, 7);
        LogCapture log;
        EXPECT_EQ(run_once(l.session, audio, c.n_draft), c.want) << log.joined();
        c.check(l, c.samples);
    }
}

TEST(VoxtralRtRun, RunsAgainAbortsAndRefuses) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const auto audio = speechlike(12000, 5);
    ASSERT_EQ(run_once(l.session, audio), ORVEL_STATUS_OK);
    const std::string first = orvel_full_text(l.session);
    ASSERT_EQ(l.s().segments.size(), 1u);
    // 12000 samples / 16 = 750 ms.
    EXPECT_EQ(l.s().segments[0].t1_ms, 750);
    // Again, and from a session whose record carries no context request.
    ASSERT_EQ(run_once(l.session, audio, 0), ORVEL_STATUS_OK);
    EXPECT_EQ(std::string(orvel_full_text(l.session)), first);
    EXPECT_EQ(l.s().segments.size(), 1u);
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    // A record of 16 bytes ends before the later fields, so the session has to open and run with
    // defaults for them.
    sp.struct_size = 16;
    sp.n_threads = 2;
    orvel_session* s16 = nullptr;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &s16), ORVEL_STATUS_OK);
    ASSERT_EQ(run_once(s16, audio), ORVEL_STATUS_OK);
    EXPECT_EQ(std::string(orvel_full_text(s16)), first);
    orvel_session_free(s16);

    // True from the second poll on: the first decoding step.
    struct Count {
        int polls = 0;
    } count;
    orvel_set_abort_callback(
        l.session, [](void* u) { return ++static_cast<Count*>(u)->polls >= 2; }, &count);
    for (int32_t k : {0, 3}) {
        // Without the reset the second round's very first poll would already return true and stop
        // the run earlier than meant.
        count.polls = 0;
        EXPECT_EQ(run_once(l.session, audio, k), ORVEL_STATUS_ABORTED) << k;
        EXPECT_TRUE(orvel_was_aborted(l.session));
    }
    // Cleared so that the refusals below come from the arguments alone, and because count is a
    // local of this test.
    orvel_set_abort_callback(l.session, nullptr, nullptr);
    EXPECT_EQ(orvel_run(l.session, nullptr, 10, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(orvel_run(l.session, audio.data(), 0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
}

} // namespace
