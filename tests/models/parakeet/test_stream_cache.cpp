// Parakeet's cache-aware streaming encoder: the chunk schedule and cache mask
// tables; chunk by chunk against the offline encoder (a causal model with no
// look-ahead gives the same frames), key/value caches against channel caches,
// with and without the memoised position projections; the feed loop against
// its slicing, its bounded buffer, its refusals and repeated streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/model.h"
#include "models/parakeet/model.h"
#include "models/parakeet/stream_cache.h"
#include "parakeet_fixture.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::CacheMode;
using orvel::parakeet::ChunkSchedule;
using orvel::parakeet::ParakeetHParams;
using orvel::parakeet::ParakeetModel;
using orvel::parakeet::ParakeetSession;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_parakeet_fixture;
using orvel::test::ParakeetGeometry;
using orvel::test::TempDir;

// Builds n samples at 16 kHz of a voice-like test signal: a fundamental gliding between 50 and 230
// Hz, eight harmonics whose loudness wavers at different rates, and a little noise. The result is
// fully determined by n and seed, and seed changes only the noise, so two seeds give the same
// tones under different noise.
std::vector<float> tone_mix(int32_t n, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t r = seed;
    double phase = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        // The phase is summed sample by sample because the frequency keeps changing; computing it
        // as frequency times t would make the waveform jump as the pitch glides.
        phase += 2.0 * M_PI * (140.0 + 90.0 * std::sin(2.0 * M_PI * 0.8 * t)) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h * (1.0 + 0.7 * std::sin(2.0 * M_PI * 1.3 * h * t));
        r = r * 1664525u + 1013904223u;
        // The generator's upper 24 bits divided by 2^24 give a value in [0, 1), so the noise added
        // lies between -0.025 and 0.025. Its low bits are dropped because they repeat with short
        // periods in a generator of this kind.
        x[static_cast<size_t>(i)] = static_cast<float>(0.2 * v + (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 0.05);
    }
    return x;
}

// A causal cache-aware model: chunked attention with 8 frames of left
// context, a convolution that only looks back, features without
// utterance-wide normalisation (so a chunk's frames do not depend on the rest).
ParakeetGeometry causal_geometry(int32_t right) {
    ParakeetGeometry g;
    g.head = "rnnt";
    g.att_style = "chunked_limited";
    // The left context sets how many past frames the caches hold; the Refusals test sets it to 0
    // and gets a cache length of 0 reported.
    g.att_left = 8;
    g.att_right = right;
    g.conv_left = 4;
    g.conv_right = 0;
    g.vocab = 10;
    g.write_streaming_keys = true;
    // Makes the first chunk 1 + 8 * right new mel frames instead of 8 * (right + 1): 1 instead of
    // 8 for right = 0, 9 instead of 16 for right = 1. The comparison with the offline encoder
    // relies on this alignment.
    g.sampling_frames_first = 1;
    return g;
}

// Sharper attention, in which relative positions weigh, and a head that
// chooses between tokens and blanks frame by frame.
void prepare(FixtureSpec& f, int32_t n_layers) {
    f.set_str("stt.frontend.normalize", "none");
    // Reads a tensor's values, multiplies them and writes them back under the same name, so the
    // shape stays as the fixture made it. A factor of 0 clears the tensor, which is how the two
    // biases below are removed.
    auto scale = [&](const std::string& name, float k) {
        std::vector<float> v = f.tensor(name).values;
        for (float& x : v) x *= k;
        f.set_tensor_values(name, v);
    };
    // Without this the pre-encoder's biases outweigh the features and every
    // frame looks alike, which hides whatever attention does.
    for (const char* n : {"conv.0", "conv.2", "conv.3", "conv.5", "conv.6"}) {
        scale(std::string("enc.pre_encode.") + n + ".weight", 6.0f);
    }
    scale("enc.pre_encode.conv.0.bias", 0.0f);
    scale("enc.pre_encode.out.bias", 0.0f);
    for (int32_t i = 0; i < n_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".attn.";
        for (const char* n : {"linear_pos.weight", "pos_bias_v"}) scale(b + n, 10.0f);
        for (const char* n : {"linear_v.weight", "linear_out.weight"}) scale(b + n, 4.0f);
    }
    for (const char* name : {"joint.enc.weight", "joint.pred.weight", "joint.out.weight", "pred.embed.weight"}) {
        scale(name, 6.0f);
    }
}

// Owns one fixture model on disk with the model and session loaded from it. The constructor
// reports failure through status and log instead of asserting, so a test must check status before
// it calls ps() or pm(). After an early failure the pointers it did not reach stay null, and the
// destructor skips them.
struct Loaded {
    TempDir dir;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    orvel_status status = ORVEL_STATUS_OK;
    std::string log;
    explicit Loaded(const ParakeetGeometry& g, const std::function<void(FixtureSpec&)>& mutate = nullptr) {
        FixtureSpec f = make_parakeet_fixture(g);
        prepare(f, g.n_layers);
        // The mutation runs after prepare, so a test's own keys and tensor values override the
        // common ones.
        if (mutate) mutate(f);
        const auto path = dir / "m.gguf";
        if (!f.write(path)) {
            status = ORVEL_STATUS_FILE_NOT_FOUND;
            return;
        }
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        // The capture starts just before loading and ends with the constructor, so log holds the
        // load and session messages, and tests can open captures of their own later.
        LogCapture cap;
        status = orvel_model_load_file(path.c_str(), &lp, &model);
        if (status == ORVEL_STATUS_OK) {
            orvel_session_params sp;
            orvel_session_params_init(&sp);
            sp.n_threads = 2;
            status = orvel_session_init(model, &sp, &session);
        }
        log = cap.joined();
    }
    ~Loaded() {
        // The session goes before the model it was created from. The temporary directory is a
        // member, so it is destroyed after this body has run and the model file outlives both.
        if (session != nullptr) orvel_session_free(session);
        if (model != nullptr) orvel_model_free(model);
    }
    // The cast result is dereferenced at once, so this needs a session that was created
    // successfully; pm() has the same precondition for the model.
    ParakeetSession& ps() { return *dynamic_cast<ParakeetSession*>(session); }
    const ParakeetModel& pm() { return *dynamic_cast<const ParakeetModel*>(model); }
};

struct Decoded {
    // Parallel lists: frames[i] is the encoder frame, counted from the start of the stream, at
    // which ids[i] was emitted.
    std::vector<int32_t> ids, frames;
    std::vector<float> enc; // frame-major, every chunk's frames in order
};

// Copies the session's tokens out, because the next stream on the same session replaces them. It
// leaves enc empty; only run_chunks fills that.
Decoded tokens_of(const ParakeetSession& s) {
    Decoded d;
    for (const auto& t : s.stream_tokens) {
        d.ids.push_back(t.id);
        d.frames.push_back(t.frame);
    }
    return d;
}

// The chunks the feed loop cuts, taken from the mel of the whole utterance:
// whole chunks while the look-ahead allows, then the remainder.
Decoded run_chunks(Loaded& l, const std::vector<float>& pcm, CacheMode mode, bool memo,
                   const orvel_run_params* rp = nullptr) {
    ParakeetSession& s = l.ps();
    const ParakeetModel& m = l.pm();
    // These helpers return a value, and GoogleTest's ASSERT macros work only in functions
    // returning void, so failures are recorded with EXPECT and the loop below leaves by break.
    EXPECT_EQ(orvel_stream_begin(l.session, rp, nullptr), ORVEL_STATUS_OK) << l.log;
    std::vector<float> mel;
    int32_t n_mels = 0, T = 0;
    EXPECT_EQ(m.frontend->compute(pcm.data(), pcm.size(), mel, n_mels, T, 1), 0);
    // Half an analysis window in hops, rounded up: the number of mel frames before the end of the
    // audio whose centred windows may reach past it. With n_fft 512 and a hop of 160 it is (256 +
    // 159) / 160 = 2.
    const int64_t look_ahead = (m.hparams.n_fft / 2 + m.hparams.hop_length - 1) / m.hparams.hop_length;
    Decoded out;
    bool first = true;
    for (;;) {
        const int32_t n_new = first ? s.chunk_new_mel_first : s.chunk_new_mel;
        const int32_t in_full = first ? s.chunk_in_mel_first : s.chunk_in_mel;
        const int32_t drop = first ? s.chunk_drop_first : s.chunk_drop;
        // The loop does not advance consumed_mel_frames itself; it relies on emit_streaming_chunk
        // adding the new frames of each chunk. Without that, the same chunk would be cut again and
        // again.
        const int64_t left = T - s.consumed_mel_frames;
        if (left <= 0) break;
        // A chunk is cut at full size only if the look-ahead still fits behind it; otherwise it
        // takes all that remains. With n_new = 8 and a look-ahead of 2, 10 frames left give a
        // normal chunk and then a last one of 2, while 9 left give a single last chunk of 9,
        // larger than n_new.
        const bool last = left < n_new + look_ahead;
        const int32_t take = last ? static_cast<int32_t>(left) : n_new;
        // The context in front of the new frames keeps its size, in_full - n_new, whatever the
        // last chunk takes. For 17 input frames of which 8 are new, a last chunk of 9 gives 17 - 8
        // + 9 = 18 columns.
        const int32_t in = in_full - n_new + take;
        std::vector<float> chunk(static_cast<size_t>(n_mels) * in, 0.0f);
        for (int32_t j = 0; j < in; ++j) {
            // Column j maps back to a frame of the whole mel, the first in - take columns
            // repeating frames already consumed. Early in the stream the context reaches before
            // frame 0: with 1 frame consumed and 9 of context, f starts at -8, and the first 8
            // columns keep their zeros.
            const int64_t f = s.consumed_mel_frames - (in - take) + j;
            if (f < 0) continue;
            // Both buffers hold one row per mel band, so the stride is the frame count: T in the
            // whole mel, in within the chunk.
            for (int32_t b = 0; b < n_mels; ++b) chunk[static_cast<size_t>(b) * in + j] = mel[static_cast<size_t>(b) * T + f];
        }
        first = false;
        // A length of -1 matches no chunk, so the position projections kept from the chunk before
        // cannot be reused and are worked out again.
        if (!memo) s.pos_proj_len = -1;
        const orvel_status st = orvel::parakeet::emit_streaming_chunk(&s, &m, chunk.data(), in, drop, take, mode);
        EXPECT_EQ(st, ORVEL_STATUS_OK);
        if (st != ORVEL_STATUS_OK) break;
        // enc_out_host holds one chunk's frames at a time, so they are appended here before the
        // next chunk replaces them.
        out.enc.insert(out.enc.end(), s.enc_out_host.begin(), s.enc_out_host.end());
        if (last) break;
    }
    // Tokens are taken before the finalize call, so they come only from the chunks emitted above.
    // run_feed reads them after it, because the feed holds back the tail until it knows that the
    // audio has ended.
    const Decoded t = tokens_of(s);
    out.ids = t.ids;
    out.frames = t.frames;
    orvel_stream_finalize(l.session, nullptr);
    return out;
}

// Streams pcm through the public API in pieces of slice samples, the last one shorter if need be.
// slice must be above 0 or the loop would not advance. max_buffer is raised to the largest buffer
// left after a feed, so the caller has to start it at 0.
Decoded run_feed(Loaded& l, const std::vector<float>& pcm, size_t slice, size_t* max_buffer = nullptr) {
    EXPECT_EQ(orvel_stream_begin(l.session, nullptr, nullptr), ORVEL_STATUS_OK) << l.log;
    for (size_t at = 0; at < pcm.size(); at += slice) {
        const size_t n = std::min(slice, pcm.size() - at);
        EXPECT_EQ(orvel_stream_feed(l.session, pcm.data() + at, static_cast<int32_t>(n), nullptr), ORVEL_STATUS_OK);
        if (max_buffer != nullptr) *max_buffer = std::max(*max_buffer, l.ps().stream_pcm.size());
    }
    EXPECT_EQ(orvel_stream_finalize(l.session, nullptr), ORVEL_STATUS_OK);
    return tokens_of(l.ps());
}

// Largest absolute difference over the first n values. n must not exceed either size, and n = 0
// gives 0, so callers check that there is something to compare before trusting a small result.
double max_diff(const std::vector<float>& a, const std::vector<float>& b, size_t n) {
    double w = 0.0;
    for (size_t i = 0; i < n; ++i) w = std::max(w, static_cast<double>(std::fabs(a[i] - b[i])));
    return w;
}

TEST(ParakeetStreamCache, ChunkSchedule) {
    struct Case {
        const char* what;
        int32_t right, pce, dex, sff;
        orvel_status want;
        ChunkSchedule s;
    };
    // In the row "keys set", the first chunk has 1 + 2 * 8 = 17 new frames, later ones 3 * 8 = 24
    // and an input of 24 + 12 = 36, with 3 encoder frames dropped. Keys left at 0 fall back to 8
    // first frames, 9 frames of context and a drop of 2. The refused rows overflow a signed 32-bit
    // value: 8 * 300000001 is 2400000008.
    const Case cases[] = {
        {"right 0, streaming keys unset", 0, 0, 0, 0, ORVEL_STATUS_OK, {8, 8, 8, 17, 0, 2}},
        {"right 13", 13, 0, 0, 0, ORVEL_STATUS_OK, {112, 112, 112, 121, 0, 2}},
        {"keys set", 2, 12, 3, 1, ORVEL_STATUS_OK, {17, 24, 17, 36, 0, 3}},
        {"context of 1 frame drops one", 1, 1, 0, 0, ORVEL_STATUS_OK, {16, 16, 16, 17, 0, 1}},
        {"right context past 32 bits", 300000000, 0, 0, 0, ORVEL_STATUS_INVALID_ARGUMENT, {}},
        {"pre-encode cache past 32 bits", 0, 2147483647, 0, 0, ORVEL_STATUS_INVALID_ARGUMENT, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParakeetHParams hp;
        hp.subsampling_factor = 8;
        hp.pre_encode_cache_size = c.pce;
        hp.drop_extra_pre_encoded = c.dex;
        hp.sampling_frames_first = c.sff;
        ChunkSchedule s;
        LogCapture cap;
        ASSERT_EQ(orvel::parakeet::compute_chunk_schedule(hp, c.right, s), c.want);
        if (c.want != ORVEL_STATUS_OK) {
            EXPECT_NE(cap.joined().find("chunk schedule out of range"), std::string::npos) << cap.joined();
            continue;
        }
        EXPECT_EQ(s.new_first, c.s.new_first);
        EXPECT_EQ(s.new_later, c.s.new_later);
        EXPECT_EQ(s.in_first, c.s.in_first);
        EXPECT_EQ(s.in_later, c.s.in_later);
        EXPECT_EQ(s.drop_first, c.s.drop_first);
        EXPECT_EQ(s.drop_later, c.s.drop_later);
    }
}

TEST(ParakeetStreamCache, CacheMask) {
    // 'o' visible, '.' masked; one string per query row, cache columns first.
    struct Case {
        const char* what;
        int32_t T_cache, c, cached, left, right;
        std::vector<std::string> rows;
    };
    // Real cache frames sit at the right end of the cache columns, next to the new frames. The
    // left context counts from the start of the query's attention chunk, not from the query: with
    // left 2 and chunks of 2, both rows begin at column 2. In the last case the third frame opens
    // a new chunk at column 4, so it sees columns 2 to 4.
    const Case cases[] = {
        {"first chunk: no cache column is real", 4, 2, 0, 4, 0, {"....o.", "....oo"}},
        {"full cache, left context 4", 4, 2, 4, 4, 0, {"ooooo.", ".ooooo"}},
        {"full cache, left context 2", 4, 2, 4, 2, 0, {"..ooo.", "...ooo"}},
        {"part of the cache real", 4, 2, 1, 4, 0, {"...oo.", "...ooo"}},
        {"chunks of 2 see their whole chunk", 4, 2, 4, 2, 1, {"..oooo", "..oooo"}},
        {"chunks of 2, one cached frame", 4, 2, 1, 2, 1, {"...ooo", "...ooo"}},
        {"chunks of 2 across a chunk boundary", 2, 3, 2, 2, 1, {"oooo.", "oooo.", "..ooo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> mask;
        orvel::parakeet::fill_stream_cache_mask(mask, c.T_cache, c.c, c.cached, c.left, c.right);
        const size_t K = static_cast<size_t>(c.T_cache + c.c);
        ASSERT_EQ(mask.size(), K * static_cast<size_t>(c.c));
        for (int32_t r = 0; r < c.c; ++r) {
            std::string row;
            // The mask is added to the attention scores before the soft-max, so 0 means visible
            // and any other value counts as masked here.
            for (size_t o = 0; o < K; ++o) row += mask[static_cast<size_t>(r) * K + o] == 0.0f ? 'o' : '.';
            EXPECT_EQ(row, c.rows[static_cast<size_t>(r)]) << "row " << r;
        }
    }
}

// A causal model's offline frames depend only on the past and their own
// attention chunk, so with a one-frame first chunk the chunks, in every cache
// mode, give the offline encoder output frame for frame (the soft-max
// attention path; flash attention rounds through F16), and the decoder the
// same tokens.
TEST(ParakeetStreamCache, ChunksMatchTheOfflineEncoder) {
    for (int32_t right : {0, 1}) {
        SCOPED_TRACE("right context " + std::to_string(right));
        Loaded l(causal_geometry(right));
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        const std::vector<float> pcm = tone_mix(16000, 3);
        const int32_t d = l.pm().hparams.d_model;

        ASSERT_EQ(orvel_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_OK);
        // A copy, because the chunk runs below overwrite the session's encoder output.
        const std::vector<float> offline = l.ps().enc_out_host;

        struct Mode {
            const char* what;
            CacheMode mode;
            bool memo;
        };
        // Both cache kinds are crossed with both ways of getting the position projections, all on
        // the same session. The first entry is the reference for the pairwise comparison further
        // down.
        const Mode modes[] = {
            {"keys and values, memoised positions", CacheMode::kAuto, true},
            {"keys and values, positions each chunk", CacheMode::kAuto, false},
            {"channel cache, memoised positions", CacheMode::kChannel, true},
            {"channel cache, positions each chunk", CacheMode::kChannel, false},
        };
        std::vector<Decoded> runs;
        for (const Mode& m : modes) {
            SCOPED_TRACE(m.what);
            runs.push_back(run_chunks(l, pcm, m.mode, m.memo));
            const Decoded& r = runs.back();
            // The chunked and offline runs may differ in length at the end, so only the shared
            // frames are compared, and the check below makes sure that there are more than four of
            // them.
            const size_t n = std::min(r.enc.size(), offline.size());
            ASSERT_GT(n, static_cast<size_t>(4 * d));
            EXPECT_LT(max_diff(r.enc, offline, n), 1e-5) << "frames " << n / d;
            // Keeps the token comparison below from passing on empty lists.
            EXPECT_FALSE(r.ids.empty());
        }
        for (size_t i = 1; i < runs.size(); ++i) {
            SCOPED_TRACE(modes[i].what);
            EXPECT_EQ(runs[i].ids, runs[0].ids);
            EXPECT_EQ(runs[i].frames, runs[0].frames);
            ASSERT_EQ(runs[i].enc.size(), runs[0].enc.size());
            // Covers the whole output, including frames past the length shared with the offline
            // run.
            EXPECT_LT(max_diff(runs[i].enc, runs[0].enc, runs[0].enc.size()), 1e-5);
        }
    }
}

// The feed loop cuts the same chunks however the audio arrives, and the
// same as the chunks of the whole utterance's features; its buffer holds only
// what the next chunk can reach, however long the stream.
TEST(ParakeetStreamCache, FeedSlicingAndBoundedBuffer) {
    Loaded l(causal_geometry(1));
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    const std::vector<float> pcm = tone_mix(24000, 5);
    const Decoded whole = run_chunks(l, pcm, CacheMode::kAuto, true);
    ASSERT_FALSE(whole.ids.empty());
    // The slices go from everything at once, through whole multiples of the 160-sample hop, to
    // sizes that do not divide into hops and one smaller than a hop, so chunk borders fall at many
    // places within a piece.
    for (size_t slice : {pcm.size(), static_cast<size_t>(4000), static_cast<size_t>(1234), static_cast<size_t>(160),
                         static_cast<size_t>(37)}) {
        SCOPED_TRACE("slices of " + std::to_string(slice));
        const Decoded fed = run_feed(l, pcm, slice);
        EXPECT_EQ(fed.ids, whole.ids);
        EXPECT_EQ(fed.frames, whole.frames);
        // After finalize all the audio fed must be accounted for, including the remainder too
        // short for a full chunk.
        EXPECT_EQ(l.ps().stream_processed_us, l.ps().stream_audio_us);
    }

    // 60 s in 100 ms pieces: the buffer stays within a chunk's input, its
    // look-ahead, one window and one piece.
    const std::vector<float> long_pcm = tone_mix(16000 * 60, 7);
    size_t max_buffer = 0;
    const Decoded fed = run_feed(l, long_pcm, 1600, &max_buffer);
    const ParakeetSession& s = l.ps();
    // For a chunk_in_mel of 25 this is 29 * 160 + 512 + 1600 = 6752 samples, against 960000 in the
    // stream, so a buffer that keeps growing soon breaks the bound.
    const size_t bound = static_cast<size_t>(s.chunk_in_mel + 4) * 160 + 512 + 1600;
    EXPECT_LE(max_buffer, bound);
    // Trimming has to keep pace too: at least 59 of the 60 seconds must have left the buffer.
    EXPECT_GT(s.trimmed_samples, 16000 * 59);
    ASSERT_FALSE(fed.frames.empty());
    EXPECT_TRUE(std::is_sorted(fed.frames.begin(), fed.frames.end()));
    // One encoder frame covers 8 hops of 10 ms, so 60 s make 750 frames and frame 700 lies at 56
    // s. A decoder that fell silent midway would fail here.
    EXPECT_GT(fed.frames.back(), 700); // tokens keep coming to the end (750 frames)
}

// A second stream on a session starts from clean caches and the first-chunk
// schedule, so it decodes what the first did and what a fresh session does.
TEST(ParakeetStreamCache, StreamsInARow) {
    Loaded l(causal_geometry(0));
    Loaded fresh(causal_geometry(0));
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    ASSERT_EQ(fresh.status, ORVEL_STATUS_OK) << fresh.log;
    const std::vector<float> a = tone_mix(12000, 9), b = tone_mix(9000, 10);
    // The shorter stream b runs between two passes over a, so state left by either would show up
    // in the next. The second pass also changes the slice size, which must not matter.
    const Decoded first = run_feed(l, a, 3200);
    const Decoded other = run_feed(l, b, 3200);
    const Decoded again = run_feed(l, a, 777);
    EXPECT_EQ(again.ids, first.ids);
    EXPECT_EQ(again.frames, first.frames);
    const Decoded b_fresh = run_feed(fresh, b, 3200);
    EXPECT_EQ(other.ids, b_fresh.ids);
    EXPECT_EQ(other.frames, b_fresh.frames);
    ASSERT_FALSE(first.ids.empty());
}

TEST(ParakeetStreamCache, Refusals) {
    struct Case {
        const char* what;
        void (*shape)(ParakeetGeometry&);
        orvel_status want;
        const char* msg;
    };
    // Each row spoils one property of a geometry that otherwise streams. The symmetric convolution
    // spans 4 frames of context like the causal one, but half of them lie ahead. The last row
    // passes the context checks and is refused only when the caches are sized, hence the different
    // status.
    const Case cases[] = {
        {"right context below 0", [](ParakeetGeometry& g) { g.att_right = -1; }, ORVEL_STATUS_NOT_IMPLEMENTED,
         "parakeet stream: cache-aware streaming needs a right attention context >= 0 (got -1)"},
        {"convolution context unset", [](ParakeetGeometry& g) { g.conv_left = g.conv_right = -1; },
         ORVEL_STATUS_NOT_IMPLEMENTED,
         "parakeet stream: cache-aware streaming needs a causal convolution context (got left=-1, right=-1)"},
        {"symmetric convolution", [](ParakeetGeometry& g) { g.conv_left = g.conv_right = 2; },
         ORVEL_STATUS_NOT_IMPLEMENTED,
         "parakeet stream: cache-aware streaming needs a causal convolution context (got left=2, right=2)"},
        {"no left attention context", [](ParakeetGeometry& g) { g.att_left = 0; }, ORVEL_STATUS_INVALID_ARGUMENT,
         "parakeet stream init_caches: degenerate sizes (n_layer=2, d_model=16, T_cache=0, k-1=4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParakeetGeometry g = causal_geometry(0);
        c.shape(g);
        // Streaming is declared explicitly, so the model claims the capability and the refusal has
        // to come from its contexts.
        Loaded l(g, [](FixtureSpec& f) { f.set_bool("stt.capability.streaming", true); });
        // Such models still load; the refusal belongs to the start of a stream, and offline use is
        // not what is being tested.
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        LogCapture cap;
        EXPECT_EQ(orvel_stream_begin(l.session, nullptr, nullptr), c.want);
        EXPECT_NE(cap.joined().find(c.msg), std::string::npos) << cap.joined();
        // A refused start must not leave the session marked as having caches, even when the
        // failure arises while they are being set up.
        EXPECT_FALSE(l.ps().caches_allocated);
    }
}

// The language prompt of a prompted model is applied to every chunk's frames
// as in the offline run; a language outside its dictionary fails the first
// chunk with 10.
TEST(ParakeetStreamCache, LanguagePrompt) {
    ParakeetGeometry g = causal_geometry(0);
    g.num_prompts = 2;
    g.prompt_locales = {"en", "fr"};
    g.prompt_indices = {0, 1};
    Loaded l(g);
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    const std::vector<float> pcm = tone_mix(8000, 4);
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    // The second locale is used, since "en" has index 0 and could not be told apart from a prompt
    // index that was left at zero.
    rp.language = "fr";
    ASSERT_EQ(orvel_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp), ORVEL_STATUS_OK);
    const std::vector<float> offline = l.ps().enc_out_host;
    const Decoded r = run_chunks(l, pcm, CacheMode::kAuto, true, &rp);
    const size_t n = std::min(r.enc.size(), offline.size());
    ASSERT_GT(n, 0u);
    EXPECT_LT(max_diff(r.enc, offline, n), 1e-5);

    rp.language = "xx";
    // Starting the stream succeeds even with an unknown language; the lookup happens when a chunk
    // is encoded. Half a second of audio is enough for the feed itself to cut a chunk, so the
    // error comes from the feed and not from finalize.
    ASSERT_EQ(orvel_stream_begin(l.session, &rp, nullptr), ORVEL_STATUS_OK);
    LogCapture cap;
    EXPECT_EQ(orvel_stream_feed(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
              ORVEL_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_NE(cap.joined().find("parakeet stream: language \"xx\" not in prompt dictionary"), std::string::npos)
        << cap.joined();
    // The failed chunk must not count as consumed.
    EXPECT_EQ(l.ps().consumed_mel_frames, 0);
}

// Dumps switch chunks to the channel cache: the same frames as the offline
// encoder, the key/value caches never written, and the chunk dumps on disk.
TEST(ParakeetStreamCacheDumps, ChannelModeAndChunkDumps) {
    orvel::debug::init();
    if (!orvel::debug::enabled()) GTEST_SKIP() << "needs ORVEL_DUMP_DIR";
    Loaded l(causal_geometry(0));
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    const std::vector<float> pcm = tone_mix(8000, 3);
    ASSERT_EQ(orvel_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), ORVEL_STATUS_OK);
    const std::vector<float> offline = l.ps().enc_out_host;
    // kAuto is passed on purpose: it normally picks the key/value caches, so the switch to the
    // channel cache has to come from dumping being enabled.
    const Decoded r = run_chunks(l, pcm, CacheMode::kAuto, true);
    const size_t n = std::min(r.enc.size(), offline.size());
    ASSERT_GT(n, 0u);
    EXPECT_LT(max_diff(r.enc, offline, n), 1e-5);

    const ParakeetSession& s = l.ps();
    // The caches start out zeroed, so any non-zero value would mean that a chunk had written keys
    // or values.
    for (const auto* list : {&s.cache_last_k, &s.cache_last_v}) {
        for (ggml_tensor* t : *list) {
            std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) << ggml_get_name(t);
        }
    }
    const std::filesystem::path dir = orvel::debug::dump_dir();
    // Cache inputs are looked for in chunk 1, the first chunk that receives caches filled by an
    // earlier one.
    for (const char* name : {"stream.chunk.0.mel_in", "stream.chunk.0.enc_out", "stream.chunk.0.channel_len",
                             "stream.chunk.1.cache_lc_in_0", "stream.chunk.1.cache_lt_in_1",
                             "stream.chunk.1.cache_lc_out_1", "stream.chunk.1.cache_lt_out_0"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    }
}

} // namespace
