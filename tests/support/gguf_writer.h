// Writes tiny model files for tests from a short description: typed keys and
// arrays (the exact GGUF type matters), tensors with seeded random or given
// data, and the same weights as .npy files for the Python references.
//
//   orvel::test::FixtureSpec f("parakeet", "tdt");
//   f.set_u32("stt.parakeet.encoder.n_layers", 2)
//    .set_f32("stt.frontend.f_min", 0.0f)
//    .add_tensor("enc.blk.0.ff1.w", {64, 256})            // F32, seeded random
//    .add_tensor("enc.blk.0.ff1.b", {256}, GGML_TYPE_F16, 0.1f);
//   ASSERT_TRUE(f.write(dir / "model.gguf"));
//   f.write_npy(dir);                                     // enc.blk.0.ff1.w.npy ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace orvel::test {

struct TensorSpec {
    std::string name;
    std::vector<int64_t> ne; // ggml order, fastest dimension first
    ggml_type type = GGML_TYPE_F32;
    std::vector<float> values; // what the tensor holds, after rounding to `type`
    std::vector<uint8_t> raw;  // the bytes written to the file
};

class FixtureSpec {
public:
    FixtureSpec() = default;
    // Sets general.architecture and, when not empty, stt.variant.
    explicit FixtureSpec(const std::string& arch, const std::string& variant = "");

    FixtureSpec& set_str(const std::string& key, const std::string& v);
    FixtureSpec& set_u32(const std::string& key, uint32_t v);
    FixtureSpec& set_i32(const std::string& key, int32_t v);
    FixtureSpec& set_u64(const std::string& key, uint64_t v);
    FixtureSpec& set_f32(const std::string& key, float v);
    FixtureSpec& set_bool(const std::string& key, bool v);
    FixtureSpec& set_arr_str(const std::string& key, const std::vector<std::string>& v);
    FixtureSpec& set_arr_i32(const std::string& key, const std::vector<int32_t>& v);
    FixtureSpec& set_arr_u32(const std::string& key, const std::vector<uint32_t>& v);
    FixtureSpec& set_arr_f32(const std::string& key, const std::vector<float>& v);
    // Removes a key or a tensor (for "missing" cases); unknown names are ignored.
    FixtureSpec& remove(const std::string& key);
    FixtureSpec& remove_tensor(const std::string& name);
    bool has_key(const std::string& key) const;

    // The numeric keys as stored, for tables that set each to hostile values:
    // the type of the value or of an array's elements (UINT32, INT32, UINT64
    // or FLOAT32) and an array's length (0 for a single value).
    struct NumericKey {
        std::string key;
        gguf_type type;
        size_t n = 0;
    };
    std::vector<NumericKey> numeric_keys() const;
    // Element i of a numeric array, converted to the element type as a cast
    // would (so -1 in a UINT32 array is 0xFFFFFFFF); other keys are left alone.
    FixtureSpec& set_arr_element(const std::string& key, size_t i, int64_t v);
    FixtureSpec& set_arr_element(const std::string& key, size_t i, float v);

    // Seeded uniform values in [-scale, scale]; the seed defaults to one
    // derived from the name, so a tensor's data does not depend on the order
    // in which tensors are added.
    FixtureSpec& add_tensor(const std::string& name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32,
                            float scale = 0.5f, uint64_t seed = 0);
    // Given values (row-major in ggml order: index i0 + ne0*(i1 + ne1*...)).
    FixtureSpec& add_tensor_data(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& values,
                                 ggml_type type = GGML_TYPE_F32);
    // Replaces a tensor's values (for hand-built cases after a random start).
    FixtureSpec& set_tensor_values(const std::string& name, const std::vector<float>& values);

    const TensorSpec& tensor(const std::string& name) const; // throws when absent
    const std::vector<TensorSpec>& tensors() const { return tensors_; }

    // Writes the GGUF file; false on failure.
    bool write(const std::filesystem::path& path) const;
    // Writes every tensor as <dir>/<name>.npy (float32, numpy shape = ne reversed).
    bool write_npy(const std::filesystem::path& dir) const;

private:
    using Value = std::variant<std::string, uint32_t, int32_t, uint64_t, float, bool, std::vector<std::string>,
                               std::vector<int32_t>, std::vector<uint32_t>, std::vector<float>>;
    struct Kv {
        std::string key;
        Value value;
    };
    FixtureSpec& set(const std::string& key, Value v);
    TensorSpec& fill(TensorSpec& t, const std::vector<float>& values);

    std::vector<Kv> kvs_;
    std::vector<TensorSpec> tensors_;
};

// Writes a float32 array as .npy with the given numpy shape (C order).
bool write_npy(const std::filesystem::path& path, const float* data, const std::vector<int64_t>& shape);
// Reads a float32 .npy written by numpy (C order, little-endian <f4); false on anything else.
bool read_npy(const std::filesystem::path& path, std::vector<float>& data, std::vector<int64_t>& shape);

} // namespace orvel::test
