// Moonshine Streaming's live stream through the C interface: the "MSST"
// record and the begin checks, the interval and context geometry, a stream
// ending exactly where the offline run does however the audio is sliced, the
// flush and commit schedule, the position limit, aborts, reset, and the
// truncated flag of the last hypothesis.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/stream.h"
#include "mss_fixture.h"

namespace {

using orvel::test::LogCapture;
using orvel::test::MssCase;
using orvel::test::MssGeometry;
namespace mss = orvel::moonshine_streaming;

// INT_MIN marks "pass no record at all". Neither -1, which asks for the default through the
// record, nor an out-of-range value such as -2 could serve here, because begin() must still be
// able to send those.
constexpr int32_t kNoExt = INT_MIN;

// A decoder whose greedy ids vary with the audio (see the run tests).
void varied(MssGeometry& g) {
    // Each caller applies these settings before open(), since the model is opened with the
    // geometry as it then stands. The width has to stay a multiple of the head count: 24 over 3
    // heads gives 8 each.
    g.adapter_proj = true;
    g.D = 24;
    g.dec_heads = 3;
    g.eos = 9;
}

// An unchecked downcast, valid only for sessions opened on a model of this family. The tests use
// it to read internal counters and buffers that the C interface does not expose.
mss::MoonshineStreamingSession& sess(orvel_session* s) { return *static_cast<mss::MoonshineStreamingSession*>(s); }
const mss::MoonshineStreamingModel& model_of(orvel_model* m) { return *static_cast<mss::MoonshineStreamingModel*>(m); }

// Starts a stream with default run parameters. With kNoExt the ext pointer stays null, so the
// model's own default interval applies; any other value goes through the record and its checks.
// Both records live on this stack frame and are gone once the call returns.
orvel_status begin(orvel_session* s, int32_t interval_ms = kNoExt, int32_t stable_after = 0) {
    orvel_moonshine_streaming_stream_ext ext;
    orvel_moonshine_streaming_stream_ext_init(&ext);
    ext.decode_interval_ms = interval_ms;
    orvel_stream_params sp;
    orvel_stream_params_init(&sp);
    sp.stable_after = stable_after;
    sp.ext = interval_ms == kNoExt ? nullptr : &ext;
    return orvel_stream_begin(s, nullptr, &sp);
}

// Gives each call a freshly initialised record, so the values a test reads afterwards cannot be
// left over from an earlier feed.
orvel_stream_update update_record() {
    orvel_stream_update u;
    orvel_stream_update_init(&u);
    return u;
}

// Reads the session's token list directly, which during a stream holds the latest hypothesis,
// committed and tentative tokens alike.
std::vector<int32_t> ids_of(orvel_session* s) {
    std::vector<int32_t> ids;
    for (const auto& t : sess(s).tokens)
        ids.push_back(t.id);
    return ids;
}

// Holds copies rather than the library's pointers, so a snapshot taken before a feed can still be
// compared after it.
struct StreamText {
    std::string text, committed, tentative;
};

StreamText get_text(orvel_session* s) {
    orvel_stream_text t;
    orvel_stream_text_init(&t);
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_EQ(orvel_stream_get_text(s, &t), ORVEL_STATUS_OK);
    return {std::string(t.text, t.text_len), std::string(t.committed, t.committed_len),
            std::string(t.tentative, t.tentative_len)};
}

// Feeds the audio in slices of at most `slice` samples (0: one piece),
// calling after(update) after each successful feed; the first failing status.
template <typename After>
orvel_status feed(orvel_session* s, const std::vector<float>& a, size_t slice, After after) {
    // With slice 0 the step is the whole size, so the loop runs once; empty audio gives step 0 but
    // never enters the loop. The last slice may be short: 1000 samples in steps of 320 go in as
    // 320, 320, 320 and 40.
    const size_t step = slice == 0 ? a.size() : slice;
    for (size_t at = 0; at < a.size(); at += step) {
        const int32_t n = static_cast<int32_t>(std::min(step, a.size() - at));
        orvel_stream_update u = update_record();
        const orvel_status st = orvel_stream_feed(s, a.data() + at, n, &u);
        if (st != ORVEL_STATUS_OK) return st;
        after(u);
    }
    return ORVEL_STATUS_OK;
}

orvel_status feed(orvel_session* s, const std::vector<float>& a, size_t slice) {
    return feed(s, a, slice, [](const orvel_stream_update&) {});
}

// The offline run's cross cache, per layer D x T floats.
std::vector<std::vector<float>> offline_cross(orvel_session* s, bool values) {
    const mss::MoonshineStreamingSession& os = sess(s);
    const mss::MoonshineStreamingModel& m = model_of(s->model);
    // The layers lie one after another in a single tensor, each taking D x T floats, so layer l
    // starts l * per floats in. The raw bytes are read as floats, which is why the type is checked
    // first.
    const size_t per = static_cast<size_t>(m.hparams.dec_d_model) * static_cast<size_t>(os.T_enc);
    ggml_tensor* t = values ? os.kv.cross_v : os.kv.cross_k;
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    std::vector<std::vector<float>> out(static_cast<size_t>(m.hparams.dec_n_layers), std::vector<float>(per));
    for (size_t l = 0; l < out.size(); ++l)
        ggml_backend_tensor_get(t, out[l].data(), l * per * sizeof(float), per * sizeof(float));
    return out;
}

double max_diff(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
    // A difference in layer count or layer size comes back as infinity, so it fails every
    // tolerance check instead of being compared over a shorter range. The comparison with the
    // offline run thus covers the number of encoder frames too.
    if (a.size() != b.size()) return INFINITY;
    double d = 0.0;
    for (size_t l = 0; l < a.size(); ++l) {
        if (a[l].size() != b[l].size()) return INFINITY;
        for (size_t i = 0; i < a[l].size(); ++i)
            d = std::max(d, static_cast<double>(std::fabs(a[l][i] - b[l][i])));
    }
    return d;
}

// A second session on the case's model.
struct ExtraSession {
    // Owned here and freed by the destructor. The tests declare the ExtraSession after the MssCase
    // that holds the model, so it is destroyed first and the session never outlives its model.
    orvel_session* s = nullptr;
    explicit ExtraSession(orvel_model* m) {
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = 2;
        EXPECT_EQ(orvel_session_init(m, &sp, &s), ORVEL_STATUS_OK);
    }
    ~ExtraSession() { orvel_session_free(s); }
};

// Pins the binary layout that callers of the C interface depend on: a size field in the first 8
// bytes, the kind at 8, the interval at 16 and a reserved word at 20.
TEST(MoonshineStreamingStream, RecordLayoutInitAndNull) {
    EXPECT_EQ(sizeof(orvel_moonshine_streaming_stream_ext), 24u);
    EXPECT_EQ(offsetof(orvel_moonshine_streaming_stream_ext, kind), 8u);
    EXPECT_EQ(offsetof(orvel_moonshine_streaming_stream_ext, decode_interval_ms), 16u);
    EXPECT_EQ(offsetof(orvel_moonshine_streaming_stream_ext, reserved1), 20u);
    // The buffer is 8 bytes longer than the record and filled with 0xab, so init must overwrite
    // every one of the first 24 bytes, padding included, and leave the last 8 as they were.
    std::vector<unsigned char> buf(32, 0xab);
    auto* p = reinterpret_cast<orvel_moonshine_streaming_stream_ext*>(buf.data());
    EXPECT_EQ(orvel_moonshine_streaming_stream_ext_init(p), p);
    // The expected bytes are little-endian: the size 24, then the kind, four zero bytes, an
    // interval of -1 as four 0xff bytes, and the reserved word.
    const std::vector<unsigned char> want = {24,  0,   0,   0,   0,   0,   0,   0,   'M', 'S', 'S', 'T',
                                             0,   0,   0,   0,   0xff, 0xff, 0xff, 0xff, 0,   0,   0,   0};
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 24), want);
    for (size_t i = 24; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xab) << "wrote past the record at " << i;
    EXPECT_EQ(orvel_moonshine_streaming_stream_ext_init(nullptr), nullptr);
}

// The kind is accepted only in the stream slot, not in the run slot. A begin that is refused has
// to leave the session idle, while an accepted one shows in decode_interval which interval it
// settled on.
TEST(MoonshineStreamingStream, BeginChecksTheRecord) {
    MssCase mc;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const uint32_t msst = ORVEL_EXT_KIND('M', 'S', 'S', 'T');
    EXPECT_TRUE(orvel_model_accepts_ext_kind(mc.model, ORVEL_EXT_SLOT_STREAM, msst));
    EXPECT_FALSE(orvel_model_accepts_ext_kind(mc.model, ORVEL_EXT_SLOT_RUN, msst));
    EXPECT_FALSE(orvel_model_accepts_ext_kind(mc.model, ORVEL_EXT_SLOT_STREAM, ORVEL_EXT_KIND('P', 'K', 'S', 'T')));
    struct Case {
        const char* what;
        bool with_ext;
        uint64_t size;
        uint32_t kind;
        int32_t interval_ms;
        orvel_status want;
        int32_t frames; // the interval begin settles on (frame_len 16: 4 ms a frame)
    };
    // At 4 ms a frame the default of 60 frames is 240 ms, and 10 ms is 2.5 frames, rounded up to
    // 3. An interval of 0 becomes 1 frame, the shortest there is. Each refused row changes one
    // field of an otherwise valid record, so the status points to that field.
    const Case cases[] = {
        {"no record", false, 24, msst, -1, ORVEL_STATUS_OK, 60},
        {"struct_size 16", true, 16, msst, -1, ORVEL_STATUS_BAD_STRUCT_SIZE, 0},
        {"another kind", true, 24, ORVEL_EXT_KIND('P', 'K', 'S', 'T'), -1, ORVEL_STATUS_INVALID_ARGUMENT, 0},
        {"struct_size 23", true, 23, msst, -1, ORVEL_STATUS_BAD_STRUCT_SIZE, 0},
        {"interval -2", true, 24, msst, -2, ORVEL_STATUS_INVALID_ARGUMENT, 0},
        {"interval -1 is the default", true, 24, msst, -1, ORVEL_STATUS_OK, 60},
        {"interval 0: every flush", true, 24, msst, 0, ORVEL_STATUS_OK, 1},
        {"interval 10 ms rounds up", true, 24, msst, 10, ORVEL_STATUS_OK, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvel_moonshine_streaming_stream_ext ext;
        orvel_moonshine_streaming_stream_ext_init(&ext);
        // Overwrites what init filled in. The "no record" row sets these fields as well, but they
        // go unused because its ext pointer is null.
        ext.struct_size = c.size;
        ext.kind = c.kind;
        ext.decode_interval_ms = c.interval_ms;
        orvel_stream_params sp;
        orvel_stream_params_init(&sp);
        sp.ext = c.with_ext ? &ext : nullptr;
        EXPECT_EQ(orvel_stream_begin(mc.session, nullptr, &sp), c.want);
        if (c.want == ORVEL_STATUS_OK) {
            EXPECT_EQ(orvel_stream_get_state(mc.session), ORVEL_STREAM_STREAMING);
            EXPECT_EQ(sess(mc.session).decode_interval, c.frames);
        } else {
            EXPECT_EQ(orvel_stream_get_state(mc.session), ORVEL_STREAM_IDLE);
        }
        // Runs after refused rows too, so each row starts from an idle session whatever the one
        // before it did.
        orvel_stream_reset(mc.session);
    }
}

TEST(MoonshineStreamingStream, IntervalFramesAndContextSums) {
    const struct {
        int64_t ms;
        int32_t want;
    } intervals[] = {{240, 12}, {0, 1}, {250, 13}, {20, 1}, {21, 2}, {INT32_MAX, 107374183}};
    for (const auto& c : intervals)
        EXPECT_EQ(mss::decode_interval_frames(c.ms, 80), c.want) << c.ms;

    mss::MoonshineStreamingHParams hp;
    // The windows are stored as left, right pairs, one pair per layer. A window of w reaches w - 1
    // frames, so six layers of (16, 4) add up to 6 * 15 = 90 on the left and 6 * 3 = 18 on the
    // right.
    for (int i = 0; i < 6; ++i) {
        hp.sliding_windows.push_back(16);
        hp.sliding_windows.push_back(4);
    }
    int32_t L = 0, R = 0;
    mss::context_sums(hp, L, R);
    EXPECT_EQ(L, 90);
    EXPECT_EQ(R, 18);
    // A window of 1 covers only the frame itself and adds nothing: the left sum is 0 + 2 and the
    // right sum 0 + 0. Reusing L and R also shows that context_sums sets them afresh instead of
    // adding to the old values.
    hp.sliding_windows = {1, 1, 3, 1};
    mss::context_sums(hp, L, R);
    EXPECT_EQ(L, 2);
    EXPECT_EQ(R, 0);
}

// The stream's final tokens, text and host keys and values against the
// offline run on the same audio, for lengths that are and are not whole
// encoder frames (64 samples), fed whole and in slices.
TEST(MoonshineStreamingStream, FinalResultEqualsTheOfflineRun) {
    MssCase mc;
    varied(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    // One streaming session serves all 25 combinations of length and slicing, apart from the
    // session that runs offline, so anything a reset left behind would show up in a later
    // combination.
    ExtraSession stream(mc.model);
    const struct {
        int32_t n;
        uint32_t seed;
    } lengths[] = {{1280, 7}, {1000, 5}, {2048, 3}, {77, 7}, {40, 7}};
    const struct {
        size_t slice;
        int32_t interval_ms;
    } feeds[] = {{0, kNoExt}, {1, kNoExt}, {37, 0}, {320, kNoExt}, {1600, 8}};
    int n_truncated = 0;
    for (const auto& len : lengths) {
        const std::vector<float> a = orvel::test::mss_audio(len.n, len.seed);
        const orvel_status offline = orvel_run(mc.session, a.data(), len.n, nullptr);
        ASSERT_TRUE(offline == ORVEL_STATUS_OK || offline == ORVEL_STATUS_OUTPUT_TRUNCATED) << offline;
        n_truncated += offline == ORVEL_STATUS_OUTPUT_TRUNCATED ? 1 : 0;
        const std::vector<int32_t> want_ids = ids_of(mc.session);
        const std::string want_text = orvel_full_text(mc.session);
        // Without this an empty result on both sides would pass as equal.
        ASSERT_FALSE(want_ids.empty());
        const auto want_k = offline_cross(mc.session, false), want_v = offline_cross(mc.session, true);
        for (const auto& f : feeds) {
            SCOPED_TRACE(std::to_string(len.n) + " samples in slices of " + std::to_string(f.slice));
            ASSERT_EQ(begin(stream.s, f.interval_ms), ORVEL_STATUS_OK);
            ASSERT_EQ(feed(stream.s, a, f.slice), ORVEL_STATUS_OK);
            orvel_stream_update u = update_record();
            ASSERT_EQ(orvel_stream_finalize(stream.s, &u), ORVEL_STATUS_OK);
            EXPECT_EQ(ids_of(stream.s), want_ids);
            EXPECT_EQ(std::string(orvel_full_text(stream.s)), want_text);
            // Without partial decodes nothing was committed early.
            if (f.interval_ms == kNoExt) {
                // The default interval is 60 frames and the longest audio here has 32, so the only
                // decode is the one in finalize and all its text is committed. With partial
                // decodes, text committed earlier is fixed and may differ from the final
                // hypothesis, so those rows skip this check.
                EXPECT_EQ(get_text(stream.s).committed, want_text);
            }
            EXPECT_EQ(orvel_was_truncated(stream.s), offline == ORVEL_STATUS_OUTPUT_TRUNCATED);
            // The tolerance allows for rounding, as the stream encodes in pieces what the offline
            // run encodes at once.
            EXPECT_LE(max_diff(sess(stream.s).host_k, want_k), 1e-5);
            EXPECT_LE(max_diff(sess(stream.s).host_v, want_v), 1e-5);
            // Whole milliseconds at 16 samples each, rounded down: 1000 samples report 62 and 77
            // report 4.
            EXPECT_EQ(u.audio_ms, len.n / 16);
            EXPECT_EQ(u.processed_ms, u.audio_ms);
            EXPECT_EQ(u.pending_ms, 0);
            EXPECT_TRUE(u.final);
            orvel_stream_reset(stream.s);
        }
    }
    // A truncated final hypothesis still finalizes with 0, the flag set.
    EXPECT_GT(n_truncated, 0);
    EXPECT_LT(n_truncated, static_cast<int>(std::size(lengths)));
}

// One frame at a time over a stream long enough to trim: what is flushed
// when, how much PCM is kept, the clocks, and what the text policy sees.
TEST(MoonshineStreamingStream, ScheduleCommitsAndRevisions) {
    MssCase mc;
    varied(mc.g);
    // The 160 frames fed below need more positions than the 32 this geometry has by default.
    mc.g.max_pos = 256;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const int32_t S = 64, L = 4, R = 2, n_frames = 160;
    const std::vector<float> a = orvel::test::mss_audio(n_frames * S, 13);
    // With 1 each hypothesis is committed as soon as it is decoded; 0 selects the default policy,
    // which waits for three hypotheses in a row to agree.
    for (int32_t stable_after : {1, 0}) {
        SCOPED_TRACE("stable_after " + std::to_string(stable_after));
        // Every 8 frames (32 ms) a partial decode.
        ASSERT_EQ(begin(mc.session, 32, stable_after), ORVEL_STATUS_OK);
        mss::MoonshineStreamingSession& s = sess(mc.session);
        ASSERT_EQ(s.left_sum, L);
        ASSERT_EQ(s.right_sum, R);
        std::vector<std::vector<int32_t>> hyps;
        int32_t committed = 0, revision = orvel_stream_revision(mc.session), decoded = 0, n_changed = 0;
        std::string committed_text;
        size_t max_pcm = 0;
        for (int32_t k = 1; k <= n_frames; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            orvel_stream_update u = update_record();
            ASSERT_EQ(orvel_stream_feed(mc.session, a.data() + (k - 1) * S, S, &u), ORVEL_STATUS_OK);
            // No frame before R frames beyond it have arrived.
            EXPECT_EQ(s.committed_frames, std::max(0, k - R));
            EXPECT_EQ(u.audio_ms, int64_t{k} * S / 16);
            EXPECT_EQ(u.processed_ms, int64_t{s.committed_frames} * S / 16);
            EXPECT_EQ(u.pending_ms, u.audio_ms - u.processed_ms);
            max_pcm = std::max(max_pcm, s.pcm.size());
            // Several feeds pass between decodes, so a change in decoded_frames is what tells that
            // this feed produced a new hypothesis.
            const bool decoded_now = s.decoded_frames != decoded;
            if (decoded_now) {
                decoded = s.decoded_frames;
                EXPECT_EQ(decoded, s.committed_frames);
                hyps.push_back(ids_of(mc.session));
            }
            const int32_t n = orvel_stream_n_committed_tokens(mc.session);
            EXPECT_GE(n, committed) << "the committed token count went down";
            const size_t h = hyps.size();
            if (stable_after == 1 && h > 0) {
                // A shorter new hypothesis cannot take tokens back, hence the maximum with the
                // earlier count.
                EXPECT_EQ(n, std::max<int32_t>(committed, static_cast<int32_t>(hyps.back().size())));
            } else if (stable_after == 0 && h < 3) {
                EXPECT_EQ(n, 0);
            } else if (stable_after == 0 && decoded_now) {
                // Computes the common prefix of the last three hypotheses, starting from the
                // oldest one's length and shrinking it against the two newer ones. For 5 6 7, then
                // 5 6 8, then 5 6 8 1, p goes from 3 to 2 and stays there, so two tokens are
                // committed unless more already were.
                size_t p = hyps[h - 3].size();
                for (size_t j = h - 2; j < h; ++j) {
                    size_t i = 0;
                    while (i < p && i < hyps[j].size() && hyps[j][i] == hyps[h - 3][i])
                        ++i;
                    p = i;
                }
                EXPECT_EQ(n, std::max<int32_t>(committed, static_cast<int32_t>(p)));
            }
            committed = n;
            const StreamText t = get_text(mc.session);
            // rfind from position 0 can only match at the start, so this tests that the old
            // committed text is a prefix of the new one.
            EXPECT_EQ(t.committed.rfind(committed_text, 0), 0u) << "committed text changed: \"" << committed_text
                                                                 << "\" -> \"" << t.committed << "\"";
            committed_text = t.committed;
            const int32_t rev = orvel_stream_revision(mc.session);
            // The revision moves by exactly one when a feed reports a change and stays put
            // otherwise, so a caller can rely on either signal.
            EXPECT_EQ(rev - revision, u.changed ? 1 : 0);
            EXPECT_EQ(u.revision, rev);
            n_changed += u.changed ? 1 : 0;
            revision = rev;
        }
        // After the last feed 158 frames are committed, which at one decode per 8 frames makes
        // about 19 hypotheses.
        EXPECT_GE(hyps.size(), 15u);
        EXPECT_GT(n_changed, 3);
        EXPECT_GT(committed, 0);
        // The buffer holds the look-back and left context, the frames
        // waiting for their right context and the one arriving.
        EXPECT_LE(max_pcm, static_cast<size_t>((L + 4 + R + 1) * S));
        EXPECT_GT(s.pcm_base, 0);
        orvel_stream_update u = update_record();
        ASSERT_EQ(orvel_stream_finalize(mc.session, &u), ORVEL_STATUS_OK);
        EXPECT_EQ(s.committed_frames, n_frames) << "finalize flushes the last R frames";
        EXPECT_EQ(orvel_stream_revision(mc.session), revision + 1);
        // Finalize commits every remaining token under both policies, even those that had not yet
        // met the agreement rule.
        EXPECT_EQ(orvel_stream_n_committed_tokens(mc.session), orvel_n_tokens(mc.session));
        EXPECT_EQ(get_text(mc.session).committed.rfind(committed_text, 0), 0u);
        EXPECT_EQ(u.processed_ms, int64_t{n_frames} * S / 16);
        EXPECT_EQ(u.pending_ms, 0);
        orvel_stream_reset(mc.session);
    }
}

// A feed that would pass the limit is refused as a whole: none of its samples are buffered, the
// stream goes into the error state, and the text and revision from before stay readable until
// reset.
TEST(MoonshineStreamingStream, FeedPastThePositionRowsIsRefused) {
    MssCase mc;
    varied(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    // 32 positions of 64 samples: 2048 samples, 128 ms.
    const std::vector<float> a = orvel::test::mss_audio(2100, 7);
    const struct {
        const char* what;
        std::vector<int32_t> slices; // the last one is refused
        const char* msg;
    } cases[] = {
        {"one sample past", {2048, 1}, "1 more samples would bring the stream to 2049, beyond the 2048"},
        {"a slice across the limit", {1000, 1000, 100}, "100 more samples would bring the stream to 2100"},
        {"one piece", {2049}, "2049 more samples would bring the stream to 2049"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Interval 0 decodes at every flush, so the accepted slices leave some text whose survival
        // can be checked after the refusal.
        ASSERT_EQ(begin(mc.session, 0), ORVEL_STATUS_OK);
        size_t at = 0;
        for (size_t i = 0; i + 1 < c.slices.size(); ++i) {
            ASSERT_EQ(orvel_stream_feed(mc.session, a.data() + at, c.slices[i], nullptr), ORVEL_STATUS_OK);
            at += static_cast<size_t>(c.slices[i]);
        }
        const StreamText before = get_text(mc.session);
        const int32_t revision = orvel_stream_revision(mc.session);
        const size_t pcm = sess(mc.session).pcm.size();
        LogCapture log;
        orvel_stream_update u = update_record();
        EXPECT_EQ(orvel_stream_feed(mc.session, a.data() + at, c.slices.back(), &u), ORVEL_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains(std::string("moonshine_streaming stream: ") + c.msg)) << log.joined();
        EXPECT_TRUE(log.contains("(at most 128 ms of audio")) << log.joined();
        EXPECT_EQ(sess(mc.session).pcm.size(), pcm) << "samples were taken";
        EXPECT_EQ(orvel_stream_get_state(mc.session), ORVEL_STREAM_ERROR);
        EXPECT_EQ(orvel_stream_last_status(mc.session), ORVEL_STATUS_AUDIO_TOO_LONG);
        EXPECT_EQ(orvel_stream_revision(mc.session), revision);
        const StreamText after = get_text(mc.session);
        EXPECT_EQ(after.text, before.text);
        EXPECT_EQ(after.committed, before.committed);
        // The one-piece case is refused on its first feed, before anything could be decoded, so
        // only the other cases must have text.
        if (c.slices.size() > 1) {
            EXPECT_FALSE(after.text.empty());
        }
        orvel_stream_reset(mc.session);
    }
}

// Returns true on exactly one poll, the one that brings the counter to 0. Later polls see a
// negative count and return false, so the session has to stop on that single answer.
bool abort_at(void* user) { return --*static_cast<int*>(user) == 0; }

TEST(MoonshineStreamingStream, AbortInFeedAndFinalize) {
    MssCase mc;
    varied(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const std::vector<float> a = orvel::test::mss_audio(1000, 7);
    const struct {
        const char* what;
        bool in_finalize;
        bool fed; // audio fed before the call
        int at_call; // the poll that aborts
    } cases[] = {
        {"feed, first poll", false, false, 1},
        {"feed, while flushing", false, false, 2},
        {"finalize, first poll", true, true, 1},
        {"finalize with no audio", true, false, 1},
        {"finalize, while decoding", true, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The default interval of 60 frames is far more than the 15 whole frames in 1000 samples,
        // so the feed does no partial decode and the decoding is left to finalize.
        ASSERT_EQ(begin(mc.session), ORVEL_STATUS_OK);
        if (c.fed) {
            ASSERT_EQ(feed(mc.session, a, 0), ORVEL_STATUS_OK);
        }
        const int32_t committed = sess(mc.session).committed_frames;
        const size_t pcm = sess(mc.session).pcm.size();
        int left = c.at_call;
        // Installed only after begin and the preparatory feed, so polls are counted from the start
        // of the call under test.
        orvel_set_abort_callback(mc.session, &abort_at, &left);
        const orvel_status st = c.in_finalize ? orvel_stream_finalize(mc.session, nullptr)
                                              : orvel_stream_feed(mc.session, a.data(), 1000, nullptr);
        EXPECT_EQ(st, ORVEL_STATUS_ABORTED);
        EXPECT_TRUE(orvel_was_aborted(mc.session));
        EXPECT_EQ(orvel_stream_get_state(mc.session), ORVEL_STREAM_ERROR);
        // Only an abort at the first poll guarantees that nothing was done. By a later one the
        // call may already have taken samples or committed frames.
        if (c.at_call == 1) {
            EXPECT_EQ(sess(mc.session).committed_frames, committed) << "work done after the abort";
            EXPECT_EQ(sess(mc.session).pcm.size(), pcm) << "samples taken or padded after the abort";
        }
        // The callback holds a pointer to left, which ends with this pass of the loop, so it is
        // removed before the session is used again.
        orvel_set_abort_callback(mc.session, nullptr, nullptr);
        orvel_stream_reset(mc.session);
        EXPECT_FALSE(orvel_was_aborted(mc.session));
    }
}

TEST(MoonshineStreamingStream, ResetMidStreamThenANewStreamEqualsAFreshSession) {
    MssCase mc;
    varied(mc.g);
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const std::vector<float> first = orvel::test::mss_audio(1500, 11), second = orvel::test::mss_audio(1200, 7);
    // Interval 0 with stable_after 1 decodes and commits as early as possible, so tokens, text,
    // audio and encoder state are all in place when the reset comes.
    ASSERT_EQ(begin(mc.session, 0, 1), ORVEL_STATUS_OK);
    ASSERT_EQ(feed(mc.session, first, 320), ORVEL_STATUS_OK);
    ASSERT_GT(sess(mc.session).committed_frames, 0);
    ASSERT_GT(orvel_stream_n_committed_tokens(mc.session), 0);
    orvel_stream_reset(mc.session);
    EXPECT_EQ(orvel_stream_get_state(mc.session), ORVEL_STREAM_IDLE);
    EXPECT_TRUE(get_text(mc.session).committed.empty());

    ExtraSession fresh(mc.model);
    struct Trace {
        std::vector<int32_t> revisions, committed;
        std::vector<std::string> texts;
        std::vector<int32_t> ids;
        std::string final_text;
    };
    // Records what a caller sees after each feed, not just the end result, so leftover state that
    // only disturbs the early updates is caught too. 1200 samples in slices of 320 make four
    // feeds.
    auto run = [&](orvel_session* s) {
        Trace t;
        EXPECT_EQ(begin(s, 0, 1), ORVEL_STATUS_OK);
        EXPECT_EQ(feed(s, second, 320,
                       [&](const orvel_stream_update& u) {
                           t.revisions.push_back(u.revision);
                           t.committed.push_back(orvel_stream_n_committed_tokens(s));
                           // The separator keeps the split visible: "ab|c" and "a|bc" are the same
                           // text but differ in what is committed.
                           t.texts.push_back(get_text(s).committed + "|" + get_text(s).tentative);
                       }),
                  ORVEL_STATUS_OK);
        EXPECT_EQ(orvel_stream_finalize(s, nullptr), ORVEL_STATUS_OK);
        t.ids = ids_of(s);
        t.final_text = orvel_full_text(s);
        return t;
    };
    const Trace again = run(mc.session), want = run(fresh.s);
    // These are absolute numbers, so the revision count must also start over after a reset.
    EXPECT_EQ(again.revisions, want.revisions);
    EXPECT_EQ(again.committed, want.committed);
    EXPECT_EQ(again.texts, want.texts);
    EXPECT_EQ(again.ids, want.ids);
    EXPECT_EQ(again.final_text, want.final_text);
    // Exactly zero, unlike the tolerance against the offline run, because both sessions do the
    // same work on the same slices.
    EXPECT_EQ(max_diff(sess(mc.session).host_k, sess(fresh.s).host_k), 0.0);
}

// The flag describes the latest hypothesis: a truncated one followed by one
// that ends at eos leaves it clear; a truncated final result still finalizes.
TEST(MoonshineStreamingStream, TruncatedFlagFollowsTheLastHypothesis) {
    MssCase mc;
    varied(mc.g);
    // The 64 frames of audio below fill these 64 positions exactly, so no feed is refused.
    mc.g.max_pos = 64;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const mss::MoonshineStreamingHParams& hp = model_of(mc.model).hparams;
    int seen_truncated = 0, seen_ended = 0;
    bool cleared_after_truncated = false;
    for (uint32_t seed : {11u, 7u}) {
        SCOPED_TRACE(seed);
        const std::vector<float> a = orvel::test::mss_audio(64 * 64, seed);
        // 12 ms is 3 frames, which gives many hypotheses per stream and so a good chance of both
        // kinds of ending.
        ASSERT_EQ(begin(mc.session, 12), ORVEL_STATUS_OK);
        mss::MoonshineStreamingSession& s = sess(mc.session);
        int32_t decoded = 0;
        bool last_truncated = false;
        ASSERT_EQ(feed(mc.session, a, 64,
                       [&](const orvel_stream_update&) {
                           // Feeds without a new decode are skipped. The budget is computed from
                           // committed_frames, which matches the current hypothesis only right
                           // after its decode.
                           if (s.decoded_frames == decoded) return;
                           decoded = s.decoded_frames;
                           const bool truncated =
                               orvel_n_tokens(mc.session) == mss::generation_budget(hp, s.committed_frames);
                           EXPECT_EQ(orvel_was_truncated(mc.session), truncated) << "at " << decoded << " frames";
                           // Looks for the step from truncated to ended within one stream, since
                           // last_truncated starts out false for each seed. A flag that was set
                           // but never cleared would fail the comparison just above at that point.
                           if (last_truncated && !truncated) cleared_after_truncated = true;
                           last_truncated = truncated;
                           (truncated ? seen_truncated : seen_ended) += 1;
                       }),
                  ORVEL_STATUS_OK);
        EXPECT_EQ(orvel_stream_finalize(mc.session, nullptr), ORVEL_STATUS_OK);
        // Finalize may have committed further frames, so the budget is worked out again before the
        // final flag is compared.
        const bool truncated = orvel_n_tokens(mc.session) == mss::generation_budget(hp, s.committed_frames);
        EXPECT_EQ(orvel_was_truncated(mc.session), truncated);
        EXPECT_EQ(orvel_stream_get_state(mc.session), ORVEL_STREAM_FINALIZED);
        orvel_stream_reset(mc.session);
    }
    // These guard the test itself: if the audio stopped producing both kinds of hypothesis, or the
    // step from one to the other, the checks above would pass without showing anything.
    EXPECT_GT(seen_truncated, 0);
    EXPECT_GT(seen_ended, 0);
    EXPECT_TRUE(cleared_after_truncated) << "no ended hypothesis followed a truncated one";
}

} // namespace
