#include "korv/base/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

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
        std::string_view text = literal(s);
        double d = 0;
        auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), d);
        bool finite = true;
        if (e == std::errc::result_out_of_range) {
            // Underflow to zero is fine; overflow is not a finite number.
            finite = !overflows(text);
            d = text.starts_with('-') ? -0.0 : 0.0;
        } else if (e != std::errc() || p != text.data() + text.size() || !std::isfinite(d)) {
            finite = false;
        }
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

    // from_chars reports range errors for both overflow and underflow; tell
    // them apart by the sign of the decimal exponent the literal implies.
    static bool overflows(std::string_view t) {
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

// True when one of the eight bytes is a control character, '"' or '\\'.
// Bodies are mostly long runs of plain text, so they are skipped a word at a
// time.
bool any_special(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return (below_space | zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\'))) != 0;
}

void write_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    for (;;) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (any_special(word)) break;
            p += 8;
        }
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out.append(run, p);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(u, 6);
            }
        }
        run = ++p;
    }
    out.append(run, end);
}

template <class Int>
void write_int(std::string& out, Int i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void write_compact(std::string& out, const value& v) {
    switch (v.kind()) {
        case kind::null: out.append("null"); break;
        case kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
        case kind::int64: write_int(out, v.get_int64()); break;
        case kind::uint64: write_int(out, v.get_uint64()); break;
        case kind::double_: write_double(out, v.get_double()); break;
        case kind::string: write_string(out, v.get_string()); break;
        case kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_compact(out, e);
            }
            out.push_back(']');
            break;
        }
        case kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, m.key());
                out.push_back(':');
                write_compact(out, m.value());
            }
            out.push_back('}');
            break;
        }
    }
}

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
        write_compact(out, v);
    }
}

}  // namespace

Result<value> parse(std::string_view text, const ParseOptions& options) {
    bj::parse_options po;
    po.max_depth = options.max_depth;
    bj::basic_parser<Handler> p(po, options.reject_duplicates);
    p.handler().st.reset();
    error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = bj::error::extra_data;
    if (ec) {
        if (p.handler().duplicate) return fail("The JSON text names a key twice in one object.");
        if (p.handler().non_finite) {
            return fail("The JSON text holds a number too large to represent.");
        }
        std::string msg = "The JSON text is not valid at byte ";
        write_int(msg, n);
        msg += ": ";
        msg += ec.message();
        msg += ".";
        return fail(std::move(msg));
    }
    return p.handler().st.release();
}

void write_string(std::string& out, std::string_view s) {
    // One growth for a long string instead of several while it is copied.
    if (s.size() > 4096) out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    write_escaped(out, s);
    out.push_back('"');
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // Never produced by our reader; JSON has no spelling for it.
        out.append("null");
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    out.append(t);
    // Keep a double a double on the wire: 1024.0 must not turn into a count.
    if (t.find_first_of(".e") == std::string_view::npos) out.append(".0");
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

void compact_to(std::string& out, const value& v) { write_compact(out, v); }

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
