// Parakeet's greedy decoders: hand-built networks whose logits are the
// encoder rows (control flow, ties, caps), a numpy re-implementation of the
// greedy loops over random networks, streaming in chunks, and the token
// confidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/parakeet/decoder.h"
#include "models/parakeet/decoder_fixture.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::HostDecoderWeights;
using orvel::parakeet::LstmState;
using orvel::parakeet::TdtToken;
using orvel::test::Net;

// ---------------------------------------------------------------- confidence

TEST(ParakeetDecoder, TokenConfidence) {
    // Confidence here is one minus the entropy of the softmax over its maximum, the log of the
    // number of logits: equal logits give 0, a single certain one gives 1. `want` is computed in
    // closed form, not taken from the decoder.
    struct Case {
        const char* what;
        std::vector<float> logits;
        float want;
        float tol;
    };
    // Logits 0 and ln 3 have exponentials 1 and 3, hence probabilities 1/4 and 3/4; the result is
    // 1 - 0.562335 / 0.693147, about 0.1887.
    const float ln3 = std::log(3.0f);
    // p = (1/4, 3/4): H = 0.562335, L = ln 2.
    const float two = static_cast<float>(1.0 - (-(0.25 * std::log(0.25) + 0.75 * std::log(0.75))) / std::log(2.0));
    // p = (1, e) / (1 + e), for logits exactly a unit apart.
    const double p0 = 1.0 / (1.0 + std::exp(1.0)), p1 = 1.0 - p0;
    // With p0 about 0.2689 and p1 about 0.7311 the entropy is about 0.5822, so the expected
    // confidence is about 0.160.
    const float unit = static_cast<float>(1.0 + (p0 * std::log(p0) + p1 * std::log(p1)) / std::log(2.0));
    // One logit or none would divide by ln 1 or take ln 0, so both must return exactly 1, with
    // zero tolerance. The pair 1000 and 1001 overflows a plain float exponential and must still
    // give the value of 0 and 1. The logits of -1e30 have probability 0, whose p·ln p term has to
    // count as 0 instead of turning the sum into NaN.
    const Case cases[] = {
        {"one logit", {3.5f}, 1.0f, 0.0f},
        {"no logits", {}, 1.0f, 0.0f},
        {"two equal", {1.0f, 1.0f}, 0.0f, 1e-6f},
        {"many equal", std::vector<float>(1025, -2.0f), 0.0f, 1e-6f},
        {"one dominant", {0.0f, 40.0f, 0.0f, 0.0f}, 1.0f, 1e-6f},
        {"three to one", {0.0f, ln3}, two, 1e-6f},
        {"unit apart", {0.0f, 1.0f}, unit, 1e-6f},
        {"shift invariant", {1000.0f, 1001.0f}, unit, 1e-6f},
        {"huge negative logits", {-1e30f, 0.0f, -1e30f}, 1.0f, 1e-6f},
    };
    // One scratch vector serves all cases on purpose: after the 1025 equal logits it has held far
    // more values than the later two- to four-logit cases need, so leftovers must not enter their
    // results.
    std::vector<float> scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const float got = orvel::parakeet::token_confidence(c.logits.data(), static_cast<int32_t>(c.logits.size()),
                                                            scratch);
        EXPECT_NEAR(got, c.want, c.tol);
        // Rounding may push the value slightly past either end of the range, so both bounds allow
        // 1e-6.
        EXPECT_GE(got, -1e-6f);
        EXPECT_LE(got, 1.0f + 1e-6f);
    }
}

// ------------------------------------------------------ hand-built networks

// One saturated LSTM layer (i = o = 1, f = 0, g = tanh(20·x)) over one-hot
// embeddings, so the top-layer h is 0.76 at the last token's position and 0
// elsewhere (0 everywhere at the start). The joint is the identity on the
// encoder rows plus `links` from the last token: logits at frame t are
// relu(enc[t] + 0.76·Σ weight·[last == from] at `to`).
struct Link {
    // After token `from`, joint output `to` gains 0.76 · weight. A weight of 10 adds about 7.6,
    // which beats the encoder logits of 5 used in the cases below; a weight of -10 pushes such a
    // logit below zero, where relu makes it 0.
    int32_t from, to;
    float weight;
};

// `V` counts the blank too, and serves as both vocabulary and hidden size so that each token owns
// one LSTM unit. `M` is the symbol limit per frame, with 0 meaning no limit.
Net scripted_net(uint32_t head_kind, int32_t V, std::vector<int32_t> durations, int32_t M,
                 const std::vector<Link>& links) {
    Net n;
    n.head_kind = head_kind;
    n.hidden = V;
    n.layers = 1;
    n.vocab = V;
    n.durations = std::move(durations);
    n.max_symbols = M;
    n.activation = "relu";
    // Ask for the joint width only once head kind, vocabulary and durations are set: a TDT head
    // has one further output per duration after the V token outputs. Encoder width and joint
    // hidden size both equal N, which is what lets the two joint matrices be identities.
    const int32_t N = n.joint_n();
    n.d_enc = N;
    n.joint_h = N;
    // The weight vectors get their sizes here, so every dimension must be final before this call
    // and every weight written after it.
    n.size_all();
    const size_t H = static_cast<size_t>(V);
    for (size_t k = 0; k < H; ++k) {
        // Gate rows lie in the order i, f, g, o, H rows each, so g starts at row 2H. With i = o =
        // 1 and f = 0 the cell is just tanh(20), about 1, and h is tanh(1), about 0.76. The closed
        // forget gate wipes older tokens, so the prediction depends on the last token alone.
        n.embed[k * H + k] = 1.0f;
        n.Wx[0][(2 * H + k) * H + k] = 20.0f;
        n.b[0][k] = 20.0f;          // i
        n.b[0][H + k] = -20.0f;     // f
        n.b[0][3 * H + k] = 20.0f;  // o
    }
    for (int32_t j = 0; j < N; ++j) {
        n.enc_w[static_cast<size_t>(j) * N + j] = 1.0f;
        n.out_w[static_cast<size_t>(j) * N + j] = 1.0f;
    }
    // Rows of `pred_w` are joint outputs and columns are hidden units, hence `to` selects the row.
    // Two links with the same ends would overwrite each other, not add up.
    for (const Link& l : links) n.pred_w[static_cast<size_t>(l.to) * H + static_cast<size_t>(l.from)] = l.weight;
    return n;
}

// The exact part of a decoded token. Confidence is left out because it is a float that the tests
// check with their own tolerances.
struct Emit {
    int32_t id, frame, duration;
    bool operator==(const Emit& o) const { return id == o.id && frame == o.frame && duration == o.duration; }
};

std::vector<Emit> repeat(Emit e, int n) { return std::vector<Emit>(static_cast<size_t>(n), e); }

std::vector<Emit> emits(const std::vector<TdtToken>& toks) {
    std::vector<Emit> v;
    for (const TdtToken& t : toks) v.push_back({t.id, t.frame, t.duration});
    return v;
}

// GoogleTest finds this operator by argument-dependent lookup and uses it to print mismatching
// token lists readably.
std::ostream& operator<<(std::ostream& os, const Emit& e) {
    return os << "{" << e.id << " @" << e.frame << " d" << e.duration << "}";
}

// The iteration count from the decoder's debug summary, −1 when absent.
long long logged_iters(const orvel::test::LogCapture& log) {
    // The first matching message wins. sscanf matches from the start of the text, so the cap
    // errors, which begin with "parakeet", are passed over and the count comes from the summary,
    // also when a decode hits the cap.
    for (const auto& m : log.messages()) {
        long long iters = -1;
        if (std::sscanf(m.second.c_str(), "decoder: %lld iters", &iters) == 1) return iters;
        if (std::sscanf(m.second.c_str(), "decoder (rnnt): %lld iters", &iters) == 1) return iters;
    }
    return -1;
}

using Row = std::vector<std::pair<int32_t, float>>; // (joint output, logit); the rest are 0

// Row t fills N consecutive floats. Since the scripted joint is the identity, these values are the
// logits themselves as long as no link adds to them and they are not negative.
std::vector<float> rows_to_enc(const std::vector<Row>& rows, int32_t N) {
    std::vector<float> enc(rows.size() * static_cast<size_t>(N), 0.0f);
    for (size_t t = 0; t < rows.size(); ++t)
        for (const auto& [k, v] : rows[t]) enc[t * static_cast<size_t>(N) + static_cast<size_t>(k)] = v;
    return enc;
}

// Picks the greedy loop by head kind: 0 is TDT, 1 is RNN-T, and any other value goes to CTC.
// Results are appended to `out`, so callers that reuse a list must clear it first.
orvel_status decode(const HostDecoderWeights& w, const std::vector<float>& enc, int32_t T, int32_t d,
                    int32_t threads, std::vector<TdtToken>& out) {
    switch (w.head_kind) {
    case 0: return orvel::parakeet::decode_tdt_greedy(w, enc.data(), T, d, threads, out);
    case 1: return orvel::parakeet::decode_rnnt_greedy(w, enc.data(), T, d, threads, out);
    default: return orvel::parakeet::decode_ctc_greedy(w, enc.data(), T, d, threads, out);
    }
}

TEST(ParakeetDecoder, HandBuiltTransducers) {
    constexpr int32_t V = 5, B = 4; // tokens 0..3, blank 4; duration index i is joint output V + i
    const int32_t D0 = V, D1 = V + 1;
    // Token 0 makes 1 the winner, 1 makes 2 win, and 2 makes blank win, each with 7.6 against the
    // row's 5. A single encoder frame can thus yield 0, 1, 2, blank in turn.
    const std::vector<Link> chain = {{0, 1, 10.0f}, {1, 2, 10.0f}, {2, B, 10.0f}};
    // A token just emitted drops to relu(5 - 7.6) = 0, so the blank's logit of 1 wins the next
    // step on that frame. On a later frame the same row entry wins again if another token came in
    // between.
    const std::vector<Link> suppress_last = {{0, 0, -10.0f}, {1, 1, -10.0f}, {2, 2, -10.0f}, {3, 3, -10.0f}};
    struct Case {
        const char* what;
        uint32_t head;
        std::vector<int32_t> durations;
        int32_t max_symbols;
        std::vector<Link> links;
        std::vector<Row> rows;
        orvel_status want;
        std::vector<Emit> tokens;
        // Expected loop count, read back from the log. The cap is 16 per frame plus 1024: two
        // frames give 1056, one frame gives 1040.
        long long iters;
        const char* msg;
    };
    // In the budget case, frame 0 emits three tokens, then a zero-duration blank. A blank changes
    // no state, so repeating it would give the same answer; it is charged the 10 - 3 = 7 steps
    // left and the frame advances. Frame 1 takes one blank of duration 1: 3 + 7 + 1 = 11. In the
    // tie case both maxima go to the lower index, so frame 0 advances by 1, frame 1 by 2, and the
    // third row is not reached. In the suppress case each of three frames costs a token and a
    // blank, 6 in all.
    const Case cases[] = {
        {"tdt: equal token and duration maxima take the lower index", 0, {1, 2}, 10, {},
         {{{1, 5}, {2, 5}, {D0, 5}, {D1, 5}}, {{3, 5}, {D1, 5}}, {{B, 5}, {D0, 5}}},
         ORVEL_STATUS_OK, {{1, 0, 1}, {3, 1, 2}}, 2, nullptr},
        {"tdt: ten zero-duration symbols, then the forced advance", 0, {0, 1, 2, 3, 4}, 10, {},
         {{{2, 5}, {D0, 5}}, {{B, 5}, {D1, 5}}},
         ORVEL_STATUS_OK, repeat({2, 0, 0}, 10), 11, nullptr},
        {"tdt: a zero-duration blank charges the frame's remaining budget", 0, {0, 1, 2}, 10, chain,
         {{{0, 5}, {D0, 5}}, {{D1, 5}}},
         ORVEL_STATUS_OK, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 3 + 7 + 1, nullptr},
        {"tdt: with no symbol limit a zero-duration blank runs into the cap", 0, {0, 1}, 0, {},
         {{{0, 5}, {D1, 5}}, {{B, 5}, {D0, 5}}},
         ORVEL_STATUS_BACKEND_ERROR, {{0, 0, 1}}, 16 * 2 + 1024, "parakeet decoder: hit iteration cap (1056)"},
        // Durations and the symbol limit come from the model file: frame and
        // iteration arithmetic must not wrap.
        {"tdt: a duration of INT32_MAX frames past frame 1 ends the decode", 0, {1, INT32_MAX}, 10, {},
         {{{0, 5}, {D0, 5}}, {{1, 5}, {D1, 5}}, {{2, 5}, {D0, 5}}},
         ORVEL_STATUS_OK, {{0, 0, 1}, {1, 1, INT32_MAX}}, 2, nullptr},
        {"tdt: a symbol limit of INT32_MAX charges no wrapped budget", 0, {0, 1}, INT32_MAX, {},
         {{{0, 5}, {D1, 5}}, {{B, 5}, {D0, 5}}},
         ORVEL_STATUS_BACKEND_ERROR, {{0, 0, 1}}, 16 * 2 + 1024, "parakeet decoder: hit iteration cap (1056)"},
        {"rnnt: ten symbols per frame, ties to the lower id", 1, {}, 10, {},
         {{{1, 5}, {2, 5}}, {{B, 5}}},
         ORVEL_STATUS_OK, repeat({1, 0, 1}, 10), 11, nullptr},
        {"rnnt: after a blank the prediction is reused", 1, {}, 10, suppress_last,
         {{{0, 5}, {B, 1}}, {{1, 5}, {B, 1}}, {{0, 5}, {B, 1}}},
         ORVEL_STATUS_OK, {{0, 0, 1}, {1, 1, 1}, {0, 2, 1}}, 6, nullptr},
        {"rnnt: the iteration cap keeps the tokens found", 1, {}, 0, {},
         {{{3, 5}}},
         ORVEL_STATUS_BACKEND_ERROR, repeat({3, 0, 1}, 16 + 1024), 16 + 1024,
         "parakeet decoder (rnnt): hit iteration cap (1040)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Net net = scripted_net(c.head, V, c.durations, c.max_symbols, c.links);
        HostDecoderWeights w;
        ASSERT_TRUE(orvel::test::upload_net(net, w));
        const std::vector<float> enc = rows_to_enc(c.rows, net.joint_n());
        const int32_t T = static_cast<int32_t>(c.rows.size());
        // Tokens already in the list stay there.
        std::vector<TdtToken> out(1);
        // A marker entry that the decoder must neither drop nor overwrite; it is removed again
        // before the new tokens are compared.
        out[0].id = 99;
        orvel::test::LogCapture log;
        // The capture has to exist before the decode starts, because the iteration count is
        // available only through the log.
        EXPECT_EQ(decode(w, enc, T, net.d_enc, 2, out), c.want) << log.joined();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].id, 99);
        out.erase(out.begin());
        EXPECT_EQ(emits(out), c.tokens);
        EXPECT_EQ(logged_iters(log), c.iters);
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
        // Checked on failed decodes as well: the tokens found before the cap must carry usable
        // confidences.
        for (const TdtToken& t : out) {
            EXPECT_GE(t.confidence, 0.0f);
            EXPECT_LE(t.confidence, 1.0f);
        }
    }
}

TEST(ParakeetDecoder, HandBuiltCtc) {
    constexpr int32_t C = 4, B = 3; // classes 0..2, blank 3
    struct Case {
        const char* what;
        // What each frame's logits should favour, not the encoder values themselves; those are
        // derived below from this list and the bias.
        std::vector<int32_t> argmaxes; // per frame; −1: all logits equal
        std::vector<Emit> tokens;
    };
    // A repeated class gives one token at the first frame of its run, and a blank ends the run. So
    // 0, 0, blank, 0 yields token 0 at frame 0 and again at frame 3, and 2, 2, 2, 1, 1, blank, 1
    // yields frames 0, 3 and 6.
    const Case cases[] = {
        {"a a blank a", {0, 0, B, 0}, {{0, 0, 1}, {0, 3, 1}}},
        {"a b", {0, 1}, {{0, 0, 1}, {1, 1, 1}}},
        {"blanks only", {B, B, B}, {}},
        {"repeats collapse across frames", {2, 2, 2, 1, 1, B, 1}, {{2, 0, 1}, {1, 3, 1}, {1, 6, 1}}},
        {"a tie takes the lowest class", {-1, B}, {{0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        net.head_kind = 2;
        net.d_enc = C;
        net.ctc_classes = C;
        net.ctc_w.assign(C * C, 0.0f);
        for (int32_t k = 0; k < C; ++k) net.ctc_w[static_cast<size_t>(k) * C + k] = 1.0f;
        // The unequal bias makes the tie case meaningful. The frame holds the negated bias, so the
        // sums are all exactly 0 and class 0 wins; a decoder that ignored the bias would see -0.5,
        // 0.25, 0, -0.125 and pick class 1.
        net.ctc_b = {0.5f, -0.25f, 0.0f, 0.125f};
        HostDecoderWeights w;
        ASSERT_TRUE(orvel::test::upload_net(net, w));
        const int32_t T = static_cast<int32_t>(c.argmaxes.size());
        std::vector<float> enc(static_cast<size_t>(T) * C, 0.0f);
        for (int32_t j = 0; j < T; ++j) {
            float* row = enc.data() + static_cast<size_t>(j) * C;
            for (int32_t k = 0; k < C; ++k) row[k] = -net.ctc_b[static_cast<size_t>(k)];
            // The chosen class ends at logit 3 and the others at 0, which makes its probability
            // e^3 / (e^3 + 3), about 0.870. With -1 the frame stays tied at 1/4 each.
            if (c.argmaxes[static_cast<size_t>(j)] >= 0) row[c.argmaxes[static_cast<size_t>(j)]] += 3.0f;
        }
        std::vector<TdtToken> out;
        EXPECT_EQ(orvel::parakeet::decode_ctc_greedy(w, enc.data(), T, C, 1, out), ORVEL_STATUS_OK);
        EXPECT_EQ(emits(out), c.tokens);
        // The confidence is the class probability: e^3 / (e^3 + C − 1), or 1/C on a tie.
        const float p_win = std::exp(3.0f) / (std::exp(3.0f) + (C - 1));
        for (const TdtToken& t : out)
            EXPECT_NEAR(t.confidence, c.argmaxes[static_cast<size_t>(t.frame)] < 0 ? 1.0f / C : p_win, 1e-6f);
    }
}

TEST(ParakeetDecoder, RefusesBadInput) {
    // All three networks take encoder rows of width 4; the mismatch cases pass 8.
    Net rnnt = orvel::test::random_net(8, 1, 6, 1, 5, 4, 5, {}, "relu", 0.0f);
    Net tdt = orvel::test::random_net(8, 0, 6, 1, 5, 4, 5, {0, 1}, "relu", 0.0f);
    Net ctc;
    ctc.head_kind = 2;
    ctc.d_enc = 4;
    ctc.ctc_classes = 3;
    ctc.ctc_w.assign(12, 0.1f);
    ctc.ctc_b.assign(3, 0.0f);
    HostDecoderWeights w_rnnt, w_tdt, w_ctc;
    ASSERT_TRUE(orvel::test::upload_net(rnnt, w_rnnt));
    ASSERT_TRUE(orvel::test::upload_net(tdt, w_tdt));
    ASSERT_TRUE(orvel::test::upload_net(ctc, w_ctc));
    // Three frames of eight floats, so the pointer covers the full size claimed by the width
    // mismatch cases as well as those of width 4.
    const std::vector<float> enc = orvel::test::random_enc(2, 3, 8);

    using Fn = orvel_status (*)(const HostDecoderWeights&, const float*, int32_t, int32_t, std::vector<TdtToken>&);
    struct Case {
        const char* what;
        const HostDecoderWeights* w;
        Fn fn;
        const float* enc;
        int32_t T, d;
        orvel_status want;
        // Null means that the call must log nothing at all, not that the log goes unchecked.
        const char* msg;
    };
    // Captureless lambdas convert to `Fn`, which gives the four entry points one signature and
    // lets one table drive them, each on a single thread.
    const Fn fn_tdt = [](const HostDecoderWeights& w, const float* e, int32_t T, int32_t d, std::vector<TdtToken>& o) {
        return orvel::parakeet::decode_tdt_greedy(w, e, T, d, 1, o);
    };
    const Fn fn_rnnt = [](const HostDecoderWeights& w, const float* e, int32_t T, int32_t d,
                          std::vector<TdtToken>& o) { return orvel::parakeet::decode_rnnt_greedy(w, e, T, d, 1, o); };
    const Fn fn_ctc = [](const HostDecoderWeights& w, const float* e, int32_t T, int32_t d, std::vector<TdtToken>& o) {
        return orvel::parakeet::decode_ctc_greedy(w, e, T, d, 1, o);
    };
    // State and last token start fresh for each call and are dropped afterwards; only the status,
    // the log and the token list are looked at.
    const Fn fn_stream = [](const HostDecoderWeights& w, const float* e, int32_t T, int32_t d,
                            std::vector<TdtToken>& o) {
        LstmState s;
        int32_t last = -1;
        return orvel::parakeet::decode_rnnt_greedy_streaming(w, e, T, d, s, last, 0, 1, o);
    };
    const float* e = enc.data();
    // Null input, no frames and width 0 are refused silently, while a wrong positive width is
    // refused with both numbers in the message. The TDT case passes otherwise valid input, so its
    // different status can come only from the head kind.
    const Case cases[] = {
        {"tdt null enc", &w_tdt, fn_tdt, nullptr, 3, 4, ORVEL_STATUS_INVALID_ARGUMENT, nullptr},
        {"tdt no frames", &w_tdt, fn_tdt, e, 0, 4, ORVEL_STATUS_INVALID_ARGUMENT, nullptr},
        {"tdt width 0", &w_tdt, fn_tdt, e, 3, 0, ORVEL_STATUS_INVALID_ARGUMENT, nullptr},
        {"tdt width mismatch", &w_tdt, fn_tdt, e, 3, 8, ORVEL_STATUS_INVALID_ARGUMENT,
         "parakeet decoder: enc d_model mismatch (got 8, expected 4)"},
        {"rnnt negative frames", &w_rnnt, fn_rnnt, e, -1, 4, ORVEL_STATUS_INVALID_ARGUMENT, nullptr},
        {"rnnt width mismatch", &w_rnnt, fn_rnnt, e, 3, 8, ORVEL_STATUS_INVALID_ARGUMENT,
         "parakeet decoder (rnnt): enc d_model mismatch (got 8, expected 4)"},
        {"stream null enc", &w_rnnt, fn_stream, nullptr, 3, 4, ORVEL_STATUS_INVALID_ARGUMENT, nullptr},
        {"stream width mismatch", &w_rnnt, fn_stream, e, 3, 8, ORVEL_STATUS_INVALID_ARGUMENT,
         "parakeet decoder (rnnt-stream): enc d_model mismatch (got 8, expected 4)"},
        {"stream over a TDT head", &w_tdt, fn_stream, e, 3, 4, ORVEL_STATUS_NOT_IMPLEMENTED,
         "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T"},
        {"ctc null enc", &w_ctc, fn_ctc, nullptr, 3, 4, ORVEL_STATUS_INVALID_ARGUMENT, nullptr},
        {"ctc width 0", &w_ctc, fn_ctc, e, 3, 0, ORVEL_STATUS_INVALID_ARGUMENT, nullptr},
        {"ctc width mismatch", &w_ctc, fn_ctc, e, 3, 8, ORVEL_STATUS_INVALID_ARGUMENT,
         "parakeet decoder (ctc): enc d_model mismatch (got 8, expected 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TdtToken> out;
        orvel::test::LogCapture log;
        EXPECT_EQ(c.fn(*c.w, c.enc, c.T, c.d, out), c.want);
        EXPECT_TRUE(out.empty());
        if (c.msg != nullptr)
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        else
            EXPECT_TRUE(log.messages().empty()) << log.joined();
    }
}

// ------------------------------------------------- numpy greedy reference

TEST(ParakeetDecoder, GreedyLoopsMatchNumpy) {
    struct Case {
        uint32_t seed;
        const char* activation;
        // The symbol limit applies to the TDT run; the RNN-T run below replaces it with 10.
        int32_t T, tdt_max_symbols;
        float blank_bias; // sigmoid's outputs stay in (0, 1)
    };
    const Case cases[] = {{131, "relu", 40, 3, 3.0f}, {212, "tanh", 31, 10, 3.0f}, {303, "sigmoid", 25, 2, 1.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.activation);
        orvel::test::RandomCase rc = orvel::test::random_case(c.seed, c.activation, c.T, c.tdt_max_symbols, c.blank_bias);
        orvel::test::TempDir dir;
        // Network and encoder rows go to disk for the Python script, which leaves its results in
        // the same directory. The order is fixed: write, run, then read the reference. The
        // script's output is shown when it fails.
        orvel::test::write_net(dir.path(), rc.net, rc.enc, rc.T);
        std::string py;
        ASSERT_EQ(orvel::test::run_python("models/parakeet/decoder_ref.py", {"greedy", dir.path().string()}, &py), 0)
            << py;
        ASSERT_TRUE(orvel::test::read_ref(dir / "ref_greedy.txt", rc.ref));
        for (const char* head : {"tdt", "rnnt", "ctc"}) {
            SCOPED_TRACE(head);
            const orvel::test::RefDecode& ref = rc.ref.at(head);
            // Near-ties would make the comparison a coin toss.
            ASSERT_GT(ref.margin, 1e-4);
            // One random network serves all three heads; only the copy's head kind and symbol
            // limit change, so a single Python run covers them.
            Net net = rc.net;
            net.head_kind = std::string(head) == "tdt" ? 0 : std::string(head) == "rnnt" ? 1 : 2;
            if (net.head_kind == 1) net.max_symbols = 10;
            HostDecoderWeights w;
            ASSERT_TRUE(orvel::test::upload_net(net, w));
            // Both thread counts are held to the same reference: ids, frames and durations
            // exactly, confidences within 2e-4.
            for (int32_t threads : {1, 3}) {
                std::vector<TdtToken> out;
                orvel::test::LogCapture log;
                ASSERT_EQ(decode(w, rc.enc, rc.T, 12, threads, out), ORVEL_STATUS_OK) << log.joined();
                ASSERT_EQ(out.size(), ref.tokens.size());
                for (size_t i = 0; i < out.size(); ++i) {
                    SCOPED_TRACE(i);
                    EXPECT_EQ(out[i].id, ref.tokens[i].id);
                    EXPECT_EQ(out[i].frame, ref.tokens[i].frame);
                    EXPECT_EQ(out[i].duration, ref.tokens[i].duration);
                    EXPECT_NEAR(out[i].confidence, ref.tokens[i].confidence, 2e-4f);
                }
                // The CTC loop simply visits each frame once, so only the transducers have a step
                // count to compare.
                if (net.head_kind != 2) {
                    EXPECT_EQ(logged_iters(log), ref.iters);
                }
            }
            // A mix of blanks and tokens, so the loops are exercised.
            EXPECT_GT(ref.tokens.size(), 3u);
            // A transducer step emits at most one token, so more steps than tokens proves that
            // blanks occurred.
            if (net.head_kind != 2) {
                EXPECT_GT(ref.iters, static_cast<long long>(ref.tokens.size()));
            } else {
                // A CTC frame emits at most one token, so fewer tokens than frames proves that
                // blanks or repeats occurred.
                EXPECT_LT(ref.tokens.size(), static_cast<size_t>(rc.T));
            }
        }
    }
}

// Sessions of one model decode at the same time: each call must keep its
// graphs, backend and scratch to itself and only read the weights.
TEST(ParakeetDecoder, ConcurrentDecodesOfOneModel) {
    orvel::test::RandomCase rc = orvel::test::random_case(131, "relu", 40, 3);
    for (uint32_t head : {0u, 1u, 2u}) {
        SCOPED_TRACE(head);
        Net net = rc.net;
        net.head_kind = head;
        if (head == 1) net.max_symbols = 10;
        HostDecoderWeights w;
        ASSERT_TRUE(orvel::test::upload_net(net, w));
        // Computed on one thread before the others start, while the concurrent calls use two each,
        // so a result that depended on the thread count would show up too.
        std::vector<TdtToken> serial;
        ASSERT_EQ(decode(w, rc.enc, rc.T, net.d_enc, 1, serial), ORVEL_STATUS_OK);
        // Both vectors have their final size before any thread starts, and thread i touches only
        // element i, so no lock is needed. The error status is the starting value, so a slot that
        // was not written fails the check.
        std::vector<std::vector<TdtToken>> outs(4);
        std::vector<orvel_status> st(4, ORVEL_STATUS_BACKEND_ERROR);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < outs.size(); ++i)
            threads.emplace_back([&, i] {
                // The test for `rep == 0` lets the loop start in spite of the initial error
                // status. Later rounds run only after a success, so a failure in any round stays
                // in `st[i]` instead of being overwritten.
                for (int rep = 0; rep < 3 && (rep == 0 || st[i] == ORVEL_STATUS_OK); ++rep) {
                    outs[i].clear();
                    st[i] = decode(w, rc.enc, rc.T, net.d_enc, 2, outs[i]);
                }
            });
        // All threads must be joined before their slots are read.
        for (std::thread& t : threads) t.join();
        for (size_t i = 0; i < outs.size(); ++i) {
            EXPECT_EQ(st[i], ORVEL_STATUS_OK);
            EXPECT_EQ(emits(outs[i]), emits(serial));
        }
    }
}

// Utterances searched in lock-step must each come out exactly as their lone
// decode: same tokens, frames, durations and bit-equal confidences, while
// utterances finish at different steps (the step graphs change width), an
// utterance without frames fails alone, and results keep the callers' order.
TEST(ParakeetDecoder, LockStepBatchEqualsLoneDecodes) {
    std::vector<int32_t> many;  // more than one lock-step group holds
    // Since 7 and 13 share no factor, any 13 neighbouring indices cover the lengths 1 to 13 (i =
    // 0, 1, 2 give 1, 8, 2), so utterances drop out at many different steps. Index 65 is the one
    // without frames.
    for (int32_t i = 0; i < 70; ++i) many.push_back(i == 65 ? 0 : (i * 7) % 13 + 1);
    const struct {
        const char* what;
        std::vector<int32_t> frames;
    } cases[] = {{"mixed lengths, one without frames", {40, 3, 25, 0, 31, 1, 17, 40, 9, 22, 12, 6}},
                 {"70 utterances", many}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int32_t>& frames = c.frames;
        const int32_t D = 12;
        int64_t stride = 0;
        // The stride is counted in floats and set by the longest utterance: 40 frames of width 12
        // give 480, so utterance 7 starts at 3360. Shorter ones are followed by zeros that must
        // not be decoded.
        for (int32_t f : frames) stride = std::max<int64_t>(stride, static_cast<int64_t>(f) * D);
        std::vector<float> enc(frames.size() * static_cast<size_t>(stride), 0.0f);
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::vector<float> e = orvel::test::random_enc(500u + static_cast<uint32_t>(i), frames[i], D);
            std::copy(e.begin(), e.end(), enc.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(stride)));
        }
        // Only the network of this random case is used, so its own encoder output can be a single
        // frame.
        orvel::test::RandomCase rc = orvel::test::random_case(212, "tanh", 1, 3, 1.0f);
        for (uint32_t head : {0u, 1u}) {
            SCOPED_TRACE(head == 0 ? "tdt" : "rnnt");
            Net net = rc.net;
            net.head_kind = head;
            if (head == 1) net.max_symbols = 10;
            HostDecoderWeights w;
            ASSERT_TRUE(orvel::test::upload_net(net, w));
            for (int32_t threads : {1, 3}) {
                SCOPED_TRACE(threads);
                std::vector<std::vector<TdtToken>> got;
                std::vector<orvel_status> st;
                // The call as a whole succeeds although one utterance fails; failures of single
                // utterances are reported in `st`.
                ASSERT_EQ(orvel::parakeet::decode_transducer_batch(w, enc.data(), stride, frames, D, threads, got, st),
                          ORVEL_STATUS_OK);
                ASSERT_EQ(got.size(), frames.size());
                ASSERT_EQ(st.size(), frames.size());
                size_t tokens = 0;
                for (size_t i = 0; i < frames.size(); ++i) {
                    SCOPED_TRACE("utterance " + std::to_string(i));
                    // The empty utterance gets its own error and no tokens, while its neighbours
                    // are still compared in full.
                    if (frames[i] == 0) {
                        EXPECT_EQ(st[i], ORVEL_STATUS_INVALID_ARGUMENT);
                        EXPECT_TRUE(got[i].empty());
                        continue;
                    }
                    // The lone decode gets a copy cut to exactly its own frames, without padding,
                    // so a batch that read past an utterance's end would give a different result.
                    std::vector<float> own(
                        enc.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(stride)),
                        enc.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(stride) +
                                                                  static_cast<size_t>(frames[i] * D)));
                    std::vector<TdtToken> want;
                    ASSERT_EQ(decode(w, own, frames[i], D, threads, want), ORVEL_STATUS_OK);
                    EXPECT_EQ(st[i], ORVEL_STATUS_OK);
                    EXPECT_EQ(emits(got[i]), emits(want));
                    ASSERT_EQ(got[i].size(), want.size());
                    // Plain equality, not a tolerance: batching must not change even the last bit
                    // of a confidence.
                    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[i][k].confidence, want[k].confidence) << k;
                    tokens += want.size();
                }
                EXPECT_GT(tokens, 20u) << "the network emits too little for the comparison to mean much";
            }
        }
    }
}

// ------------------------------------------------------------- streaming

TEST(ParakeetDecoder, StreamingInChunksMatchesOffline) {
    orvel::test::RandomCase rc = orvel::test::random_case(404, "relu", 23, 10);
    rc.net.head_kind = 1;
    rc.net.durations.clear(); // and the joint's duration outputs with them
    // Token outputs come first in the joint, one row of `joint_h` weights each, so cutting the
    // tail removes the duration rows and leaves the token rows as they were.
    rc.net.out_w.resize(static_cast<size_t>(rc.net.vocab) * rc.net.joint_h);
    rc.net.out_b.resize(static_cast<size_t>(rc.net.vocab));
    HostDecoderWeights w;
    ASSERT_TRUE(orvel::test::upload_net(rc.net, w));
    const int32_t D = rc.net.d_enc;
    std::vector<TdtToken> offline;
    ASSERT_EQ(orvel::parakeet::decode_rnnt_greedy(w, rc.enc.data(), rc.T, D, 1, offline), ORVEL_STATUS_OK);
    ASSERT_GT(offline.size(), 3u);

    struct Case {
        const char* what;
        int32_t chunk;
        int32_t offset; // added to every frame
        // A layer count of 0 leaves the state empty, as at the start of a stream. The last three
        // cases carry something that does not fit this network of 2 layers and width 16, or a
        // token it does not know; the decoder must then begin anew and still match the offline
        // result.
        int32_t start_layers, start_hidden, start_token; // the carried state handed to the first call
    };
    const Case cases[] = {
        {"chunks of 1", 1, 0, 0, 0, -1},
        {"chunks of 2", 2, 0, 0, 0, -1},
        {"chunks of 5 at an offset", 5, 1000, 0, 0, -1},
        {"one chunk", 23, 0, 0, 0, -1},
        {"wrong layer count carried", 5, 0, 3, 16, 4},
        {"wrong width carried", 5, 0, 2, 7, 4},
        {"token outside the vocabulary carried", 5, 0, 2, 16, 9},
    };
    // Graphs kept from call to call (and from case to case, as a session
    // keeps them from stream to stream) must decode as fresh ones do, also
    // when the thread count or the chunk's frame count changes between calls.
    orvel::parakeet::TransducerGraphs kept;
    // Each case runs first with graphs built per call, then with `kept`, which outlives the cases
    // and so meets chunks of 1, 2, 5 and 23 frames.
    for (const bool keep : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(keep ? "graphs kept" : "graphs per call");
        LstmState state;
        if (c.start_layers > 0) {
            state.reset(c.start_layers, c.start_hidden);
            // Nonzero values, so that a misfitting state that was used after all would disturb the
            // decode instead of passing for a fresh one.
            for (auto& h : state.h) std::fill(h.begin(), h.end(), 0.5f);
        }
        int32_t last = c.start_token;
        std::vector<TdtToken> got;
        for (int32_t t0 = 0; t0 < rc.T; t0 += c.chunk) {
            // The last chunk may be short: 23 frames in chunks of 5 end with one of 3, so the
            // frame count changes within a stream as well.
            const int32_t n = std::min(c.chunk, rc.T - t0);
            // With kept graphs the thread count runs 1, 2, 3, 1, 2 over successive chunks.
            const int32_t threads = keep ? 1 + (t0 / c.chunk) % 3 : 2;
            // State and last token are carried by reference from chunk to chunk and tokens gather
            // in `got`. The frame argument is the chunk's position in the whole stream, so token
            // frames continue across chunks.
            ASSERT_EQ(orvel::parakeet::decode_rnnt_greedy_streaming(w, rc.enc.data() + static_cast<size_t>(t0) * D,
                                                                    n, D, state, last, c.offset + t0, threads, got,
                                                                    keep ? &kept : nullptr),
                      ORVEL_STATUS_OK);
            // The state must have the network's two layers after every call, even if it came in
            // empty or with three.
            ASSERT_EQ(state.h.size(), 2u);
            // Blanks do not change the last token. Until the first token is emitted it must be -1,
            // also where the case passed in a 4 or 9 that had to be discarded.
            EXPECT_EQ(last, got.empty() ? -1 : got.back().id);
        }
        ASSERT_EQ(got.size(), offline.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, offline[i].id);
            EXPECT_EQ(got[i].frame, offline[i].frame + c.offset);
            EXPECT_EQ(got[i].duration, 1);
            EXPECT_FLOAT_EQ(got[i].confidence, offline[i].confidence);
        }
    }
}

// A failed call leaves the carried state as it was; the tokens it found stay.
TEST(ParakeetDecoder, StreamingCapKeepsTheCarriedState) {
    // With no symbol limit and no links, token 3 wins on the only frame at every step, so the
    // decode can end only at the cap of 16 + 1024 = 1040.
    const Net net = scripted_net(1, 5, {}, 0, {});
    HostDecoderWeights w;
    ASSERT_TRUE(orvel::test::upload_net(net, w));
    const std::vector<float> enc = rows_to_enc({{{3, 5.0f}}}, net.joint_n());
    LstmState state;
    // One layer of width 5 fits the network, so this state is really in use rather than replaced.
    // The 0.25 and the last token 2 make any change visible, since each emitted token is 3.
    state.reset(1, 5);
    state.h[0][2] = 0.25f;
    const LstmState before = state;
    int32_t last = 2;
    std::vector<TdtToken> out;
    orvel::test::LogCapture log;
    EXPECT_EQ(orvel::parakeet::decode_rnnt_greedy_streaming(w, enc.data(), 1, net.d_enc, state, last, 7, 1, out),
              ORVEL_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("parakeet decoder (rnnt-stream): hit iteration cap (1040)")) << log.joined();
    // Each step before the cap emitted a token, and all of them carry the frame offset 7 passed
    // in.
    EXPECT_EQ(out.size(), 1040u);
    EXPECT_EQ(out.front().frame, 7);
    // State and last token are written back only on success, so after a failure they still
    // describe the stream as it was before this chunk.
    EXPECT_EQ(last, 2);
    EXPECT_EQ(state.h, before.h);
    EXPECT_EQ(state.c, before.c);
}

} // namespace
