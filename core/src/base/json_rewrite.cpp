#include "korv/base/json_rewrite.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "korv/base/json.hpp"
#include "json_chars.hpp"

namespace korv::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Flags (high bit of a byte) the bytes that end a run of plain string text: a
// control character, '"', '\\' or any byte of a multi-byte UTF-8 sequence.
// Only the lowest flag is exact, which is all the scan needs.
inline std::uint64_t stops(std::uint64_t x) {
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    return below_space | zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\')) | (x & kHighs);
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

using detail::hex4;
using detail::utf8_length;

#if defined(__SSE2__)

// The bytes following an odd run of backslashes (the escaped ones); carry
// tells whether the previous chunk ended inside such a run and is updated
// for the next.
inline std::uint64_t odd_backslash_ends(std::uint64_t bs, std::uint64_t& carry) {
    constexpr std::uint64_t even_bits = 0x5555555555555555ULL;
    constexpr std::uint64_t odd_bits = ~even_bits;
    const std::uint64_t start_edges = bs & ~(bs << 1);
    const std::uint64_t even_start_mask = even_bits ^ carry;
    const std::uint64_t even_starts = start_edges & even_start_mask;
    const std::uint64_t odd_starts = start_edges & ~even_start_mask;
    const std::uint64_t even_carries = bs + even_starts;
    std::uint64_t odd_carries;
    const bool ends_odd = __builtin_add_overflow(bs, odd_starts, &odd_carries);
    odd_carries |= carry;
    carry = ends_odd ? 1 : 0;
    const std::uint64_t even_carry_ends = even_carries & ~bs;
    const std::uint64_t odd_carry_ends = odd_carries & ~bs;
    return (even_carry_ends & odd_bits) | (odd_carry_ends & even_bits);
}

// What the string scan needs to know of 64 bytes, one bit a byte.
struct ChunkBits {
    std::uint64_t backslash = 0;
    std::uint64_t quote = 0;
    std::uint64_t controls = 0;
    std::uint64_t high = 0;  // bytes from 0x80 up, for a scan that checks UTF-8 byte by byte
    std::uint64_t bad = 0;   // where UTF-8 breaks, for one that checks it a block at a time
};

// The bits of positions 0 to k.
inline std::uint64_t through(int k) { return k >= 63 ? ~0ULL : (2ULL << k) - 1; }

inline std::uint64_t bits16(__m128i m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
}

// Sixteen bytes at a time (every x86-64 has this).
struct Sse2 {
    static constexpr bool checks_utf8 = false;
    struct State {};

    template <bool Write>
    [[gnu::always_inline]] static inline ChunkBits bits(const char* p, char* o, State&) {
        ChunkBits b;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            if constexpr (Write) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * i), v);
            const int shift = 16 * i;
            b.backslash |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << shift;
            b.quote |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << shift;
            b.controls |= bits16(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)) << shift;
            b.high |= bits16(v) << shift;
        }
        return b;
    }
    // The escape letters the writer keeps as they are: b f n r t.
    [[gnu::always_inline]] static inline std::uint64_t letters(const char* p) {
        std::uint64_t r = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('n'));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('t')));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('r')));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('b')));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('f')));
            r |= bits16(m) << (16 * i);
        }
        return r;
    }
};

#if defined(KORV_JSON_AVX2)

[[gnu::target("avx2")]] inline std::uint64_t bits32(__m256i m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m)));
}

// Thirty-two bytes at a time, where the processor has it. Not forced inline:
// the compiler inlines these once the loop sits in an AVX2 function.
struct Avx2 {
    static constexpr bool checks_utf8 = true;
    struct State {
        __m256i prev;  // the 32 bytes before the chunk (zeros before the first)
    };

    template <bool Write>
    [[gnu::target("avx2")]] static inline ChunkBits bits(const char* p, char* o, State& s) {
        ChunkBits b;
        for (int i = 0; i < 2; ++i) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
            if constexpr (Write) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * i), v);
            const int shift = 32 * i;
            b.backslash |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))) << shift;
            b.quote |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))) << shift;
            b.controls |= bits32(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v)) << shift;
            b.bad |= std::uint64_t{detail::utf8_errors(v, s.prev)} << shift;
            s.prev = v;
        }
        return b;
    }
    [[gnu::target("avx2")]] static inline std::uint64_t letters(const char* p) {
        std::uint64_t r = 0;
        for (int i = 0; i < 2; ++i) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
            __m256i m = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('n'));
            m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('t')));
            m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('r')));
            m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('b')));
            m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('f')));
            r |= bits32(m) << (32 * i);
        }
        return r;
    }
};
#endif

// Inside a string, 64 bytes at a time while that many remain: each chunk is
// stored whole (output and input stay at the same offsets), escapes the
// writer keeps as they are and valid UTF-8 are only checked. At the closing
// quote sets `closed` with the cursors past it; otherwise leaves the cursors
// at the first thing to handle one byte at a time. False for a text
// json::parse refuses.
template <bool Write, class Isa>
[[gnu::always_inline]] inline bool chunk_loop(const char*& pr, char*& orr, const char* end, bool& closed) {
    const char* p = pr;
    char* o = orr;
    const char* const first = p;
    std::uint64_t carry = 0;  // 1 when the chunk's first byte is escaped
    typename Isa::State state{};
    while (end - p >= 64) {
        const ChunkBits b = Isa::template bits<Write>(p, o, state);
        const std::uint64_t utf8 = Isa::checks_utf8 ? b.bad : b.high;
        if ((b.backslash | b.quote | b.controls | utf8 | carry) == 0) {
            p += 64;
            o += 64;
            continue;
        }
        const std::uint64_t escaped = odd_backslash_ends(b.backslash, carry);
        const std::uint64_t closing = b.quote & ~escaped;
        const std::uint64_t before = closing ? (closing & (0 - closing)) - 1 : ~0ULL;
        std::uint64_t odd = escaped & before;
        if (odd) odd &= ~(Isa::letters(p) | b.quote);
        const std::uint64_t controls = b.controls & before;
        if constexpr (Isa::checks_utf8) {
            if ((odd | controls) != 0) {
                // Handled one at a time from the first stop, the escaping
                // backslash for an escape (it may end the previous chunk);
                // the text before it must be whole characters.
                const int k = __builtin_ctzll(odd | controls);
                const int at = (odd >> k) & 1 ? k - 1 : k;
                if (at >= 0 && (b.bad & through(at)) != 0) return false;
                pr = p + at;
                orr = o + at;
                return true;
            }
            if (closing) {
                // A break at the quote is a character cut short by it.
                const int k = __builtin_ctzll(closing);
                if ((b.bad & through(k)) != 0) return false;
                pr = p + k + 1;
                orr = o + k + 1;
                closed = true;
                return true;
            }
            if (b.bad) return false;
            p += 64;
            o += 64;
            continue;
        } else {
            std::uint64_t high = b.high & before;
            if ((odd | controls) != 0) {
                // Handled one at a time from the first stop, the escaping
                // backslash for an escape (it may end the previous chunk).
                const std::uint64_t stop = odd | controls | high;
                const int k = __builtin_ctzll(stop);
                const int at = (odd >> k) & 1 ? k - 1 : k;
                pr = p + at;
                orr = o + at;
                return true;
            }
            bool cut = false;
            while (high) {
                const auto k = static_cast<unsigned>(__builtin_ctzll(high));
                const std::size_t n = utf8_length(p + k, end);
                if (n == 0) return false;
                if (k + n > 64) {
                    // Runs into the next chunk, which starts after it.
                    if constexpr (Write) std::memcpy(o + k, p + k, n);
                    p += k + n;
                    o += k + n;
                    carry = 0;
                    cut = true;
                    break;
                }
                high &= ~(((1ULL << n) - 1) << k);
            }
            if (cut) continue;
            if (closing) {
                const auto k = static_cast<unsigned>(__builtin_ctzll(closing));
                pr = p + k + 1;
                orr = o + k + 1;
                closed = true;
                return true;
            }
            p += 64;
            o += 64;
        }
    }
    if (carry) {
        // A backslash ending the last chunk escapes the next byte: go back
        // to it so the byte-wise scan sees the pair.
        --p;
        --o;
    } else if constexpr (Isa::checks_utf8) {
        // So does a character the last chunk's end cut.
        if (p != first) {
            auto byte = [p](int i) { return static_cast<unsigned char>(p[-i]); };
            const int back = byte(1) >= 0xC0 ? 1 : byte(2) >= 0xE0 ? 2 : byte(3) >= 0xF0 ? 3 : 0;
            p -= back;
            o -= back;
        }
    }
    pr = p;
    orr = o;
    return true;
}

// Where a chunk scan stopped. Returned, not written through references, so
// the caller's cursors stay in registers through its own loops.
struct Scanned {
    const char* p;
    char* o;
    bool ok;      // false for a text json::parse refuses
    bool closed;  // stopped past the closing quote
};

template <bool Write>
Scanned chunks_sse2(const char* p, char* o, const char* end) {
    Scanned s{p, o, true, false};
    s.ok = chunk_loop<Write, Sse2>(s.p, s.o, end, s.closed);
    return s;
}

#if defined(KORV_JSON_AVX2)
template <bool Write>
[[gnu::target("avx2")]] Scanned chunks_avx2(const char* p, char* o, const char* end) {
    Scanned s{p, o, true, false};
    s.ok = chunk_loop<Write, Avx2>(s.p, s.o, end, s.closed);
    return s;
}

#endif

template <bool Write>
inline Scanned scan_chunks(bool wide, const char* p, char* o, const char* end) {
#if defined(KORV_JSON_AVX2)
    if (wide) return chunks_avx2<Write>(p, o, end);
#else
    (void)wide;
#endif
    return chunks_sse2<Write>(p, o, end);
}

#endif

// Write false: only checks whether the text is already in compact form
// (then it is its own output and nothing is written); at the first byte the
// writer would change it gives up (changed_), and the text is read again
// with Write true.
template <bool Write>
class Rewriter {
public:
    Rewriter(std::string_view in, Compacted& out, std::size_t max_depth)
        : p_(in.data()), end_(in.data() + in.size()), out_(out), max_depth_(max_depth) {
        out_.text.clear();
        out_.members.clear();
        out_.object = false;
        if constexpr (Write) {
            out_.text.resize(in.size() + kSlack);
            base_ = out_.text.data();
            oend_ = base_ + out_.text.size();
        } else {
            // Offsets into the output are offsets into the input.
            base_ = const_cast<char*>(in.data());
        }
        o_ = base_;
    }

    Rewrite run() {
        Rewrite verdict = walk();
        if (verdict == Rewrite::done) {
            if constexpr (Write) out_.text.resize(off());
        } else {
            out_.text.clear();
            out_.members.clear();
            out_.object = false;
        }
        return verdict;
    }

    bool changed() const { return changed_; }

private:
    // Output never outgrows its input except at numbers ("1e5" is written
    // 100000.0); room is made after each. The slack covers the block stores
    // of the string scan and one number.
    static constexpr std::size_t kSlack = 64;

    struct Frame {
        bool object;
        std::size_t first_key;  // this object's keys start here in keys_
    };

    // A key as written, and a print of it: equal keys have equal prints, so
    // most pairs are told apart without comparing their bytes.
    struct Key {
        Span span;
        std::uint64_t print;
    };

    // Folds a written key's first and last eight bytes (quotes included)
    // and its length. Keys in one object often share a prefix ("param_1",
    // "param_2"), so the end counts as much as the start.
    static std::uint64_t print_of(const char* k, std::size_t n) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        if (n >= 8) {
            std::memcpy(&head, k, 8);
            std::memcpy(&tail, k + n - 8, 8);
        } else {
            std::memcpy(&head, k, n);
        }
        return (head ^ (tail * 0x9E3779B97F4A7C15ULL)) + n;
    }

    std::size_t off() const { return static_cast<std::size_t>(o_ - base_); }

    // In a check: the output would differ from here on. The text is cut
    // short so the walk ends at once.
    void change() {
        changed_ = true;
        end_ = p_;
    }

    void room() {
        if constexpr (Write) {
            const std::size_t need = static_cast<std::size_t>(end_ - p_) + kSlack;
            if (static_cast<std::size_t>(oend_ - o_) >= need) return;
            const std::size_t used = off();
            out_.text.resize(std::max(out_.text.size() + out_.text.size() / 2, used + need));
            base_ = out_.text.data();
            o_ = base_ + used;
            oend_ = base_ + out_.text.size();
        }
    }

    // Copies one structural byte.
    void put() {
        if constexpr (Write) *o_ = *p_;
        ++o_;
        ++p_;
    }

    void skip_ws() {
        // Compact text has none: one test for the usual case.
        if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
        const char* start = p_;
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
        if constexpr (!Write) {
            if (p_ != start) change();
        }
    }

    Rewrite walk() {
        skip_ws();
        out_.object = p_ != end_ && *p_ == '{';
        for (;;) {
            // At a value.
            if (p_ == end_) return Rewrite::invalid;
            switch (*p_) {
                case '{':
                case '[': {
                    const bool object = *p_ == '{';
                    if (frames_.size() >= max_depth_) return Rewrite::invalid;
                    put();
                    frames_.push_back({object, keys_.size()});
                    skip_ws();
                    if (p_ == end_) return Rewrite::invalid;
                    if (*p_ == (object ? '}' : ']')) {
                        put();
                        frames_.pop_back();
                        break;
                    }
                    if (object) {
                        if (!key()) return Rewrite::invalid;
                    }
                    continue;
                }
                case '"':
                    if (!string()) return Rewrite::invalid;
                    break;
                case 't':
                    if (!literal("true")) return Rewrite::invalid;
                    break;
                case 'f':
                    if (!literal("false")) return Rewrite::invalid;
                    break;
                case 'n':
                    if (!literal("null")) return Rewrite::invalid;
                    break;
                case '-':
                case '0': case '1': case '2': case '3': case '4':
                case '5': case '6': case '7': case '8': case '9': {
                    Rewrite r = number();
                    if (r != Rewrite::done) return r;
                    break;
                }
                default:
                    return Rewrite::invalid;
            }
            // After a value: close what ends here, up to the next value.
            for (;;) {
                if (frames_.empty()) {
                    skip_ws();
                    return p_ == end_ && !changed_ ? Rewrite::done : Rewrite::invalid;
                }
                Frame& f = frames_.back();
                if (f.object && frames_.size() == 1) {
                    TopMember& m = out_.members.back();
                    m.value.size = off() - m.value.pos;
                }
                skip_ws();
                if (p_ == end_) return Rewrite::invalid;
                const char c = *p_;
                if (c == ',') {
                    put();
                    skip_ws();
                    if (f.object && !key()) return Rewrite::invalid;
                    break;
                }
                if (c != (f.object ? '}' : ']')) return Rewrite::invalid;
                put();
                if (f.object && repeats_key(f.first_key)) return Rewrite::not_handled;
                if (f.object) keys_.resize(f.first_key);
                frames_.pop_back();
            }
        }
    }

    // A member's key and colon; the value follows.
    bool key() {
        if (p_ == end_ || *p_ != '"') return false;
        const std::size_t pos = off();
        if (!string()) return false;
        const Span k{pos, off() - pos};
        keys_.push_back({k, print_of(base_ + k.pos, k.size)});
        skip_ws();
        if (p_ == end_ || *p_ != ':') return false;
        put();
        if (frames_.size() == 1) out_.members.push_back({k, Span{off(), 0}});
        skip_ws();
        return true;
    }

    // Keys compare as written: the writer's form of a string is unique.
    bool repeats_key(std::size_t first) {
        const std::size_t n = keys_.size() - first;
        if (n < 2) return false;
        auto view = [&](const Span& s) { return std::string_view(base_ + s.pos, s.size); };
        if (n <= 16) {
            for (std::size_t i = first + 1; i < keys_.size(); ++i) {
                const Key& a = keys_[i];
                for (std::size_t j = first; j < i; ++j) {
                    if (keys_[j].print == a.print && view(keys_[j].span) == view(a.span)) return true;
                }
            }
            return false;
        }
        sorted_.clear();
        for (std::size_t i = first; i < keys_.size(); ++i) sorted_.push_back(view(keys_[i].span));
        std::sort(sorted_.begin(), sorted_.end());
        return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end();
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        if constexpr (Write) std::memcpy(o_, p_, word.size());
        o_ += word.size();
        p_ += word.size();
        return true;
    }


    // A string, p_ at its opening quote: 64-byte chunks where possible, the
    // rest one byte (or eight) at a time. Cursors live in locals: stores
    // through char* would make the compiler reload members after each.
    bool string() {
        const char* p = p_;
        char* o = o_;
        const char* const end = end_;
        if constexpr (Write) *o = '"';
        ++o;
        ++p;
#if defined(__SSE2__)
        // Most strings are short (keys, types): one block often holds all.
        if (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if constexpr (Write) _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
            if (mask == 0) {
                p += 16;
                o += 16;
            } else {
                const int k = __builtin_ctz(mask);
                if (p[k] == '"') {
                    p_ = p + k + 1;
                    o_ = o + k + 1;
                    return true;
                }
            }
        }
#endif
        for (;;) {
#if defined(__SSE2__)
            const Scanned scanned = scan_chunks<Write>(wide_, p, o, end_);
            if (!scanned.ok) return false;
            p = scanned.p;
            o = scanned.o;
            if (scanned.closed) {
                p_ = p;
                o_ = o;
                return true;
            }
#endif
            while (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if constexpr (Write) std::memcpy(o, &w, 8);
                const std::uint64_t m = stops(w);
                if (m == 0) {
                    p += 8;
                    o += 8;
                    continue;
                }
                const int k = __builtin_ctzll(m) >> 3;
                p += k;
                o += k;
                break;
            }
            if (p == end) return false;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                if constexpr (Write) *o = '"';
                p_ = p + 1;
                o_ = o + 1;
                return true;
            }
            if (c == '\\') {
                if (end - p >= 2 && kept_escape(p[1])) {
                    if constexpr (Write) {
                        o[0] = '\\';
                        o[1] = p[1];
                    }
                    o += 2;
                    p += 2;
                    continue;
                }
                p_ = p;
                o_ = o;
                if (!escape()) return false;
                p = p_;
                o = o_;
                continue;
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                if constexpr (Write) *o = static_cast<char>(c);
                ++o;
                ++p;
                continue;
            }
            const std::size_t n = utf8_length(p, end);
            if (n == 0) return false;
            if constexpr (Write) std::memcpy(o, p, n);
            o += n;
            p += n;
        }
    }

    static bool kept_escape(char e) {
        switch (e) {
            case '"': case '\\': case 'n': case 't': case 'r': case 'b': case 'f': return true;
            default: return false;
        }
    }

    // Writes `text` for the input from `from` to p_; in a check, only notes
    // whether it differs.
    bool emit(const char* from, std::string_view text) {
        if constexpr (Write) {
            std::memcpy(o_, text.data(), text.size());
        } else {
            if (text != std::string_view(from, static_cast<std::size_t>(p_ - from))) {
                change();
                return false;
            }
        }
        o_ += text.size();
        return true;
    }

    // An escape the writer writes otherwise (\/, \u...), as json::write_string
    // writes what it stands for.
    bool escape() {
        const char* from = p_;
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        if (e == '/') {
            p_ += 2;
            return emit(from, "/");
        }
        if (e != 'u') return false;
        if (end_ - p_ < 6) return false;
        int cp = hex4(p_ + 2);
        if (cp < 0) return false;
        p_ += 6;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp > 0xDBFF) return false;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            const int low = hex4(p_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        char buf[8];
        const std::size_t n = code_point(buf, static_cast<unsigned>(cp));
        return emit(from, std::string_view(buf, n));
    }

    static std::size_t code_point(char* o, unsigned cp) {
        static constexpr char hex[] = "0123456789abcdef";
        if (cp < 0x20 || cp == '"' || cp == '\\') {
            o[0] = '\\';
            switch (cp) {
                case '"': o[1] = '"'; return 2;
                case '\\': o[1] = '\\'; return 2;
                case '\b': o[1] = 'b'; return 2;
                case '\t': o[1] = 't'; return 2;
                case '\n': o[1] = 'n'; return 2;
                case '\f': o[1] = 'f'; return 2;
                case '\r': o[1] = 'r'; return 2;
                default:
                    o[1] = 'u';
                    o[2] = '0';
                    o[3] = '0';
                    o[4] = hex[cp >> 4];
                    o[5] = hex[cp & 15];
                    return 6;
            }
        }
        if (cp < 0x80) {
            o[0] = static_cast<char>(cp);
            return 1;
        }
        if (cp < 0x800) {
            o[0] = static_cast<char>(0xC0 | (cp >> 6));
            o[1] = static_cast<char>(0x80 | (cp & 0x3F));
            return 2;
        }
        if (cp < 0x10000) {
            o[0] = static_cast<char>(0xE0 | (cp >> 12));
            o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            o[2] = static_cast<char>(0x80 | (cp & 0x3F));
            return 3;
        }
        o[0] = static_cast<char>(0xF0 | (cp >> 18));
        o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o[3] = static_cast<char>(0x80 | (cp & 0x3F));
        return 4;
    }

    // An integer the reader keeps as int64 or uint64 is written back as it
    // stands; everything else becomes the double re-read from its literal.
    Rewrite number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return Rewrite::invalid;
        // The largest magnitude kept as an integer: -2^63 or 2^64 - 1.
        const std::uint64_t limit = negative ? 9223372036854775808ULL : ~0ULL;
        std::uint64_t mant = 0;
        bool fits = true;
        if (*p_ == '0') {
            ++p_;
        } else if (is_digit(*p_)) {
            while (p_ != end_ && is_digit(*p_)) {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                if (fits && (mant > (limit - d) / 10)) fits = false;
                if (fits) mant = mant * 10 + d;
                ++p_;
            }
        } else {
            return Rewrite::invalid;
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return Rewrite::invalid;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        bool huge_exponent = false;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return Rewrite::invalid;
            std::uint64_t exp = 0;
            while (p_ != end_ && is_digit(*p_)) {
                if (exp <= 100000000) exp = exp * 10 + static_cast<std::uint64_t>(*p_ - '0');
                ++p_;
            }
            huge_exponent = exp > 100000000;
        }
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (integer && fits) {
            // "-0" is kept as the double -0.0.
            if (!emit(start, negative && mant == 0 ? std::string_view("-0.0") : text)) return Rewrite::invalid;
            room();
            return Rewrite::done;
        }
        // The reader refuses exponents past its int range, counting the
        // literal's own digits in; leave those to it.
        if (huge_exponent || text.size() > 100000000) return Rewrite::not_handled;
        double d = 0;
        auto [q, e] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (e == std::errc::result_out_of_range) {
            if (detail::literal_overflows(text)) return Rewrite::invalid;
            d = negative ? -0.0 : 0.0;
        } else if (e != std::errc() || q != text.data() + text.size() || !std::isfinite(d)) {
            return Rewrite::invalid;
        }
        scratch_.clear();
        write_double(scratch_, d);
        if (!emit(start, scratch_)) return Rewrite::invalid;
        room();
        return Rewrite::done;
    }

    const char* p_;
    const char* end_;
    Compacted& out_;
    std::size_t max_depth_;
    char* base_ = nullptr;  // where the output starts
    char* o_ = nullptr;
    char* oend_ = nullptr;
    std::vector<Frame> frames_;
    std::vector<Key> keys_;  // the keys of every open object, outermost first
    std::vector<std::string_view> sorted_;
    std::string scratch_;
    bool changed_ = false;  // a check found a byte the writer changes
    bool wide_ = detail::wide_scan();
};

}  // namespace

const TopMember* Compacted::find(std::string_view key) const {
    std::string quoted;
    write_string(quoted, key);
    for (const TopMember& m : members) {
        if (at(m.key) == quoted) return &m;
    }
    return nullptr;
}

namespace {

// A text already in compact form (what most clients send) is only checked;
// one the writer changes is read again, writing.
Rewrite rewrite(std::string_view text, Compacted& out, std::size_t max_depth, std::string* owned) {
    {
        Rewriter<false> check(text, out, max_depth);
        const Rewrite verdict = check.run();
        if (!check.changed()) {
            if (verdict == Rewrite::done) {
                if (owned) {
                    out.text = std::move(*owned);
                } else {
                    out.text.assign(text);
                }
            }
            return verdict;
        }
    }
    return Rewriter<true>(text, out, max_depth).run();
}

}  // namespace

namespace detail {

namespace {
std::atomic<bool> baseline_only{false};
}  // namespace

void scan_with_baseline_only(bool on) { baseline_only.store(on, std::memory_order_relaxed); }

bool wide_scan() {
#if defined(KORV_JSON_AVX2)
    static const bool has_avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has_avx2 && !baseline_only.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

}  // namespace detail

Rewrite rewrite_compact(std::string_view text, Compacted& out, std::size_t max_depth) {
    return rewrite(text, out, max_depth, nullptr);
}

Rewrite rewrite_compact_taking(std::string& text, Compacted& out, std::size_t max_depth) {
    return rewrite(text, out, max_depth, &text);
}

std::optional<std::string> string_of(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
    std::string s;
    s.reserve(v.size() - 2);
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        const char c = v[i];
        if (c != '\\') {
            s.push_back(c);
            continue;
        }
        const char e = v[++i];
        switch (e) {
            case 'b': s.push_back('\b'); break;
            case 't': s.push_back('\t'); break;
            case 'n': s.push_back('\n'); break;
            case 'f': s.push_back('\f'); break;
            case 'r': s.push_back('\r'); break;
            case 'u': {
                // The writer escapes only control characters this way.
                const int cp = i + 4 < v.size() ? hex4(v.data() + i + 1) : -1;
                if (cp < 0 || cp >= 0x20) return std::nullopt;
                s.push_back(static_cast<char>(cp));
                i += 4;
                break;
            }
            default: s.push_back(e);
        }
    }
    return s;
}

std::optional<std::uint64_t> count_of(std::string_view v) {
    if (v.empty() || !std::all_of(v.begin(), v.end(), is_digit)) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (e != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

}  // namespace korv::json
