/*
 * Turns a loaded model's head weights into the float32 form the host-side decoder reads.
 * build_host_decoder_weights picks the path from the head kind: a CTC head ends as two checked
 * vectors, any other head fills a predictor and then a joint. Those two go through the same
 * stages: tensors are converted to host vectors, their sizes are checked, ggml tensors are created
 * in a metadata-only context, one CPU buffer is allocated for them, and the values are uploaded
 * before the host copies are dropped. Each half owns its own context, backend and buffer, and its
 * ready flag is set only after the last upload.
 */
#include "models/parakeet/host_decoder.h"

#include <cstring>

#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "models/parakeet/model.h"

namespace orvel::parakeet {

namespace {

// The handles are taken by reference and nulled, so a second call does nothing; failure paths and
// destructors can therefore both run it. The buffer goes before the backend it was allocated from.
void free_handles(ggml_context*& ctx, ggml_backend_t& backend, ggml_backend_buffer_t& buffer) {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    if (backend != nullptr) ggml_backend_free(backend);
    backend = nullptr;
}

ggml_context* new_meta_ctx(size_t n_tensors) {
    ggml_init_params ip{};
    ip.mem_size = n_tensors * ggml_tensor_overhead() + 256;
    // With no_alloc the context holds only tensor records, so its size depends on the number of
    // tensors and not on their data. The data pointers stay unset until a backend buffer is
    // allocated for the context.
    ip.no_alloc = true;
    return ggml_init(ip);
}

// The byte count comes from the vector and not from the tensor, so callers must have matched the
// element counts beforehand.
void upload(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Expects p.hidden and the layers' host vectors to be set and size-checked. On failure it returns
// with whatever was created still in p; the caller frees it.
bool build_predictor_tensors(HostPredictor& p) {
    const int64_t H = p.hidden;
    p.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (p.backend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    // Three tensors per layer and one spare slot: two layers use six of seven.
    p.ctx = new_meta_ctx(3 * p.layers.size() + 1);
    if (p.ctx == nullptr) return false;
    for (HostLstmLayer& l : p.layers) {
        // ggml puts the row length first, so each of the 4*H rows holds the H input weights of one
        // gate output.
        l.t_Wx = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, H, 4 * H);
        l.t_Wh = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, H, 4 * H);
        l.t_bias = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * H);
        if (l.t_Wx == nullptr || l.t_Wh == nullptr || l.t_bias == nullptr) return false;
    }
    // One call places every tensor created in the context so far, so all layers must have theirs
    // before this point, and no upload can come earlier.
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buffer == nullptr) return false;
    for (HostLstmLayer& l : p.layers) {
        upload(l.t_Wx, l.Wx);
        upload(l.t_Wh, l.Wh);
        upload(l.t_bias, l.bias);
        // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
        // capacity.
        std::vector<float>().swap(l.Wx);
        std::vector<float>().swap(l.Wh);
        std::vector<float>().swap(l.bias);
    }
    p.ready = true;
    return true;
}

} // namespace

void HostPredictor::release() {
    free_handles(ctx, backend, buffer);
    for (HostLstmLayer& l : layers) l.t_Wx = l.t_Wh = l.t_bias = nullptr;
    ready = false;
    std::vector<float>().swap(embedding);
    std::vector<HostLstmLayer>().swap(layers);
}

void HostJoint::release() {
    free_handles(ctx, backend, buffer);
    // These pointed into the context just freed. The dimensions are left as they were.
    t_enc_w = t_enc_b = t_pred_w = t_pred_b = t_out_w = t_out_b = nullptr;
    ready = false;
    for (std::vector<float>* v : {&enc_w, &enc_b, &pred_w, &pred_b, &out_b}) std::vector<float>().swap(*v);
    std::string().swap(activation);
}

void LstmState::reset(int32_t n_layers, int32_t hidden) {
    // Negative counts become 0 first, since casting them to size_t would request an enormous
    // vector. reset(2, 3) gives h and c two vectors of three zeros each.
    const size_t n = n_layers > 0 ? static_cast<size_t>(n_layers) : 0;
    const size_t w = hidden > 0 ? static_cast<size_t>(hidden) : 0;
    h.assign(n, std::vector<float>(w, 0.0f));
    c.assign(n, std::vector<float>(w, 0.0f));
}

// Every check comes before the resize, so a failed call leaves `out` as it was.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
    if (t == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    const int64_t nelem = ggml_nelements(t);
    if (nelem < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name,
                static_cast<long long>(nelem));
        return false;
    }
    if (t->type == GGML_TYPE_F32) {
        // ggml_nbytes spans the strides, so a tensor with gaps fails here: 3 x 2 floats with rows
        // 16 bytes apart span 28 bytes, not 24. Equality also keeps the copy below within `out`.
        if (nbytes != static_cast<size_t>(nelem) * sizeof(float)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                    t->name, nbytes, static_cast<size_t>(nelem) * sizeof(float));
            return false;
        }
        out.resize(static_cast<size_t>(nelem));
        ggml_backend_tensor_get(t, out.data(), 0, nbytes);
        return true;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
                ggml_type_name(t->type));
        return false;
    }
    out.resize(static_cast<size_t>(nelem));
    // The bytes are staged in host memory because to_float needs a plain pointer and the tensor
    // may live in another backend's buffer.
    std::vector<uint8_t> raw(nbytes);
    ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
    traits->to_float(raw.data(), out.data(), nelem);
    return true;
}

bool build_joint_weight(HostJoint& j, const ggml_tensor* out_w) {
    // Shared exit for every failure: it drops the partial handles and the tensor pointers into
    // them. The host vectors stay filled, as they are released only after a full upload.
    auto fail = [&j]() {
        free_handles(j.ctx, j.backend, j.buffer);
        j.t_enc_w = j.t_enc_b = j.t_pred_w = j.t_pred_b = j.t_out_w = j.t_out_b = nullptr;
        j.ready = false;
        return false;
    };
    j.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (j.backend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return fail();
    }
    j.ctx = new_meta_ctx(8);
    if (j.ctx == nullptr) return fail();
    j.t_enc_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.d_enc, j.joint_h);
    j.t_enc_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.joint_h);
    j.t_pred_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.pred_hidden, j.joint_h);
    j.t_pred_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.joint_h);
    j.t_out_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.joint_h, j.joint_n);
    j.t_out_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.joint_n);
    if (!j.t_enc_w || !j.t_enc_b || !j.t_pred_w || !j.t_pred_b || !j.t_out_w || !j.t_out_b) return fail();
    // Every host vector must match its tensor before anything is uploaded.
    const std::pair<const std::vector<float>*, ggml_tensor*> parts[] = {
        {&j.enc_w, j.t_enc_w}, {&j.enc_b, j.t_enc_b}, {&j.pred_w, j.t_pred_w},
        {&j.pred_b, j.t_pred_b}, {&j.out_b, j.t_out_b}};
    for (const auto& [v, t] : parts)
        if (v->size() != static_cast<size_t>(ggml_nelements(t))) return fail();
    // The output matrix is converted into a local, so HostJoint never holds a host copy of it.
    // Doing this before the allocation means a bad tensor costs no buffer.
    std::vector<float> ow;
    if (!read_tensor_to_f32(out_w, ow) || ow.size() != static_cast<size_t>(ggml_nelements(j.t_out_w))) return fail();
    j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    if (j.buffer == nullptr) return fail();
    for (const auto& [v, t] : parts) upload(t, *v);
    upload(j.t_out_w, ow);
    for (std::vector<float>* v : {&j.enc_w, &j.enc_b, &j.pred_w, &j.pred_b, &j.out_b}) std::vector<float>().swap(*v);
    j.ready = true;
    return true;
}

// On an error `host` may be partly filled, for instance with a finished predictor when the joint
// fails; its destructors release that.
orvel_status build_host_decoder_weights(const ParakeetModel& model, HostDecoderWeights& host) {
    constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
    const ParakeetHParams& hp = model.hparams;
    const ParakeetWeights& w = model.weights;
    host.head_kind = static_cast<uint32_t>(hp.head_kind);

    if (hp.head_kind == HEAD_CTC) {
        host.ctc_n_classes = hp.ctc_n_classes;
        // Blank is the last class: 1025 classes give id 1024.
        host.ctc_blank_id = hp.ctc_n_classes - 1;
        host.ctc_d_enc = hp.d_model;
        if (!read_tensor_to_f32(w.ctc_w, host.ctc_weight) || !read_tensor_to_f32(w.ctc_b, host.ctc_bias)) return kBad;
        // Widened before multiplying so the product is not computed in 32 bits. Only the element
        // count is compared, not the shape.
        const size_t want = static_cast<size_t>(hp.ctc_n_classes) * static_cast<size_t>(hp.d_model);
        if (host.ctc_weight.size() != want) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                    host.ctc_weight.size(), want);
            return kBad;
        }
        if (host.ctc_bias.size() != static_cast<size_t>(hp.ctc_n_classes)) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d",
                    host.ctc_bias.size(), hp.ctc_n_classes);
            return kBad;
        }
        host.durations.clear();
        host.max_symbols = 0;
        host.blank_id = hp.ctc_n_classes - 1;
        return ORVEL_STATUS_OK;
    }

    HostPredictor& p = host.predictor;
    p.hidden = hp.pred_hidden;
    p.vocab = hp.pred_vocab;
    if (!read_tensor_to_f32(w.pred_embed, p.embedding)) return kBad;
    const size_t H = static_cast<size_t>(hp.pred_hidden);
    const size_t emb_want = static_cast<size_t>(hp.pred_vocab) * H;
    if (p.embedding.size() != emb_want) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                p.embedding.size(), emb_want);
        return kBad;
    }
    p.layers.assign(w.pred_lstm.size(), HostLstmLayer{});
    for (size_t i = 0; i < w.pred_lstm.size(); ++i) {
        HostLstmLayer& l = p.layers[i];
        const ParakeetLstmWeights& src = w.pred_lstm[i];
        if (!read_tensor_to_f32(src.Wx, l.Wx) || !read_tensor_to_f32(src.Wh, l.Wh) ||
            !read_tensor_to_f32(src.bias, l.bias))
            return kBad;
        // Four gates of H outputs by H inputs: H = 640 needs 1638400 values.
        // build_predictor_tensors uploads without checking again, so a wrong size has to stop
        // here.
        if (l.Wx.size() != 4 * H * H || l.Wh.size() != 4 * H * H) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", static_cast<int>(i));
            return kBad;
        }
        if (l.bias.size() != 4 * H) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", static_cast<int>(i));
            return kBad;
        }
    }
    // Without LSTM layers there is nothing to upload; loading goes on and no backend is created
    // for the predictor.
    if (!p.layers.empty() && p.hidden != 0) {
        if (!build_predictor_tensors(p)) {
            free_handles(p.ctx, p.backend, p.buffer);
            for (HostLstmLayer& l : p.layers) l.t_Wx = l.t_Wh = l.t_bias = nullptr;
            p.ready = false;
            log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: predictor ggml weight build failed");
            return ORVEL_STATUS_BACKEND_ERROR;
        }
    }

    HostJoint& j = host.joint;
    j.d_enc = hp.d_model;
    j.pred_hidden = hp.pred_hidden;
    j.joint_h = hp.joint_hidden;
    // A vocabulary of 1025 with 5 extra outputs gives 1030 joint outputs.
    j.joint_n = hp.pred_vocab + hp.joint_num_extra_outputs;
    j.activation = hp.joint_activation;
    if (!read_tensor_to_f32(w.joint_enc_w, j.enc_w) || !read_tensor_to_f32(w.joint_enc_b, j.enc_b) ||
        !read_tensor_to_f32(w.joint_pred_w, j.pred_w) || !read_tensor_to_f32(w.joint_pred_b, j.pred_b) ||
        !read_tensor_to_f32(w.joint_out_b, j.out_b))
        return kBad;
    const ggml_tensor* out_w = w.joint_out_w;
    if (out_w == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: joint out_w missing");
        return kBad;
    }
    // Comparing both dimensions also catches a transposed matrix, which the element count checked
    // in build_joint_weight would let through.
    if (out_w->ne[0] != j.joint_h || out_w->ne[1] != j.joint_n) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                static_cast<int>(out_w->ne[0]), static_cast<int>(out_w->ne[1]), j.joint_h, j.joint_n);
        return kBad;
    }
    if (!build_joint_weight(j, out_w)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "parakeet decoder: joint ggml weight build failed");
        return ORVEL_STATUS_BACKEND_ERROR;
    }
    host.durations = hp.tdt_durations;
    host.max_symbols = hp.tdt_max_symbols;
    // Counted from the vocabulary, not from joint_n, because the extra outputs follow the blank:
    // 1025 gives 1024 however many extras there are.
    host.blank_id = hp.pred_vocab - 1;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::parakeet
