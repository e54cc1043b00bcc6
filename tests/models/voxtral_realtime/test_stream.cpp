// Voxtral Realtime's live stream: the extension record and its rules, when
// a feed runs a pass, stream = offline over feed slicings and intervals,
// bounded memory over long streams, the cap, the timing report, reset, the
// 64-bit timeline and the server's plain mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "models/voxtral_realtime/run.h"
#include "models/voxtral_realtime/stream.h"
#include "server.h"
#include "voxtral_realtime_rig.h"

namespace {

using namespace vrt_test;
namespace vr = orvel::voxtral_realtime;

// Owns one stream record for the length of a test. The init call runs first, so struct_size and
// kind are valid before the two tunables are overwritten; -1 in either one asks for the model's
// default, which is 6 tokens and 1000 ms with the default fixture geometry.
struct Ext {
    orvel_voxtral_realtime_stream_ext rec;
    Ext(int32_t delay = -1, int32_t interval = -1) {
        orvel_voxtral_realtime_stream_ext_init(&rec);
        rec.num_delay_tokens = delay;
        rec.process_interval_ms = interval;
    }
};

// Starts a stream through the public entry point, so the core's own checks run too. A null ext
// means no record at all, which resolves to the same defaults as an untouched one. The record is
// only borrowed here, so the caller keeps it alive across the call.
orvel_status begin(orvel_session* s, const orvel_voxtral_realtime_stream_ext* ext) {
    orvel_stream_params sp;
    orvel_stream_params_init(&sp);
    sp.ext = ext;
    return orvel_stream_begin(s, nullptr, &sp);
}

// Feeds n samples of a starting at from. Nothing checks the range, so the caller must keep from +
// n within a.size(). A caller that passes its own u must have initialised it; without one, the
// update goes to a local and is dropped.
orvel_status feed(orvel_session* s, const std::vector<float>& a, size_t from, size_t n,
                  orvel_stream_update* u = nullptr) {
    orvel_stream_update local;
    orvel_stream_update_init(&local);
    return orvel_stream_feed(s, a.data() + from, static_cast<int32_t>(n), u != nullptr ? u : &local);
}

orvel_status finalize(orvel_session* s) {
    orvel_stream_update u;
    orvel_stream_update_init(&u);
    return orvel_stream_finalize(s, &u);
}

// The offline greedy tokens and text of a clip.
std::vector<int32_t> offline(Loaded& l, const std::vector<float>& a, std::string* text = nullptr) {
    // This goes straight to forward_buffer with the model's default delay, so the result is
    // comparable only with streams that keep that delay. EXPECT is used because ASSERT cannot
    // return from a non-void function; after a failure the caller still gets whatever tokens were
    // written.
    std::vector<int32_t> tokens;
    std::string t;
    EXPECT_EQ(vr::forward_buffer(l.s(), l.m(), a.data(), static_cast<int>(a.size()),
                                 l.hp().default_num_delay_tokens, false, 0, t, &tokens),
              ORVEL_STATUS_OK);
    if (text != nullptr) *text = t;
    return tokens;
}

// eos can never win: its row of the tied head is zero.
void never_eos(FixtureSpec& f, int32_t hidden) {
    std::vector<float> e = f.tensor("dec.token_embd.weight").values;
    // Token t owns the values from t * hidden up to (t + 1) * hidden. With its row zeroed, the eos
    // logit is a dot product with zeros, so it stays at 0 and loses to any token with a positive
    // logit.
    std::fill_n(e.begin() + static_cast<ptrdiff_t>(orvel::test::kVoxtralRtEos) * hidden, hidden, 0.0f);
    f.set_tensor_values("dec.token_embd.weight", e);
}

// eos first: the prompt's last row favours it whatever the audio.
void eos_first(FixtureSpec& f, const VoxtralRtGeometry& g) {
    const size_t H = static_cast<size_t>(g.hidden);
    // Zeroing the last matrix of the attention and of the feed-forward makes both branches of
    // every block output zeros, so the token embedding passes through the decoder layers
    // unchanged.
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char* n : {"attn.o.weight", "ffn.down.weight"})
            f.set_tensor_values(p + n, std::vector<float>(f.tensor(p + n).values.size(), 0.0f));
    }
    // The projector's last matrix has no bias in the fixture, so zero weights turn each audio row
    // into zeros and the clip can no longer affect the logits.
    f.set_tensor_values("proj.linear_2.weight",
                        std::vector<float>(f.tensor("proj.linear_2.weight").values.size(), 0.0f));
    // The embedding table is also the output head. Prompt tokens enter as rows of ones, and the
    // norm with unit gain keeps them close to ones. Their dot products are then about 5 * H for
    // eos, H for bos and pad, and 0 for every other token, so eos wins the first step.
    std::vector<float> e(f.tensor("dec.token_embd.weight").values.size(), 0.0f);
    for (int32_t id : {orvel::test::kVoxtralRtBos, orvel::test::kVoxtralRtPad})
        std::fill_n(e.begin() + static_cast<ptrdiff_t>(id * H), H, 1.0f);
    std::fill_n(e.begin() + static_cast<ptrdiff_t>(orvel::test::kVoxtralRtEos * H), H, 5.0f);
    f.set_tensor_values("dec.token_embd.weight", e);
    f.set_tensor_values("dec.output_norm.weight", std::vector<float>(H, 1.0f));
}

TEST(VoxtralRtStream, ExtensionRecordAndItsRules) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    orvel_voxtral_realtime_stream_ext e;
    // Filling the record with a non-zero pattern first proves that init writes each checked field
    // itself; on zeroed memory, a forgotten reserved field would go unnoticed.
    std::memset(&e, 0xAB, sizeof e);
    ASSERT_EQ(orvel_voxtral_realtime_stream_ext_init(&e), &e);
    EXPECT_EQ(e.struct_size, 24u);
    EXPECT_EQ(e.kind, 0x54535256u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.num_delay_tokens, -1);
    EXPECT_EQ(e.process_interval_ms, -1);
    EXPECT_EQ(orvel_voxtral_realtime_stream_ext_init(nullptr), nullptr);

    // The kind is tied to its slot: the same value that the stream slot takes is refused in the
    // run slot, and a foreign kind is refused in the stream slot.
    EXPECT_TRUE(orvel_model_accepts_ext_kind(l.model, ORVEL_EXT_SLOT_STREAM, e.kind));
    EXPECT_FALSE(orvel_model_accepts_ext_kind(l.model, ORVEL_EXT_SLOT_RUN, e.kind));
    EXPECT_FALSE(orvel_model_accepts_ext_kind(l.model, ORVEL_EXT_SLOT_STREAM, ORVEL_EXT_KIND('P', 'K', 'B', 'S')));

    // One record edit with its expected verdict. A null_record case passes no ext at all. delay
    // and interval are the resolved values and are compared only when want is OK, so the zeros in
    // the refused rows carry no meaning.
    struct Case {
        const char* what;
        void (*edit)(orvel_voxtral_realtime_stream_ext&);
        bool null_record;
        orvel_status want;
        int32_t delay, interval;
    };
    // The delay rows show that the accepted values are not one plain range: 1, 15 and 30 pass
    // while 0 and 16 are refused. For the interval, -1 is the default and 0 is a real setting, but
    // -2 is an error. A wrong size has its own status, separate from a wrong kind.
    const Case cases[] = {
        {"no record", nullptr, true, ORVEL_STATUS_OK, 6, 1000},
        {"defaults", [](orvel_voxtral_realtime_stream_ext&) {}, false, ORVEL_STATUS_OK, 6, 1000},
        {"delay 1", [](orvel_voxtral_realtime_stream_ext& r) { r.num_delay_tokens = 1; }, false, ORVEL_STATUS_OK, 1,
         1000},
        {"delay 15", [](orvel_voxtral_realtime_stream_ext& r) { r.num_delay_tokens = 15; }, false, ORVEL_STATUS_OK, 15,
         1000},
        {"delay 30", [](orvel_voxtral_realtime_stream_ext& r) { r.num_delay_tokens = 30; }, false, ORVEL_STATUS_OK, 30,
         1000},
        {"delay 0", [](orvel_voxtral_realtime_stream_ext& r) { r.num_delay_tokens = 0; }, false,
         ORVEL_STATUS_INVALID_ARGUMENT, 0, 0},
        {"delay 16", [](orvel_voxtral_realtime_stream_ext& r) { r.num_delay_tokens = 16; }, false,
         ORVEL_STATUS_INVALID_ARGUMENT, 0, 0},
        {"interval -2", [](orvel_voxtral_realtime_stream_ext& r) { r.process_interval_ms = -2; }, false,
         ORVEL_STATUS_INVALID_ARGUMENT, 0, 0},
        {"interval 0", [](orvel_voxtral_realtime_stream_ext& r) { r.process_interval_ms = 0; }, false,
         ORVEL_STATUS_OK, 6, 0},
        {"size 20", [](orvel_voxtral_realtime_stream_ext& r) { r.struct_size = 20; }, false,
         ORVEL_STATUS_BAD_STRUCT_SIZE, 0, 0},
        {"kind PKBS", [](orvel_voxtral_realtime_stream_ext& r) { r.kind = ORVEL_EXT_KIND('P', 'K', 'B', 'S'); }, false,
         ORVEL_STATUS_INVALID_ARGUMENT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ext x;
        if (c.edit != nullptr) c.edit(x.rec);
        orvel_stream_params sp;
        orvel_stream_params_init(&sp);
        sp.ext = c.null_record ? nullptr : &x.rec;
        // Both start at -7, a value no case expects, so an OK verdict that left an output
        // unwritten would fail the comparison below.
        int32_t delay = -7, interval = -7;
        EXPECT_EQ(vr::resolve_stream_ext(&sp, l.m(), delay, interval), c.want);
        if (c.want == ORVEL_STATUS_OK) {
            EXPECT_EQ(delay, c.delay);
            EXPECT_EQ(interval, c.interval);
            EXPECT_EQ(vr::stream_validate(l.session, nullptr, &sp), ORVEL_STATUS_OK);
            // The model's own begin is called here without the core, to look at the session state
            // it sets up. The delay conditioning (ada_delay) and the encoder ring must be ready as
            // soon as begin returns, before any audio arrives.
            ASSERT_EQ(vr::stream_begin(l.session, nullptr, &sp), ORVEL_STATUS_OK);
            EXPECT_EQ(l.s().stream_delay, c.delay);
            EXPECT_EQ(l.s().stream_interval_ms, c.interval);
            EXPECT_EQ(l.s().ada_delay, c.delay);
            EXPECT_EQ(l.s().enc_ring.n_ctx, 1536);
            // Every accepted case must be reset before the next begin. The reset has to put the
            // delay back to -1 and let go of the ring, so nothing of one case's settings reaches
            // the next.
            vr::stream_reset(l.session);
            EXPECT_EQ(l.s().stream_delay, -1);
            EXPECT_EQ(l.s().enc_ring.k, nullptr);
        }
    }
    // Through the core, the record's verdict stands.
    Ext bad(16);
    EXPECT_EQ(begin(l.session, &bad.rec), ORVEL_STATUS_INVALID_ARGUMENT);
    Ext ok(15, 0);
    // This begin follows a refused one with no reset in between, so a refused begin must leave the
    // session free to start a stream.
    EXPECT_EQ(begin(l.session, &ok.rec), ORVEL_STATUS_OK);
    orvel_stream_reset(l.session);
}

TEST(VoxtralRtStream, WhenAFeedRunsAPass) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const auto a = speechlike(32000, 2);
    ASSERT_EQ(begin(l.session, nullptr), ORVEL_STATUS_OK);
    orvel_stream_update u;
    orvel_stream_update_init(&u);
    // At 16 kHz, 8000 samples are 500 ms, half of the default 1000 ms interval. The time spent on
    // mel frames serves as the sign of a pass: it stays at 0 while samples are only collected and
    // grows once a pass has run.
    ASSERT_EQ(feed(l.session, a, 0, 8000, &u), ORVEL_STATUS_OK);
    EXPECT_EQ(l.s().t_mel_us, 0) << "half the interval: no pass";
    EXPECT_EQ(u.audio_ms, 500);
    ASSERT_EQ(feed(l.session, a, 8000, 8000, &u), ORVEL_STATUS_OK);
    EXPECT_GT(l.s().t_mel_us, 0) << "the interval is full: one pass";
    EXPECT_EQ(u.audio_ms, 1000);
    // The pass took in the full second, so no audio is left waiting for the next one.
    EXPECT_EQ(u.pending_ms, 0);
    orvel_stream_reset(l.session);

    // Interval 0: every feed runs a pass.
    Ext every(-1, 0);
    ASSERT_EQ(begin(l.session, &every.rec), ORVEL_STATUS_OK);
    int64_t mel = 0;
    // Each feed is 100 ms, so two of them add 3200 samples, or 5 tokens of 640. With the 32 tokens
    // of lead-in (the 32 * 640 in TimelineIn64Bits) that makes 37, short of the 39 the prompt
    // needs. Passes therefore run while the decoder stays idle.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(feed(l.session, a, static_cast<size_t>(i) * 1600, 1600), ORVEL_STATUS_OK);
        EXPECT_GT(l.s().t_mel_us, mel) << i;
        mel = l.s().t_mel_us;
        // 33 + 6 tokens of 40 ms are not there yet: nothing decoded.
        EXPECT_FALSE(l.s().dec_prefilled);
        EXPECT_EQ(std::string(orvel_full_text(l.session)), "");
    }
    orvel_stream_reset(l.session);
}

// The delay conditioning is computed once per delay: two offline runs share
// it, a stream of another delay recomputes it, the next offline run again.
TEST(VoxtralRtStream, ConditioningFollowsTheDelay) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const auto a = speechlike(12000, 8);
    ASSERT_EQ(orvel_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), ORVEL_STATUS_OK);
    // The buffer handle is kept to compare identity: if the second run finds the same handle, the
    // conditioning was reused and not allocated again.
    const ggml_backend_buffer_t first = l.s().ada_buf;
    ASSERT_EQ(orvel_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), ORVEL_STATUS_OK);
    EXPECT_EQ(l.s().ada_buf, first);
    EXPECT_EQ(l.s().ada_delay, 6);
    Ext x(15);
    ASSERT_EQ(begin(l.session, &x.rec), ORVEL_STATUS_OK);
    // This is checked before any feed, because begin itself must replace the conditioning. Passes
    // that ran with the one left over from the offline runs would decode for a delay of 6 instead
    // of 15.
    EXPECT_EQ(l.s().ada_delay, 15);
    orvel_stream_reset(l.session);
    ASSERT_EQ(orvel_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), ORVEL_STATUS_OK);
    EXPECT_EQ(l.s().ada_delay, 6);
}

// Clips under the decoder window decode the offline tokens whatever the
// feed slicing and the interval.
TEST(VoxtralRtStream, EqualsOffline) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const auto a = speechlike(40000, 4);
    std::string want_text;
    const std::vector<int32_t> want = offline(l, a, &want_text);
    // A longer expected sequence keeps the comparisons below from passing on empty or nearly empty
    // output.
    ASSERT_GT(want.size(), 10u);
    // Feed sizes are taken in order and the last one repeats until the clip is used up. With 1234,
    // 7777, 333, 20000 the first four feeds cover 29344 samples, and the fifth is cut from 20000
    // to the remaining 10656.
    struct Case {
        std::vector<size_t> slices;
        int32_t interval;
    };
    const Case cases[] = {
        {{40000}, -1}, {{1600}, 0}, {{1600}, 250}, {{1234, 7777, 333, 20000}, 0}, {{5000}, 1000}, {{39999, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.slices) + " every " + std::to_string(c.interval));
        Ext x(-1, c.interval);
        ASSERT_EQ(begin(l.session, &x.rec), ORVEL_STATUS_OK);
        size_t at = 0;
        for (size_t i = 0; at < a.size(); ++i) {
            const size_t n = std::min(c.slices[std::min(i, c.slices.size() - 1)], a.size() - at);
            ASSERT_EQ(feed(l.session, a, at, n), ORVEL_STATUS_OK);
            at += n;
        }
        ASSERT_EQ(finalize(l.session), ORVEL_STATUS_OK);
        EXPECT_EQ(l.s().generated, want);
        EXPECT_EQ(std::string(orvel_full_text(l.session)), want_text);
        ASSERT_EQ(l.s().segments.size(), 1u);
        // 40000 samples at 16 kHz are 2500 ms: the segment ends with the fed audio, without the
        // padding that finalize adds.
        EXPECT_EQ(l.s().segments[0].t1_ms, 2500);
        orvel_stream_reset(l.session);
    }
    // Finalizing at once decodes the silence as an empty clip would.
    ASSERT_EQ(begin(l.session, nullptr), ORVEL_STATUS_OK);
    ASSERT_EQ(finalize(l.session), ORVEL_STATUS_OK);
    EXPECT_EQ(l.s().generated, offline(l, {}));
    EXPECT_TRUE(l.s().has_result);
    orvel_stream_reset(l.session);
    // Reset, then the same stream again: the same result.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(begin(l.session, nullptr), ORVEL_STATUS_OK);
        ASSERT_EQ(feed(l.session, a, 0, a.size()), ORVEL_STATUS_OK);
        ASSERT_EQ(finalize(l.session), ORVEL_STATUS_OK);
        EXPECT_EQ(l.s().generated, want) << round;
        orvel_stream_reset(l.session);
    }
}

// Returns the last memory report in the log, cut before "(vs" so that only the part expected to be
// equal for all stream lengths is compared. The result is empty when there is no report, so
// callers check for that before they compare two lines.
std::string mem_line(const LogCapture& log) {
    std::string line;
    for (const auto& [level, text] : log.messages())
        if (text.find("[stream-mem]") != std::string::npos) line = text.substr(0, text.find("(vs"));
    return line;
}

// Counts messages that contain the needle, not occurrences: a message that holds it twice counts
// once.
int count(const LogCapture& log, const char* needle) {
    int n = 0;
    for (const auto& [level, text] : log.messages()) n += text.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

// Switches the stream report on for one scope. The destructor also runs when an ASSERT leaves the
// test early, so the setting does not leak into later tests of the same process.
struct TimingEnv {
    TimingEnv() { setenv("ORVEL_VOXTRAL_REALTIME_STREAM_TIMING", "1", 1); }
    ~TimingEnv() { unsetenv("ORVEL_VOXTRAL_REALTIME_STREAM_TIMING"); }
};

// Memory stays put however long the stream runs, and after an eos too; the
// report comes at finalize only.
TEST(VoxtralRtStream, BoundedOverLongStreams) {
    TimingEnv env;
    struct Case {
        const char* what;
        bool eos;
    };
    for (const Case& c : {Case{"never eos", false}, Case{"eos at once", true}}) {
        SCOPED_TRACE(c.what);
        VoxtralRtGeometry g;
        g.dec_layers = 1;
        g.enc_layers = 1;
        FixtureSpec spec = orvel::test::make_voxtral_rt_fixture(g);
        // 100 ms tokens keep the long streams cheap.
        spec.set_u32("stt.frontend.hop_length", 400);
        if (c.eos) {
            eos_first(spec, g);
        } else {
            never_eos(spec, g.hidden);
        }
        Loaded l;
        open_spec(l, spec);
        std::vector<std::string> lines;
        // Both lengths run on the same session, and their memory lines are compared at the end.
        // Anything that grew with the audio would differ between 1 and 10 minutes.
        for (int minutes : {1, 10}) {
            ASSERT_EQ(begin(l.session, nullptr), ORVEL_STATUS_OK);
            const auto second = speechlike(16000, 9);
            // The capture starts after begin and is new for each length, so the counts and the
            // memory line below belong to this stream alone.
            LogCapture log;
            size_t peak_pcm = 0, peak_emb = 0;
            for (int i = 0; i < 60 * minutes; ++i) {
                ASSERT_EQ(feed(l.session, second, 0, second.size()), ORVEL_STATUS_OK);
                peak_pcm = std::max(peak_pcm, l.s().stream_pcm.size());
                peak_emb = std::max(peak_emb, l.s().stream_audio_emb.size());
            }
            EXPECT_EQ(count(log, "[stream-timing]"), 0);
            // Each feed brings one second and fills the default interval, so fewer than three
            // seconds of samples may stay buffered. The embeddings are held to under 40 rows of
            // hidden floats. Both peaks are sampled after each feed.
            EXPECT_LT(peak_pcm, 3u * 16000);
            EXPECT_LT(peak_emb, 40u * static_cast<size_t>(g.hidden));
            orvel_stream_update u;
            orvel_stream_update_init(&u);
            ASSERT_EQ(orvel_stream_finalize(l.session, &u), ORVEL_STATUS_OK);
            EXPECT_EQ(u.audio_ms, 60000 * minutes);
            EXPECT_EQ(count(log, "[stream-timing]"), 1);
            lines.push_back(mem_line(log));
            EXPECT_FALSE(lines.back().empty()) << log.joined();
            EXPECT_EQ(l.s().stream_eos, c.eos);
            orvel_stream_reset(l.session);
        }
        EXPECT_EQ(lines[0], lines[1]);
    }
}

// A decoder cap below the stream's length: one warning, the truncated flag,
// and finalize still 0; a huge window allocates no huge ring.
TEST(VoxtralRtStream, SmallCapTruncatesOnce) {
    VoxtralRtGeometry g;
    // The clip alone is 48000 / 640 = 75 tokens, more than the 60 positions, and eos cannot end
    // decoding early, so the stream is certain to reach the cap.
    g.max_positions = 60;
    g.dec_window = 1 << 30;
    FixtureSpec spec = orvel::test::make_voxtral_rt_fixture(g);
    never_eos(spec, g.hidden);
    Loaded l;
    open_spec(l, spec);
    Ext x(-1, 0);
    ASSERT_EQ(begin(l.session, &x.rec), ORVEL_STATUS_OK);
    EXPECT_LE(l.s().kv.n_ctx, 2048);
    const auto a = speechlike(48000, 3);
    LogCapture log;
    // Twelve feeds of 4000 samples, each running a pass. Passes go on after the cap is reached,
    // which is what shows that the warning is not repeated.
    for (size_t at = 0; at < a.size(); at += 4000) ASSERT_EQ(feed(l.session, a, at, 4000), ORVEL_STATUS_OK);
    ASSERT_EQ(finalize(l.session), ORVEL_STATUS_OK);
    EXPECT_EQ(count(log, "output truncated at the 60-token context cap"), 1) << log.joined();
    EXPECT_TRUE(orvel_was_truncated(l.session));
    EXPECT_EQ(l.s().dec_next_pos, 60);
    EXPECT_TRUE(l.s().stream_audio_emb.empty()) << "nothing is kept for a decoder that reads no more";
    orvel_stream_reset(l.session);
}

TEST(VoxtralRtStream, TimelineIn64Bits) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const HParams& hp = l.hp();
    // Both values are picked so that sample positions leave the signed 32-bit range: dropped is
    // 3221225472, and 160 * (14000000 - 4) is 2239999360, while the largest int32 is 2147483647.
    const int64_t dropped = int64_t{3} << 30, consumed = 14000000;
    const vr::PassWindow w = vr::pass_window(hp, consumed, dropped, 5000, 6, false);
    EXPECT_EQ(w.first_frame, consumed - 4);
    EXPECT_EQ(w.start, int64_t{160} * (consumed - 4));
    EXPECT_EQ(w.end, 32 * 640 + dropped + 5000);
    // Counts the frames whose whole 400-sample window lies before the end, one every 160 samples.
    // Here the end is 3221250952, which gives 20132816 frames; a later frame would still change as
    // audio arrives.
    EXPECT_EQ(w.stable_frames, (w.end - 400) / 160 + 1);
    const vr::PassWindow f = vr::pass_window(hp, consumed, dropped, 5000, 6, true);
    // The final pass rounds the audio up to whole tokens before adding its padding: 3221230472
    // samples become 5033173 tokens of 640, or 3221230720 samples.
    EXPECT_EQ(f.end, 640 * 49 + (dropped + 5000 + 639) / 640 * 640);
    // 200000000 ms at 16 samples per ms is 3.2 billion samples, again too large for 32 bits.
    EXPECT_EQ(vr::interval_samples(16000, 200000000), int64_t{3200000000});
    EXPECT_EQ(vr::interval_samples(1, 1000), 1);
    EXPECT_EQ(vr::interval_samples(16000, 0), 0);
    // Chunks and rings for windows the fixed sizes do not fit.
    HParams h = hp;
    h.downsample_factor = 3;
    h.enc_sliding_window = 1100;
    // 510 is a multiple of the downsample factor 3, so a chunk always ends on a whole token. The
    // ring holds the window plus one chunk: 1100 + 510 = 1610. A window of 1000 needs only 1510,
    // and there the size stays at 1536.
    EXPECT_EQ(vr::enc_chunk_frames(h), 510);
    EXPECT_EQ(vr::enc_ring_rows(h), 1610);
    h.enc_sliding_window = 1000;
    EXPECT_EQ(vr::enc_ring_rows(h), 1536);
    h.dec_sliding_window = 1 << 30;
    h.dec_max_position_embeddings = 60;
    // The position cap limits the slots: a window of 1 << 30 still needs no more than 60.
    EXPECT_EQ(vr::dec_ring_slots(h), 60);
}

TEST(VoxtralRtStream, ServerPlainModeEndsWithTheOfflineText) {
    Loaded l;
    open_geometry(l, VoxtralRtGeometry{});
    const auto a = speechlike(24000, 6);
    std::string want;
    offline(l, a, &want);
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_TRUE(in && out && err);
    std::fwrite(a.data(), sizeof(float), a.size(), in);
    // Writing leaves the position at the end of the file, so without the rewind the server would
    // read no samples.
    std::rewind(in);
    EXPECT_EQ(orvel::server::run_plain(l.session, 160, 160, in, out, err), 0);
    std::rewind(out);
    std::string text, line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    for (FILE* f : {in, out, err}) std::fclose(f);
    // The search runs from the back because partial results may come before the final one. The
    // prefix is 13 characters long, hence at + 13; the text then runs up to the last closing quote
    // and brace.
    const size_t at = text.rfind("QK>{\"final\":\"");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t from = at + 13, to = text.rfind("\"}");
    ASSERT_NE(to, std::string::npos);
    std::string final_text;
    for (size_t i = from; i < to; ++i) {
        if (text[i] == '\\' && i + 1 < to) ++i; // the JSON escapes of the fixture's text: \\ and \"
        final_text += text[i];
    }
    EXPECT_EQ(final_text, want) << text;
}

} // namespace
