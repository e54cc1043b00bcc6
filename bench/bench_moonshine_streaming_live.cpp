// Moonshine Streaming live streams at a small real model's size (frames of
// 80 samples, 6 + 6 layers of width 288, windows (16, 4): a frame is final
// 18 frames, 360 ms, after it arrives): speech-like audio fed in chunks of
// 100 ms (the server's slice) and 240 ms, at each thread count, F32 and F16
// weights. For every fed chunk: its compute against its duration (median,
// 90th percentile, worst), split into flushing stable frames (encoder, then
// adapter and cross K/V projection) and the partial decode (commit of the
// cross K/V, greedy decode, tokens per hypothesis), and how the decode grows
// with the committed audio. Then the latency from a chunk's arrival at
// orvel-server to its update line, the audio written at real-time pace.
//
// Two decoders: random weights, which decode every hypothesis to its
// generation budget (6.5 tokens per second of audio plus 24, about twice a
// real transcript), and a speech-like one that ends each hypothesis with eos
// after about three tokens per second.
//
// The split: each configuration also streams with partial decodes switched
// off (an interval longer than the stream), which times the flushing of the
// same chunks alone and counts the abort polls a flush makes. In a decoding
// feed the next abort poll is the one before the commit, and the one after
// it starts the decode.
//
//   orvel_bench_moonshine_streaming_live [seconds=20] [threads=1,8] [chunks_ms=100,240] [server=1]
//                                        [weights=F32,F16] [decoders=random,speech]
// The machine may be shared: the load average is printed with the figures.
// On a loaded machine ggml's spinning OpenMP workers make 8 threads tens of
// times slower than 1; OMP_WAIT_POLICY=PASSIVE (as the tests use) avoids that.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "mss_chain_fixture.h"
#include "moonshine_streaming_bench_common.h"
#include "orvel.h"

namespace {

using orvel::bench::Clock;
using orvel::bench::ms_since;
using orvel::bench::pct;
using orvel::bench::worst;

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct PollLog {
    Clock::time_point t0;
    std::vector<double> at; // ms since t0
};

// Warnings (every random hypothesis ends at its budget and says so) are
// dropped; errors are printed.
void on_log(orvel_log_level level, const char* text, void*) {
    if (level == ORVEL_LOG_LEVEL_ERROR) std::fprintf(stderr, "%s\n", text);
}

bool on_poll(void* user) {
    auto* log = static_cast<PollLog*>(user);
    log->at.push_back(ms_since(log->t0));
    return false;
}

struct Feed {
    double wall = 0, enc = 0;
    std::vector<double> polls;
    int32_t tokens = 0;
    bool truncated = false; // the hypothesis ran to its budget
    int64_t processed_ms = 0;
};

struct Stream {
    std::vector<Feed> feeds;
    double finalize_ms = 0;
    int32_t final_tokens = 0;
    bool ok = false;
};

Stream run_stream(orvel_model* model, int threads, int32_t interval_ms, const std::vector<float>& pcm, size_t chunk) {
    Stream out;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = threads;
    orvel_session* s = nullptr;
    if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return out;
    PollLog log;
    orvel_set_abort_callback(s, on_poll, &log);
    orvel_moonshine_streaming_stream_ext ext;
    orvel_moonshine_streaming_stream_ext_init(&ext);
    ext.decode_interval_ms = interval_ms;
    orvel_stream_params params;
    orvel_stream_params_init(&params);
    params.ext = &ext;
    if (orvel_stream_begin(s, nullptr, &params) != ORVEL_STATUS_OK) {
        orvel_session_free(s);
        return out;
    }
    orvel_timings tm;
    orvel_timings_init(&tm);
    float enc0 = 0.0f;
    for (size_t at = 0; at < pcm.size(); at += chunk) {
        const auto n = static_cast<int32_t>(std::min(chunk, pcm.size() - at));
        orvel_stream_update up;
        orvel_stream_update_init(&up);
        log.at.clear();
        log.t0 = Clock::now();
        const orvel_status st = orvel_stream_feed(s, pcm.data() + at, n, &up);
        Feed f;
        f.wall = ms_since(log.t0);
        if (st != ORVEL_STATUS_OK) {
            std::printf("  feed at sample %zu: %s\n", at, orvel_status_string(st));
            orvel_session_free(s);
            return out;
        }
        orvel_get_timings(s, &tm);
        f.enc = tm.encode_ms - enc0;
        enc0 = tm.encode_ms;
        f.polls = log.at;
        f.tokens = orvel_n_tokens(s);
        f.truncated = orvel_was_truncated(s);
        f.processed_ms = up.processed_ms;
        out.feeds.push_back(std::move(f));
    }
    const auto t0 = Clock::now();
    const orvel_status st = orvel_stream_finalize(s, nullptr);
    out.finalize_ms = ms_since(t0);
    out.final_tokens = orvel_n_tokens(s);
    out.ok = st == ORVEL_STATUS_OK;
    if (!out.ok) std::printf("  finalize: %s\n", orvel_status_string(st));
    orvel_session_free(s);
    return out;
}

std::string pct_of(double ms, double dur) {
    char b[64];
    std::snprintf(b, sizeof b, "%.1f ms (%.0f%%)", ms, 100.0 * ms / dur);
    return b;
}

std::string spread(const std::vector<double>& v, double dur) {
    return "median " + pct_of(pct(v, 0.5), dur) + ", p90 " + pct_of(pct(v, 0.9), dur) + ", worst " +
           pct_of(worst(v), dur);
}

struct Verdict {
    bool met = true;
    std::string why;
};

// One configuration: the stream as it runs, and the same chunks flushed
// without partial decodes.
bool bench_config(orvel_model* model, int threads, size_t chunk, const std::vector<float>& pcm,
                  Verdict& v) {
    const double dur = 1000.0 * static_cast<double>(chunk) / 16000.0;
    const Stream a = run_stream(model, threads, INT_MAX, pcm, chunk);
    const Stream b = run_stream(model, threads, -1, pcm, chunk);
    if (!a.ok || !b.ok || a.feeds.size() != b.feeds.size()) return false;
    std::vector<double> all, flush, flush_enc, flush_rest, dec_feeds, commit, decode, before, cache, tokens;
    struct Point {
        double committed_s, decode_ms, commit_ms;
        int32_t tokens;
    };
    std::vector<Point> points;
    size_t at_budget = 0;
    for (size_t k = 0; k < b.feeds.size(); ++k) {
        const Feed& fa = a.feeds[k];
        const Feed& fb = b.feeds[k];
        all.push_back(fb.wall);
        if (fa.enc > 0.0) {
            flush.push_back(fa.wall);
            flush_enc.push_back(fa.enc);
            flush_rest.push_back(fa.wall - fa.enc);
        }
        const size_t p = fa.polls.size();
        if (fb.polls.size() < p + 2) continue;
        dec_feeds.push_back(fb.wall);
        before.push_back(fb.polls[p]);
        cache.push_back(fb.polls[p] - fa.wall);
        commit.push_back(fb.polls[p + 1] - fb.polls[p]);
        decode.push_back(fb.wall - fb.polls[p + 1]);
        tokens.push_back(fb.tokens);
        at_budget += fb.truncated ? 1 : 0;
        points.push_back({fb.processed_ms / 1000.0, fb.wall - fb.polls[p + 1], fb.polls[p + 1] - fb.polls[p], fb.tokens});
    }
    std::printf("  %d thr, %3.0f ms chunks [load %s]: %zu chunks, compute per chunk %s\n", threads, dur,
                load_average().c_str(), all.size(), spread(all, dur).c_str());
    std::printf("      flushing alone (%zu chunks): %s; encoder median %.1f ms, adapter + projection median %.1f ms\n",
                flush.size(), spread(flush, dur).c_str(), pct(flush_enc, 0.5), pct(flush_rest, 0.5));
    std::printf("      chunks with a partial decode (%zu): %s\n", dec_feeds.size(), spread(dec_feeds, dur).c_str());
    std::printf("        before the commit median %.1f ms (flushing as above, then the KV cache for the new cross length: "
                "about %.1f ms); commit median %.1f ms, worst %.1f ms; decode "
                "median %.1f ms, worst %.1f ms; tokens per hypothesis median %.0f, last %.0f, %zu of %zu at the budget\n",
                pct(before, 0.5), pct(cache, 0.5), pct(commit, 0.5), worst(commit), pct(decode, 0.5), worst(decode), pct(tokens, 0.5),
                tokens.empty() ? 0.0 : tokens.back(), at_budget, tokens.size());
    // The decode against the committed audio, in quarters of the stream.
    std::printf("        by committed audio:");
    const double total_s = static_cast<double>(pcm.size()) / 16000.0;
    for (int q = 0; q < 4; ++q) {
        std::vector<double> d, c, t;
        for (const Point& pt : points)
            if (pt.committed_s >= total_s * q / 4 && pt.committed_s < total_s * (q + 1) / 4) {
                d.push_back(pt.decode_ms);
                c.push_back(pt.commit_ms);
                t.push_back(pt.tokens);
            }
        std::printf(" %s%.1f-%.1f s: decode %.1f ms, commit %.2f ms, %.0f tokens", q ? "|" : "", total_s * q / 4,
                    total_s * (q + 1) / 4, pct(d, 0.5), pct(c, 0.5), pct(t, 0.5));
    }
    std::printf("\n      finalize %.1f ms (%d tokens)\n", b.finalize_ms, b.final_tokens);

    // Well under: the 90th percentile below half the chunk, the worst below it.
    v.met = pct(all, 0.9) < 0.5 * dur && worst(all) < dur;
    if (!v.met) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "%.0f ms chunks: p90 %.0f%%, worst %.0f%% of the chunk; flushing p90 %.0f%%, decoding chunks "
                      "p90 %.0f%% (decode %.0f -> %.0f ms from the first to the last partial decode)",
                      dur, 100.0 * pct(all, 0.9) / dur, 100.0 * worst(all) / dur, 100.0 * pct(flush, 0.9) / dur,
                      100.0 * pct(dec_feeds, 0.9) / dur, points.empty() ? 0.0 : points.front().decode_ms,
                      points.empty() ? 0.0 : points.back().decode_ms);
        v.why = buf;
    }
    return true;
}

// The chunks (of `chunk` samples, in the server's slices of 1600) after
// which the stream runs a partial decode: frames are final R frames after
// they arrive, a decode follows every I newly committed frames.
std::vector<size_t> decode_chunks(const orvel::test::MssGeometry& g, size_t n_samples, size_t chunk) {
    const int64_t S = 4 * g.frame_len;
    int64_t R = 0;
    for (size_t i = 1; i < g.windows.size(); i += 2)
        R += std::max(g.windows[i], 1) - 1;
    const int64_t I = std::max<int64_t>(1, (240 * 16000 + S * 1000 - 1) / (S * 1000));
    std::vector<size_t> out;
    int64_t C = 0, F = 0, received = 0;
    for (size_t k = 0; k * chunk < n_samples; ++k) {
        const size_t end = std::min(n_samples, (k + 1) * chunk);
        bool decoded = false;
        for (size_t at = k * chunk; at < end; at += 1600) {
            received += static_cast<int64_t>(std::min<size_t>(1600, end - at));
            const int64_t target = received / S - R;
            if (target <= C) continue;
            C = target;
            if (C - F >= I) {
                F = C;
                decoded = true;
            }
        }
        if (decoded) out.push_back(k);
    }
    return out;
}

std::string message(uint32_t type, uint32_t sid, const void* data, size_t bytes) {
    const uint32_t h[3] = {type, sid, static_cast<uint32_t>(bytes)};
    std::string m(reinterpret_cast<const char*>(h), sizeof h);
    m.append(static_cast<const char*>(data), bytes);
    return m;
}

// Latency through the server: each update line belongs to the latest
// decoding chunk written before it. A server that falls behind by more than
// the gap between two decodes gives two lines the same chunk: counted.
bool bench_server(const std::string& model, const orvel::test::MssGeometry& g, const std::vector<float>& pcm,
                  size_t chunk, bool serve) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < pcm.size(); at += chunk) {
        const size_t n = std::min(chunk, pcm.size() - at);
        if (serve) {
            pieces.push_back(message(2, 1, pcm.data() + at, n * sizeof(float)));
        } else {
            pieces.emplace_back(reinterpret_cast<const char*>(pcm.data() + at), n * sizeof(float));
        }
    }
    if (serve) pieces[0] = message(1, 1, nullptr, 0) + pieces[0];
    const double dur = 1000.0 * static_cast<double>(chunk) / 16000.0;
    orvel::bench::PacedRun run;
    std::vector<std::string> args = {model};
    if (serve) args.push_back("--serve");
    const bool ok = orvel::bench::paced_server_run(ORVEL_BENCH_SERVER, args, pieces, static_cast<int>(dur), 1500,
                                                   serve ? message(3, 1, nullptr, 0) : std::string(), run);
    const std::vector<size_t> dec = decode_chunks(g, pcm.size(), chunk);
    std::vector<double> lat;
    size_t shared = 0, last = SIZE_MAX;
    double final_ms = -1.0;
    for (const auto& l : run.lines) {
        if (l.second.find("\"final\"") != std::string::npos)
            final_ms = std::chrono::duration<double, std::milli>(l.first - run.closed).count();
        if (l.second.find("\"committed\"") == std::string::npos) continue;
        size_t k = SIZE_MAX;
        for (size_t d : dec)
            if (d < run.written.size() && run.written[d] <= l.first) k = d;
        if (k == SIZE_MAX) continue;
        if (k == last) ++shared;
        last = k;
        lat.push_back(std::chrono::duration<double, std::milli>(l.first - run.written[k]).count());
    }
    std::printf("  server %s, %.0f ms pieces [load %s]: %zu update lines for %zu decoding chunks; arrival to update "
                "line median %.1f ms, p90 %.1f ms, worst %.1f ms%s; final line %.1f ms after the input ended\n",
                serve ? "--serve" : "plain", dur, load_average().c_str(), lat.size(), dec.size(), pct(lat, 0.5),
                pct(lat, 0.9), worst(lat), shared ? " (behind real time: lines shared a chunk)" : "", final_ms);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::vector<int> threads = orvel::bench::parse_threads(argc > 2 ? argv[2] : "1,8");
    const std::vector<int> chunks_ms = orvel::bench::parse_threads(argc > 3 ? argv[3] : "100,240");
    const bool server = argc > 4 ? std::atoi(argv[4]) != 0 : true;
    const std::string weights = argc > 5 ? argv[5] : "F32,F16";
    const std::string decoders = argc > 6 ? argv[6] : "random,speech";

    const orvel::test::MssGeometry g = orvel::bench::mss_bench_geometry();
    const auto dir =
        std::filesystem::temp_directory_path() / ("orvel_bench_moonshine_streaming_live_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    std::printf("moonshine_streaming live: %.0f s audio, frames of %d, %d + %d layers x %d wide, windows (16, 4), "
                "vocab %d; default decode interval (240 ms)\n",
                seconds, g.frame_len, g.n_layers_enc, g.n_layers_dec, g.d, g.vocab);
    const char* wait = std::getenv("OMP_WAIT_POLICY");
    std::printf("(the machine may be shared: the load average stands beside each figure; OMP_WAIT_POLICY=%s)\n",
                wait != nullptr ? wait : "(unset)");
    orvel_log_set(on_log, nullptr);
    int rc = 0;
    std::vector<std::string> misses;
    for (const char* prec : {"F32", "F16"}) {
        if (weights.find(prec) == std::string::npos) continue;
        orvel::test::MssGeometry gp = g;
        if (std::string(prec) == "F16") gp.matrix_type = gp.conv_type = GGML_TYPE_F16;
        struct Decoder {
            const char* name;
            bool chain;
            const char* key;
        };
        for (const Decoder d : {Decoder{"random decoder (every hypothesis to its budget)", false, "random"},
                                Decoder{"speech-like decoder (eos after ~3 tokens/s)", true, "speech"}}) {
            if (decoders.find(d.key) == std::string::npos) continue;
            orvel::test::FixtureSpec f = orvel::test::make_mss_fixture(gp);
            if (d.chain) orvel::test::make_mss_chain_decoder(f, gp, 3.0);
            const std::filesystem::path path = dir / (std::string(prec) + (d.chain ? "_chain.gguf" : "_random.gguf"));
            if (!f.write(path)) return 1;
            orvel_model_load_params lp;
            orvel_model_load_params_init(&lp);
            lp.backend = ORVEL_BACKEND_CPU;
            orvel_model* model = nullptr;
            if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
            std::printf("%s, %s:\n", prec, d.name);
            for (int t : threads)
                for (int ms : chunks_ms) {
                    Verdict v;
                    if (!bench_config(model, t, static_cast<size_t>(ms) * 16, pcm, v)) {
                        std::printf("  %d threads, %d ms chunks: the stream failed\n", t, ms);
                        rc = 1;
                        continue;
                    }
                    if (t == threads.back() && !v.met)
                        misses.push_back(std::string(prec) + ", " + d.name + ", " + std::to_string(t) +
                                         " threads, " + v.why);
                }
            orvel_model_free(model);
            if (server) {
                // The server computes with its default threads (at most 8).
                if (!bench_server(path.string(), gp, pcm, 1600, false)) rc = 1;
                if (!bench_server(path.string(), gp, pcm, 3840, true)) rc = 1;
            }
        }
    }
    std::printf("goal (at %d threads, compute per chunk well under its duration: p90 below half, worst below it): %s\n",
                threads.back(), misses.empty() ? "met" : "not met");
    for (const std::string& m : misses) std::printf("  missed: %s\n", m.c_str());
    std::filesystem::remove_all(dir);
    return rc;
}
