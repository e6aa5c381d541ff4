#include "korv/base/json.hpp"

#include "json_chars.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korv::json {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// The size limits Boost's basic_parser asks every handler for.
struct Limits {
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();
};

}  // namespace

// from_chars reports range errors for both overflow and underflow; tell
// them apart by the sign of the decimal exponent the literal implies.
bool detail::literal_overflows(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    long int_digits = 0;
    bool seen_nonzero = false;
    long leading_frac_zeros = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        if (t[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++int_digits;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            if (!seen_nonzero) {
                if (t[i] == '0') {
                    ++leading_frac_zeros;
                } else {
                    seen_nonzero = true;
                }
            }
        }
    }
    long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
        }
        if (neg) exp = -exp;
    }
    long magnitude = int_digits > 0 ? int_digits + exp : exp - leading_frac_zeros;
    return magnitude > 0;
}

namespace {

// Reads a number literal exactly (Boost 1.81's own conversion can be one ULP
// off). False when it is not finite; underflow reads as a zero of its sign.
bool exact_double(std::string_view text, double& d) {
    d = 0;
    auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (e == std::errc::result_out_of_range) {
        d = text.starts_with('-') ? -0.0 : 0.0;
        return !detail::literal_overflows(text);
    }
    return e == std::errc() && p == text.data() + text.size() && std::isfinite(d);
}

// Builds values through Boost's value_stack, re-reading every double from
// its literal (Boost 1.81's own conversion can be one ULP off), refusing
// non-finite numbers and, in strict mode, keys given twice in one object.
class Handler : public Limits {
public:
    explicit Handler(bool strict) : strict_(strict) {}

    bj::value_stack st;
    bool duplicate = false;
    bool non_finite = false;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (strict_) keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t n, error_code& ec) {
        if (strict_) {
            auto& ks = keys_.back();
            std::sort(ks.begin(), ks.end());
            if (std::adjacent_find(ks.begin(), ks.end()) != ks.end()) {
                duplicate = true;
                ec = bj::error::syntax;
                return false;
            }
            keys_.pop_back();
        }
        st.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        if (strict_) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, error_code&) {
        st.push_key(s);
        if (strict_) {
            key_.append(s.data(), s.size());
            keys_.back().push_back(std::move(key_));
            key_.clear();
        }
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(bj::string_view s, error_code&) {
        num_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, error_code&) {
        // "-0" reads as int64 0; keep its sign so it never counts as a count.
        if (i == 0 && literal(s).starts_with('-')) {
            st.push_double(-0.0);
        } else {
            st.push_int64(i);
        }
        num_.clear();
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
        st.push_uint64(u);
        num_.clear();
        return true;
    }
    bool on_double(double, bj::string_view s, error_code& ec) {
        // text may point into num_: clear it only once text is no longer read.
        double d = 0;
        bool finite = exact_double(literal(s), d);
        num_.clear();
        if (!finite) {
            non_finite = true;
            ec = bj::error::exponent_overflow;
            return false;
        }
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }

private:
    std::string_view literal(bj::string_view last) {
        if (num_.empty()) return {last.data(), last.size()};
        num_.append(last.data(), last.size());
        return num_;
    }

    bool strict_;
    std::string num_;
    std::string key_;
    std::vector<std::vector<std::string>> keys_;
};

// Hands a document's structure to a KeyScan, telling it which keys an
// object gives twice.
class KeyHandler : public Limits {
public:
    explicit KeyHandler(KeyScan& scan) : scan_(scan) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code& ec) {
        keys_.emplace_back();
        scan_.object_begin();
        return go_on(ec);
    }
    bool on_object_end(std::size_t, error_code& ec) {
        keys_.pop_back();
        scan_.object_end();
        return go_on(ec);
    }
    bool on_array_begin(error_code& ec) {
        scan_.array_begin();
        return go_on(ec);
    }
    bool on_array_end(std::size_t, error_code& ec) {
        scan_.array_end();
        return go_on(ec);
    }
    bool on_key_part(bj::string_view s, std::size_t, error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, error_code& ec) {
        key_.append(s.data(), s.size());
        bool repeated = !keys_.back().insert(key_).second;
        scan_.key(key_, repeated);
        key_.clear();
        return go_on(ec);
    }
    bool on_string_part(bj::string_view, std::size_t, error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, error_code& ec) { return scalar(ec); }
    bool on_number_part(bj::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, error_code& ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, bj::string_view, error_code& ec) { return scalar(ec); }
    bool on_double(double, bj::string_view, error_code& ec) { return scalar(ec); }
    bool on_bool(bool, error_code& ec) { return scalar(ec); }
    bool on_null(error_code& ec) { return scalar(ec); }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }

private:
    bool scalar(error_code& ec) {
        scan_.scalar();
        return go_on(ec);
    }
    // A stopped scan ends the parse like an error, which nobody reads.
    bool go_on(error_code& ec) {
        if (!scan_.stopped()) return true;
        ec = bj::error::syntax;
        return false;
    }

    KeyScan& scan_;
    std::string key_;
    std::vector<std::set<std::string>> keys_;  // the keys so far of each open object
};

// ---- The fast reader ----
//
// Reads a whole document straight into a value_stack: strings are scanned a
// word at a time, escapes decoded in one pass. It accepts exactly what the
// Boost-based reader accepts and builds the same values; whenever it meets
// anything else (an error, a number it cannot place, a limit) it gives up
// and the reference reader decides, so its verdicts and messages stay the
// only ones.

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

std::uint64_t zero_bytes(std::uint64_t v) { return (v - ones) & ~v & highs; }

// The high bit of each byte that needs an escape when written: a control
// character, '"' or '\\'. Exact up to the first such byte (borrows only run
// upwards from a flagged byte), which is all a scan reads.
std::uint64_t escape_stops(std::uint64_t x) {
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return below_space | zero_bytes(x ^ (ones * '"')) | zero_bytes(x ^ (ones * '\\'));
}

// Same, and every byte that is not ASCII: where a reader must look closer.
std::uint64_t read_stops(std::uint64_t x) { return escape_stops(x) | (x & highs); }

constexpr bool little_endian = std::endian::native == std::endian::little;

bool plain_read(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
bool plain_write(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// The first byte at or after p that a reader must look at: a control
// character, '"', '\\' or a byte that is not ASCII.
#if defined(__SSE2__)
// One bit per byte of v that a reader must look at.
inline int read_stop_mask(__m128i v) {
    // Signed: bytes from 0x80 up compare below the space too.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return _mm_movemask_epi8(stop);
}
#endif

inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (const int m = read_stop_mask(v)) return p + std::countr_zero(static_cast<unsigned>(m));
        p += 16;
    }
#endif
    if constexpr (little_endian) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (std::uint64_t m = read_stops(w)) return p + (std::countr_zero(m) >> 3);
            p += 8;
        }
    }
    while (p < end && plain_read(static_cast<unsigned char>(*p))) ++p;
    return p;
}

using detail::hex4;
using detail::utf8_length;

char* put_utf8(char* out, unsigned long cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The letter of each two-character escape ("\\n"); 0 where a character is
// written as \\u00xx or needs no escape.
constexpr std::array<char, 256> short_escape = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    return t;
}();

// What each letter after a backslash stands for; 0 for 'u' and for letters
// that are no escape.
constexpr std::array<char, 256> unescaped = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

class FastReader {
public:
    FastReader(std::string_view text, const ParseOptions& options, bj::value_stack& st)
        : p_(text.data()), end_(text.data() + text.size()), depth_left_(options.max_depth),
          strict_(options.reject_duplicates), st_(st) {}

    // True when the whole text was read into the stack; false leaves the
    // verdict to the reference reader.
    bool read() {
        struct Frame {
            std::size_t count;
            std::size_t first_key;  // strict mode: where this object's keys start in keys_
            bool object;
        };
        std::vector<Frame> frames;
        std::string_view s;

        skip_space();
    value:
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                if (depth_left_ == 0) return false;
                --depth_left_;
                ++p_;
                skip_space();
                if (p_ == end_) return false;
                if (*p_ == '}') {
                    ++p_;
                    st_.push_object(0);
                    ++depth_left_;
                    goto after_value;
                }
                frames.push_back({0, keys_.size(), true});
                goto key;
            case '[':
                if (depth_left_ == 0) return false;
                --depth_left_;
                ++p_;
                skip_space();
                if (p_ == end_) return false;
                if (*p_ == ']') {
                    ++p_;
                    st_.push_array(0);
                    ++depth_left_;
                    goto after_value;
                }
                frames.push_back({0, 0, false});
                goto value;
            case '"':
                ++p_;
                if (!read_string(s)) return false;
                st_.push_string(bj::string_view(s.data(), s.size()));
                goto after_value;
            case 't':
                if (!word("true")) return false;
                st_.push_bool(true);
                goto after_value;
            case 'f':
                if (!word("false")) return false;
                st_.push_bool(false);
                goto after_value;
            case 'n':
                if (!word("null")) return false;
                st_.push_null();
                goto after_value;
            default:
                if (!read_number()) return false;
                goto after_value;
        }

    after_value:
        if (frames.empty()) {
            skip_space();
            return p_ == end_;
        }
        {
            Frame& f = frames.back();
            ++f.count;
            skip_space();
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == ',') {
                skip_space();
                if (f.object) goto key;
                goto value;
            }
            if (f.object && c == '}') {
                if (f.count > bj::object::max_size()) return false;
                if (strict_ && !distinct_keys(f.first_key)) return false;
                st_.push_object(f.count);
            } else if (!f.object && c == ']') {
                if (f.count > bj::array::max_size()) return false;
                st_.push_array(f.count);
            } else {
                return false;
            }
            frames.pop_back();
            ++depth_left_;
            goto after_value;
        }

    key:
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        if (!read_string(s)) return false;
        st_.push_key(bj::string_view(s.data(), s.size()));
        if (strict_) remember_key(s);
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        goto value;
    }

private:
    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
            return false;
        }
        p_ += w.size();
        return true;
    }

    // After the opening quote: the string's text (in the document when it
    // has no escape, else decoded into scratch_); p_ ends after the quote.
    bool read_string(std::string_view& out) {
#if defined(KORV_JSON_AVX2)
        if (wide_) return read_string_wide(out);
#endif
        return read_string_narrow(out);
    }

    // The escape at p (a backslash) decoded to o, p moved past it; false
    // when it is none. Writes at most four bytes.
    static bool unescape(const char*& p, const char* end, char*& o) {
        if (end - p < 2) return false;
        if (const char e = unescaped[static_cast<unsigned char>(p[1])]) {
            *o++ = e;
            p += 2;
            return true;
        }
        if (p[1] != 'u' || end - p < 6) return false;
        const long u1 = hex4(p + 2);
        if (u1 < 0) return false;
        if (u1 < 0xD800 || u1 > 0xDFFF) {
            o = put_utf8(o, static_cast<unsigned long>(u1));
            p += 6;
            return true;
        }
        // Only a leading surrogate followed by a trailing one.
        if (u1 > 0xDBFF || end - p < 12 || p[6] != '\\' || p[7] != 'u') return false;
        const long u2 = hex4(p + 8);
        if (u2 < 0xDC00 || u2 > 0xDFFF) return false;
        o = put_utf8(o, 0x10000 + ((static_cast<unsigned long>(u1) - 0xD800) << 10) +
                            (static_cast<unsigned long>(u2) - 0xDC00));
        p += 12;
        return true;
    }

#if defined(KORV_JSON_AVX2)
    // 32 bytes of a string starting at base, and what the scan needs of
    // them: where plain runs stop and where UTF-8 breaks. Near the end of
    // the text they are read from a copy padded with zeros (control bytes,
    // so a stop past the end always shows).
    struct Block {
        const char* base;
        const char* src;  // 64 readable bytes holding base's
        __m256i v;
        std::uint32_t stops;
        std::uint32_t bad;
    };

    // The text from base to end in tail, padded with zeros to 64 bytes.
    [[gnu::noinline, gnu::cold]] static const char* padded(const char* base, const char* end, char* tail) {
        std::memset(tail, 0, 64);
        std::memcpy(tail, base, static_cast<std::size_t>(end - base));
        return tail;
    }

    [[gnu::target("avx2")]] static void load(Block& b, const char* end, __m256i prev, char* tail) {
        b.src = end - b.base >= 64 ? b.base : padded(b.base, end, tail);
        b.v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.src));
        b.stops = detail::string_stops(b.v);
        b.bad = detail::utf8_errors(b.v, prev);
    }

    // The bits of positions 0 to k.
    static std::uint32_t through(int k) { return k >= 31 ? ~0u : (2u << k) - 1; }

    // read_string, 32 bytes a block: UTF-8 is checked a block at a time,
    // and the stops in a block are taken in turn without reloading it.
    [[gnu::target("avx2")]] bool read_string_wide(std::string_view& out) {
        const char* const end = end_;
        const char* const start = p_;
        alignas(32) char tail[64];
        Block b;
        b.base = start;
        decoded_ = false;
        load(b, end, _mm256_setzero_si256(), tail);
        int k;
        const char* q;
        for (;;) {
            if (b.stops == 0) {
                if (b.bad) return false;
                b.base += 32;
                load(b, end, b.v, tail);
                continue;
            }
            k = std::countr_zero(b.stops);
            // A break at the stop itself: a sequence cut short by it.
            if (b.bad & through(k)) return false;
            q = b.base + k;
            if (q >= end) return false;
            if (*q == '"') {
                out = std::string_view(start, static_cast<std::size_t>(q - start));
                p_ = q + 1;
                return out.size() <= bj::string::max_size();
            }
            if (*q != '\\') return false;
            break;
        }
        // An escape: from here the text is decoded into scratch_, a block
        // at a time from the backslash on. Before each block there is room
        // for its stores (32 bytes from the output's end), its output
        // (never more than its input) and an escape running past it.
        constexpr std::size_t block_room = 128;
        const auto plain = static_cast<std::size_t>(q - start);
        char* o = room(scratch_.get(), plain + block_room);
        std::memcpy(o, start, plain);
        o += plain;
        b.base = q;
        __m256i prev = _mm256_setzero_si256();
        for (;;) {
            load(b, end, prev, tail);
            const char* const src = b.src;
            const auto backslashes = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(b.v, _mm256_set1_epi8('\\'))));
            std::uint32_t stops = b.stops;
            // The short escapes of the block in one go: each stores the
            // plain run before it and the letter's meaning, and clears its
            // letter's bit (an escaped quote or backslash is no stop). The
            // loop ends at the first other stop, or at a backslash whose
            // letter lies in the next block, which is taken below.
            int seg = 0;          // where the block's unstored text starts
            char first = src[0];  // what goes at the output for src[seg]
            int at = 32;  // the stop the loop ends at
            while (stops) {
                at = std::countr_zero(stops);
                if (((backslashes >> at) & 1) == 0 || at == 31) break;
                const char e = unescaped[static_cast<unsigned char>(src[at + 1])];
                if (e == 0) break;
                const __m256i run = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + seg));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), run);
                *o = first;
                o += at - seg;
                seg = at + 1;
                first = e;
                stops &= ~(3u << at);
                at = 32;
            }
            // The plain run up to the stop (or the block's end).
            if (b.bad & through(at)) return false;
            const __m256i run = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + seg));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), run);
            *o = first;
            o += at - seg;
            o = room(o, block_room);
            if (at == 32) {
                b.base += 32;
                prev = b.v;
                continue;
            }
            q = b.base + at;
            if (q >= end) return false;
            if (*q == '"') break;
            if (*q != '\\' || !unescape(q, end, o)) return false;
            // The next block starts after the escape, behind ASCII.
            b.base = q;
            prev = _mm256_setzero_si256();
        }
        out = std::string_view(scratch_.get(), static_cast<std::size_t>(o - scratch_.get()));
        decoded_ = true;
        p_ = q + 1;
        return out.size() <= bj::string::max_size();
    }
#endif

    bool read_string_narrow(std::string_view& out) {
        // Locals, not members: stores through o could alias a member.
        const char* const end = end_;
        const char* const start = p_;
        const char* p = p_;
        decoded_ = false;
        for (;;) {
            p = skip_plain(p, end);
            if (p == end) return false;
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p - start));
                p_ = p + 1;
                return out.size() <= bj::string::max_size();
            }
            if (c == '\\') break;
            if (c < 0x20) return false;
            const std::size_t n = utf8_length(p, end);
            if (n == 0) return false;
            p += n;
        }
        char* o = room(scratch_.get(), static_cast<std::size_t>(p - start) + 4);
        std::memcpy(o, start, static_cast<std::size_t>(p - start));
        o += p - start;
        for (;;) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\\') {
                if (!unescape(p, end, o)) return false;
            } else if (c == '"') {
                break;
            } else if (c < 0x20) {
                return false;
            } else {
                const std::size_t n = utf8_length(p, end);
                if (n == 0) return false;
                std::memcpy(o, p, n);
                o += n;
                p += n;
            }
            // The plain run up to the next stop, copied as it is scanned: the
            // block stores may run up to 16 bytes past it, and the stop may
            // decode to 4 more, hence the room kept.
            for (;;) {
                if (static_cast<std::size_t>(scratch_.get() + scratch_size_ - o) < 32) o = room(o, 32);
#if defined(__SSE2__)
                if (end - p >= 16) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
                    if (const int m = read_stop_mask(v)) {
                        const int k = std::countr_zero(static_cast<unsigned>(m));
                        p += k;
                        o += k;
                        break;
                    }
                    p += 16;
                    o += 16;
                    continue;
                }
#endif
                // At most 16 bytes a round, as the room kept allows.
                const char* const block_end = p + std::min<std::ptrdiff_t>(end - p, 16);
                while (p < block_end && plain_read(static_cast<unsigned char>(*p))) *o++ = *p++;
                if (p == block_end && p < end) continue;
                break;
            }
            if (p == end) return false;
        }
        out = std::string_view(scratch_.get(), static_cast<std::size_t>(o - scratch_.get()));
        decoded_ = true;
        p_ = p + 1;
        return out.size() <= bj::string::max_size();
    }

    // A number, as the reference reader gives it: an integer that fits
    // int64 (else uint64) stays an integer, "-0" is the double -0.0, the
    // rest is re-read exactly as a double.
    bool read_number() {
        const char* begin = p_;
        const char* p = p_;
        const bool negative = *p == '-';
        if (negative) ++p;
        if (p == end_ || !is_digit(*p)) return false;
        const char* digits = p;
        if (*p == '0') {
            ++p;
        } else {
            while (p < end_ && is_digit(*p)) ++p;
        }
        const char* digits_end = p;
        bool integral = true;
        if (p < end_ && *p == '.') {
            ++p;
            if (p == end_ || !is_digit(*p)) return false;
            while (p < end_ && is_digit(*p)) ++p;
            integral = false;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end_ && (*p == '+' || *p == '-')) ++p;
            const char* exp = p;
            while (p < end_ && is_digit(*p)) ++p;
            // A huge exponent may overflow the reference reader's own count.
            if (p == exp || p - exp > 9) return false;
            integral = false;
        }
        p_ = p;
        const std::string_view literal(begin, static_cast<std::size_t>(p - begin));
        if (literal.size() > 100'000'000) return false;
        if (integral && digits_end - digits <= 20) {
            std::uint64_t m = 0;
            bool fits = true;
            for (const char* d = digits; d < digits_end; ++d) {
                const unsigned digit = static_cast<unsigned>(*d - '0');
                if (m > (UINT64_MAX - digit) / 10) {
                    fits = false;
                    break;
                }
                m = m * 10 + digit;
            }
            if (fits && negative && m <= (std::uint64_t{1} << 63)) {
                // "-0" is kept as -0.0 so that it never counts as a count.
                if (m == 0) {
                    st_.push_double(-0.0);
                } else {
                    st_.push_int64(static_cast<std::int64_t>(~m + 1));
                }
                return true;
            }
            if (fits && !negative) {
                if (m <= static_cast<std::uint64_t>(INT64_MAX)) {
                    st_.push_int64(static_cast<std::int64_t>(m));
                } else {
                    st_.push_uint64(m);
                }
                return true;
            }
        }
        double d = 0;
        if (!exact_double(literal, d)) return false;
        st_.push_double(d);
        return true;
    }

    // o (a place in scratch_) after making room for n more bytes there.
    // Only the bytes written so far move; the rest is left unset.
    char* room(char* o, std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(o - scratch_.get());
        if (scratch_size_ - used < n) [[unlikely]] return grow_scratch(used, n);
        return o;
    }
    // Out of line and cold, so the scan loops that call room() keep their
    // vector constants in registers.
    [[gnu::noinline, gnu::cold]] char* grow_scratch(std::size_t used, std::size_t n) {
        const std::size_t size = std::max({used + n, 2 * scratch_size_, std::size_t{256}});
        auto grown = std::make_unique_for_overwrite<char[]>(size);
        if (used) std::memcpy(grown.get(), scratch_.get(), used);
        scratch_ = std::move(grown);
        scratch_size_ = size;
        return scratch_.get() + used;
    }

    void remember_key(std::string_view k) {
        if (decoded_) {
            owned_keys_.emplace_back(k);
            k = owned_keys_.back();
        }
        keys_.push_back(k);
    }

    bool distinct_keys(std::size_t first) {
        auto from = keys_.begin() + static_cast<std::ptrdiff_t>(first);
        std::sort(from, keys_.end());
        const bool distinct = std::adjacent_find(from, keys_.end()) == keys_.end();
        keys_.erase(from, keys_.end());
        return distinct;
    }

    const char* p_;
    const char* end_;
    std::size_t depth_left_;
    bool strict_;
    bj::value_stack& st_;
    std::unique_ptr<char[]> scratch_;
    std::size_t scratch_size_ = 0;
    bool decoded_ = false;  // the last string read lives in scratch_
    bool wide_ = detail::wide_scan();
    // Strict mode: the keys of the open objects; decoded ones are kept here.
    std::vector<std::string_view> keys_;
    std::deque<std::string> owned_keys_;
};

// ---- The writer ----

// The shortest text that reads back as d, kept a double ("1024.0"), into
// at least 32 bytes at p; returns its end.
char* put_double(char* p, double d) {
    if (!std::isfinite(d)) {
        // Never produced by our reader; JSON has no spelling for it.
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    char* end = std::to_chars(p, p + 32, d).ptr;
    // Keep a double a double on the wire: 1024.0 must not turn into a count.
    if (std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        std::memcpy(end, ".0", 2);
        end += 2;
    }
    return end;
}

// A little more than the compact text of v usually takes, from a walk that
// reads no text: growing the buffer while writing costs a copy and a fill.
std::size_t expected_size(const value& v) {
    switch (v.kind()) {
        case kind::string: {
            // Text sent to models is mostly plain; allow an escape per ~16 bytes.
            const std::size_t n = v.get_string().size();
            return n + n / 16 + 2;
        }
        case kind::array: {
            std::size_t n = 2;
            for (const auto& e : v.get_array()) n += expected_size(e) + 1;
            return n;
        }
        case kind::object: {
            std::size_t n = 2;
            for (const auto& m : v.get_object()) {
                n += m.key().size() + m.key().size() / 16 + 4 + expected_size(m.value());
            }
            return n;
        }
        default: return 24;
    }
}

// Writes compact text straight into a string's own buffer. Room is made
// once per token (for a string: its length, and more only at an escape), so
// plain text is copied in blocks with no check per character.
class Writer {
public:
    Writer(std::string& out, std::size_t expect) : out_(out) {
        const std::size_t start = out_.size();
        out_.resize(start + std::max<std::size_t>(expect, 64));
        p_ = out_.data() + start;
        limit_ = out_.data() + out_.size();
    }
    ~Writer() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void value(const json::value& v) {
        switch (v.kind()) {
            case kind::null: text("null"); break;
            case kind::bool_: v.get_bool() ? text("true") : text("false"); break;
            case kind::int64:
                room(24);
                p_ = std::to_chars(p_, p_ + 24, v.get_int64()).ptr;
                break;
            case kind::uint64:
                room(24);
                p_ = std::to_chars(p_, p_ + 24, v.get_uint64()).ptr;
                break;
            case kind::double_:
                room(40);
                p_ = put_double(p_, v.get_double());
                break;
            case kind::string: string(v.get_string()); break;
            case kind::array: {
                const auto& a = v.get_array();
                room(2);
                *p_++ = '[';
                for (std::size_t i = 0; i < a.size(); ++i) {
                    if (i) put(',');
                    value(a[i]);
                }
                put(']');
                break;
            }
            case kind::object: {
                room(2);
                *p_++ = '{';
                bool first = true;
                for (const auto& m : v.get_object()) {
                    if (!first) put(',');
                    first = false;
                    string(m.key());
                    put(':');
                    value(m.value());
                }
                put('}');
                break;
            }
        }
    }

    void string(std::string_view s) {
        const char* in = s.data();
        const char* const end = in + s.size();
        // The quotes, and slack for the block copies below, which may write
        // up to 32 bytes past the plain run they copy.
        room(s.size() + 2 + slack);
        // Locals, not members: a store through a char pointer could alias a
        // member and force a reload after every write.
        char* p = p_;
        *p++ = '"';
#if defined(KORV_JSON_AVX2)
        if (wide_ && end - in >= 64) {
            const Cursors c = string_wide(in, end, p);
            in = c.in;
            p = c.out;
        }
#endif
        for (;;) {
#if defined(__SSE2__)
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            const __m128i below_space = _mm_set1_epi8(0x1F);
            while (end - in >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
                const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
                const __m128i stop =
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
                if (const int m = _mm_movemask_epi8(stop)) {
                    const int k = std::countr_zero(static_cast<unsigned>(m));
                    in += k;
                    p += k;
                    goto stop;
                }
                in += 16;
                p += 16;
            }
#endif
            if constexpr (little_endian) {
                while (end - in >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, in, 8);
                    std::memcpy(p, &w, 8);
                    if (const std::uint64_t m = escape_stops(w)) {
                        const int k = std::countr_zero(m) >> 3;
                        in += k;
                        p += k;
                        goto stop;
                    }
                    in += 8;
                    p += 8;
                }
            }
            while (in < end && plain_write(static_cast<unsigned char>(*in))) *p++ = *in++;
            if (in == end) break;
        stop:
            const unsigned char c = static_cast<unsigned char>(*in++);
            p = escape(c, p, end - in);
        }
        *p++ = '"';
        p_ = p;
    }

private:
    static constexpr std::size_t slack = 32;

    // Where a block scan stopped. Returned, not written through references,
    // so the caller's cursors stay in registers through its own loops.
    struct Cursors {
        const char* in;
        char* out;
    };

    // Writes the escape for c at p, `left` bytes of input still to come.
    char* escape(unsigned char c, char* p, std::ptrdiff_t left) {
        // An escape takes up to six bytes for one: keep room for the rest,
        // the closing quote and the slack.
        const std::size_t need = static_cast<std::size_t>(left) + 6 + 1 + slack;
        if (static_cast<std::size_t>(limit_ - p) < need) {
            p_ = p;
            grow(need);
            p = p_;
        }
        return put_escape(c, p);
    }

    // The escape for c (up to six bytes) at p, where there is room for it.
    [[gnu::always_inline]] static char* put_escape(unsigned char c, char* p) {
        static constexpr char hex[] = "0123456789abcdef";
        p[0] = '\\';
        if (const char e = short_escape[c]) {
            p[1] = e;
            return p + 2;
        }
        const char u[5] = {'u', '0', '0', hex[c >> 4], hex[c & 15]};
        std::memcpy(p + 1, u, 5);
        return p + 6;
    }

#if defined(KORV_JSON_AVX2)
    // The string's text 32 bytes a block while 64 remain (so a plain run
    // after an escape can be copied with one load from where it starts);
    // the stops in a block are taken in turn without reloading it.
    [[gnu::target("avx2")]] Cursors string_wide(const char* in, const char* end, char* p) {
        while (end - in >= 64) {
            // Room for the rest of the text with every byte of this block
            // written as six, the closing quote and the slack: checked once
            // a block, so the escapes below need no check of their own.
            const std::size_t need = static_cast<std::size_t>(end - in) + 5 * 32 + 1 + slack;
            if (static_cast<std::size_t>(limit_ - p) < need) [[unlikely]] {
                p_ = p;
                grow(need);
                p = p_;
            }
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
            std::uint32_t stops = detail::string_stops(v);
            int i = 0;
            while (stops) {
                const int k = std::countr_zero(stops);
                if (i != 0) {
                    const __m256i run = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), run);
                }
                p = put_escape(static_cast<unsigned char>(in[k]), p + (k - i));
                i = k + 1;
                stops &= stops - 1;
            }
            if (i != 0) {
                const __m256i run = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), run);
            }
            p += 32 - i;
            in += 32;
        }
        return {in, p};
    }
#endif

    void room(std::size_t n) {
        if (static_cast<std::size_t>(limit_ - p_) < n) grow(n);
    }
    [[gnu::noinline, gnu::cold]] void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
        out_.resize(std::max(used + n, 2 * out_.size()));
        p_ = out_.data() + used;
        limit_ = out_.data() + out_.size();
    }
    void put(char c) {
        room(1);
        *p_++ = c;
    }
    void text(std::string_view t) {
        room(t.size());
        std::memcpy(p_, t.data(), t.size());
        p_ += t.size();
    }

    std::string& out_;
    char* p_;
    char* limit_;
    bool wide_ = detail::wide_scan();
};

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

void write_pretty(std::string& out, const value& v, std::size_t level) {
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.empty()) {
            out.append("[]");
            return;
        }
        out.append("[\n");
        for (std::size_t i = 0; i < a.size(); ++i) {
            indent(out, level + 1);
            write_pretty(out, a[i], level + 1);
            if (i + 1 < a.size()) out.push_back(',');
            out.push_back('\n');
        }
        indent(out, level);
        out.push_back(']');
    } else if (v.is_object()) {
        const auto& o = v.get_object();
        if (o.empty()) {
            out.append("{}");
            return;
        }
        out.append("{\n");
        std::size_t i = 0;
        for (const auto& m : o) {
            indent(out, level + 1);
            write_string(out, m.key());
            out.append(": ");
            write_pretty(out, m.value(), level + 1);
            if (++i < o.size()) out.push_back(',');
            out.push_back('\n');
        }
        indent(out, level);
        out.push_back('}');
    } else {
        compact_to(out, v);
    }
}

}  // namespace

Result<value> parse(std::string_view text, const ParseOptions& options) {
    {
        // The stack's own working memory; the values go to options.storage.
        unsigned char temp[8192];
        bj::value_stack st(bj::storage_ptr(), temp, sizeof temp);
        st.reset(options.storage);
        FastReader reader(text, options, st);
        if (reader.read()) return st.release();
    }
    return detail::parse_reference(text, options);
}

Result<value> detail::parse_reference(std::string_view text, const ParseOptions& options) {
    bj::parse_options po;
    po.max_depth = options.max_depth;
    bj::basic_parser<Handler> p(po, options.reject_duplicates);
    p.handler().st.reset(options.storage);
    error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = bj::error::extra_data;
    if (ec) {
        if (p.handler().duplicate) return fail("The JSON text names a key twice in one object.");
        if (p.handler().non_finite) {
            return fail("The JSON text holds a number too large to represent.");
        }
        std::string msg = "The JSON text is not valid at byte ";
        msg += std::to_string(n);
        msg += ": ";
        msg += ec.message();
        msg += ".";
        return fail(std::move(msg));
    }
    return p.handler().st.release();
}

void write_string(std::string& out, std::string_view s) {
    Writer w(out, s.size() + 18);
    w.string(s);
}

void write_double(std::string& out, double d) {
    char buf[40];
    out.append(buf, put_double(buf, d));
}

void scan_keys(std::string_view text, KeyScan& scan, std::size_t max_depth) {
    bj::parse_options po;
    po.max_depth = max_depth;
    bj::basic_parser<KeyHandler> p(po, scan);
    error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
}

std::string compact(const value& v) {
    std::string out;
    compact_to(out, v);
    return out;
}

void compact_to(std::string& out, const value& v) {
    Writer w(out, expected_size(v));
    w.value(v);
}

std::string pretty(const value& v, bool final_newline) {
    std::string out;
    write_pretty(out, v, 0);
    if (final_newline) out.push_back('\n');
    return out;
}

bool swap_remove(object& o, std::string_view key) { return o.erase(key) != 0; }

std::optional<std::string_view> str(const value* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const auto& s = v->get_string();
    return std::string_view(s.data(), s.size());
}

std::optional<std::string_view> str(const object& o, std::string_view key) {
    return str(o.if_contains(key));
}

std::optional<std::string_view> str(const value& v, std::string_view key) {
    return str(get(v, key));
}

std::optional<std::uint64_t> count(const value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

std::optional<std::uint64_t> count(const object& o, std::string_view key) {
    return count(o.if_contains(key));
}

const value* get(const value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

const value* get(const object& o, std::string_view key) { return o.if_contains(key); }

const object* get_object(const value& v, std::string_view key) {
    const value* m = get(v, key);
    return m ? m->if_object() : nullptr;
}

const array* get_array(const value& v, std::string_view key) {
    const value* m = get(v, key);
    return m ? m->if_array() : nullptr;
}

const object* get_object(const object& o, std::string_view key) {
    const value* m = o.if_contains(key);
    return m ? m->if_object() : nullptr;
}

const array* get_array(const object& o, std::string_view key) {
    const value* m = o.if_contains(key);
    return m ? m->if_array() : nullptr;
}

const value* pointer(const value& v, std::string_view ptr) {
    error_code ec;
    const value* r = v.find_pointer(ptr, ec);
    return ec ? nullptr : r;
}

}  // namespace korv::json
