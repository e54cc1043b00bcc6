// The shared steps of a greedy decode run: the one-sequence step loop over a
// scripted step graph, cache reuse and growth, the room and id checks, the
// prompt pass's inputs and the output's close.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/model.h"
#include "layers/lm_run.h"
#include "lm_scripted_step.h"
#include "support/test_util.h"

namespace {

using namespace orvel;
using orvel::test::LmScriptedStep;
using orvel::test::LogCapture;

// Scripts that contain this id end the loop early. The seed token 7 and the other scripted ids
// differ from it, so only an explicit EOS stops a decode that way.
constexpr int32_t EOS = 2;
constexpr int NCTX = 8, VOCAB = 32;

// The initialiser is positional, so its order has to follow StepIO's field order. The last value
// is the context size that bounds the loop.
lm_run::StepIO single_io(const LmScriptedStep& step) {
    return {step.io.tok, step.io.pos, step.io.pos64, step.io.mask, step.io.argmax, step.io.graph, NCTX};
}

// Abort callback that says yes on every call, so the first poll already ends a decode.
bool always(void*) { return true; }

// Options for a decode whose first fed token goes to row `start`. Polling is off unless asked for,
// and fields not named here keep StepOpts' own defaults.
lm_run::StepOpts opts_at(int32_t start, int32_t max_new, bool poll = false) {
    lm_run::StepOpts o;
    o.start = start;
    o.eos = EOS;
    o.max_new = max_new;
    o.poll_abort = poll;
    return o;
}

// Token 7 stands for the token a prompt pass has already chosen, so it is in the list before any
// step runs. Each step feeds the list's last token and appends one, which is why want_steps is one
// less than the length of `want` in each case.
TEST(LmRunStepLoop, StopsAtEosCapAndContext) {
    struct Case {
        const char* what;
        std::vector<int32_t> script;
        int32_t start, max_new;
        std::vector<int32_t> want; // the list afterwards, the first token (7) included
        int32_t want_steps;
    };
    // With 8 rows and start 5, steps run at rows 5, 6 and 7 and append 8, 9 and 10; start 8 leaves
    // no row at all. With a cap of 3, token 7 uses one place and leaves two steps.
    const Case cases[] = {
        {"eos ends it and stays in the list", {8, 9, EOS, 11}, 3, 256, {7, 8, 9, EOS}, 3},
        {"the cap counts the first token", {8, 9, 10, 11}, 3, 3, {7, 8, 9}, 2},
        {"the context ends it at its last row", {8, 9, 10, 11, 12, 13}, 5, 256, {7, 8, 9, 10}, 3},
        {"a prompt filling the context feeds nothing", {8}, NCTX, 256, {7}, 0},
        {"a first token at the cap feeds nothing", {8}, 3, 1, {7}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LmScriptedStep step(1, NCTX, VOCAB, {c.script});
        orvel_session session;
        causal_lm::KvCache kv;
        kv.n_past = c.start;
        std::vector<int32_t> tokens = {7};
        const lm_run::StepOpts opts = opts_at(c.start, c.max_new);
        // Starts at -1 so that the cases expecting 0 steps fail if the loop returns early without
        // writing the count.
        int32_t steps = -1;
        ASSERT_EQ(lm_run::step_loop(&session, step.sched, single_io(step), opts, tokens, kv, &steps),
                  ORVEL_STATUS_OK);
        EXPECT_EQ(tokens, c.want);
        EXPECT_EQ(steps, c.want_steps);
        // This has to be an ASSERT: the loop below reads want[k] for each fed step, and the exact
        // count keeps k inside that list.
        ASSERT_EQ(step.fed.size(), static_cast<size_t>(c.want_steps));
        EXPECT_EQ(kv.n_past, c.start + c.want_steps);
        for (size_t k = 0; k < step.fed.size(); ++k) {
            // Each step feeds the last token at the next position, with the
            // mask open up to it and shut past it.
            EXPECT_EQ(step.fed[k].tok[0], c.want[k]);
            EXPECT_EQ(step.fed[k].pos[0], c.start + static_cast<int32_t>(k));
            EXPECT_EQ(step.fed[k].row[0], c.start + static_cast<int64_t>(k));
            // An entry of 0 is open, and anything else counts as shut. With start 3, step 0 opens
            // entries 0 to 3 and step 1 opens entry 4 as well.
            for (int j = 0; j < NCTX; ++j)
                EXPECT_EQ(step.fed[k].mask[j] == 0.0f, j <= c.start + static_cast<int>(k)) << "k " << k << " j " << j;
        }
    }
}

TEST(LmRunStepLoop, AbortPollOnlyWhenAsked) {
    for (const bool poll : {false, true}) {
        SCOPED_TRACE(poll ? "polled" : "not polled");
        LmScriptedStep step(1, NCTX, VOCAB, {{8, 9, EOS}});
        orvel_session session;
        session.abort_callback = always;
        causal_lm::KvCache kv;
        std::vector<int32_t> tokens = {7};
        const lm_run::StepOpts opts = opts_at(2, 256, poll);
        // The step count argument is left out here, since the loop takes it as optional.
        EXPECT_EQ(lm_run::step_loop(&session, step.sched, single_io(step), opts, tokens, kv),
                  poll ? ORVEL_STATUS_ABORTED : ORVEL_STATUS_OK);
        EXPECT_EQ(session.aborted, poll);
        // The poll comes before the first step's token is added, so an aborted run keeps only the
        // seed token. Without polling the same callback is ignored and the script runs to EOS.
        const std::vector<int32_t> want = poll ? std::vector<int32_t>{7} : std::vector<int32_t>{7, 8, 9, EOS};
        EXPECT_EQ(tokens, want);
    }
    // A failed computation is 4, logged, and keeps what came before it.
    LmScriptedStep step(1, NCTX, VOCAB, {{8, 9, 10}});
    // Steps are numbered from zero: step 0 succeeds and appends 8, then step 1 fails. The list is
    // therefore {7, 8}, and n_past is start 2 plus the one completed step.
    step.fail_at(1);
    orvel_session session;
    causal_lm::KvCache kv;
    std::vector<int32_t> tokens = {7};
    const lm_run::StepOpts opts = opts_at(2, 256);
    LogCapture log;
    EXPECT_EQ(lm_run::step_loop(&session, step.sched, single_io(step), opts, tokens, kv),
              ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("step graph compute failed")) << log.joined();
    EXPECT_EQ(tokens, (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(kv.n_past, 3);
}

// Owns the backend for one test. Declared first in a test, it is destroyed last, after the locals
// that were made from it.
struct Cpu {
    Cpu() : be(ggml_backend_cpu_init()) {}
    ~Cpu() { ggml_backend_free(be); }
    ggml_backend_t be;
};

TEST(LmRunCaches, KeptWhenTheyFitElseReplaced) {
    Cpu cpu;
    const lm_run::CacheShape f16{2, 4, 3, GGML_TYPE_F16};
    causal_lm::KvCache kv;
    ASSERT_EQ(lm_run::ensure_cache(kv, cpu.be, 2048, f16, "t"), ORVEL_STATUS_OK);
    ggml_backend_buffer_t first = kv.buffer;
    // Non-zero bytes and a stale n_past make a reset visible: a reused buffer that was not cleared
    // would still hold 0x5a.
    std::vector<uint8_t> junk(ggml_nbytes(kv.k), 0x5a);
    ggml_backend_tensor_set(kv.k, junk.data(), 0, junk.size());
    kv.n_past = 99;
    // Fewer rows: the same buffer, zeroed.
    ASSERT_EQ(lm_run::ensure_cache(kv, cpu.be, 1024, f16, "t"), ORVEL_STATUS_OK);
    EXPECT_EQ(kv.buffer, first);
    // The kept cache still reports its allocated 2048 rows, not the 1024 just asked for, so later
    // requests are measured against its real size.
    EXPECT_EQ(kv.n_ctx, 2048);
    EXPECT_EQ(kv.n_past, 0);
    // Filled with 1 so that a read which wrote nothing could not pass for a zeroed cache.
    std::vector<uint8_t> back(junk.size(), 1);
    ggml_backend_tensor_get(kv.k, back.data(), 0, back.size());
    EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0));
    // More rows or another type: a new cache.
    ASSERT_EQ(lm_run::ensure_cache(kv, cpu.be, 4096, f16, "t"), ORVEL_STATUS_OK);
    EXPECT_EQ(kv.n_ctx, 4096);
    // 1024 rows would fit in the 4096 held, so the type alone forces the replacement, and n_ctx
    // falling to 1024 shows that a new cache was made.
    lm_run::CacheShape f32 = f16;
    f32.type = GGML_TYPE_F32;
    ASSERT_EQ(lm_run::ensure_cache(kv, cpu.be, 1024, f32, "t"), ORVEL_STATUS_OK);
    EXPECT_EQ(kv.k->type, GGML_TYPE_F32);
    EXPECT_EQ(kv.n_ctx, 1024);

    // A batched cache is kept only at its own geometry.
    causal_lm::KvCache kb;
    ASSERT_EQ(lm_run::ensure_cache_batched(kb, cpu.be, 1024, 3, f16, "t"), ORVEL_STATUS_OK);
    first = kb.buffer;
    ASSERT_EQ(lm_run::ensure_cache_batched(kb, cpu.be, 1024, 3, f16, "t"), ORVEL_STATUS_OK);
    EXPECT_EQ(kb.buffer, first);
    ASSERT_EQ(lm_run::ensure_cache_batched(kb, cpu.be, 1024, 4, f16, "t"), ORVEL_STATUS_OK);
    EXPECT_EQ(kb.n_batch, 4);
    // Fewer rows also replace a batched cache, unlike the single one above, which kept its larger
    // buffer.
    ASSERT_EQ(lm_run::ensure_cache_batched(kb, cpu.be, 512, 4, f16, "t"), ORVEL_STATUS_OK);
    EXPECT_EQ(kb.n_ctx, 512);
    // A single cache never stands in for a batched one.
    ASSERT_EQ(lm_run::ensure_cache_batched(kv, cpu.be, 1024, 2, f32, "t"), ORVEL_STATUS_OK);
    // kv already had 1024 rows of F32, so the batch count is what rules out reuse here.
    EXPECT_EQ(kv.n_batch, 2);
    // The caches go before the Cpu destructor frees the backend that their buffers came from.
    kv.free();
    kb.free();

    EXPECT_EQ(lm_run::cache_rows_for(1), 1024);
    EXPECT_EQ(lm_run::cache_rows_for(1024), 1024);
    EXPECT_EQ(lm_run::cache_rows_for(1025), 2048);
    // Huge requests are capped at 2^30, the largest power of two an int32_t can hold, so rounding
    // up cannot overflow.
    EXPECT_EQ(lm_run::cache_rows_for(int64_t(1) << 40), INT32_MAX / 2 + 1);
    // A request of 0 or one above the 4096 limit gives the limit; a smaller one is kept.
    EXPECT_EQ(lm_run::session_context(0, 4096), 4096);
    EXPECT_EQ(lm_run::session_context(5000, 4096), 4096);
    EXPECT_EQ(lm_run::session_context(2000, 4096), 2000);
}

TEST(LmRunChecks, RoomIdsCloseAndTies) {
    {
        LogCapture log;
        // 300 + 15 + 256 = 571 fits exactly, so the bound is inclusive; 570 is one short.
        EXPECT_EQ(lm_run::check_room("fam run", 300, 15, 256, 571), ORVEL_STATUS_OK);
        EXPECT_EQ(lm_run::check_room("fam run", 300, 15, 256, 570), ORVEL_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("fam run: input too long \xe2\x80\x94 300 audio + 15 prompt tokens leave no room for "
                                 "output within the 570-token context (need 571)."))
            << log.joined();
    }
    {
        LogCapture log;
        // With a vocabulary of 10 the valid ids are 0 to 9, so 10 is the first one refused, and
        // negative ids are refused too.
        EXPECT_EQ(lm_run::check_ids("fam run", {0, 5, 9}, 10), ORVEL_STATUS_OK);
        EXPECT_EQ(lm_run::check_ids("fam run", {0, 10}, 10), ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(lm_run::check_ids("fam run", {-1}, 10), ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("fam run: prompt token 10 is outside the vocabulary of 10")) << log.joined();
    }
    {
        LogCapture log;
        std::vector<int32_t> ended = {4, 5, EOS};
        // The return value says whether the output was cut off. A closing EOS is removed and gives
        // false; a list without one is left as it is, logged and gives true.
        EXPECT_FALSE(lm_run::close_output(ended, EOS, "fam run"));
        EXPECT_EQ(ended, (std::vector<int32_t>{4, 5}));
        std::vector<int32_t> cut = {4, 5, 6};
        EXPECT_TRUE(lm_run::close_output(cut, EOS, "fam run"));
        EXPECT_EQ(cut, (std::vector<int32_t>{4, 5, 6}));
        EXPECT_TRUE(log.contains("fam run: output truncated at 3 tokens")) << log.joined();
    }
    const float tie[] = {1.0f, 3.0f, 0.5f, 3.0f, 2.0f};
    EXPECT_EQ(lm_run::argmax_last(tie, 5), 3); // ggml's rule: the last of equal maxima
    EXPECT_EQ(lm_run::argmax_last(tie, 1), 0);
    // 3,000,000,000 samples * 1000 / 16000 = 187,500,000 ms. The sample count alone exceeds 32
    // bits, so the arithmetic has to be 64-bit. A rate of 0 gives 0 instead of a division.
    EXPECT_EQ(lm_run::segment_end_ms(3'000'000'000LL, 16000), 187'500'000);
    EXPECT_EQ(lm_run::segment_end_ms(10, 0), 0);
}

TEST(LmRunPrompt, PositionsAndCausalMask) {
    Cpu cpu;
    // Room for tensor headers only, as no_alloc is true. The data gets its storage from
    // ggml_backend_alloc_ctx_tensors, which must run before any input is set.
    ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 5);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 5, 5);
    ggml_tensor* logits = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu.be);
    lm_run::set_prompt_inputs(pos, mask, 5);
    std::vector<int32_t> pv(5);
    ggml_backend_tensor_get(pos, pv.data(), 0, ggml_nbytes(pos));
    EXPECT_EQ(pv, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    std::vector<ggml_fp16_t> mv(25);
    ggml_backend_tensor_get(mask, mv.data(), 0, ggml_nbytes(mask));
    // Row i is the query and column j the key. Row 2 has zeros in columns 0 to 2 and minus
    // infinity in columns 3 and 4.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            const float v = ggml_fp16_to_fp32(mv[static_cast<size_t>(i * 5 + j)]);
            if (j <= i) {
                EXPECT_EQ(v, 0.0f) << i << "," << j;
            } else {
                EXPECT_TRUE(std::isinf(v) && v < 0) << i << "," << j;
            }
        }
    // The first row of a [4, 2] logits tensor, or all eight values.
    const float lv[] = {0.0f, 2.0f, 2.0f, 1.0f, 9.0f, 0.0f, 0.0f, 0.0f};
    ggml_backend_tensor_set(logits, lv, 0, sizeof lv);
    // Within the first four values, 2.0 stands at indices 1 and 2 and the later one wins. Over all
    // eight, the 9.0 at index 4 wins.
    EXPECT_EQ(lm_run::first_token(logits, 4), 2);
    EXPECT_EQ(lm_run::first_token(logits), 4);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
}

} // namespace
