// Loading weight tensors: looking them up with their type and shape checked,
// streaming their bytes from the model file into backend buffers, reading
// small host-side tables, and the F16 to F32 promotion of pointwise weights
// when the model runs on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orvel.h"

struct gguf_context;

namespace orvel {

struct BackendPlan;

namespace weights {
// The eleven storage types a matrix weight may have: F32, F16, BF16 and
// eight quantized ones.
const std::vector<ggml_type>& matrix_types();
// F32 or F16, for convolution kernels.
const std::vector<ggml_type>& conv_types();
// F32 alone, for norms, biases and other pointwise weights.
const std::vector<ggml_type>& f32_types();
// Whether `type` is one of matrix_types().
bool is_matrix_type(ggml_type type);

// The tensor `name` of `ctx` when its type is one of `types` and its sizes
// are `expected_ne` (1 to 4 values, ggml order, the dimensions after them 1);
// otherwise null after an error naming the problem.
ggml_tensor* find_tensor(ggml_context* ctx, const char* name, const std::vector<ggml_type>& types,
                         const std::vector<int64_t>& expected_ne, const char* tag);

// Names every tensor of `ctx` that has no name "<prefix>.<n>" (n counts the
// context's tensors). Building a graph names each unnamed leaf it meets, a
// write into the tensor itself: on a model's tensors, which every session
// reads, two sessions building graphs at once would race on it.
void name_unnamed(ggml_context* ctx, const char* prefix);

// Looks a family's tensors up through find_tensor under printf-formatted
// names (127 bytes at most), its errors tagged `tag`. A finder remembers
// its first failure: later lookups do nothing and keep reporting it, so a
// chain of them is checked once, and `!f.get(a) || !f.get(b)` reads the same
// as one checked lookup after another.
class Finder {
public:
    Finder(ggml_context* ctx, const char* tag) : ctx_(ctx), tag_(tag != nullptr ? tag : "orvel") {}

    // Sets `out` to the tensor named `fmt` (formatted with `index` when it is
    // 0 or more), or to null after an error; nothing is done once a lookup
    // has failed.
    Finder& get(ggml_tensor*& out, const std::vector<ggml_type>& types, const std::vector<int64_t>& ne,
                const char* fmt, int index = -1);

    // Whether every lookup so far found its tensor.
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }

    // Whether the tensor named `fmt` formatted with `index` exists, an error
    // naming it when not. A counted list's last entry must exist before the
    // count sizes a vector of handles.
    bool exists(const char* fmt, int index) const;

private:
    ggml_context* ctx_;
    const char* tag_;
    bool ok_ = true;
};
} // namespace weights

namespace load_common {

// Loads a model's weights from the file at `path`: parses it without data
// into a new context (*weight_ctx), lets `build` look the family's tensors
// up in it, opens the backends `params` ask for into `plan`, allocates every
// tensor in one weights buffer on the plan's primary backend (*weight_buf)
// and streams their bytes in. Both handles are the caller's to free, even
// after a failure; `params` may be null. 0, or the first failing status.
orvel_status load_weights(const char* path, const orvel_model_load_params* params, const char* tag,
                          const std::function<orvel_status(ggml_context*)>& build, ggml_context** weight_ctx,
                          ggml_backend_buffer_t* weight_buf, BackendPlan& plan);

// Frees a context and its backend buffer (either may be null) and nulls both.
void free_ctx_and_buffer(ggml_context*& ctx, ggml_backend_buffer_t& buf);

// Fills every tensor of `ctx` (allocated in a backend buffer) with its bytes
// from the file's data section. 0, or 4 after a logged error.
orvel_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* ctx, const char* tag);

// Reads an F32 tensor of the file into `out`: 0 read, 1 absent (no
// message), 2 not F32, 3 wrong byte or element count, 4 open, seek or read
// failure. expected_count 0 accepts any count. `out` stays empty unless 0.
uint32_t read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name,
                                 size_t expected_count, const char* tag, std::vector<float>& out);

struct ConvPwF32Slot {
    ggml_tensor** target; // the model's handle, redirected to the F32 copy
    ggml_tensor* source;  // the F16 weight as loaded
};

// When the plan's primary backend is the CPU: F32 copies of the F16 sources
// in a new context and CPU buffer handed to the caller (who frees both),
// each slot's handle redirected to its copy. Slots whose source is not F16
// are left alone. Otherwise 0 with nothing done; 8 when allocation fails.
orvel_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                               const char* tag, ggml_context** out_ctx,
                                               ggml_backend_buffer_t* out_buf);

} // namespace load_common

} // namespace orvel
