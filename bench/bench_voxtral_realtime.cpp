// Voxtral Realtime at a real model's widths (fewer layers): offline runs
// through orvel_run against a plain PyTorch model of the same weights (F16
// and Q8_0, each thread count, real-time factors and ratios); a live stream
// fed one second at a time, per-pass compute by stage against the 1000 ms
// interval, first minute against the last; and draft-and-verify against
// greedy decoding on random and repeating weights. The decoder steps once
// per audio frame, so the clip's length sets the token count on both sides;
// stream_minutes=0 runs the offline rows alone.
//
//   orvel_bench_voxtral_realtime [seconds=30] [threads=1,8] [repeat=2] [stream_minutes=10] [size=real|tiny]
//
// With ORVEL_BENCH_NODES=1 it profiles one offline run per thread count and
// weight type node by node instead (no reference).
//
// "tiny" runs every part at toy widths, to check the benchmark itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "llm_bench_common.h"
#include "node_profile_bench.h"
#include "models/voxtral_realtime/model.h"
#include "models/voxtral_realtime/run.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "voxtral_realtime_fixture.h"

namespace {

using orvel::bench::Clock;
using orvel::bench::ms_since;
namespace vr = orvel::voxtral_realtime;

// Measures the engine on generated audio and prints each result beside something to judge it by.
// For each weight type it writes and loads a model, times offline runs per thread count against
// rows parsed from a PyTorch subprocess, times a live stream pass by pass, and compares decoding
// at several draft lengths with greedy output. The F16 pass has to come first, because it alone
// runs the subprocess and fills the reference map that the Q8_0 rows also read. The
// repeating-weights runs come last for each model, since they overwrite its weights in place.
struct Ref {
    double mel = 0, enc = 0, prefill = 0, step = 0;
    int steps = 0;
    std::vector<int32_t> ids;
    // All times are in milliseconds and `step` is the time of one decoding step. With mel 20, enc
    // 400, prefill 30, step 10 and 300 steps this gives 20 + 400 + 30 + 3000 = 3450 ms.
    double wall() const { return mel + enc + prefill + step * steps; }
};

// Reads the comma-separated ids at the end of a reference row. The newline fgets leaves in the
// buffer ends the list, so "12,7\n" gives {12, 7} and a row with nothing after "ids=" gives an
// empty vector.
std::vector<int32_t> parse_ids(const char* s) {
    std::vector<int32_t> ids;
    while (*s != '\0' && *s != '\n') {
        char* end = nullptr;
        ids.push_back(static_cast<int32_t>(std::strtol(s, &end, 10)));
        if (end == s) break;
        s = *end == ',' ? end + 1 : end;
    }
    return ids;
}

// Zeroes a weight in place (the bench's own copy of the model).
void zero_tensor(ggml_tensor* t) {
    // Clearing raw bytes works for both weight types used here: F16 zero is all zero bits, and a
    // Q8_0 block with zero scale and zero integers decodes to zeros. Going through the backend
    // call avoids assuming that the tensor's data can be written directly.
    std::vector<uint8_t> z(ggml_nbytes(t), 0);
    ggml_backend_tensor_set(t, z.data(), 0, z.size());
}

// Layers that add nothing and silent audio rows, eos never winning: each
// token is a fixed function of the one before, so the output repeats.
void make_repeating(vr::Model& m) {
    // Clearing each block's `o` and `down` weights leaves the rest of the block computing as
    // before, so a pass still costs the same while its contribution vanishes.
    for (vr::DecBlock& b : m.weights.dec_blocks) {
        zero_tensor(b.o);
        zero_tensor(b.down);
    }
    zero_tensor(m.weights.proj2);
    const ggml_tensor* e = m.weights.token_embd;
    // nb[1] is the byte stride of one embedding row, so the row of token `eos` starts at eos *
    // nb[1] and only that row is cleared.
    std::vector<uint8_t> row(e->nb[1], 0);
    ggml_backend_tensor_set(m.weights.token_embd, row.data(), static_cast<size_t>(m.specials.eos) * e->nb[1],
                            row.size());
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering makes each row appear as it is finished, even when stdout is a pipe or a
    // file; a full run can take many minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    // At least one timed run is kept, since atoi gives 0 for text that is not a number.
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const double stream_minutes = argc > 4 ? std::atof(argv[4]) : 10.0;
    const bool tiny = argc > 5 && std::strcmp(argv[5], "tiny") == 0;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);
    // Taken by position from the parsed list, not computed as a maximum; the stream and draft runs
    // use this count alone.
    const int n_max = threads.back();

    orvel::test::VoxtralRtGeometry g;
    g.downsample = 4;
    g.delay = 6;
    g.max_positions = 1 << 17;
    g.enc_window = 750;
    g.weight_scale = 0.03f;
    g.conv_type = GGML_TYPE_F16;
    // Layer counts used only by the full-depth estimate printed after the stream; the model that
    // is built has fewer.
    const int full_enc = 32, full_dec = 26;
    if (!tiny) {
        g.enc_layers = 4;
        // Head count times head width need not equal the model width: the encoder's 32 x 64 = 2048
        // exceeds 1280, and the decoder's 32 x 128 = 4096 exceeds 3072. With 8 key/value heads,
        // each one serves four query heads.
        g.d_model = 1280;
        g.enc_heads = 32;
        g.enc_head_dim = 64;
        g.ffn_dim = 5120;
        g.num_mels = 128;
        g.dec_layers = 4;
        g.hidden = 3072;
        g.intermediate = 9216;
        g.dec_heads = 32;
        g.dec_kv_heads = 8;
        g.dec_head_dim = 128;
        g.ada_hidden = 32;
        g.vocab_size = 131072;
    } else {
        // Fields not set here, such as the layer counts, head widths and vocabulary size, keep the
        // fixture's defaults.
        g.d_model = g.hidden = g.intermediate = g.ffn_dim = g.ada_hidden = 32;
        g.enc_heads = 4;
        g.dec_heads = 8;
        g.dec_kv_heads = 4;
    }
    const auto dir = orvel::bench::scratch_dir("voxtral_rt");
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0), 3);
    const double audio_ms = seconds * 1000.0;
    std::printf("voxtral_realtime offline: %.0f s audio; encoder %d blocks x %d wide, %d heads of %d, FFN %d, %d mels, "
                "window %d, ds %d; decoder %d layers x %d wide, %d query / %d KV heads of %d, SwiGLU %d, vocab %zu; "
                "delay %d\n",
                seconds, g.enc_layers, g.d_model, g.enc_heads, g.enc_head_dim, g.ffn_dim, g.num_mels, g.enc_window,
                g.downsample, g.dec_layers, g.hidden, g.dec_heads, g.dec_kv_heads, g.dec_head_dim, g.intermediate,
                orvel::test::voxtral_rt_fixture_vocab(g.vocab_size).size(), g.delay);
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the F16-rounded "
                "weights, greedy for the same number of steps)\n");

    // Declared outside the type loop so that the rows survive into the Q8_0 pass, keyed by thread
    // count.
    std::map<int, Ref> ref; // the reference's rows, of the F16-rounded weights, for both types' rows
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        orvel::test::VoxtralRtGeometry gp = g;
        // Only the matrix type changes between passes; the convolutions stay F16 in both.
        gp.matrix_type = type;
        orvel_model* model =
            orvel::bench::load_fixture(orvel::test::make_voxtral_rt_fixture(gp), dir, type == GGML_TYPE_F16);
        if (model == nullptr) return 1;
        // Profiling replaces every later part of the pass, so the model is freed here before
        // moving to the next type. After one failure the && skips the remaining thread counts.
        if (orvel::bench::nodes_mode()) {
            bool ok = true;
            const std::string label = std::string("voxtral_realtime offline ") + prec;
            for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, label.c_str());
            orvel_model_free(model);
            if (!ok) return 1;
            continue;
        }
        auto& m = *static_cast<vr::Model*>(model);
        const vr::Framing fr = vr::frame_clip(m, static_cast<int64_t>(pcm.size()), g.delay);
        // The step count depends on the framed clip and the delay: with a delay of 6, 39 is taken
        // off T_out, so 414 would give 375 steps. The reference receives this number and decodes
        // exactly as long.
        const int steps = static_cast<int>(fr.T_out) - (33 + g.delay);

        if (type == GGML_TYPE_F16) {
            // The reference starts from the engine's features of the framed clip.
            const std::vector<float> buf = vr::framed_samples(fr, pcm.data(), static_cast<int64_t>(pcm.size()));
            std::vector<float> mel;
            int32_t M = 0, F = 0;
            m.frontend->compute(buf.data(), buf.size(), mel, M, F, 0);
            std::vector<float> fm(mel.size());
            // Transposes from one row per mel bin to one row per frame, the {F, M} shape written
            // below. With 128 bins, bin 2 of frame 3 moves from index 2 * F + 3 to 3 * 128 + 2 =
            // 386.
            for (int32_t b = 0; b < M; ++b)
                for (int32_t t = 0; t < F; ++t) fm[static_cast<size_t>(t) * M + b] = mel[static_cast<size_t>(b) * F + t];
            orvel::test::write_npy(dir / "mel.npy", fm.data(), {F, M});
            orvel::test::write_npy(dir / "audio.npy", buf.data(), {static_cast<int64_t>(buf.size())});
            // The thread list is passed on unchanged so that the rows coming back carry the same
            // counts the table looks up. Head counts, window and delay go along as arguments as
            // well.
            const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR +
                                    "/torch_voxtral_realtime.py " + dir.string() + " threads=" + thread_list +
                                    " repeat=" + std::to_string(repeat) + " enc_heads=" + std::to_string(g.enc_heads) +
                                    " window=" + std::to_string(g.enc_window) + " ds=" + std::to_string(g.downsample) +
                                    " heads=" + std::to_string(g.dec_heads) + " kv_heads=" +
                                    std::to_string(g.dec_kv_heads) + " delay=" + std::to_string(g.delay) +
                                    " steps=" + std::to_string(steps);
            // A reference that cannot run does not stop the benchmark: the map stays empty and the
            // table prints its rows without ratios.
            if (FILE* p = popen(cmd.c_str(), "r")) {
                // A row carries every decoded id on one line, so the buffer is large, and static
                // to keep a megabyte off the stack. At up to six digits and a comma per id it
                // holds roughly 150,000 of them.
                static char line[1 << 20];
                while (std::fgets(line, sizeof line, p) != nullptr) {
                    int n = 0;
                    Ref r;
                    int used = 0;
                    // sscanf does not count %n in its result, so six means all the numbers were
                    // read. `used` becomes positive only if the text "ids=" matched too, and is
                    // then the offset where the list starts. Other lines are echoed as messages.
                    if (std::sscanf(line, "row %d mel_ms=%lf enc_ms=%lf prefill_ms=%lf step_ms=%lf steps=%d ids=%n", &n,
                                    &r.mel, &r.enc, &r.prefill, &r.step, &r.steps, &used) == 6 &&
                        used > 0) {
                        r.ids = parse_ids(line + used);
                        ref[n] = r;
                    } else {
                        std::printf("  torch: %s", line);
                    }
                }
                pclose(p);
            }
        }

        std::printf("%-5s %-4s %9s %9s %9s %9s %9s %9s %8s\n", "prec", "thr", "total_ms", "RTF", "mel_ms", "enc_ms",
                    "dec_ms", "torch_ms", "x_torch");
        std::vector<int32_t> tokens;
        for (int n : threads) {
            orvel_session* s = orvel::bench::open_session(model, n);
            if (s == nullptr) return 1;
            orvel::bench::Best b;
            orvel_run_params rp;
            orvel_run_params_init(&rp);
            // Drafting is turned off so that the offline rows measure greedy decoding, as the
            // reference does.
            rp.n_draft = 0;
            if (!orvel::bench::time_runs(s, pcm, repeat, b, &rp)) return 1;
            std::string text;
            auto& vs = *static_cast<vr::Session*>(s);
            // An extra run outside the timing, made only to collect the token ids for the
            // comparison with the reference.
            vr::forward_buffer(vs, m, pcm.data(), static_cast<int>(pcm.size()), g.delay, false, 0, text, &tokens);
            orvel_session_free(s);
            if (ref.count(n) != 0) {
                const Ref& t = ref[n];
                // RTF is wall time over audio time, so 3000 ms for a 30 s clip is 0.1. The last
                // column divides the reference's time by the engine's, so values above 1 mean the
                // engine is faster.
                std::printf("%-5s %-4d %9.1f %9.4f %9.1f %9.1f %9.1f %9.1f %8.2f\n", prec, n, b.wall, b.wall / audio_ms,
                            b.mel, b.enc, b.dec, t.wall(), t.wall() / b.wall);
                std::printf("      ratios vs torch: encoder %.2fx, decode %.2fx (torch prefill %.1f ms + %d steps of "
                            "%.2f ms)\n",
                            t.enc / b.enc, (t.prefill + t.step * t.steps) / b.dec, t.prefill, t.steps, t.step);
            } else {
                std::printf("%-5s %-4d %9.1f %9.4f %9.1f %9.1f %9.1f   (no reference row)\n", prec, n, b.wall,
                            b.wall / audio_ms, b.mel, b.enc, b.dec);
            }
        }
        if (type == GGML_TYPE_F16 && !ref.empty()) {
            // Only the leading run of equal ids is counted, because after one mismatch the two
            // decoders continue from different tokens. {5, 7, 9, 4} against {5, 7, 8, 4} scores 2,
            // although the last ids match.
            const std::vector<int32_t>& want = ref.begin()->second.ids;
            size_t same = 0;
            while (same < want.size() && same < tokens.size() && want[same] == tokens[same]) ++same;
            std::printf("F16   tokens vs torch: %zu of %zu agree from the start (goal at %d threads: >= 2x)\n", same,
                        want.size(), n_max);
        }

        // A live stream, one second per feed, at the last thread count.
        if (stream_minutes > 0) {
            orvel_session* s = orvel::bench::open_session(model, n_max);
            if (s == nullptr) return 1;
            auto& vs = *static_cast<vr::Session*>(s);
            if (orvel_stream_begin(s, nullptr, nullptr) != ORVEL_STATUS_OK) return 1;
            // The same second is fed on every pass, so a drift in pass time comes from the growing
            // stream and not from changing audio.
            const std::vector<float> second = orvel::bench::speech_like(16000, 5);
            // One pass per second of audio: 10 minutes are 600 passes.
            const int n_pass = static_cast<int>(stream_minutes * 60.0);
            std::vector<double> wall, mel, conv, enc, dec;
            // Previous readings of the session's running microsecond counters. Each pass records
            // the difference, so a counter going from 5,000,000 to 5,080,000 adds an 80 ms entry;
            // the session is opened fresh so that the differences can start from zero.
            int64_t pm = 0, pc = 0, pe = 0, pd = 0;
            for (int i = 0; i < n_pass; ++i) {
                orvel_stream_update u;
                orvel_stream_update_init(&u);
                const auto t0 = Clock::now();
                if (orvel_stream_feed(s, second.data(), 16000, &u) != ORVEL_STATUS_OK) return 1;
                wall.push_back(ms_since(t0));
                mel.push_back((vs.t_mel_us - pm) / 1000.0);
                conv.push_back((vs.t_embed_us - pc) / 1000.0);
                enc.push_back((vs.t_enc_us - pe) / 1000.0);
                dec.push_back((vs.t_dec_us - pd) / 1000.0);
                pm = vs.t_mel_us;
                pc = vs.t_embed_us;
                pe = vs.t_enc_us;
                pd = vs.t_dec_us;
            }
            orvel_stream_update u;
            orvel_stream_update_init(&u);
            // Closing the stream happens after the last timed pass and is left out of the
            // statistics.
            orvel_stream_finalize(s, &u);
            // Averages the half-open range [a, b) and returns 0 for an empty one, which covers a
            // stream too short for a single pass.
            const auto mean = [](const std::vector<double>& v, size_t a, size_t b) {
                double t = 0;
                for (size_t i = a; i < b; ++i) t += v[i];
                return b > a ? t / static_cast<double>(b - a) : 0.0;
            };
            // Sixty passes make a minute. In streams under two minutes the first and last windows
            // overlap, and at 60 passes or fewer they are the same passes.
            const size_t N = wall.size(), w = std::min<size_t>(60, N);
            std::printf("%-5s stream %.1f min at %d threads, 1000 ms interval: per pass mean %.1f ms (p95 %.1f, max "
                        "%.1f); mel %.1f, conv %.1f, enc %.1f, dec %.1f ms\n",
                        prec, stream_minutes, n_max, mean(wall, 0, N), orvel::bench::pct(wall, 0.95),
                        orvel::bench::worst(wall), mean(mel, 0, N), mean(conv, 0, N), mean(enc, 0, N),
                        mean(dec, 0, N));
            std::printf("      first minute %.1f ms/pass, last minute %.1f ms/pass (goal: under 1000, flat)\n",
                        mean(wall, 0, w), mean(wall, N - w, N));
            // Only the encoder and decoder times grow with depth, so mel and conv are added
            // unscaled. With 4 layers each, 100 ms of encoder becomes 100 * 32 / 4 = 800 and 40 ms
            // of decoder becomes 40 * 26 / 4 = 260.
            const double est = mean(mel, 0, N) + mean(conv, 0, N) + mean(enc, 0, N) * full_enc / g.enc_layers +
                               mean(dec, 0, N) * full_dec / g.dec_layers;
            std::printf("      full-depth estimate (encoder x%d/%d, decoder x%d/%d layers, scaled, not measured): "
                        "%.1f ms/pass\n",
                        full_enc, g.enc_layers, full_dec, g.dec_layers, est);
            orvel_session_free(s);
        }

        // Draft-and-verify against greedy, random then repeating weights.
        for (const bool rep : {false, true}) {
            if (stream_minutes <= 0) break;
            // Changes the loaded model itself with no way back, so the random-weight round has to
            // run before it.
            if (rep) make_repeating(m);
            orvel_session* s = orvel::bench::open_session(model, n_max);
            if (s == nullptr) return 1;
            auto& vs = *static_cast<vr::Session*>(s);
            std::string greedy_text;
            std::printf("%-5s %s weights, %d threads: %7s %6s %8s %10s %s\n", prec, rep ? "repeating" : "random", n_max,
                        "n_draft", "comps", "accepted", "decode_ms", "text");
            // Zero must stay first: its text is the greedy output that the other draft lengths are
            // compared with.
            for (int32_t k : {0, 1, 2, 4, 8}) {
                double best = 1e30;
                std::string text;
                vr::DecodeStats st;
                // The first run only warms up and is not timed; with repeat=2 there are three runs
                // and the best of the last two is kept.
                for (int r = 0; r < repeat + 1; ++r) {
                    if (vr::forward_buffer(vs, m, pcm.data(), static_cast<int>(pcm.size()), g.delay, false, k, text,
                                           nullptr, &st) != ORVEL_STATUS_OK)
                        return 1;
                    // Decode time alone is compared, so encoder work, which drafting does not
                    // change, cannot blur the difference. The counts printed beside it come from
                    // the last run.
                    if (r > 0) best = std::min(best, vs.decode_us / 1000.0);
                }
                if (k == 0) greedy_text = text;
                std::printf("      %7d %6d %8d %10.1f %s\n", k, st.computations, st.accepted, best,
                            text == greedy_text ? "same as greedy" : "DIFFERS");
            }
            orvel_session_free(s);
        }
        // The next type loads a newly built model, so the zeroed weights do not carry over.
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
