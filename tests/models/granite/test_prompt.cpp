// The Granite Speech chat prompt (instruction by variant, task and timestamp
// request; role and plain layouts; the refusals) as token ids, and the
// end-time tags read out of a transcript into timed words and a segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite_rig.h"
#include "models/granite/prompt.h"

namespace {

using namespace granite_test;
using orvel::test::granite_fixture_piece;

// With a merge table that never fires, every byte is its own piece, whose id
// is the byte's value.
std::vector<int32_t> bytes(const std::string& s) {
    std::vector<int32_t> v;
    // The loop variable is unsigned so that a byte such as 0xC3 gives the id 195. A plain char may
    // be signed and would give a negative id.
    for (unsigned char c : s) v.push_back(c);
    return v;
}

std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Encoding needs a merge table: TokenizerRefusalsComeBack removes it and gets a refusal. The
// single rule joins z and q, which stand side by side in none of the prompts below, so they stay
// plain bytes.
GraniteGeometry encoding_geometry() {
    GraniteGeometry g;
    g.extra_pieces = {"zq"};
    g.merges = {"z q"};
    return g;
}

const char* const kTranscribe = "can you transcribe the speech into a written format?";
const char* const kSystem = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
// The leading space belongs to the instruction and is a token of its own (id 32), so trimming it
// would shift every expected id after it.
const char* const kWords = " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time "
                           "in centiseconds, e.g. hello [T:45] world [T:82]";

TEST(GranitePrompt, AffixesAsTokenIds) {
    const int32_t SOR = granite_fixture_piece("<|start_of_role|>"), EOR = granite_fixture_piece("<|end_of_role|>");
    const int32_t EOT = granite_fixture_piece("<|end_of_text|>");
    // The prefix closes the system turn and leaves the user turn open for the audio. Each marker
    // is a single id, while the text between markers is spelled out byte by byte.
    const auto role_prefix = [&](const std::string& system) {
        return cat({{SOR}, bytes("system"), {EOR}, bytes(system), {EOT}, bytes("\n"), {SOR}, bytes("user"), {EOR}});
    };
    // The suffix ends the user turn that the prefix opened and stops right after the assistant's
    // role marker, so the next token generated is the first of the answer.
    const auto role_suffix = [&](const std::string& instruction) {
        return cat({bytes(instruction), {EOT}, bytes("\n"), {SOR}, bytes("assistant"), {EOR}});
    };
    // Having the role ids in the vocabulary is not enough for the role layout. A later case keeps
    // them but uses a template that does not mention the marker, and expects the plain
    // USER/ASSISTANT form.
    const std::string roles = "{{ '<|start_of_role|>' + message['role'] }}";
    // A task of 1 asks for translation and a timestamps value of 3 for word times. The prefix and
    // suffix are the complete expected ids, empty for a refusal, and a null msg leaves the log
    // unchecked.
    struct Case {
        const char* what;
        std::string variant, chat_template;
        int32_t task, timestamps;
        const char* target;
        orvel_status want;
        std::vector<int32_t> prefix, suffix;
        const char* msg;
    };
    const std::string plus_system = "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                                    "Granite, developed by IBM. You are a helpful AI assistant";
    // Translation outranks the timestamp request: task 1 with kind 3 and target "fr" expects the
    // French instruction without a word about tags. A null and an empty target get the same
    // refusal. For the target of high bytes only the end of the message is compared, so the test
    // does not fix how those bytes are printed.
    const Case cases[] = {
        {"default variant, roles", "", roles, 0, 0, nullptr, ORVEL_STATUS_OK, role_prefix(kSystem),
         role_suffix(kTranscribe), nullptr},
        {"4.1-2b", "granite-speech-4.1-2b", roles, 0, 0, nullptr, ORVEL_STATUS_OK, role_prefix(kSystem),
         role_suffix("transcribe the speech with proper punctuation and capitalization."), nullptr},
        {"4.1-2b-plus", "granite-speech-4.1-2b-plus", roles, 0, 0, nullptr, ORVEL_STATUS_OK, role_prefix(plus_system),
         role_suffix(std::string(" ") + kTranscribe), nullptr},
        {"translation to ZH-CN", "", roles, 1, 0, "ZH-CN", ORVEL_STATUS_OK, role_prefix(kSystem),
         role_suffix("can you translate the speech into Mandarin?"), nullptr},
        {"translation to Deutsch", "", roles, 1, 0, "Deutsch", ORVEL_STATUS_INVALID_ARGUMENT, {}, {},
         "granite: target_language 'Deutsch' is not advertised"},
        {"translation without a target", "", roles, 1, 0, nullptr, ORVEL_STATUS_INVALID_ARGUMENT, {}, {},
         "granite: translate task requires --target-language"},
        {"translation to an empty target", "", roles, 1, 0, "", ORVEL_STATUS_INVALID_ARGUMENT, {}, {},
         "granite: translate task requires --target-language"},
        {"a target of high bytes", "", roles, 1, 0, "\xC3\x84\xFF", ORVEL_STATUS_INVALID_ARGUMENT, {}, {},
         "is not advertised"},
        {"word timestamps", "", roles, 0, 3, nullptr, ORVEL_STATUS_OK, role_prefix(kSystem), role_suffix(kWords),
         nullptr},
        {"translation with word timestamps", "", roles, 1, 3, "fr", ORVEL_STATUS_OK, role_prefix(kSystem),
         role_suffix("can you translate the speech into French?"), nullptr},
        {"role ids but a template without them", "", "{{ message['content'] }}", 0, 0, nullptr, ORVEL_STATUS_OK,
         bytes("USER: "), bytes(std::string(kTranscribe) + "\n ASSISTANT:"), nullptr},
        {"no template", "", "", 0, 3, nullptr, ORVEL_STATUS_OK, bytes("USER: "),
         bytes(std::string(kWords) + "\n ASSISTANT:"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraniteGeometry g = encoding_geometry();
        // The variant has to be in the geometry before the fixture is made, whereas the template
        // is written onto the finished fixture.
        g.variant = c.variant;
        FixtureSpec f = orvel::test::make_granite_fixture(g);
        if (!c.chat_template.empty()) f.set_str("tokenizer.chat_template", c.chat_template);
        Loaded l;
        load_spec(l, f);
        ASSERT_NE(l.model, nullptr);
        orvel_run_params rp;
        // The defaults have to be filled in before the three fields are set, or they would
        // overwrite the case's values.
        orvel_run_params_init(&rp);
        rp.task = c.task;
        rp.timestamp_kind = c.timestamps;
        rp.target_language = c.target;
        // Both vectors start with a stray id, which shows that a successful call replaces old
        // contents instead of appending, and that a refusal empties them.
        std::vector<int32_t> prefix = {1}, suffix = {2};
        LogCapture log;
        EXPECT_EQ(orvel::granite::build_granite_affixes(l.gm(), &rp, prefix, suffix), c.want) << log.joined();
        EXPECT_EQ(prefix, c.prefix);
        EXPECT_EQ(suffix, c.suffix);
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
    }
}

TEST(GranitePrompt, TokenizerRefusalsComeBack) {
    struct Case {
        const char* what;
        // A lambda without captures converts to this plain function pointer; one that captures
        // would not compile here.
        void (*mutate)(FixtureSpec&);
        orvel_status want;
        const char* msg;
    };
    // The two cases share one log message but differ in status, so they show that the tokenizer's
    // own status reaches the caller and is not folded into a single error.
    const Case cases[] = {
        {"a byte-level vocabulary without merges", [](FixtureSpec& f) { f.remove("tokenizer.ggml.merges"); },
         ORVEL_STATUS_GGUF_LOAD_ERROR, "granite: tokenize(prefix) failed"},
        {"a decode-only vocabulary", [](FixtureSpec& f) { f.set_str("tokenizer.ggml.model", "bpe"); },
         ORVEL_STATUS_NOT_IMPLEMENTED, "granite: tokenize(prefix) failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSpec f = orvel::test::make_granite_fixture(encoding_geometry());
        c.mutate(f);
        Loaded l;
        load_spec(l, f);
        // Both altered vocabularies still load. The refusal comes only when text has to be
        // encoded.
        ASSERT_NE(l.model, nullptr);
        std::vector<int32_t> prefix, suffix;
        LogCapture log;
        EXPECT_EQ(orvel::granite::build_granite_affixes(l.gm(), nullptr, prefix, suffix), c.want);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        EXPECT_TRUE(prefix.empty());
        EXPECT_TRUE(suffix.empty());
    }
}

// A tag holds the end of the word before it in centiseconds, so 45 becomes 450 ms, and each word
// starts where the previous tag ended. Text after the last tag runs to the duration, given in
// milliseconds.
TEST(GranitePrompt, WordTimestampTags) {
    struct Word {
        std::string text;
        int64_t t0, t1;
    };
    struct Case {
        const char* what;
        std::string text;
        int64_t duration;
        std::string want_text;
        std::vector<Word> words;
    };
    // When a tag is smaller than the one before, another 1000 centiseconds are added: 30 after 950
    // reads as 1030, so b ends at 10300 ms. A dropped underscore still moves the clock, hence y
    // starts at 600. If the last tag lies past the duration, the rest gets zero length (5000 to
    // 5000) and never runs backwards. The huge tag stops at a value whose milliseconds, 10 to the
    // 16th, still fit in int64.
    const Case cases[] = {
        {"two tagged words", "hello [T:45] world [T:82]", 1000, "hello world", {{"hello", 0, 450}, {"world", 450, 820}}},
        {"the tags restart every 10 s", "a [T:950] b [T:30] c", 12000, "a b c",
         {{"a", 0, 9500}, {"b", 9500, 10300}, {"c", 10300, 12000}}},
        {"an underscore word is dropped", "x [T:45] _ [T:60] y", 1000, "x y", {{"x", 0, 450}, {"y", 600, 1000}}},
        {"white space inside a tag", "hi [T: 12 ] there", 500, "hi there", {{"hi", 0, 120}, {"there", 120, 500}}},
        {"a tag without digits stays", "a [T:] b", 700, "a [T:] b", {{"a [T:] b", 0, 700}}},
        {"digits to the end stay", "a [T:12", 700, "a [T:12", {{"a [T:12", 0, 700}}},
        {"another character before the bracket", "a [T:1x] b", 700, "a [T:1x] b", {{"a [T:1x] b", 0, 700}}},
        {"a lower-case t is text", "a [t:5] b", 700, "a [t:5] b", {{"a [t:5] b", 0, 700}}},
        {"the last tag past the duration", "a [T:500] b", 1000, "a b", {{"a", 0, 5000}, {"b", 5000, 5000}}},
        {"a 40-digit tag saturates", "a [T:1234567890123456789012345678901234567890] b", 1000, "a b",
         {{"a", 0, 10000000000000000LL}, {"b", 10000000000000000LL, 10000000000000000LL}}},
        {"no tags", "hello world", 1500, "hello world", {{"hello world", 0, 1500}}},
        {"white space only", " \t\n", 1500, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<orvel_session::WordEntry> words;
        std::vector<orvel_session::SegmentEntry> segments;
        EXPECT_EQ(orvel::granite::parse_granite_word_timestamps(c.text, c.duration, words, segments), c.want_text);
        // The counts must agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(words.size(), c.words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text) << i;
            EXPECT_EQ(words[i].t0_ms, c.words[i].t0) << i;
            EXPECT_EQ(words[i].t1_ms, c.words[i].t1) << i;
        }
        // Without words there is no segment either, and the checks below would call front() and
        // back() on an empty vector.
        if (c.words.empty()) {
            EXPECT_TRUE(segments.empty());
            continue;
        }
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].text, c.want_text);
        EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
        EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
        // One segment spans all the words, whatever their number, from the first word's start to
        // the last word's end.
        EXPECT_EQ(segments[0].first_word, 0);
        EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
        EXPECT_EQ(segments[0].n_tokens, 0);
    }
}

} // namespace
