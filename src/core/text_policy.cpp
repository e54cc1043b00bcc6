#include "core/text_policy.h"

#include <algorithm>
#include <cstring>

namespace orvel {

namespace {

struct KindEntry {
    const char* arch;
    int kind;
};

// Families that report their own final tokens, words or segments; every other
// family is judged by agreement of its recent texts.
const KindEntry k_defaults[] = {
    {"parakeet", 2},
    {"moonshine_streaming", 1},
};

constexpr int kAgreement = 0;
constexpr int kDefaultStableAfter = 3;

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

size_t common_prefix(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

bool is_prefix(const std::string& p, const std::string& t) {
    return p.size() <= t.size() && std::memcmp(p.data(), t.data(), p.size()) == 0;
}

// A position limited to the text and moved to a character boundary in it.
size_t clamp_cut(const std::string& t, size_t p) { return p >= t.size() ? t.size() : utf8_cut(t, p); }

const char* arch_name(const orvel_session& s) {
    if (s.model == nullptr || s.model->arch == nullptr || s.model->arch->name == nullptr) return "";
    return s.model->arch->name;
}

// The family has said how many of its tokens (or all of its words or
// segments) are final; the text they spell is the stable prefix, tolerating a
// leading space the family's text has dropped.
size_t family_count_prefix(const orvel_session& s) {
    const std::string& t = s.text;
    int32_t n = s.n_committed_tokens;
    if (n >= 1) {
        if (s.tokens.empty()) return 0;
        const size_t count = std::min(static_cast<size_t>(n), s.tokens.size());
        std::string p;
        for (size_t i = 0; i < count; ++i) p += s.tokens[i].text;
        if (is_prefix(p, t)) return p.size();
        if (!p.empty() && p[0] == ' ' && (t.empty() || t[0] != ' ')) {
            const std::string d = p.substr(1);
            if (is_prefix(d, t)) return d.size();
            return utf8_cut(t, common_prefix(t, d));
        }
        return utf8_cut(t, common_prefix(t, p));
    }
    const bool words_final = s.n_committed_words >= 1 && static_cast<size_t>(s.n_committed_words) >= s.words.size();
    const bool segments_final =
        s.n_committed_segments >= 1 && static_cast<size_t>(s.n_committed_segments) >= s.segments.size();
    return words_final || segments_final ? t.size() : 0;
}

// The prefix on which the last N texts (this one included) agree.
size_t agreement_prefix(orvel_session& s) {
    const std::string& t = s.text;
    const size_t n = s.stream_stable_after == 0 ? kDefaultStableAfter : static_cast<size_t>(s.stream_stable_after);
    if (n == 1) return t.size();
    s.hypotheses.push_back(t);
    while (s.hypotheses.size() > n) s.hypotheses.pop_front();
    if (s.hypotheses.size() < n) return 0;
    const std::string& h0 = s.hypotheses.front();
    size_t stable = h0.size();
    for (const std::string& hk : s.hypotheses) {
        const size_t p = common_prefix(h0, hk);
        if (p == h0.size()) {
            stable = std::min(stable, h0.size());
        } else if (p == 0) {
            stable = 0;
        } else {
            stable = std::min(stable, utf8_cut(h0, p));
        }
    }
    if (stable >= t.size()) return t.size();
    return stable == 0 ? 0 : utf8_cut(t, stable);
}

size_t stable_prefix(orvel_session& s) {
    if (s.stream_mode == ORVEL_STREAM_MODE_FINAL_ONLY) return 0;
    const int kind = stream_stable_prefix_impl_for_arch(arch_name(s));
    if (kind == 1 || kind == 2) return family_count_prefix(s);
    if (kind == kAgreement) return agreement_prefix(s);
    return 0;
}

// Appends to the committed text only while it still is the start of the
// current text; a family that rewrote its committed words changes nothing
// that was already published.
bool grow_committed(orvel_session& s, size_t stable) {
    const std::string& t = s.text;
    const size_t k = clamp_cut(t, s.committed_len);
    const size_t target = clamp_cut(t, stable);
    if (k >= target || s.committed_text.size() != k || t.compare(0, k, s.committed_text) != 0) return false;
    s.committed_text.append(t, k, target - k);
    s.committed_len = target;
    return true;
}

bool commit_all(orvel_session& s) {
    const std::string& t = s.text;
    bool changed = false;
    if (s.stream_mode != ORVEL_STREAM_MODE_FINAL_ONLY && !s.committed_text.empty()) {
        if (is_prefix(s.committed_text, t) && t.size() > s.committed_text.size()) {
            s.committed_text.append(t, s.committed_text.size(), std::string::npos);
            changed = true;
        }
    } else {
        changed = s.committed_text != t;
        s.committed_text = t;
    }
    s.committed_len = t.size();
    return changed;
}

} // namespace

int stream_stable_prefix_impl_for_arch(const char* name) {
    if (name == nullptr) return kAgreement;
    for (const KindEntry& e : k_defaults) {
        if (std::strcmp(e.arch, name) == 0) return e.kind;
    }
    return kAgreement;
}

size_t utf8_cut(const std::string& x, size_t p) {
    if (p >= x.size()) return x.size();
    while (p > 0 && is_continuation(static_cast<unsigned char>(x[p]))) --p;
    return p;
}

StreamTextDelta apply_stream_text_policy(orvel_session* session, bool final) {
    orvel_session& s = *session;
    StreamTextDelta d;
    // The committed text changes only by the two commit steps, which say so.
    if (!s.has_result) {
        d.tentative_changed = !s.tentative_text.empty();
        s.tentative_text.clear();
        return d;
    }
    size_t k2 = s.text.size();
    if (!final) {
        d.committed_changed = grow_committed(s, stable_prefix(s));
        k2 = clamp_cut(s.text, s.committed_len);
    } else {
        d.committed_changed = commit_all(s);
    }
    const size_t n = s.text.size() - k2;
    d.tentative_changed = s.tentative_text.size() != n || s.text.compare(k2, n, s.tentative_text) != 0;
    if (d.tentative_changed) s.tentative_text.assign(s.text, k2, n);
    return d;
}

} // namespace orvel
