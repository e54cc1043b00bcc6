// The batched encoder-decoder step loop on a scripted step graph: each row's
// next token is looked up in its own table by the token fed to it, and the
// graph echoes what the loop uploaded (tokens, both position widths, the
// mask) so every step can be checked.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conformer/graph_harness.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/encdec_step_loop.h"
#include "support/test_util.h"

namespace {

using orvel::EncDecStepIO;
using orvel::test::LogCapture;
using orvel::test::TensorSet;

constexpr int V = 16;       // vocabulary
constexpr int kEos = 1;
constexpr int kLoop = 3;    // a row whose script runs out repeats this token forever
constexpr int kAfterEos = 9; // what a finished row's table answers to eos: never stored
constexpr int kEcho = 1024; // positions the echo of the 64-bit positions can show

// What the graph saw in one computation.
struct Seen {
    int kv_len = 0;
    std::vector<int> tok, pos;
    std::vector<int> pos64_rows; // rows of the echo table the 64-bit positions wrote
    std::vector<float> mask;     // B x kv_len
};

// Row r's script: the tokens it produces, in order, starting after the last
// prompt token; eos ends it.
using Scripts = std::vector<std::vector<int>>;

// A fake decoder that stands in for a model. Each build makes a fresh step graph in ctx_, while
// the next-token table and the ramp live in consts_ for the object's whole life. During a
// computation the scheduler's eval callback reads the echo nodes back into seen. The scheduler and
// the functions from fn() hold a raw pointer to the object, so it has to stay at one address and
// outlive the loop run.
class ScriptedDecoder {
public:
    // prompt_tail holds, for each row, the last prompt token that will be fed, because the
    // script's first token is the answer to it. Answers depend on the fed token alone, so a script
    // cannot give one token two different successors: the later entry would overwrite the earlier
    // one.
    ScriptedDecoder(int B, const std::vector<int>& prompt_tail, const Scripts& scripts) : B_(B) {
        be_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(be_, 1);
        // 256 is the graph size the scheduler makes room for; a step graph has under twenty
        // tensors.
        sched_ = ggml_backend_sched_new(&be_, nullptr, 1, 256, false, false);
        ggml_backend_sched_set_eval_callback(sched_, &ScriptedDecoder::observe, this);
        consts_ = std::make_unique<TensorSet>(be_);
        // table[r][fed][v] = 1 for v = the scripted next token
        std::vector<float> table(static_cast<size_t>(V) * V * B, 0.0f);
        for (int r = 0; r < B; ++r) {
            // Unscripted tokens answer kLoop, and kLoop answers itself, which is why a script
            // without eos repeats 3 until the budget or kv_max ends the run.
            std::vector<int> next(V, kLoop);
            next[kEos] = kAfterEos;
            int fed = prompt_tail[static_cast<size_t>(r)];
            for (int t : scripts[static_cast<size_t>(r)]) {
                // With tail 7 and script 4, 5, eos this sets next[7] = 4, next[4] = 5 and next[5]
                // = 1; next[1] keeps kAfterEos because nothing follows eos in the script.
                next[fed] = t;
                fed = t;
            }
            // The first ggml dimension is the next token, the second the fed token and the third
            // the row. Row 1 answering 4 to token 7 sets element (1 * 16 + 7) * 16 + 4 = 372.
            for (int f = 0; f < V; ++f) table[(static_cast<size_t>(r) * V + f) * V + next[f]] = 1.0f;
        }
        table_ = consts_->add("table", {V, V, B}, table);
        // Row i of the ramp holds the number i, so looking rows up by an integer tensor returns
        // those integers as floats. Tokens and positions therefore have to stay below kEcho; the
        // longest run here reaches position 99.
        std::vector<float> ramp(kEcho);
        for (int i = 0; i < kEcho; ++i) ramp[i] = static_cast<float>(i);
        ramp_ = consts_->add("ramp", {1, kEcho}, ramp);
        consts_->upload();
    }
    // The scheduler and the constants were made on be_, so both go before it. Without the explicit
    // reset, consts_ would be destroyed as a member after this body, when the backend is already
    // freed.
    ~ScriptedDecoder() {
        ggml_backend_sched_free(sched_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        consts_.reset();
        ggml_backend_free(be_);
    }

    // The step callback; `fail_when` and `mutate` script failures.
    bool build(int kv_len, EncDecStepIO& io) {
        // Recorded before anything can fail, so builds lists the attempted lengths, including a
        // refused one.
        builds.push_back(kv_len);
        if (fail_when && fail_when(kv_len)) return false;
        // This frees the tensors of the previous graph, so pointers from an earlier EncDecStepIO
        // dangle from here on and the record below has to be filled anew in full.
        if (ctx_ != nullptr) ggml_free(ctx_);
        // The last field is no_alloc: the context holds tensor and graph descriptions only, and
        // the scheduler supplies the data memory. The room for 64 tensors also covers the ones a
        // mutate hook adds.
        ggml_init_params p{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(p);
        ggml_tensor* tok = input(ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, B_));
        ggml_tensor* pos = input(ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, B_));
        ggml_tensor* pos64 = input(ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, B_));
        ggml_tensor* mask = input(ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, kv_len, B_));
        // Shaped [1, B], the tokens pick one line from each row's own V x V plane, so a token fed
        // to row 0 is never looked up in row 1's script.
        ggml_tensor* logits = ggml_get_rows(ctx_, table_, ggml_reshape_2d(ctx_, tok, 1, B_)); // [V, 1, B]
        // The picked line is one-hot, so the argmax is exactly the scripted token, with no ties.
        ggml_tensor* argmax = ggml_argmax(ctx_, ggml_reshape_2d(ctx_, logits, V, B_));
        ggml_set_output(argmax);
        ggml_cgraph* gf = ggml_new_graph(ctx_);
        ggml_build_forward_expand(gf, argmax);
        // The echoes are expanded in the order observe relies on: echo_tok opens the step's
        // record, and the other three write into it.
        ggml_build_forward_expand(gf, echo("echo_tok", ggml_get_rows(ctx_, ramp_, tok)));
        ggml_build_forward_expand(gf, echo("echo_pos", ggml_get_rows(ctx_, ramp_, pos)));
        // The 64-bit positions are shown by scattering ones into a zeroed column. Rows at the same
        // position hit the same entry, so two rows at position 5 leave a single mark at 5. The
        // zero fill is needed because graph memory starts with undefined contents.
        ggml_tensor* marks = ggml_fill(ctx_, ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 1, kEcho), 0.0f);
        ggml_tensor* ones = ggml_fill(ctx_, ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 1, B_), 1.0f);
        ggml_build_forward_expand(gf, echo("echo_pos64", ggml_set_rows(ctx_, marks, ones, pos64)));
        ggml_build_forward_expand(gf, echo("echo_mask", ggml_cast(ctx_, mask, GGML_TYPE_F32)));
        // The scheduler still holds the previous graph's allocation, and it has to be dropped
        // before another graph can be allocated.
        ggml_backend_sched_reset(sched_);
        if (!ggml_backend_sched_alloc_graph(sched_, gf)) return false;
        io.tok = tok, io.pos = pos, io.pos64 = pos64, io.mask = mask, io.argmax = argmax, io.graph = gf;
        // Runs after allocation and after the record is filled, so a hook can swap out valid
        // entries, and a tensor it creates gets no memory from the scheduler.
        if (mutate) mutate(kv_len, io, ctx_);
        // The eval callback receives only a tensor, so the length reaches the step record through
        // this field.
        current_kv_ = kv_len;
        return true;
    }
    orvel::EncDecStepFn fn() {
        return [this](int32_t kv_len, EncDecStepIO& io) { return build(kv_len, io); };
    }

    ggml_backend_t backend() const { return be_; }
    ggml_backend_sched_t sched() const { return sched_; }

    std::vector<int> builds;
    std::vector<Seen> seen;
    std::function<bool(int)> fail_when;
    std::function<void(int, EncDecStepIO&, ggml_context*)> mutate;

private:
    ggml_tensor* input(ggml_tensor* t) {
        ggml_set_input(t);
        return t;
    }
    // The name has to begin with "echo_", since observe picks its nodes by that prefix. Marking
    // the tensor as an output keeps its memory from being reused by later nodes.
    ggml_tensor* echo(const char* name, ggml_tensor* t) {
        ggml_set_name(t, name);
        ggml_set_output(t);
        return t;
    }
    // The scheduler calls this twice for a node of interest: with ask true to learn whether its
    // data is wanted, then with ask false once it is computed, where returning false would cancel
    // the rest of the graph. Other nodes thus get false for the question and true for the
    // go-ahead.
    static bool observe(ggml_tensor* t, bool ask, void* user) {
        auto* self = static_cast<ScriptedDecoder*>(user);
        const std::string name = ggml_get_name(t);
        if (name.rfind("echo_", 0) != 0) return !ask;
        if (ask) return true;
        // The echoes are all F32, so the element count and ggml_nbytes describe the same size.
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        // echo_tok comes first in every graph: it opens a new step record
        if (name == "echo_tok") {
            self->seen.emplace_back();
            self->seen.back().kv_len = self->current_kv_;
            for (float f : v) self->seen.back().tok.push_back(static_cast<int>(f));
        } else if (name == "echo_pos") {
            for (float f : v) self->seen.back().pos.push_back(static_cast<int>(f));
        } else if (name == "echo_pos64") {
            for (int i = 0; i < kEcho; ++i)
                if (v[static_cast<size_t>(i)] != 0.0f) self->seen.back().pos64_rows.push_back(i);
        } else {
            self->seen.back().mask = v;
        }
        return true;
    }

    int B_;
    ggml_backend_t be_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    std::unique_ptr<TensorSet> consts_;
    ggml_tensor* table_ = nullptr;
    ggml_tensor* ramp_ = nullptr;
    ggml_context* ctx_ = nullptr;
    int current_kv_ = 0;
};

// steps and truncated start with values no successful run produces, -1 and a lone 7, so a test can
// tell whether the loop wrote them.
struct LoopRun {
    orvel_status status = ORVEL_STATUS_OK;
    std::vector<std::vector<int32_t>> tokens;
    int32_t steps = -1;
    std::vector<uint8_t> truncated = {7};
};

LoopRun run_loop(ScriptedDecoder& dec, orvel_session& session, const std::vector<int32_t>& prompt, int n_prompt,
             int kv_init, int max_new, int kv_max, int B, const std::vector<uint8_t>& active) {
    LoopRun r;
    r.tokens.assign(static_cast<size_t>(B), {});
    r.status = orvel::run_batched_encdec_step_loop(&session, dec.sched(), dec.fn(), prompt, n_prompt, kv_init,
                                                   max_new, kv_max, kEos, B, active, r.tokens, &r.steps,
                                                   &r.truncated);
    return r;
}

// Every computed step fed position p to every row, marked 0 .. p visible in
// every mask row and nothing after, fed the prompt, then each row's own
// tokens and eos once it had none left.
void check_steps(const ScriptedDecoder& dec, const std::vector<int32_t>& prompt, int n_prompt,
                 const std::vector<std::vector<int32_t>>& tokens, int B) {
    // One record is added per computed step, also across a regrown graph, so the index in seen is
    // the position.
    for (size_t p = 0; p < dec.seen.size(); ++p) {
        SCOPED_TRACE("position " + std::to_string(p));
        const Seen& s = dec.seen[p];
        ASSERT_EQ(s.pos, std::vector<int>(static_cast<size_t>(B), static_cast<int>(p)));
        // A single entry is expected whatever B is, because equal positions share one mark in the
        // echo.
        ASSERT_EQ(s.pos64_rows, std::vector<int>{static_cast<int>(p)});
        ASSERT_EQ(s.mask.size(), static_cast<size_t>(B) * s.kv_len);
        for (int r = 0; r < B; ++r)
            for (int j = 0; j < s.kv_len; ++j)
                ASSERT_EQ(s.mask[static_cast<size_t>(r) * s.kv_len + j], j <= static_cast<int>(p) ? 0.0f : -INFINITY)
                    << "row " << r << " column " << j;
        for (int r = 0; r < B; ++r) {
            int want = 0;
            if (static_cast<int>(p) < n_prompt) {
                want = prompt[p];
            } else {
                // With three prompt tokens and the list {4, 5}, position 3 is fed 4, position 4 is
                // fed 5 and later positions are fed eos. An inactive row has an empty list, so it
                // gets eos right after the prompt.
                const auto& list = tokens[static_cast<size_t>(r)];
                const size_t i = p - static_cast<size_t>(n_prompt);
                want = i < list.size() ? list[i] : kEos;
            }
            ASSERT_EQ(s.tok[static_cast<size_t>(r)], want) << "row " << r;
        }
    }
}

// One run of the loop and its expected outcome. want_steps counts computed positions, prompt
// included, and want_builds lists the kv_len of each graph asked for.
struct LoopCase {
    const char* what;
    int B;
    std::vector<int32_t> prompt;
    int n_prompt, kv_init, max_new, kv_max;
    std::vector<uint8_t> active;
    Scripts scripts; // a script without eos runs into kLoop forever
    std::vector<std::vector<int32_t>> want_tokens;
    std::vector<uint8_t> want_truncated;
    int want_steps;
    std::vector<int> want_builds;
};

// The last prompt step already yields the first token, so a run computes at most n_prompt +
// max_new - 1 positions, capped at kv_max. Three prompt tokens and a budget of 3 give 5 steps,
// with tokens coming from positions 2, 3 and 4. A run ends sooner once each active row has
// produced eos.
const LoopCase kLoopCases[] = {
    {"first greedy token eos: empty list, not truncated", 2, {5, 6, 7}, 3, 8, 10, 64, {1, 1},
     {{kEos}, {4, 5, kEos}}, {{}, {4, 5}}, {0, 0}, 5, {8}},
    {"max_new 1 keeps the last prompt step's token only", 1, {5, 6, 7}, 3, 8, 1, 64, {1},
     {{4, 5, kEos}}, {{4}}, {1}, 3, {8}},
    {"max_new counts eos; the budget cuts a row short", 2, {5, 6, 7}, 3, 8, 3, 64, {1, 1},
     {{4, 5, 6, 8, kEos}, {4, 5, kEos}}, {{4, 5, 6}, {4, 5}}, {1, 0}, 5, {8}},
    {"an inactive row gets nothing and is never truncated", 2, {5, 6, 7}, 3, 8, 4, 64, {0, 1},
     {{}, {4, 8, 10, 11, 12}}, {{}, {4, 8, 10, 11}}, {0, 1}, 6, {8}},
    {"rows finish at different steps; finished rows are fed eos", 3, {5, 6, 7}, 3, 8, 10, 64, {1, 1, 1},
     {{4, kEos}, {5, 6, 8, kEos}, {kEos}}, {{4}, {5, 6, 8}, {}}, {0, 0, 0}, 6, {8}},
    {"position reaching kv_max stops; 4 grows to 6, not 8", 1, {5, 6, 7}, 3, 4, 100, 6, {1},
     {{}}, {{kLoop, kLoop, kLoop, kLoop}}, {1}, 6, {4, 6}},
    {"kv_init above kv_max is clamped", 1, {5, 6, 7}, 3, 64, 100, 8, {1},
     {{4, 5}}, {{4, 5, kLoop, kLoop, kLoop, kLoop}}, {1}, 8, {8}},
    {"only the first n_prompt tokens are fed", 2, {5, 6, 7}, 1, 2, 3, 64, {1, 1},
     {{4, kEos}, {6, 7, 8}}, {{4}, {6, 7, 8}}, {0, 1}, 3, {2, 4}},
    {"a prompt filling kv_max yields one token", 1, {5, 6, 7}, 3, 1, 50, 3, {1},
     {{4, 5}}, {{4}}, {1}, 3, {1, 2, 3}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description in place of
// the raw bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.what; }

class LoopCases : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopCases, TokensStepsAndTruncation) {
    const LoopCase& c = GetParam();
    // The tail is the last token actually fed, not the last in the vector: with n_prompt 1 and
    // prompt 5, 6, 7 it is 5.
    std::vector<int> tails(static_cast<size_t>(c.B), c.prompt[static_cast<size_t>(c.n_prompt - 1)]);
    ScriptedDecoder dec(c.B, tails, c.scripts);
    orvel_session session;
    const LoopRun r = run_loop(dec, session, c.prompt, c.n_prompt, c.kv_init, c.max_new, c.kv_max, c.B, c.active);
    ASSERT_EQ(r.status, ORVEL_STATUS_OK);
    EXPECT_EQ(r.tokens, c.want_tokens);
    EXPECT_EQ(r.truncated, c.want_truncated);
    EXPECT_EQ(r.steps, c.want_steps);
    // Compares the loop's own step count with the number of computations the graph saw.
    EXPECT_EQ(static_cast<int>(dec.seen.size()), c.want_steps);
    EXPECT_EQ(dec.builds, c.want_builds);
    check_steps(dec, c.prompt, c.n_prompt, r.tokens, c.B);
}

// Names are the case indices, because GoogleTest allows only letters, digits and underscores there
// and the descriptions contain spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Edges, LoopCases, ::testing::ValuesIn(kLoopCases),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::to_string(i.index); });

TEST(EncDecStepLoop, GrowsFrom64To128KeepingEarlierPositionsVisible) {
    ScriptedDecoder dec(2, {7, 7}, {{}, {}});
    orvel_session session;
    const LoopRun r = run_loop(dec, session, {5, 6, 7}, 3, 64, 70, 1000, 2, {1, 1});
    ASSERT_EQ(r.status, ORVEL_STATUS_OK);
    EXPECT_EQ(dec.builds, (std::vector<int>{64, 128}));
    ASSERT_EQ(r.steps, 72); // positions 0 .. 3 + 70 - 2
    // Position 63 is the last that fits the first graph; position 64 needs column 64 and so forces
    // the growth.
    ASSERT_EQ(dec.seen[63].kv_len, 64);
    ASSERT_EQ(dec.seen[64].kv_len, 128);
    check_steps(dec, {5, 6, 7}, 3, r.tokens, 2); // zeros at 0 .. 64 at position 64, -inf after
    EXPECT_EQ(r.tokens[0].size(), 70u);
    EXPECT_EQ(r.truncated, (std::vector<uint8_t>{1, 1}));
}

// Doubling 64 would give 128, so the second graph is cut to kv_max 100. Positions 0 to 99 are
// computed, and the tokens come from positions 2 to 99, which makes 98.
TEST(EncDecStepLoop, GrowthStopsAtKvMax) {
    ScriptedDecoder dec(1, {7}, {{}});
    orvel_session session;
    const LoopRun r = run_loop(dec, session, {5, 6, 7}, 3, 64, 500, 100, 1, {1});
    ASSERT_EQ(r.status, ORVEL_STATUS_OK);
    EXPECT_EQ(dec.builds, (std::vector<int>{64, 100}));
    EXPECT_EQ(r.steps, 100);
    EXPECT_EQ(r.tokens[0].size(), 98u);
    EXPECT_EQ(r.truncated, std::vector<uint8_t>{1});
    check_steps(dec, {5, 6, 7}, 3, r.tokens, 1);
}

// Tokens decoded before an abort or a failure stay; steps and truncated are
// written on success only.
TEST(EncDecStepLoop, AbortKeepsTokens) {
    ScriptedDecoder dec(2, {7, 7}, {{4, 5, 6, 8, kEos}, {}});
    orvel_session session;
    int polls = 0;
    session.abort_user_data = &polls;
    // The callback is polled once before each step, so polls 1 to 5 let positions 0 to 4 run and
    // the sixth stops the loop. Positions 2, 3 and 4 have by then given each row three tokens.
    session.abort_callback = [](void* u) { return ++*static_cast<int*>(u) == 6; }; // before position 5
    const LoopRun r = run_loop(dec, session, {5, 6, 7}, 3, 8, 20, 64, 2, {1, 1});
    EXPECT_EQ(r.status, ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(r.tokens, (std::vector<std::vector<int32_t>>{{4, 5, 6}, {kLoop, kLoop, kLoop}}));
    EXPECT_EQ(r.steps, -1);
    EXPECT_EQ(r.truncated, std::vector<uint8_t>{7});
    EXPECT_EQ(dec.seen.size(), 5u);
}

TEST(EncDecStepLoop, FirstBuildFailureIsStatus4) {
    ScriptedDecoder dec(1, {7}, {{}});
    // Refuses even the first graph, so nothing is computed; the same refusal during growth is
    // reported with a different status, as the next test shows.
    dec.fail_when = [](int) { return true; };
    orvel_session session;
    const LoopRun r = run_loop(dec, session, {5, 6, 7}, 3, 8, 20, 64, 1, {1});
    EXPECT_EQ(r.status, ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(dec.builds, std::vector<int>{8});
    EXPECT_TRUE(dec.seen.empty());
}

TEST(EncDecStepLoop, GrowthFailureIsOutOfMemoryWithItsMessage) {
    ScriptedDecoder dec(1, {7}, {{}});
    // The first graph of length 4 is allowed and the growth to 8 is refused, so positions 0 to 3
    // are computed before the failure.
    dec.fail_when = [](int kv) { return kv > 4; };
    orvel_session session;
    LogCapture log;
    const LoopRun r = run_loop(dec, session, {5, 6, 7}, 3, 4, 20, 64, 1, {1});
    EXPECT_EQ(r.status, ORVEL_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(dec.builds, (std::vector<int>{4, 8}));
    EXPECT_EQ(r.tokens, (std::vector<std::vector<int32_t>>{{kLoop, kLoop}})); // from positions 2 and 3
    EXPECT_TRUE(log.contains("batched decode: step graph allocation failed — out of memory. Lower "
                             "orvel_session_params.n_ctx or the batch size."))
        << log.joined();
}

TEST(EncDecStepLoop, ComputeFailureIsStatus4) {
    ScriptedDecoder dec(1, {7}, {{}});
    // Used as a flag rather than a count: 0 lets computations run, 1 makes the backend's callback
    // end them.
    int computes = 0;
    // ggml's CPU backend polls this between nodes; true ends the computation.
    ggml_backend_cpu_set_abort_callback(
        dec.backend(), [](void* u) { return *static_cast<int*>(u) >= 1; }, &computes);
    orvel_session session;
    int polls = 0;
    // The session's callback is a plain function pointer with one user pointer, so its lambda
    // cannot capture; this struct carries both counters through that pointer.
    struct Ctx {
        int* polls;
        int* computes;
    } ctx{&polls, &computes};
    session.abort_user_data = &ctx;
    // the loop's own abort poll runs once per step: let the fifth step's computation fail
    session.abort_callback = [](void* u) {
        auto* c = static_cast<Ctx*>(u);
        // The fifth poll comes just before position 4 is computed. Setting the flag here fails
        // that computation, while returning false keeps it from counting as a user abort, which is
        // why session.aborted stays false.
        if (++*c->polls == 5) *c->computes = 1;
        return false;
    };
    LogCapture log;
    const LoopRun r = run_loop(dec, session, {5, 6, 7}, 3, 8, 20, 64, 1, {1});
    EXPECT_EQ(r.status, ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_FALSE(session.aborted);
    EXPECT_EQ(r.tokens, (std::vector<std::vector<int32_t>>{{kLoop, kLoop}}));
    EXPECT_EQ(r.steps, -1);
    EXPECT_TRUE(log.contains("batched decode: step computation failed at position 4")) << log.joined();
}

// A record whose tensors do not take the loop's transfers would make ggml
// abort in ggml_backend_tensor_set/get; it is refused after the build.
TEST(EncDecStepLoop, RecordsThatDoNotFitTheTransfersAreRefused) {
    // mutate is run at the end of each successful build, and msg is a part of the log line
    // expected from the refusal.
    struct Case {
        const char* what;
        std::function<void(int, EncDecStepIO&, ggml_context*)> mutate;
        const char* msg;
    };
    const Case cases[] = {
        {"no 64-bit positions", [](int, EncDecStepIO& io, ggml_context*) { io.pos64 = nullptr; },
         "has no 64-bit position tensor"},
        {"no graph", [](int, EncDecStepIO& io, ggml_context*) { io.graph = nullptr; }, "is null"},
        {"token tensor of the wrong type",
         [](int, EncDecStepIO& io, ggml_context*) { io.tok = ggml_graph_get_tensor(io.graph, "echo_pos"); },
         "token tensor is f32"},
        {"positions as I64",
         [](int, EncDecStepIO& io, ggml_context*) { io.pos = io.pos64; }, "position tensor is i64"},
        {"argmax of the wrong type",
         [](int, EncDecStepIO& io, ggml_context*) { io.argmax = io.pos64; }, "argmax tensor is i64"},
        {"mask sized for another length",
         [](int kv, EncDecStepIO& io, ggml_context* ctx) {
             // For kv_len 8 and two rows the mask needs 16 elements, and this view has 15. It is
             // made after allocation, so it is given the mask's buffer and data by hand; otherwise
             // missing memory, not the length, could be what gets refused.
             ggml_tensor* m = ggml_view_1d(ctx, io.mask, ggml_nelements(io.mask) - 1, 0);
             m->buffer = io.mask->buffer, m->data = io.mask->data;
             io.mask = m;
         },
         "mask tensor is f16 with 15 elements"},
        {"mask without memory",
         [](int kv, EncDecStepIO& io, ggml_context* ctx) { io.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kv, 2); },
         "and no memory"},
        {"a grown graph whose mask kept the old length",
         [](int kv, EncDecStepIO& io, ggml_context* ctx) {
             // The first graph, of length 8, passes unchanged, so the loop runs until it grows to
             // 16. There the mask should have 16 * 2 = 32 elements but keeps 8 * 2 = 16, which
             // shows that a regrown record is checked as well.
             if (kv <= 8) return;
             ggml_tensor* m = ggml_view_1d(ctx, io.mask, 8 * 2, 0);
             m->buffer = io.mask->buffer, m->data = io.mask->data;
             io.mask = m;
         },
         "step graph for kv_len 16: mask tensor is f16 with 16 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDecoder dec(2, {7, 7}, {{}, {}});
        dec.mutate = c.mutate;
        orvel_session session;
        LogCapture log;
        const LoopRun r = run_loop(dec, session, {5, 6, 7}, 3, 8, 20, 64, 2, {1, 1});
        // The status is the same when the misfit appears on growth: the build itself succeeded, so
        // it is not reported as out of memory.
        EXPECT_EQ(r.status, ORVEL_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
}

// Arguments no step could run with are refused before the first build.
TEST(EncDecStepLoop, Refusals) {
    // n_active and n_lists are the vector sizes to pass, kept apart from B so that a case can make
    // them disagree with it.
    struct Case {
        const char* what;
        std::vector<int32_t> prompt;
        int n_prompt, kv_init, max_new, kv_max, B;
        size_t n_active, n_lists;
        const char* msg;
    };
    const Case cases[] = {
        {"kv_init 0 would double forever", {5}, 1, 0, 4, 64, 1, 1, 1, "initial self-attention length below 1"},
        {"kv_init negative", {5}, 1, -8, 4, 64, 1, 1, 1, "initial self-attention length below 1"},
        {"no prompt token stores an uncomputed argmax", {5}, 0, 8, 4, 64, 1, 1, 1, "prompt length below 1"},
        {"prompt longer than kv_max", {5, 6, 7}, 3, 8, 4, 2, 1, 1, 1, "prompt longer than"},
        {"max_new 0 would still yield a token", {5}, 1, 8, 0, 64, 1, 1, 1, "token budget below 1"},
        {"batch of 0", {5}, 1, 8, 4, 64, 0, 0, 0, "batch size below 1"},
        {"prompt vector shorter than n_prompt", {5, 6}, 3, 8, 4, 64, 1, 1, 1, "prompt holds fewer tokens"},
        {"fewer active flags than rows", {5}, 1, 8, 4, 64, 2, 1, 2, "fewer active flags than rows"},
        {"fewer token lists than rows", {5}, 1, 8, 4, 64, 2, 2, 1, "fewer token lists than rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The decoder has two rows whatever c.B says; no graph is built here, so the two need not
        // match.
        ScriptedDecoder dec(2, {5, 5}, {{}, {}});
        orvel_session session;
        LogCapture log;
        std::vector<std::vector<int32_t>> tokens(c.n_lists);
        int32_t steps = -1;
        // Called directly because run_loop sizes the token lists from B, which would hide the case
        // with too few lists.
        const orvel_status st = orvel::run_batched_encdec_step_loop(
            &session, dec.sched(), dec.fn(), c.prompt, c.n_prompt, c.kv_init, c.max_new, c.kv_max, kEos, c.B,
            std::vector<uint8_t>(c.n_active, 1), tokens, &steps, nullptr);
        EXPECT_EQ(st, ORVEL_STATUS_INVALID_ARGUMENT);
        // An empty list shows that the refusal came before the step callback was tried, since
        // build records each attempt first.
        EXPECT_TRUE(dec.builds.empty());
        EXPECT_EQ(steps, -1);
        EXPECT_TRUE(log.contains(std::string("batched decode: ") + c.msg)) << log.joined();
    }
}

} // namespace
