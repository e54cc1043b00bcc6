// Offline Moonshine runs: greedy ids against the PyTorch reference at the
// end-of-stream token and at the position cap, the first step ending the
// decode, the tie rule, aborts, the fixed step graph of GPU-class backends
// against the per-token path, reuse of the session's KV cache, and long
// inputs' soft-max attention in row blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/backends.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "models/moonshine/graphs.h"
#include "models/moonshine/model.h"
#include "moonshine_fixture.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::MoonshineCase;
using orvel::test::MoonshineGeometry;

// Decodes fixed test audio with a tiny model and compares ids, status and segment count with a
// reference decode, with another decode path, or with an earlier run of the same session. The
// reference result for the first clip is computed once and shared, and several tests derive their
// expected ids from it by cutting or replacing. Backend overrides switch between the per-token
// path and the fixed step graph, and must be cleared before a later run can count as the plain CPU
// one. The last test compares encoder outputs and graph memory instead of ids.
const std::vector<float>& audio_a() {
    static const std::vector<float> a = orvel::test::moonshine_audio(4000, 7);
    return a;
}
// Shorter than the first clip, 186 encoder frames against 248, so switching between the two
// changes the encoder length a session has to handle.
const std::vector<float>& audio_b() {
    static const std::vector<float> b = orvel::test::moonshine_audio(3000, 11);
    return b;
}

struct Outcome {
    orvel_status status = ORVEL_STATUS_OK;
    std::vector<int32_t> ids;
    int32_t n_segments = 0;
    // Compares status and ids; n_segments is left out and checked separately where it matters.
    bool operator==(const Outcome& o) const { return status == o.status && ids == o.ids; }
};

Outcome run_on(orvel_session* s, const std::vector<float>& a) {
    Outcome o;
    o.status = orvel_run(s, a.data(), static_cast<int32_t>(a.size()), nullptr);
    // The ids are recovered from the transcript, which works because the fixture's pieces spell
    // out their own number.
    o.ids = orvel::test::ids_of_text(orvel_full_text(s));
    o.n_segments = orvel_n_segments(s);
    return o;
}

// The base fixture's reference decode of audio A, computed once.
struct Base {
    std::vector<int32_t> ids;
    bool eos = false;
};
// A function-local static, so the reference decode runs on first use and later calls in the same
// process reuse it.
const Base& base() {
    static const Base b = [] {
        Base r;
        MoonshineCase mc;
        mc.spec = orvel::test::make_moonshine_fixture(mc.g);
        // The reference reads its audio from the case's directory, so the clip is stored before it
        // runs.
        mc.set_audio(audio_a());
        std::string out;
        // Writes the files without loading them: the engine is not needed for a reference decode.
        orvel::test::write_moonshine_fixture(mc.spec, mc.g, mc.dir.path());
        EXPECT_TRUE(mc.reference(r.ids, r.eos, "-", 1e-4, &out)) << out;
        return r;
    }();
    return b;
}

TEST(MoonshineRun, GreedyIdsMatchTheReference) {
    const Base& ref = base();
    // A failed reference run can leave the list empty, and the code below indexes into it.
    ASSERT_FALSE(ref.ids.empty());
    // The base fixture as it stands.
    {
        MoonshineCase mc;
        mc.spec = orvel::test::make_moonshine_fixture(mc.g);
        ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
        LogCapture log;
        const Outcome o = run_on(mc.session, audio_a());
        EXPECT_EQ(o.ids, ref.ids);
        // The reference also decides how the run must end: at its end token, or cut off at the
        // position cap.
        EXPECT_EQ(o.status, ref.eos ? ORVEL_STATUS_OK : ORVEL_STATUS_OUTPUT_TRUNCATED);
        if (!ref.eos) {
            EXPECT_TRUE(mc.session->truncated);
            EXPECT_EQ(o.n_segments, 1);
            EXPECT_TRUE(log.contains("moonshine run: output truncated at 24 tokens — decode reached the position cap "
                                     "(24) before end-of-stream"))
                << log.joined();
        }
    }
    // Another end-of-stream id leaves the network alone: the decode is the
    // reference's up to the first time that id comes out.
    size_t k = 1;
    // Finds the first position whose id has not occurred before it. With ids 5 5 7, position 1
    // repeats 5 and is skipped, so k is 2; making 7 the end token then stops the decode after 5 5.
    // A repeated id would stop it at its earlier occurrence.
    while (k < ref.ids.size() && std::count(ref.ids.begin(), ref.ids.begin() + static_cast<long>(k), ref.ids[k]) > 0)
        ++k;
    ASSERT_LT(k, ref.ids.size()) << "the fixture's decode repeats one id";
    const struct {
        const char* what;
        int32_t eos;
        std::vector<int32_t> want;
    } cases[] = {
        {"eos reached", ref.ids[k], std::vector<int32_t>(ref.ids.begin(), ref.ids.begin() + static_cast<long>(k))},
        {"eos at the first step", ref.ids[0], {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MoonshineCase mc;
        mc.g.eos = c.eos;
        mc.spec = orvel::test::make_moonshine_fixture(mc.g);
        ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
        const Outcome o = run_on(mc.session, audio_a());
        EXPECT_EQ(o.status, ORVEL_STATUS_OK);
        EXPECT_EQ(o.ids, c.want);
        // A decode that ends at its first step succeeds with no segment at all, not with one empty
        // segment.
        EXPECT_EQ(o.n_segments, c.want.empty() ? 0 : 1);
        EXPECT_FALSE(mc.session->truncated);
        if (c.want.empty()) {
            EXPECT_STREQ(orvel_full_text(mc.session), "");
        }
    }
}

TEST(MoonshineRun, EqualMaximaGoToTheLastId) {
    const Base& ref = base();
    ASSERT_FALSE(ref.ids.empty());
    const int32_t t = ref.ids[0];
    MoonshineGeometry g;
    int32_t u = -1;
    // Walks down from the highest id and keeps overwriting u, so the lowest suitable id above t
    // remains. It must lie above t to win the tie, and must not be the end token, the start token
    // or an id the reference already uses, or the replacement below would be ambiguous.
    for (int32_t v = g.vocab - 1; v > t; --v)
        if (v != g.eos && v != g.start && std::find(ref.ids.begin(), ref.ids.end(), v) == ref.ids.end()) u = v;
    ASSERT_GE(u, 0) << "no free id above the first token";
    MoonshineCase mc;
    mc.spec = orvel::test::make_moonshine_fixture(mc.g);
    // Row u becomes a copy of row t: the two logits are equal at every step.
    std::vector<float> emb = mc.spec.tensor("dec.token_embd.weight").values;
    const size_t D = static_cast<size_t>(g.d);
    // Rows are D = 24 floats long: for t = 3 and u = 5, floats 72 to 95 are copied over 120 to
    // 143.
    std::copy(emb.begin() + static_cast<long>(t * D), emb.begin() + static_cast<long>((t + 1) * D),
              emb.begin() + static_cast<long>(u * D));
    mc.spec.set_tensor_values("dec.token_embd.weight", emb);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    // The output head is tied to this embedding, so equal rows score equally; fed back as input, u
    // also embeds to the same vector as t. The decode therefore runs as before, with u wherever t
    // stood.
    std::vector<int32_t> want = ref.ids;
    std::replace(want.begin(), want.end(), t, u);
    for (const orvel::BackendKind kind : {orvel::BackendKind::Cpu, orvel::BackendKind::Vulkan}) {
        orvel::testing::set_backend_kind_override(kind);
        EXPECT_EQ(run_on(mc.session, audio_a()).ids, want) << static_cast<int>(kind);
    }
    orvel::testing::clear_backend_kind_override();
    // The reference must settle the tie the same way, on the changed weights that the load above
    // wrote to the directory.
    mc.set_audio(audio_a());
    std::vector<int32_t> ids;
    bool eos = false;
    std::string out;
    ASSERT_TRUE(mc.reference(ids, eos, "-", 1e-4, &out)) << out;
    EXPECT_EQ(ids, want);
}

TEST(MoonshineRun, AbortAndShortInput) {
    MoonshineCase mc;
    mc.spec = orvel::test::make_moonshine_fixture(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    for (int at : {1, 3}) {
        SCOPED_TRACE(at);
        int polls = 0;
        // Carries the counter and the limit through the single user pointer, since the callback
        // cannot capture them.
        struct Ctx {
            int* polls;
            int at;
        } ctx{&polls, at};
        mc.session->abort_callback = [](void* p) {
            auto* c = static_cast<Ctx*>(p);
            return ++*c->polls >= c->at;
        };
        mc.session->abort_user_data = &ctx;
        EXPECT_EQ(orvel_run(mc.session, audio_a().data(), static_cast<int32_t>(audio_a().size()), nullptr),
                  ORVEL_STATUS_ABORTED);
        EXPECT_TRUE(mc.session->aborted);
        // The run stops at the poll that answered true and does not ask again.
        EXPECT_EQ(polls, at);
    }
    // The context went out of scope with the loop while the session still holds its address, so
    // the callback is removed before the next run.
    mc.session->abort_callback = nullptr;
    // Shorter than the first stem kernel: the caller's input, not a model fault.
    const std::vector<float> tiny(7, 0.1f);
    for (const orvel::BackendKind kind : {orvel::BackendKind::Cpu, orvel::BackendKind::Vulkan}) {
        orvel::testing::set_backend_kind_override(kind);
        LogCapture log;
        EXPECT_EQ(orvel_run(mc.session, tiny.data(), 7, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("input too short (n_samples=7 produces T_enc<=0)")) << log.joined();
    }
    orvel::testing::clear_backend_kind_override();
}

TEST(MoonshineRun, FixedStepGraphDecodesAsThePerTokenPath) {
    // The last row goes past the smallest cache length: step_kv_len gives 64 for 24 positions but
    // 128 for 70. Padding to a multiple of 8 widens the heads from 12 to 16.
    const struct {
        const char* what;
        int32_t pad;
        int32_t precision;
        int32_t max_pos;
    } cases[] = {
        {"plain", 0, 0, 24},
        {"padded heads, F16 cache", 8, 2, 24},
        {"cap above 64", 0, 0, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MoonshineCase mc;
        mc.g.pad_multiple = c.pad;
        mc.g.max_pos = c.max_pos;
        mc.spec = orvel::test::make_moonshine_fixture(mc.g);
        ASSERT_EQ(mc.open(c.precision), ORVEL_STATUS_OK);
        // Taken before any override is set, so this is the per-token result the other paths must
        // reproduce.
        const Outcome per_token = run_on(mc.session, audio_a());
        ASSERT_FALSE(per_token.ids.empty());
        for (const orvel::BackendKind kind : {orvel::BackendKind::Vulkan, orvel::BackendKind::Metal}) {
            orvel::testing::set_backend_kind_override(kind);
            // A fresh session: on Metal its decoder starts on the soft-max path.
            orvel_session* s = nullptr;
            orvel_session_params sp;
            orvel_session_params_init(&sp);
            // Same cache precision as the baseline session, so that the decode path is what
            // differs.
            sp.precision = c.precision;
            sp.n_threads = 2;
            ASSERT_EQ(orvel_session_init(mc.model, &sp, &s), ORVEL_STATUS_OK);
            EXPECT_TRUE(run_on(s, audio_a()) == per_token) << static_cast<int>(kind);
            orvel_session_free(s);
        }
        orvel::testing::clear_backend_kind_override();
    }
}

TEST(MoonshineRun, CacheIsReusedAcrossRuns) {
    MoonshineCase mc;
    mc.spec = orvel::test::make_moonshine_fixture(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    auto* ms = static_cast<orvel::moonshine::MoonshineSession*>(mc.session);
    const Outcome a = run_on(mc.session, audio_a());
    // Keeps the tensor's address; finding the same one after the second run shows that the cache
    // was not built anew.
    const ggml_tensor* cache = ms->kv.self_k;
    EXPECT_TRUE(run_on(mc.session, audio_a()) == a);
    EXPECT_EQ(ms->kv.self_k, cache) << "same T_enc: the cache is kept";

    orvel_session* fresh = nullptr;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orvel_session_init(mc.model, &sp, &fresh), ORVEL_STATUS_OK);
    // The expected result for the second clip comes from a session that has never seen the first,
    // so leftovers in the reused session would show up as a difference.
    const Outcome b_fresh = run_on(fresh, audio_b());
    orvel_session_free(fresh);
    const Outcome b = run_on(mc.session, audio_b());
    EXPECT_TRUE(b == b_fresh);
    EXPECT_NE(ms->T_enc, 0);
    EXPECT_TRUE(run_on(mc.session, audio_a()) == a);

    // A batch leaves a batched cache behind; a run of the same length reuses it.
    orvel::testing::set_backend_kind_override(orvel::BackendKind::Vulkan);
    const Outcome a_fixed = run_on(mc.session, audio_a());
    const float* inputs[] = {audio_a().data(), audio_b().data()};
    const int32_t counts[] = {static_cast<int32_t>(audio_a().size()), static_cast<int32_t>(audio_b().size())};
    ASSERT_EQ(orvel_run_batch(mc.session, inputs, counts, 2, nullptr), ORVEL_STATUS_OK);
    EXPECT_EQ(ms->kv.n_batch, 2);
    EXPECT_TRUE(run_on(mc.session, audio_a()) == a_fixed);
    orvel::testing::clear_backend_kind_override();
    // Back on the per-token path, after the fixed graph and a batch have both used this session's
    // cache.
    EXPECT_TRUE(run_on(mc.session, audio_a()) == a);
}

} // namespace

namespace {

// Bytes the soft-max encoder graph of n samples asks for on the CPU backend.
size_t soft_max_encoder_bytes(const orvel::moonshine::MoonshineModel& m, int32_t n) {
    ggml_init_params ip{};
    // 16 MiB for tensor and graph records only: no_alloc keeps the tensor data out of this
    // context.
    ip.mem_size = 16u << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    const orvel::moonshine::MoonshineEncoderGraph eg =
        orvel::moonshine::build_encoder_graph(ctx, m.weights, m.hparams, n, false);
    // Stays 0 if the graph cannot be built or reserved, which the caller checks for.
    size_t bytes = 0;
    if (eg.graph != nullptr) {
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        // Reserving lays out the graph's buffers without computing anything, so long inputs can be
        // measured cheaply.
        if (ggml_gallocr_reserve(ga, eg.graph)) bytes = ggml_gallocr_get_buffer_size(ga, 0);
        ggml_gallocr_free(ga);
    }
    ggml_free(ctx);
    return bytes;
}

} // namespace

// A long input's soft-max attention goes through its query rows in blocks:
// the encoder output matches the host attention's, and the graph's memory
// grows about linearly with the length instead of with its square.
TEST(MoonshineRun, LongInputSoftMaxRunsInRowBlocks) {
    MoonshineCase mc;
    mc.spec = orvel::test::make_moonshine_fixture(mc.g);
    ASSERT_EQ(mc.open(0), ORVEL_STATUS_OK);
    auto* ms = static_cast<orvel::moonshine::MoonshineSession*>(mc.session);
    // 3000 encoder frames of 2 heads: past one block of scores.
    const std::vector<float> audio = orvel::test::moonshine_audio(48000, 5);
    std::vector<float> enc[2];
    // Round 0 uses soft-max and round 1 flash attention on the same session, so the weights and
    // audio are identical.
    for (int flash = 0; flash < 2; ++flash) {
        ms->enc_flash = flash != 0;
        const orvel_status st = orvel_run(mc.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        ASSERT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << st;
        enc[flash] = ms->enc_out_host;
    }
    // 48000 samples shrink to 11999, 5998 and then 2998 frames.
    ASSERT_EQ(ms->T_enc, 2998);
    ASSERT_EQ(enc[0].size(), enc[1].size());
    int bad = 0;
    // The tolerance is absolute near zero and relative for large values. Writing the test as a
    // negated <= makes a NaN count as bad. Every bad element is counted, but only the first five
    // are reported.
    for (size_t i = 0; i < enc[0].size(); ++i)
        if (!(std::fabs(enc[0][i] - enc[1][i]) <= 1e-4f * (1.0f + std::fabs(enc[1][i]))) && bad++ < 5)
            ADD_FAILURE() << "element " << i << ": " << enc[0][i] << " vs " << enc[1][i];
    EXPECT_EQ(bad, 0);

    const auto& m = *static_cast<const orvel::moonshine::MoonshineModel*>(mc.model);
    const size_t one = soft_max_encoder_bytes(m, 48000), two = soft_max_encoder_bytes(m, 96000);
    ASSERT_GT(one, 0u);
    // Twice the samples give 5998 frames, about double. A full score matrix would grow about
    // fourfold, so a limit of 2.2 tells the two apart and leaves some slack.
    EXPECT_LT(static_cast<double>(two), 2.2 * static_cast<double>(one)) << one << " then " << two << " bytes";
}
