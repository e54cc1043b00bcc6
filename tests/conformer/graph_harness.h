// A small CPU harness for the layer tests: weights from a fixture GGUF,
// uploaded inputs, one graph built, allocated, computed and read back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvel::test {

// Tensors living in one backend buffer: the fixture's weights, or a run's inputs.
class TensorSet {
public:
    // The last field is no_alloc: the context holds tensor headers only, and upload() provides the
    // storage. The pool is sized for max_tensors headers and does not grow.
    explicit TensorSet(ggml_backend_t be, int max_tensors = 256) : be_(be) {
        ggml_init_params p{ggml_tensor_overhead() * static_cast<size_t>(max_tensors), nullptr, true};
        ctx_ = ggml_init(p);
    }
    // The tensors point into both the buffer and the context, so pointers handed out by this set
    // die with it. buf_ stays null when upload() was never reached.
    ~TensorSet() {
        if (buf_ != nullptr) ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
    }
    // A copy would free the same buffer and context twice.
    TensorSet(const TensorSet&) = delete;
    TensorSet& operator=(const TensorSet&) = delete;

    // Dimensions are in ggml order, fastest first. The values wait in pending_ until upload(), and
    // an empty list means zeros. Reusing a name redirects the lookup to the new tensor, while the
    // old one is still allocated and filled.
    ggml_tensor* add(const std::string& name, std::vector<int64_t> ne, std::vector<float> values = {},
                     ggml_type type = GGML_TYPE_F32) {
        while (ne.size() < 4) ne.push_back(1);
        ggml_tensor* t = ggml_new_tensor(ctx_, type, 4, ne.data());
        // keep the rank the builders expect: trailing ones are what ggml uses anyway
        ggml_set_name(t, name.c_str());
        pending_.push_back({t, std::move(values)});
        by_name_[name] = t;
        return t;
    }
    // Loads every tensor of a GGUF file.
    bool load_gguf(const std::filesystem::path& path) {
        // Passing &data with no_alloc false makes the reader create a second context that holds
        // the tensor contents.
        ggml_context* data = nullptr;
        gguf_context* g = gguf_init_from_file(path.c_str(), {false, &data});
        if (g == nullptr) return false;
        for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
            const char* name = gguf_get_tensor_name(g, i);
            ggml_tensor* src = ggml_get_tensor(data, name);
            // The duplicate takes over type and shape but has no storage yet. The bytes are copied
            // into raw_ because the source context is freed before upload() runs.
            ggml_tensor* t = ggml_dup_tensor(ctx_, src);
            ggml_set_name(t, name);
            by_name_[name] = t;
            raw_.push_back({t, std::vector<uint8_t>(static_cast<uint8_t*>(src->data),
                                                    static_cast<uint8_t*>(src->data) + ggml_nbytes(src))});
        }
        gguf_free(g);
        ggml_free(data);
        return true;
    }
    // Allocates and uploads everything added so far.
    void upload() {
        // Call this once, after the last add or load: one buffer is made for the tensors that
        // exist now, and later ones would have no storage. A failed ASSERT returns from this
        // function only, so the test body carries on.
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, be_);
        ASSERT_NE(buf_, nullptr);
        for (auto& [t, v] : pending_) {
            if (v.empty()) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
            else {
                // The copy below takes its byte count from the tensor, so a shorter list would be
                // read past its end.
                ASSERT_EQ(static_cast<int64_t>(v.size()), ggml_nelements(t)) << ggml_get_name(t);
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            }
        }
        for (auto& [t, bytes] : raw_) ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    // An unknown name gives nullptr, not a test failure.
    ggml_tensor* operator[](const std::string& name) const {
        auto it = by_name_.find(name);
        return it == by_name_.end() ? nullptr : it->second;
    }

private:
    ggml_backend_t be_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> pending_;
    std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> raw_;
    std::map<std::string, ggml_tensor*> by_name_;
};

// The buffer is sized as floats, so the tensor has to be F32.
inline std::vector<float> read_tensor(ggml_tensor* t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

// One graph on the CPU backend.
class GraphRun {
public:
    // Room for 8192 tensor headers and a graph of as many nodes; tensor data comes later, from
    // allocate().
    GraphRun() {
        ggml_init_params p{ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), nullptr, true};
        ctx = ggml_init(p);
        graph = ggml_new_graph_custom(ctx, 8192, false);
    }
    ~GraphRun() {
        if (alloc_ != nullptr) ggml_gallocr_free(alloc_);
        ggml_free(ctx);
    }
    GraphRun(const GraphRun&) = delete;
    GraphRun& operator=(const GraphRun&) = delete;

    // Marks t as an output and expands it; returns t for chaining.
    ggml_tensor* output(ggml_tensor* t) {
        // Without the output flag the allocator may hand this tensor's memory to a later node, and
        // an intermediate result read after compute() would be overwritten.
        ggml_set_output(t);
        ggml_build_forward_expand(graph, t);
        return t;
    }
    // Call once, after the last output() and before compute(), since nodes added later get no
    // memory.
    bool allocate(ggml_backend_t be) {
        alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be));
        return ggml_gallocr_alloc_graph(alloc_, graph);
    }
    bool compute(ggml_backend_t be) { return ggml_backend_graph_compute(be, graph) == GGML_STATUS_SUCCESS; }
    // Nodes of the graph that run `op`.
    int count(ggml_op op) const {
        int n = 0;
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) n += ggml_graph_node(graph, i)->op == op;
        return n;
    }

    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;

private:
    ggml_gallocr_t alloc_ = nullptr;
};

// |got - want| <= atol + rtol * max|want|, element by element; NaN never passes.
inline ::testing::AssertionResult close_to(const std::vector<float>& got, const std::vector<float>& want, float rtol,
                                           float atol = 1e-6f) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    float peak = 0.0f;
    for (float w : want) peak = std::fmax(peak, std::fabs(w));
    // With want {2, -4} and rtol 1e-4 the tolerance is 1e-6 + 4e-4 = 4.01e-4 for both elements, so
    // small values are held to the scale of the largest.
    const float tol = atol + rtol * peak;
    size_t worst = 0;
    float worst_err = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) {
        const float e = std::fabs(got[i] - want[i]);
        // Written as a negation because a comparison with NaN is false; e > tol would let NaN
        // through.
        if (!(e <= tol)) {
            if (std::isnan(e)) return ::testing::AssertionFailure() << "NaN at " << i << " (want " << want[i] << ")";
            if (e > worst_err) worst_err = e, worst = i;
        }
    }
    // worst_err is set only by elements beyond the tolerance, so a value above zero means failure.
    if (worst_err > 0.0f)
        return ::testing::AssertionFailure() << "max error " << worst_err << " at " << worst << " (got " << got[worst]
                                             << ", want " << want[worst] << ", tolerance " << tol << ")";
    return ::testing::AssertionSuccess();
}

} // namespace orvel::test
