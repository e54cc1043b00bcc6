// A batched language-model step graph whose "argmax" follows a script, for
// the tests of the lock-step decoding loop. It takes the same inputs as a
// family's step graph (tokens, positions, 64-bit cache rows, the F16 mask),
// records what each computation was fed, and writes every token's row into an
// n_ctx-row table with ggml_set_rows (and reads a position table with
// ggml_get_rows), so a position outside 0 .. n_ctx - 1 aborts the test the
// way it would abort a real graph.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../conformer/graph_harness.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "layers/causal_lm.h"

namespace orvel::test {

class LmScriptedStep {
public:
    // What one computation was fed.
    struct Fed {
        std::vector<int32_t> tok, pos;
        std::vector<int64_t> row;
        std::vector<float> mask; // B rows of n_ctx
    };

    // script[b][k] is sequence b's token at the k-th computation; past the
    // end of its script a sequence gets `filler`.
    LmScriptedStep(int B, int n_ctx, int vocab, std::vector<std::vector<int32_t>> script, int32_t filler = 5)
        : B_(B), n_ctx_(n_ctx), script_(std::move(script)), filler_(filler), be_(ggml_backend_cpu_init()),
          tables_(be_) {
        ggml_backend_cpu_set_n_threads(be_, 1);
        ggml_backend_cpu_set_abort_callback(be_, &LmScriptedStep::cpu_abort, this);
        emb_ = tables_.add("emb", {kWidth, vocab}, std::vector<float>(size_t(kWidth) * vocab, 1.0f));
        rows_ = tables_.add("rows", {kWidth, n_ctx});
        pos_table_ = tables_.add("pos_table", {1, n_ctx});
        wrong_f32_ = tables_.add("wrong_f32", {n_ctx, 1, 1, B});
        wide_i32_ = tables_.add("wide_i32", {B + 1}, {}, GGML_TYPE_I32);
        tables_.upload();

        ggml_init_params p{ggml_tensor_overhead() * 64 + ggml_graph_overhead_custom(64, false), nullptr, true};
        ctx_ = ggml_init(p);
        io.graph = ggml_new_graph_custom(ctx_, 64, false);
        io.tok = input(ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, B), "tok");
        io.pos = input(ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, B), "pos");
        io.pos64 = input(ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, B), "pos64");
        io.mask = input(ggml_new_tensor_4d(ctx_, GGML_TYPE_F16, n_ctx, 1, 1, B), "mask");
        ggml_tensor* e = ggml_get_rows(ctx_, emb_, io.tok);               // [W, B]
        ggml_tensor* written = ggml_set_rows(ctx_, rows_, e, io.pos64);   // rows 0 .. n_ctx - 1 only
        ggml_tensor* looked_up = ggml_get_rows(ctx_, pos_table_, io.pos); // positions 0 .. n_ctx - 1 only
        ggml_build_forward_expand(io.graph, written);
        ggml_tensor* args[] = {io.tok, io.pos, io.pos64, io.mask, looked_up, written};
        io.argmax = ggml_custom_4d(ctx_, GGML_TYPE_I32, B, 1, 1, 1, args, 6, &LmScriptedStep::step, 1, this);
        ggml_set_name(io.argmax, "argmax");
        ggml_set_output(io.argmax);
        ggml_build_forward_expand(io.graph, io.argmax);

        ggml_backend_t bes[] = {be_};
        sched = ggml_backend_sched_new(bes, nullptr, 1, 64, false, false);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, io.graph));
    }
    ~LmScriptedStep() {
        ggml_backend_sched_free(sched);
        ggml_free(ctx_);
        // tables_ goes before the backend
    }
    LmScriptedStep(const LmScriptedStep&) = delete;
    LmScriptedStep& operator=(const LmScriptedStep&) = delete;

    // The computation with this index (0-based) fails: the CPU backend's
    // abort hook fires once the script has run for it, so it is recorded in
    // `fed` but the loop never sees its tokens.
    void fail_at(int k) { fail_at_ = k; }

    // Tensors of the wrong kind, for the refusal cases.
    ggml_tensor* wrong_f32_mask() const { return wrong_f32_; }
    ggml_tensor* wide_i32() const { return wide_i32_; }

    causal_lm::StepBatchedIO io;
    ggml_backend_sched_t sched = nullptr;
    std::vector<Fed> fed;

private:
    static constexpr int kWidth = 4;

    ggml_tensor* input(ggml_tensor* t, const char* name) {
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    }

    static bool cpu_abort(void* self) {
        auto* s = static_cast<LmScriptedStep*>(self);
        return s->fail_at_ >= 0 && static_cast<int>(s->fed.size()) > s->fail_at_;
    }

    static void step(ggml_tensor* dst, int ith, int nth, void* user) {
        if (ith != 0) return;
        auto* s = static_cast<LmScriptedStep*>(user);
        const int B = s->B_;
        Fed f;
        f.tok.assign(static_cast<const int32_t*>(dst->src[0]->data),
                     static_cast<const int32_t*>(dst->src[0]->data) + B);
        f.pos.assign(static_cast<const int32_t*>(dst->src[1]->data),
                     static_cast<const int32_t*>(dst->src[1]->data) + B);
        f.row.assign(static_cast<const int64_t*>(dst->src[2]->data),
                     static_cast<const int64_t*>(dst->src[2]->data) + B);
        const auto* m = static_cast<const ggml_fp16_t*>(dst->src[3]->data);
        for (int64_t i = 0; i < int64_t(B) * s->n_ctx_; ++i) f.mask.push_back(ggml_fp16_to_fp32(m[i]));
        const size_t k = s->fed.size();
        auto* out = static_cast<int32_t*>(dst->data);
        for (int b = 0; b < B; ++b) {
            const auto& sc = s->script_[static_cast<size_t>(b)];
            out[b] = k < sc.size() ? sc[k] : s->filler_;
        }
        s->fed.push_back(std::move(f));
    }

    int B_, n_ctx_;
    std::vector<std::vector<int32_t>> script_;
    int32_t filler_;
    int fail_at_ = -1;
    ggml_backend_t be_;
    struct BackendHolder {
        ggml_backend_t be;
        ~BackendHolder() { ggml_backend_free(be); }
    };
    BackendHolder hold_{be_};
    TensorSet tables_;
    ggml_context* ctx_ = nullptr;
    ggml_tensor* emb_ = nullptr;
    ggml_tensor* rows_ = nullptr;
    ggml_tensor* pos_table_ = nullptr;
    ggml_tensor* wrong_f32_ = nullptr;
    ggml_tensor* wide_i32_ = nullptr;
};

} // namespace orvel::test
