/* orvel: offline speech-to-text.
 *
 * The one public header. Every caller-owned record begins with a 64-bit
 * struct_size that its _init function sets; readers refuse a record smaller
 * than its oldest layout (ORVEL_STATUS_BAD_STRUCT_SIZE), writers fill at most
 * struct_size bytes. A null parameter record means "all defaults".
 */
#ifndef ORVEL_H
#define ORVEL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32) && defined(ORVEL_SHARED)
#  ifdef ORVEL_BUILD
#    define ORVEL_API __declspec(dllexport)
#  else
#    define ORVEL_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ORVEL_API __attribute__((visibility("default")))
#else
#  define ORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ------------------------------------------------------------ */

typedef enum orvel_status {
    ORVEL_STATUS_OK = 0,
    ORVEL_STATUS_INVALID_ARGUMENT = 1,
    ORVEL_STATUS_NOT_IMPLEMENTED = 2,
    ORVEL_STATUS_FILE_NOT_FOUND = 3,
    ORVEL_STATUS_GGUF_LOAD_ERROR = 4,
    ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    ORVEL_STATUS_UNSUPPORTED_VARIANT = 6,
    ORVEL_STATUS_OUT_OF_MEMORY = 7,
    ORVEL_STATUS_BACKEND_ERROR = 8,
    ORVEL_STATUS_SAMPLE_RATE_MISMATCH = 9,
    ORVEL_STATUS_UNSUPPORTED_LANGUAGE = 10,
    ORVEL_STATUS_UNSUPPORTED_TASK = 11,
    ORVEL_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY = 12,
    ORVEL_STATUS_ABORTED = 13,
    ORVEL_STATUS_BAD_STRUCT_SIZE = 14,
    ORVEL_STATUS_PNC_UNSUPPORTED = 15,
    ORVEL_STATUS_ITN_UNSUPPORTED = 16,
    ORVEL_STATUS_AUDIO_TOO_LONG = 17,
    ORVEL_STATUS_OUTPUT_TRUNCATED = 18
} orvel_status;

/* ---- enumerations (stored as int32 in the records) ---------------------- */

typedef enum orvel_log_level {
    ORVEL_LOG_LEVEL_NONE = 0,
    ORVEL_LOG_LEVEL_INFO = 1,
    ORVEL_LOG_LEVEL_WARN = 2,
    ORVEL_LOG_LEVEL_ERROR = 3,
    ORVEL_LOG_LEVEL_DEBUG = 4,
    ORVEL_LOG_LEVEL_CONT = 5 /* continuation of the previous message */
} orvel_log_level;

typedef enum orvel_backend_request {
    ORVEL_BACKEND_AUTO = 0,
    ORVEL_BACKEND_CPU = 1,
    ORVEL_BACKEND_METAL = 2,
    ORVEL_BACKEND_VULKAN = 3,
    ORVEL_BACKEND_CPU_ACCEL = 4,
    ORVEL_BACKEND_CUDA = 5
} orvel_backend_request;

typedef enum orvel_precision {
    ORVEL_PRECISION_AUTO = 0,
    ORVEL_PRECISION_F32 = 1,
    ORVEL_PRECISION_F16 = 2
} orvel_precision;

typedef enum orvel_task {
    ORVEL_TASK_TRANSCRIPTION = 0,
    ORVEL_TASK_TRANSLATION = 1
} orvel_task;

typedef enum orvel_timestamp_kind {
    ORVEL_TIMESTAMPS_NONE = 0,
    ORVEL_TIMESTAMPS_DEFAULT = 1, /* the model's own granularity */
    ORVEL_TIMESTAMPS_SEGMENT = 2,
    ORVEL_TIMESTAMPS_WORD = 3,
    ORVEL_TIMESTAMPS_TOKEN = 4
} orvel_timestamp_kind;

typedef enum orvel_toggle {
    ORVEL_TOGGLE_DEFAULT = 0,
    ORVEL_TOGGLE_OFF = 1,
    ORVEL_TOGGLE_ON = 2
} orvel_toggle;

typedef enum orvel_stream_mode {
    ORVEL_STREAM_MODE_DEFAULT = 0,
    ORVEL_STREAM_MODE_FINAL_ONLY = 1,
    ORVEL_STREAM_MODE_INCREMENTAL = 2 /* accepted; behaves as DEFAULT */
} orvel_stream_mode;

typedef enum orvel_stream_state {
    ORVEL_STREAM_IDLE = 0,
    ORVEL_STREAM_STREAMING = 1,
    ORVEL_STREAM_FINALIZED = 2,
    ORVEL_STREAM_ERROR = 3
} orvel_stream_state;

typedef enum orvel_ext_slot {
    ORVEL_EXT_SLOT_RUN = 0,    /* the extension on orvel_run_params */
    ORVEL_EXT_SLOT_STREAM = 1  /* the extension on orvel_stream_params */
} orvel_ext_slot;

/* Feature bits of orvel_model_supports. Bits 0..3 are family-defined. */
#define ORVEL_FEATURE_PNC 4u
#define ORVEL_FEATURE_ITN 5u

/* ---- opaque objects and callbacks --------------------------------------- */

typedef struct orvel_model orvel_model;
typedef struct orvel_session orvel_session;

/* text has no trailing newline and is valid only during the call */
typedef void (*orvel_log_callback)(orvel_log_level level, const char* text, void* user_data);
/* returning true asks the running call to stop */
typedef bool (*orvel_abort_callback)(void* user_data);

/* ---- caller-owned records ------------------------------------------------ */

typedef struct orvel_model_load_params {
    uint64_t struct_size;
    int32_t backend;    /* orvel_backend_request */
    int32_t gpu_device; /* 0: choose by request; >0: a ggml device index */
} orvel_model_load_params;

typedef struct orvel_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* 0: library default */
    int32_t precision; /* orvel_precision */
    int32_t n_ctx;     /* decoder context in tokens, 0: model default */
    int32_t _pad0;
} orvel_session_params;

typedef struct orvel_run_params {
    uint64_t struct_size;
    int32_t task;           /* orvel_task */
    int32_t timestamp_kind; /* orvel_timestamp_kind, default DEFAULT */
    int32_t pnc;            /* orvel_toggle */
    int32_t itn;            /* orvel_toggle */
    const char* language;
    const char* target_language;
    bool keep_special_tokens;
    uint8_t _pad0[7];
    const void* ext; /* a run extension record, beginning with orvel_ext_header */
    int32_t n_draft; /* default -1 */
    int32_t _pad1;
} orvel_run_params;

typedef struct orvel_stream_params {
    uint64_t struct_size;
    const void* ext;      /* a stream extension record */
    int32_t mode;         /* orvel_stream_mode */
    int32_t stable_after; /* 0..32, 0 means 3 */
} orvel_stream_params;

typedef struct orvel_capabilities {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t n_languages;
    const char* const* languages;
    int32_t max_timestamp_kind;
    bool lang_detect;
    bool translate;
    bool streaming;
    uint8_t reserved_flag;
    int64_t max_audio_ms;
    int32_t n_translate_targets;
    int32_t _pad0;
    const char* const* translate_targets;
} orvel_capabilities;

typedef struct orvel_timings {
    uint64_t struct_size;
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} orvel_timings;

typedef struct orvel_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
} orvel_segment;

typedef struct orvel_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t reserved;
    int32_t first_token;
    int32_t n_tokens;
    int32_t _pad0;
    const char* text;
} orvel_word;

typedef struct orvel_token {
    uint64_t struct_size;
    int32_t id;
    float confidence;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word;
    const char* text;
} orvel_token;

typedef struct orvel_stream_update {
    uint64_t struct_size;
    bool changed;
    bool final;
    uint8_t _pad0[2];
    int32_t revision;
    int64_t audio_ms;
    int64_t processed_ms;
    int64_t pending_ms;
    bool committed_changed; /* written when struct_size > 40 */
    bool tentative_changed; /* written when struct_size > 41 */
    uint8_t _pad1[6];
} orvel_stream_update;

typedef struct orvel_stream_text {
    uint64_t struct_size;
    const char* text;
    size_t text_len;
    const char* committed;
    size_t committed_len;
    const char* tentative;
    size_t tentative_len;
    size_t stable_len;
} orvel_stream_text;

typedef struct orvel_session_limits {
    uint64_t struct_size;
    int32_t n_ctx;
    int32_t reserved;
    int64_t max_audio_ms;
    int64_t kv_bytes;
} orvel_session_limits;

typedef struct orvel_backend_device {
    uint64_t struct_size;
    const char* name;
    const char* description;
    const char* backend;
    const char* device_id;
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t type; /* 0 cpu, 1 gpu, 2 integrated gpu, 3 accelerator */
    int32_t _pad0;
} orvel_backend_device;

/* The common head of every extension record. kind is a four-character tag
 * read as one little-endian 32-bit value (ORVEL_EXT_KIND('P','K','S','T')). */
typedef struct orvel_ext_header {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
} orvel_ext_header;

#define ORVEL_EXT_KIND(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* ---- basics --------------------------------------------------------------- */

ORVEL_API const char* orvel_status_string(orvel_status status);
ORVEL_API const char* orvel_version(void);
ORVEL_API const char* orvel_version_commit(void);

/* Sizes of the 14 public records (0 outside 0..13) and their alignment. */
ORVEL_API size_t orvel_abi_struct_size(int index);
ORVEL_API size_t orvel_abi_struct_align(int index);

/* A null callback silences the library; with none ever set, messages go to
 * standard error. Once set, ggml's own messages reach the same callback. */
ORVEL_API void orvel_log_set(orvel_log_callback callback, void* user_data);

ORVEL_API orvel_model_load_params* orvel_model_load_params_init(orvel_model_load_params* p);
ORVEL_API orvel_session_params* orvel_session_params_init(orvel_session_params* p);
ORVEL_API orvel_run_params* orvel_run_params_init(orvel_run_params* p);
ORVEL_API orvel_stream_params* orvel_stream_params_init(orvel_stream_params* p);
ORVEL_API orvel_capabilities* orvel_capabilities_init(orvel_capabilities* p);
ORVEL_API orvel_session_limits* orvel_session_limits_init(orvel_session_limits* p);
ORVEL_API orvel_timings* orvel_timings_init(orvel_timings* p);
ORVEL_API orvel_stream_update* orvel_stream_update_init(orvel_stream_update* p);
ORVEL_API orvel_stream_text* orvel_stream_text_init(orvel_stream_text* p);
ORVEL_API orvel_segment* orvel_segment_init(orvel_segment* p);
ORVEL_API orvel_backend_device* orvel_backend_device_init(orvel_backend_device* p);
ORVEL_API orvel_word* orvel_word_init(orvel_word* p);
ORVEL_API orvel_token* orvel_token_init(orvel_token* p);

/* 0 for a null ext; 14 when its struct_size is below 16; 1 for another kind;
 * 14 when below min_size. */
ORVEL_API orvel_status orvel_ext_check(const orvel_ext_header* ext, uint32_t kind, size_t min_size);
ORVEL_API bool orvel_model_accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind);
ORVEL_API bool orvel_model_supports(const orvel_model* model, uint32_t feature);

/* ---- runs and results ------------------------------------------------------ */

/* One buffer of 16 kHz mono float samples; params may be null (defaults). */
ORVEL_API orvel_status orvel_run(orvel_session* session, const float* samples, int32_t n_samples,
                                 const orvel_run_params* params);
/* One result per utterance, read through the orvel_batch_* getters; the
 * current result afterwards mirrors utterance 0. */
ORVEL_API orvel_status orvel_run_batch(orvel_session* session, const float* const* samples, const int32_t* n_samples,
                                       int32_t n_utterances, const orvel_run_params* params);

/* Model getters; strings live as long as the model ("" when missing). */
ORVEL_API orvel_status orvel_model_get_capabilities(const orvel_model* model, orvel_capabilities* out);
ORVEL_API const char* orvel_model_arch_string(const orvel_model* model);
ORVEL_API const char* orvel_model_variant_string(const orvel_model* model);
ORVEL_API const char* orvel_model_meta_val_str(const orvel_model* model, const char* key);
ORVEL_API const char* orvel_model_backend(const orvel_model* model);

/* The current result; strings stay valid until the next run, batch run or
 * stream call on the session. */
ORVEL_API const char* orvel_full_text(const orvel_session* session);
ORVEL_API const char* orvel_detected_language(const orvel_session* session);
ORVEL_API int32_t orvel_returned_timestamp_kind(const orvel_session* session);
ORVEL_API int32_t orvel_n_segments(const orvel_session* session);
ORVEL_API int32_t orvel_n_words(const orvel_session* session);
ORVEL_API int32_t orvel_n_tokens(const orvel_session* session);
ORVEL_API orvel_status orvel_get_segment(const orvel_session* session, int32_t i, orvel_segment* out);
ORVEL_API orvel_status orvel_get_word(const orvel_session* session, int32_t i, orvel_word* out);
ORVEL_API orvel_status orvel_get_token(const orvel_session* session, int32_t i, orvel_token* out);

ORVEL_API orvel_status orvel_get_timings(const orvel_session* session, orvel_timings* out);
ORVEL_API void orvel_print_timings(const orvel_session* session);
ORVEL_API void orvel_reset_timings(orvel_session* session);

/* Results of the last batch; with no batch, index 0 is the current result. */
ORVEL_API int32_t orvel_batch_n_results(const orvel_session* session);
ORVEL_API orvel_status orvel_batch_status(const orvel_session* session, int32_t b);
ORVEL_API const char* orvel_batch_full_text(const orvel_session* session, int32_t b);
ORVEL_API const char* orvel_batch_detected_language(const orvel_session* session, int32_t b);
ORVEL_API int32_t orvel_batch_returned_timestamp_kind(const orvel_session* session, int32_t b);
ORVEL_API int32_t orvel_batch_n_segments(const orvel_session* session, int32_t b);
ORVEL_API int32_t orvel_batch_n_words(const orvel_session* session, int32_t b);
ORVEL_API int32_t orvel_batch_n_tokens(const orvel_session* session, int32_t b);
ORVEL_API orvel_status orvel_batch_get_segment(const orvel_session* session, int32_t b, int32_t j, orvel_segment* out);
ORVEL_API orvel_status orvel_batch_get_word(const orvel_session* session, int32_t b, int32_t j, orvel_word* out);
ORVEL_API orvel_status orvel_batch_get_token(const orvel_session* session, int32_t b, int32_t j, orvel_token* out);
ORVEL_API orvel_status orvel_batch_get_timings(const orvel_session* session, int32_t b, orvel_timings* out);

/* Decoder context, longest audio and KV-cache bytes of the session. */
ORVEL_API orvel_status orvel_session_get_limits(const orvel_session* session, orvel_session_limits* out);

/* ---- tokenizing ---------------------------------------------------------- */

/* Encodes the NUL-terminated UTF-8 text with the model's tokenizer. Returns
 * the number of ids written; its negation when it exceeds n_max (nothing is
 * written); INT32_MIN for a null model or text, a model without a tokenizer,
 * a vocabulary that cannot encode, malformed UTF-8 or a null tokens buffer. */
ORVEL_API int32_t orvel_tokenize(const orvel_model* model, const char* text, int32_t* tokens, size_t n_max);

/* ---- model loading, sessions and backends ------------------------------- */

/* Loads a model file (GGUF, or a legacy Whisper file). A null params record
 * means defaults. On failure *out is null. */
ORVEL_API orvel_status orvel_model_load_file(const char* path, const orvel_model_load_params* params,
                                             orvel_model** out);
ORVEL_API void orvel_model_free(orvel_model* model);
/* The session borrows the model: free the session first, then the model. */
ORVEL_API orvel_status orvel_session_init(orvel_model* model, const orvel_session_params* params,
                                          orvel_session** out);
/* Also frees the model when the session owns it (orvel_open). */
ORVEL_API void orvel_session_free(orvel_session* session);
/* Load and session in one call; the session owns its model. */
ORVEL_API orvel_status orvel_open(const char* path, const orvel_model_load_params* load_params,
                                  const orvel_session_params* session_params, orvel_session** out);
ORVEL_API void orvel_close(orvel_session* session);
ORVEL_API orvel_model* orvel_get_model(const orvel_session* session);
/* A null callback switches polling off. */
ORVEL_API void orvel_set_abort_callback(orvel_session* session, orvel_abort_callback cb, void* user_data);
ORVEL_API bool orvel_was_aborted(const orvel_session* session);
ORVEL_API bool orvel_was_truncated(const orvel_session* session);

/* Loads ggml backend modules from a directory, once per canonical path. */
ORVEL_API orvel_status orvel_init_backends(const char* dir);
ORVEL_API orvel_status orvel_init_backends_default(void);
ORVEL_API int32_t orvel_backend_device_count(void);
ORVEL_API orvel_status orvel_get_backend_device(int32_t index, orvel_backend_device* out);
ORVEL_API bool orvel_backend_available(int32_t request);
/* The device of the model's primary backend. */
ORVEL_API orvel_status orvel_model_get_device(const orvel_model* model, orvel_backend_device* out);

/* ---- live streams ----------------------------------------------------------- */

/* Streams audio piece by piece into a session: begin, any number of feeds,
 * finalize; reset returns the session to idle from any state. Either record
 * of begin may be null (defaults); update records may be null. Committed text
 * never changes once published; tentative text may still change. */
ORVEL_API orvel_status orvel_stream_begin(orvel_session* session, const orvel_run_params* run_params,
                                          const orvel_stream_params* stream_params);
ORVEL_API orvel_status orvel_stream_feed(orvel_session* session, const float* samples, int32_t n_samples,
                                         orvel_stream_update* update);
ORVEL_API orvel_status orvel_stream_finalize(orvel_session* session, orvel_stream_update* update);
ORVEL_API void orvel_stream_reset(orvel_session* session);
/* orvel_stream_state; each getter gives 0 for a null session. */
ORVEL_API int32_t orvel_stream_get_state(const orvel_session* session);
ORVEL_API int32_t orvel_stream_revision(const orvel_session* session);
ORVEL_API int32_t orvel_stream_n_committed_segments(const orvel_session* session);
ORVEL_API int32_t orvel_stream_n_committed_words(const orvel_session* session);
ORVEL_API int32_t orvel_stream_n_committed_tokens(const orvel_session* session);
ORVEL_API int32_t orvel_stream_last_status(const orvel_session* session);
/* The full, committed and tentative texts; valid until the next stream call or
 * run on the session. */
ORVEL_API orvel_status orvel_stream_get_text(const orvel_session* session, orvel_stream_text* out);

/* Parakeet buffered streaming: windows of left context, chunk and right
 * look-ahead. -1 in a field selects the model default; any other value must
 * be 0 or a positive multiple of the encoder frame in milliseconds. */
typedef struct orvel_parakeet_buffered_stream_ext {
    uint64_t struct_size; /* 32 */
    uint32_t kind;        /* "PKBS" */
    uint32_t reserved0;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    uint32_t reserved1;
} orvel_parakeet_buffered_stream_ext;
/* Writes the defaults (every byte) and returns p; a null p is returned as is. */
ORVEL_API orvel_parakeet_buffered_stream_ext* orvel_parakeet_buffered_stream_ext_init(
    orvel_parakeet_buffered_stream_ext* p);

/* Parakeet cache-aware streaming: the right attention context of the
 * streaming encoder. -1 selects the model default; any value >= 0 must be a
 * right context of the model's training menu. */
typedef struct orvel_parakeet_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;        /* "PKST" */
    uint32_t reserved0;
    int32_t att_context_right;
    uint32_t reserved1;
} orvel_parakeet_stream_ext;
/* Writes the defaults (every byte) and returns p; a null p is returned as is. */
ORVEL_API orvel_parakeet_stream_ext* orvel_parakeet_stream_ext_init(orvel_parakeet_stream_ext* p);

/* Moonshine Streaming live streams: how much newly committed audio passes
 * between two partial decodes. -1 selects the default (240 ms); 0 decodes
 * after every flush of stable frames. */
typedef struct orvel_moonshine_streaming_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;        /* "MSST" */
    uint32_t reserved0;
    int32_t decode_interval_ms;
    uint32_t reserved1;
} orvel_moonshine_streaming_stream_ext;
/* Writes the defaults (every byte) and returns p; a null p is returned as is. */
ORVEL_API orvel_moonshine_streaming_stream_ext* orvel_moonshine_streaming_stream_ext_init(
    orvel_moonshine_streaming_stream_ext* p);

/* Voxtral Realtime live streams: the transcription delay and how much new
 * audio arrives between two passes. -1 in a field selects the default (the
 * model's delay; 1000 ms); the delay must be 1 ... 15 or 30, the interval -1
 * or more (0 runs a pass on every feed). */
typedef struct orvel_voxtral_realtime_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;        /* "VRST" */
    uint32_t reserved;
    int32_t num_delay_tokens;
    int32_t process_interval_ms;
} orvel_voxtral_realtime_stream_ext;
/* Writes the defaults (every byte) and returns p; a null p is returned as is. */
ORVEL_API orvel_voxtral_realtime_stream_ext* orvel_voxtral_realtime_stream_ext_init(
    orvel_voxtral_realtime_stream_ext* p);

/* Whisper decoding options, passed as the run extension. */
typedef enum orvel_whisper_prompt_condition {
    ORVEL_WHISPER_PROMPT_FIRST_SEGMENT = 0, /* the prompt conditions the first window and starts the history */
    ORVEL_WHISPER_PROMPT_ALL_SEGMENTS = 1   /* the prompt precedes the history in every window */
} orvel_whisper_prompt_condition;

typedef struct orvel_whisper_run_ext {
    uint64_t struct_size; /* 80 */
    uint32_t kind;        /* "WHRN" */
    uint32_t reserved0;
    const char* initial_prompt;    /* UTF-8; ignored when prompt_tokens is given */
    const int32_t* prompt_tokens;  /* without the leading <|startofprev|> */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;      /* orvel_whisper_prompt_condition */
    bool condition_on_prev_tokens; /* default false */
    uint8_t _pad0[3];
    int32_t max_prompt_tokens;           /* default 223; below 1: half the text context minus 1 */
    float temperature;                   /* default 0: greedy */
    float temperature_increment;         /* default 0.2; <= 0: one attempt */
    float compression_ratio_threshold;   /* default 2.4 */
    float logprob_threshold;             /* default -1 */
    float no_speech_threshold;           /* default 0.6 */
    uint32_t seed;                       /* default 0: a fresh seed per run */
    float max_initial_timestamp;         /* seconds, default 1; negative, infinite or NaN: no limit */
} orvel_whisper_run_ext;
/* Writes the defaults (every byte) and returns ext; a null ext is returned as is. */
ORVEL_API orvel_whisper_run_ext* orvel_whisper_run_ext_init(orvel_whisper_run_ext* ext);

/* One 30-second window of the last Whisper run. */
typedef struct orvel_whisper_chunk_trace {
    uint64_t struct_size; /* 48 */
    int64_t start_ms;
    int64_t end_ms;
    float temperature;       /* of the kept attempt */
    float compression_ratio; /* of the kept attempt */
    float avg_logprob;       /* of the kept attempt; -inf when nothing was sampled */
    float no_speech_prob;
    bool skipped_as_silence;
    uint8_t _pad0[3];
    int32_t fallback_index; /* the kept attempt's place in the temperature ladder */
} orvel_whisper_chunk_trace;
/* Sets struct_size, zeroes the rest and returns trace; a null trace is returned as is. */
ORVEL_API orvel_whisper_chunk_trace* orvel_whisper_chunk_trace_init(orvel_whisper_chunk_trace* trace);

/* The windows of the session's last Whisper run; 0 for any other session. */
ORVEL_API int32_t orvel_get_whisper_chunk_count(const orvel_session* session);
/* 1 for a null out, 14 when out->struct_size is below 48; otherwise 0, with
 * the record zeroed (struct_size kept) when there is no such window. Writes
 * exactly 48 bytes. */
ORVEL_API orvel_status orvel_get_whisper_chunk_trace(const orvel_session* session, int32_t index,
                                                     orvel_whisper_chunk_trace* out);

#ifdef __cplusplus
}
#endif

#endif /* ORVEL_H */
