/*
 * Parses TOML text into a tree of Nodes and, beside it, a list of statements holding the byte
 * range of each line or multi-line entry, so the text can be edited without disturbing the rest of
 * its layout. Parser::run fills both in one pass over the text. The edits (set, remove,
 * ensure_table) look things up in the tree, find positions through the statements, change a copy
 * of the text and hand it to replace_text, which parses it again and swaps in the new document
 * only if that succeeds. Statement indexes and Node pointers obtained before such a swap are
 * therefore stale after it.
 */
#include "korv/base/toml_edit.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace korv::toml {

// The statements tile the text without gaps: each begins where the previous one ended, the first
// right after any byte order mark. Positions are byte offsets rather than pointers, so they stay
// correct when the text is moved into the document.
struct Document::Statement {
    enum class Kind { trivia, header, array_header, key_value };
    Kind kind = Kind::trivia;
    std::size_t begin = 0;  // start of its line
    std::size_t end = 0;    // past its line break (or the end of the text)
    std::size_t value_begin = 0, value_end = 0;  // key_value only
    Path path;                          // header path, or section path + key path
    std::size_t key_length = 0;         // key_value: how many parts its own key has
    // SIZE_MAX marks lines above the first header. A header statement names its own index here, so
    // a scan for one section can compare this field alone.
    std::size_t section = SIZE_MAX;     // index of the owning header statement
    bool blank = false;                 // trivia holding nothing but white space
};

namespace {

using Statement = Document::Statement;
using Kind = Statement::Kind;

// Nesting bound of arrays and inline tables: the parser recurses.
constexpr int kMaxDepth = 128;

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the valid UTF-8 character at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Plain char may be signed, so the byte is widened through unsigned char before the range
    // tests below.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at
    // 0xC2.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // The shortest-form rule: a three-byte character must need three bytes, and the surrogate
    // range is not encodable. The next line does the same for four bytes and caps the value at
    // 0x10FFFF.
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return n;
}

// The caller must pass a valid scalar value, as nothing is checked here; escape() does that first.
// For example 0xE9 takes the two-byte branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Joins at most the first count parts, quoting those that are not bare keys, so the result can be
// written into a header as well as an error message. With count = i + 1 the parser names just the
// prefix at which a walk failed.
std::string dotted(const Path& path, std::size_t count = SIZE_MAX) {
    std::string out;
    for (std::size_t i = 0; i < path.size() && i < count; ++i) {
        if (i) out.push_back('.');
        out += key_text(path[i]);
    }
    return out;
}

Node* find_entry(Node& table, std::string_view key) {
    for (auto& [k, v] : table.entries)
        if (k == key) return v.get();
    return nullptr;
}

// The returned pointer stays valid when entries grows, because the vector owns the nodes through
// unique_ptr and only the pointers get moved. Parser::run relies on this to keep its current table
// across insertions.
Node* add_entry(Node& table, const std::string& key, std::unique_ptr<Node> node) {
    table.entries.emplace_back(key, std::move(node));
    return table.entries.back().second.get();
}

// The form records how a table came into being, which decides later whether a header or a dotted
// key may still extend it.
std::unique_ptr<Node> new_table(TableForm form) {
    auto n = std::make_unique<Node>();
    n->type = Type::table;
    n->form = form;
    return n;
}

// Closes a finished array or inline table together with everything inside it. insert_key and
// open_table refuse to extend sealed tables, so later lines cannot add keys to a value that was
// written inline.
void seal(Node& n) {
    n.sealed = true;
    for (auto& [k, v] : n.entries) seal(*v);
    for (auto& v : n.items) seal(*v);
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1..12, since it indexes the table; date_time tests the month before it calls this.
int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// A recursive descent parser with one cursor, p_. Its parsing methods return false (or a null
// pointer, or Separator::bad) after recording an error, and callers pass that straight up without
// trying to recover.
class Parser {
public:
    Parser(std::string_view text, Node& root, std::vector<Statement>& statements)
        : s_(text), root_(root), statements_(statements) {}

    // Each round of the loop consumes one statement: a blank or comment line, a header, or a key
    // with its value, which may span several lines. Keys go into the table opened by the latest
    // header, or into the root before the first one.
    bool run(std::size_t& bom) {
        // The whole text is checked before parsing starts, so the string readers can copy content
        // byte by byte without looking at character boundaries.
        for (std::size_t i = 0; i < s_.size();) {
            std::size_t n = utf8_length(s_, i);
            if (n == 0) return fail_at(i, "the text is not valid UTF-8");
            i += n;
        }
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
        bom = p_;
        Node* table = &root_;
        Path section_path;
        std::size_t section = SIZE_MAX;
        while (p_ < s_.size()) {
            Statement st;
            // Taken before the indentation is skipped, so that cutting the statement removes the
            // whole line.
            st.begin = p_;
            st.section = section;
            skip_ws();
            if (at_end() || at('#') || at_newline()) {
                st.kind = Kind::trivia;
                st.blank = at_end() || at_newline();
                if (!end_of_line()) return false;
            } else if (at('[')) {
                bool array = peek(1) == '[';
                p_ += array ? 2 : 1;
                std::size_t key_pos = p_;
                Path path;
                if (!parse_key(path)) return false;
                if (!expect(']', "expected ']' to close the table header")) return false;
                if (array) {
                    if (!at(']')) return fail("expected ']]' to close the array-of-tables header");
                    ++p_;
                }
                // key_pos points at the key rather than the cursor, so an error about a redefined
                // table is reported where its name stands.
                Node* t = open_table(path, array, key_pos);
                if (!t) return false;
                table = t;
                st.kind = array ? Kind::array_header : Kind::header;
                st.path = path;
                section_path = path;
                // The index this header is about to get: every round that succeeds pushes exactly
                // one statement, at the end of the loop.
                section = statements_.size();
                st.section = section;
                skip_ws();
                if (!end_of_line()) return false;
            } else {
                std::size_t key_pos = p_;
                Path key;
                if (!parse_key(key)) return false;
                if (!expect('=', "expected '=' after the key")) return false;
                skip_ws();
                auto value = std::make_unique<Node>();
                st.value_begin = p_;
                if (!parse_value(*value, 0)) return false;
                st.value_end = p_;
                if (!insert_key(*table, key, std::move(value), key_pos)) return false;
                st.kind = Kind::key_value;
                // The full path is the header's path followed by the key's parts. Under [a], the
                // line b.c = 1 gets the path a, b, c and key_length 2.
                st.path = section_path;
                st.path.insert(st.path.end(), key.begin(), key.end());
                st.key_length = key.size();
                skip_ws();
                if (!end_of_line()) return false;
            }
            st.end = p_;
            statements_.push_back(std::move(st));
        }
        return true;
    }

    std::string message() const {
        std::size_t line = 1, col = 1;
        // Walks from the start to the error position and counts characters, not bytes. A malformed
        // byte advances by one, which keeps the loop moving when the error is the bad UTF-8
        // itself.
        for (std::size_t i = 0; i < err_pos_ && i < s_.size();) {
            if (s_[i] == '\n') {
                ++line;
                col = 1;
                ++i;
                continue;
            }
            std::size_t n = utf8_length(s_, i);
            i += n ? n : 1;
            ++col;
        }
        return err_ + " at line " + std::to_string(line) + ", column " + std::to_string(col);
    }

private:
    // Only the first error is kept, so an outer method that fails as a consequence cannot cover
    // the precise message of an inner one. It returns false so that callers can write return
    // fail(...).
    bool fail_at(std::size_t pos, std::string message) {
        if (err_.empty()) {
            err_pos_ = pos;
            err_ = std::move(message);
        }
        return false;
    }
    bool fail(std::string message) { return fail_at(p_, std::move(message)); }

    bool at_end() const { return p_ >= s_.size(); }
    bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
    // Past the end this yields '\0', which matches none of the characters tested for, so lookahead
    // needs no bounds check of its own.
    char peek(std::size_t off = 0) const { return p_ + off < s_.size() ? s_[p_ + off] : '\0'; }
    // A carriage return counts only as part of "\r\n". Alone it is no line break, and control()
    // makes comments reject it.
    bool at_newline() const { return at('\n') || (at('\r') && peek(1) == '\n'); }
    bool starts(std::string_view t) const { return s_.substr(p_, t.size()) == t; }

    void skip_ws() {
        while (at(' ') || at('\t')) ++p_;
    }

    bool expect(char c, const char* message) {
        skip_ws();
        if (!at(c)) return fail(message);
        ++p_;
        return true;
    }

    bool skip_newline() {
        if (at('\n')) {
            ++p_;
            return true;
        }
        if (at('\r') && peek(1) == '\n') {
            p_ += 2;
            return true;
        }
        return false;
    }

    static bool control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

    bool skip_comment() {
        if (!at('#')) return true;
        ++p_;
        while (!at_end() && !at_newline()) {
            if (control(static_cast<unsigned char>(s_[p_])))
                return fail("a comment holds a control character");
            ++p_;
        }
        // Stops in front of the line break, leaving it for end_of_line or skip_array_space to
        // consume.
        return true;
    }

    // A comment may follow; then the line must end.
    bool end_of_line() {
        if (!skip_comment()) return false;
        if (at_end() || skip_newline()) return true;
        return fail("expected the end of the line");
    }

    // White space, line breaks and comments inside an array.
    bool skip_array_space() {
        for (;;) {
            skip_ws();
            if (at('#')) {
                if (!skip_comment()) return false;
            } else if (!skip_newline()) {
                return true;
            }
        }
    }

    // Reads a dotted key, with white space allowed around the dots and after the last part. Bare
    // parts may consist of digits only, so 3.14 = 1 has the key parts "3" and "14". An empty part
    // must be quoted.
    bool parse_key(Path& key) {
        for (;;) {
            skip_ws();
            std::string part;
            if (at('"')) {
                if (starts("\"\"\"")) return fail("a key cannot be a multi-line string");
                if (!basic_string(part)) return false;
            } else if (at('\'')) {
                if (starts("'''")) return fail("a key cannot be a multi-line string");
                if (!literal_string(part)) return false;
            } else {
                std::size_t b = p_;
                while (!at_end() && is_bare_key_char(s_[p_])) ++p_;
                if (b == p_) return fail("expected a key");
                part.assign(s_.substr(b, p_ - b));
            }
            key.push_back(std::move(part));
            skip_ws();
            if (!at('.')) return true;
            ++p_;
        }
    }

    // Expects the cursor on the backslash and leaves it after the escape. The decoded character is
    // appended to out as UTF-8.
    bool escape(std::string& out) {
        ++p_;  // the backslash
        char c = peek();
        std::size_t digits = 0;
        switch (c) {
            case 'b': out.push_back('\b'); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'f': out.push_back('\f'); break;
            case 'r': out.push_back('\r'); break;
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case 'u': digits = 4; break;
            case 'U': digits = 8; break;
            default: return fail_at(p_ - 1, "unknown escape sequence in a string");
        }
        ++p_;
        if (digits == 0) return true;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            char h = peek();
            if (!is_hex(h)) return fail("expected a hexadecimal digit in a \\u escape");
            // Setting bit 0x20 turns an upper-case letter into lower case: 'C' becomes 'c', giving
            // 2 + 10 = 12. Eight hex digits fill the 32 bits exactly, so cp cannot overflow before
            // the range test.
            cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            ++p_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return fail("a \\u escape names no Unicode scalar value");
        append_utf8(out, cp);
        return true;
    }

    bool basic_string(std::string& out) {
        // The opening quote's position is kept so that an unterminated string is reported where it
        // began, not at the end of the line.
        std::size_t open = p_++;
        for (;;) {
            if (at_end() || at_newline() || at('\r')) return fail_at(open, "unterminated string");
            char c = s_[p_];
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (control(static_cast<unsigned char>(c))) return fail("a string holds a control character");
            out.push_back(c);
            ++p_;
        }
    }

    // Unlike basic_string, backslashes are ordinary content here, so a single quote can never
    // occur inside.
    bool literal_string(std::string& out) {
        std::size_t open = p_++;
        for (;;) {
            if (at_end() || at_newline() || at('\r')) return fail_at(open, "unterminated string");
            char c = s_[p_];
            if (c == '\'') {
                ++p_;
                return true;
            }
            if (control(static_cast<unsigned char>(c))) return fail("a string holds a control character");
            out.push_back(c);
            ++p_;
        }
    }

    // Closing run of quotes of a multi-line string: up to two of them belong
    // to the content.
    bool close_multiline(char q, std::string& out, bool& closed) {
        // The cursor stands on the first quote of the run. One or two quotes are plain content;
        // with three to five the last three close the string and the rest is content, so a run of
        // four adds one quote and closes.
        std::size_t n = 0;
        while (peek(n) == q) ++n;
        if (n < 3) {
            out.append(n, q);
            p_ += n;
            closed = false;
            return true;
        }
        if (n > 5) return fail("too many quotes at the end of a multi-line string");
        out.append(n - 3, q);
        p_ += n;
        closed = true;
        return true;
    }

    bool multiline_string(std::string& out, bool literal) {
        char q = literal ? '\'' : '"';
        std::size_t open = p_;
        p_ += 3;
        // A line break directly after the opening quotes is not part of the string.
        skip_newline();
        for (;;) {
            if (at_end()) return fail_at(open, "unterminated multi-line string");
            char c = s_[p_];
            if (c == q) {
                bool closed = false;
                if (!close_multiline(q, out, closed)) return false;
                if (closed) return true;
                continue;
            }
            if (at_newline()) {
                skip_newline();
                // Both kinds of line break read as '\n', so the value does not depend on the line
                // endings of the text.
                out.push_back('\n');
                continue;
            }
            if (!literal && c == '\\') {
                // A backslash at the end of a line joins it with the next
                // non-blank text.
                std::size_t q2 = p_ + 1;
                while (q2 < s_.size() && (s_[q2] == ' ' || s_[q2] == '\t')) ++q2;
                // White space may stand between the backslash and the line break, hence the
                // lookahead on q2 before p_ moves. When no line break follows, the backslash has
                // to start a regular escape.
                if (q2 < s_.size() && (s_[q2] == '\n' || (s_[q2] == '\r' && q2 + 1 < s_.size() && s_[q2 + 1] == '\n'))) {
                    p_ = q2;
                    while (at(' ') || at('\t') || at_newline()) {
                        if (!skip_newline()) ++p_;
                    }
                    continue;
                }
                if (!escape(out)) return false;
                continue;
            }
            if (control(static_cast<unsigned char>(c))) return fail("a string holds a control character");
            out.push_back(c);
            ++p_;
        }
    }

    // Counts digits from pos but at most n of them and never past the end, so comparing the result
    // with n tests for a field of that width.
    std::size_t digits_at(std::size_t pos, std::size_t n) const {
        std::size_t k = 0;
        while (k < n && pos + k < s_.size() && is_digit(s_[pos + k])) ++k;
        return k;
    }

    // The caller must have checked with digits_at that n digits stand at pos; there is no bounds
    // or digit test here.
    int number_at(std::size_t pos, std::size_t n) const {
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) v = v * 10 + (s_[pos + k] - '0');
        return v;
    }

    bool time_part(DateTime& dt) {
        if (digits_at(p_, 2) != 2 || peek(2) != ':' || digits_at(p_ + 3, 2) != 2 || peek(5) != ':' ||
            digits_at(p_ + 6, 2) != 2)
            return fail("expected a time as HH:MM:SS");
        dt.hour = number_at(p_, 2);
        dt.minute = number_at(p_ + 3, 2);
        dt.second = number_at(p_ + 6, 2);
        if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return fail("the time is out of range");
        p_ += 8;
        if (at('.')) {
            ++p_;
            std::size_t b = p_;
            while (!at_end() && is_digit(s_[p_])) ++p_;
            if (b == p_) return fail("expected digits after the decimal point of a time");
            std::uint32_t ns = 0;
            // Scales the fraction to nine digits, padding with zeros and dropping further digits:
            // ".5" becomes 500000000 and ".1234567891" becomes 123456789.
            for (std::size_t k = 0; k < 9; ++k) ns = ns * 10 + (b + k < p_ ? static_cast<std::uint32_t>(s_[b + k] - '0') : 0);
            dt.nanosecond = ns;
        }
        return true;
    }

    bool date_time(Node& n) {
        DateTime dt;
        // Two digits and a colon can only begin a time without a date, because a date needs four
        // digits first.
        if (digits_at(p_, 2) == 2 && peek(2) == ':') {
            if (!time_part(dt)) return false;
            n.type = Type::local_time;
            n.date_time = dt;
            return true;
        }
        if (digits_at(p_, 4) != 4 || peek(4) != '-' || digits_at(p_ + 5, 2) != 2 || peek(7) != '-' ||
            digits_at(p_ + 8, 2) != 2)
            return fail("expected a date as YYYY-MM-DD");
        dt.year = number_at(p_, 4);
        dt.month = number_at(p_ + 5, 2);
        dt.day = number_at(p_ + 8, 2);
        if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
            return fail("the date is out of range");
        p_ += 10;
        bool has_time = false;
        if ((at('T') || at('t')) && digits_at(p_ + 1, 2) == 2) has_time = true;
        // A space may separate date and time, but may also just precede a comment, so it is taken
        // as a separator only when two digits and a colon follow. The cursor is still on the
        // space, which puts the colon at offset 3.
        if (at(' ') && digits_at(p_ + 1, 2) == 2 && peek(3) == ':') has_time = true;
        if (!has_time) {
            n.type = Type::local_date;
            n.date_time = dt;
            return true;
        }
        ++p_;
        if (!time_part(dt)) return false;
        n.type = Type::local_date_time;
        if (at('Z') || at('z')) {
            ++p_;
            n.type = Type::offset_date_time;
        } else if (at('+') || at('-')) {
            int sign = at('-') ? -1 : 1;
            if (digits_at(p_ + 1, 2) != 2 || peek(3) != ':' || digits_at(p_ + 4, 2) != 2)
                return fail("expected a time offset as +HH:MM");
            int h = number_at(p_ + 1, 2), m = number_at(p_ + 4, 2);
            if (h > 23 || m > 59) return fail("the time offset is out of range");
            // The sign covers hours and minutes together: -07:30 gives -(7 * 60 + 30) = -450.
            dt.offset_minutes = sign * (h * 60 + m);
            p_ += 6;
            n.type = Type::offset_date_time;
        }
        n.date_time = dt;
        return true;
    }

    // Digits with single underscores between them; the underscores dropped.
    static bool digit_run(std::string_view t, std::size_t& i, std::string& out, bool (*ok)(char)) {
        std::size_t b = i;
        bool last_digit = false;
        while (i < t.size()) {
            if (ok(t[i])) {
                out.push_back(t[i]);
                last_digit = true;
            } else if (t[i] == '_' && last_digit && i + 1 < t.size() && ok(t[i + 1])) {
                last_digit = false;
            } else {
                break;
            }
            ++i;
        }
        return i > b && last_digit;
    }

    bool number(Node& n) {
        // Takes the longest stretch of characters that could belong to a number, and the branches
        // below must use up all of it. So "12abc" is one invalid number rather than 12 followed by
        // stray text. Since p_ is already past the token, errors are reported at b.
        std::size_t b = p_;
        while (!at_end() && (is_bare_key_char(s_[p_]) || s_[p_] == '+' || s_[p_] == '.')) ++p_;
        std::string_view t = s_.substr(b, p_ - b);
        auto bad = [&] { return fail_at(b, "invalid number"); };
        std::string_view unsigned_t = t;
        bool negative = false;
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            negative = t[0] == '-';
            unsigned_t = t.substr(1);
        }
        if (unsigned_t == "inf" || unsigned_t == "nan") {
            n.type = Type::floating;
            double v = unsigned_t == "inf" ? std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::quiet_NaN();
            n.floating = negative ? -v : v;
            return true;
        }
        // Tests t rather than unsigned_t, so prefixed integers take no sign: "+0x1" falls through
        // to the decimal code and is refused there at the 'x'.
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
            int base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
            auto ok = base == 16 ? +[](char c) { return is_hex(c); }
                      : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                  : +[](char c) { return c == '0' || c == '1'; };
            std::string digits;
            std::size_t i = 2;
            if (!digit_run(t, i, digits, ok) || i != t.size()) return bad();
            std::uint64_t v = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
            // Parsed as unsigned and then limited to the signed range, so 0x7FFFFFFFFFFFFFFF is
            // the largest value accepted and larger bit patterns do not wrap to negative numbers.
            if (r.ec != std::errc() || v > static_cast<std::uint64_t>(INT64_MAX))
                return fail_at(b, "the integer is out of range");
            n.type = Type::integer;
            n.integer = static_cast<std::int64_t>(v);
            return true;
        }
        auto dec = +[](char c) { return is_digit(c); };
        std::size_t i = t.size() - unsigned_t.size();
        // from_chars accepts a leading minus but no plus, so only the minus is carried over.
        // Keeping it in the text, instead of negating afterwards, lets the smallest 64-bit integer
        // parse.
        std::string clean(t.substr(0, i) == "-" ? "-" : "");
        std::size_t int_begin = i;
        if (!digit_run(t, i, clean, dec)) return bad();
        // A lone zero passes, also as "-0" or in "0.5", while "01" and "0_1" are refused.
        // Exponents are not tested, so "1e05" is fine.
        if (t[int_begin] == '0' && i - int_begin > 1) return fail_at(b, "a number cannot start with a zero");
        bool is_float = false;
        if (i < t.size() && t[i] == '.') {
            is_float = true;
            clean.push_back('.');
            ++i;
            // digit_run fails on an empty run, so a digit is required on both sides of the decimal
            // point: "1." and ".5" are both invalid.
            if (!digit_run(t, i, clean, dec)) return bad();
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            is_float = true;
            clean.push_back('e');
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean.push_back(t[i++]);
            if (!digit_run(t, i, clean, dec)) return bad();
        }
        if (i != t.size()) return bad();
        const char* first = clean.data();
        const char* last = clean.data() + clean.size();
        if (is_float) {
            double v = 0;
            // 1e-400 ends as 0.0 and -1e-400 as -0.0, while 1e400 is refused.
            auto r = std::from_chars(first, last, v);
            // Too small to represent reads as zero; too large is refused.
            if (r.ec == std::errc::result_out_of_range && clean.find("e-") != std::string::npos)
                v = clean[0] == '-' ? -0.0 : 0.0;
            else if (r.ec != std::errc() || r.ptr != last)
                return fail_at(b, "the number is out of range");
            n.type = Type::floating;
            n.floating = v;
        } else {
            std::int64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec != std::errc() || r.ptr != last) return fail_at(b, "the integer is out of range");
            n.type = Type::integer;
            n.integer = v;
        }
        return true;
    }

    // Has to be asked before number(), as dates and times start with digits too. "2024-" and "07:"
    // qualify; "2024" alone does not.
    bool looks_like_date_time() const {
        return (digits_at(p_, 4) == 4 && peek(4) == '-') || (digits_at(p_, 2) == 2 && peek(2) == ':');
    }

    // Chooses the reader by the first characters and leaves the cursor right behind the value,
    // which run() records as value_end. n must be a fresh node: the string readers append to its
    // text and the branch for false sets only the type.
    bool parse_value(Node& n, int depth) {
        // A key's own value has depth 0 and each enclosing array or inline table adds one. With
        // the bound of 128, 129 nested brackets still parse if the innermost pair is empty, but
        // any value inside that pair is refused.
        if (depth > kMaxDepth) return fail("arrays and inline tables are nested too deeply");
        if (at('"')) {
            n.type = Type::string;
            return starts("\"\"\"") ? multiline_string(n.string, false) : basic_string(n.string);
        }
        if (at('\'')) {
            n.type = Type::string;
            return starts("'''") ? multiline_string(n.string, true) : literal_string(n.string);
        }
        // The character after the word is checked so that "trueish" is refused instead of reading
        // as true with text left over.
        if (starts("true") && !is_bare_key_char(peek(4))) {
            n.type = Type::boolean;
            n.boolean = true;
            p_ += 4;
            return true;
        }
        if (starts("false") && !is_bare_key_char(peek(5))) {
            n.type = Type::boolean;
            p_ += 5;
            return true;
        }
        if (at('[')) return array(n, depth);
        if (at('{')) return inline_table(n, depth);
        if (looks_like_date_time()) return date_time(n);
        char c = peek();
        if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return number(n);
        return fail("expected a value");
    }

    enum class Separator { more, closed, bad };

    // What follows an item of an array or inline table: a ',' (another item
    // may come) or the closing character, either consumed; else the error.
    Separator separator(char close, const char* message) {
        if (at(',')) {
            ++p_;
            return Separator::more;
        }
        if (at(close)) {
            ++p_;
            return Separator::closed;
        }
        fail(message);
        return Separator::bad;
    }

    bool array(Node& n, int depth) {
        n.type = Type::array;
        ++p_;
        for (;;) {
            if (!skip_array_space()) return false;
            // Tested at the top of each round, which admits both an empty array and a comma after
            // the last item.
            if (at(']')) {
                ++p_;
                break;
            }
            auto item = std::make_unique<Node>();
            if (!parse_value(*item, depth + 1)) return false;
            n.items.push_back(std::move(item));
            if (!skip_array_space()) return false;
            Separator sep = separator(']', "expected ',' or ']' in an array");
            if (sep == Separator::bad) return false;
            if (sep == Separator::closed) break;
        }
        seal(n);
        return true;
    }

    bool inline_table(Node& n, int depth) {
        n.type = Type::table;
        n.form = TableForm::inline_table;
        ++p_;
        skip_ws();
        // The empty table is handled ahead of the loop, because the loop demands a key. A comma
        // before the closing brace is therefore an error, and since only skip_ws is used between
        // entries, line breaks are not accepted there either.
        if (at('}')) {
            ++p_;
            seal(n);
            return true;
        }
        for (;;) {
            skip_ws();
            std::size_t key_pos = p_;
            Path key;
            if (!parse_key(key)) return false;
            if (!expect('=', "expected '=' after the key")) return false;
            skip_ws();
            auto value = std::make_unique<Node>();
            if (!parse_value(*value, depth + 1)) return false;
            // Inserts through the same rules as a key line, so dotted keys work here: { a.b = 1,
            // a.c = 2 } builds one table a. It stays open until seal() runs after the closing
            // brace.
            if (!insert_key(n, key, std::move(value), key_pos)) return false;
            skip_ws();
            Separator sep = separator('}', "expected ',' or '}' in an inline table");
            if (sep == Separator::bad) return false;
            if (sep == Separator::closed) break;
        }
        seal(n);
        return true;
    }

    // A key/value line's key path, walked from the current table.
    bool insert_key(Node& table, const Path& key, std::unique_ptr<Node> value, std::size_t pos) {
        // Walks all parts but the last, creating missing tables in dotted form, and then adds the
        // value under the last part. Tables that have their own header, inline tables and other
        // values cannot be extended this way, and an existing final key is an error, so keys stay
        // unique within a table.
        Node* t = &table;
        for (std::size_t i = 0; i + 1 < key.size(); ++i) {
            Node* child = find_entry(*t, key[i]);
            if (!child) {
                auto fresh = new_table(TableForm::dotted);
                child = add_entry(*t, key[i], std::move(fresh));
            } else if (child->type == Type::table && !child->sealed &&
                       (child->form == TableForm::dotted || child->form == TableForm::implicit)) {
                child->form = TableForm::dotted;
            } else {
                return fail_at(pos, "cannot add keys to '" + dotted(key, i + 1) + "' here");
            }
            t = child;
        }
        if (find_entry(*t, key.back())) return fail_at(pos, "the key '" + dotted(key) + "' is defined twice");
        add_entry(*t, key.back(), std::move(value));
        return true;
    }

    // Returns the table that the following key lines fill, or null after recording an error.
    // Headers are resolved from the root, whatever section came before.
    Node* open_table(const Path& path, bool array, std::size_t pos) {
        Node* t = &root_;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            Node* child = find_entry(*t, path[i]);
            if (!child) {
                // Intermediate tables start out implicit, meaning named only as part of a longer
                // path. This lets [a] appear once after [a.b] and take over the node created for
                // it.
                child = add_entry(*t, path[i], new_table(TableForm::implicit));
            } else if (child->type == Type::array && child->array_of_tables && !child->items.empty()) {
                // A path through an array of tables means its latest item: after two [[fruit]]
                // headers, [fruit.size] belongs to the second.
                child = child->items.back().get();
            } else if (child->type != Type::table || child->sealed || child->form == TableForm::inline_table) {
                fail_at(pos, "'" + dotted(path, i + 1) + "' already holds a value and cannot hold tables");
                return nullptr;
            }
            t = child;
        }
        Node* child = find_entry(*t, path.back());
        if (array) {
            if (!child) {
                auto a = std::make_unique<Node>();
                a->type = Type::array;
                a->array_of_tables = true;
                child = add_entry(*t, path.back(), std::move(a));
            } else if (child->type != Type::array || !child->array_of_tables) {
                fail_at(pos, "'" + dotted(path) + "' is already defined and is not an array of tables");
                return nullptr;
            }
            // Each [[...]] header adds one more item, so repeating it is legal, unlike repeating a
            // plain header.
            child->items.push_back(new_table(TableForm::header));
            return child->items.back().get();
        }
        if (!child) return add_entry(*t, path.back(), new_table(TableForm::header));
        // Only an implicit table may still receive its header. The change to the header form makes
        // a second header for it fail, and a table built by dotted keys is refused as well.
        if (child->type == Type::table && child->form == TableForm::implicit && !child->sealed) {
            child->form = TableForm::header;
            return child;
        }
        fail_at(pos, "the table '" + dotted(path) + "' is defined twice");
        return nullptr;
    }

    std::string_view s_;
    std::size_t p_ = 0;
    Node& root_;
    std::vector<Statement>& statements_;
    std::size_t err_pos_ = 0;
    std::string err_;
};

// A path counts as a prefix of itself. The size test must come first, because std::equal reads as
// many parts from path as prefix has.
bool starts_with(const Path& path, const Path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

const Node* Node::find(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return v.get();
    return nullptr;
}

// An empty document already has its root table, so lookups and edits work without a parse. The
// special members are defined in this place because Statement must be complete to create and
// destroy the vector of them.
Document::Document() : root_(new_table(TableForm::header)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string text) {
    Document doc;
    // The parser only views text, so text must stay in place until run() and message() are done.
    // It is moved into the document afterwards.
    Parser parser(text, *doc.root_, doc.statements_);
    if (!parser.run(doc.bom_)) return fail(parser.message());
    doc.text_ = std::move(text);
    return doc;
}

const Node* Document::find(const Path& path) const {
    const Node* n = root_.get();
    for (const auto& k : path) {
        // Only tables are descended into. A path leading through an array, including an array of
        // tables, is not found, though the array itself is.
        if (n->type != Type::table) return nullptr;
        n = n->find(k);
        if (!n) return nullptr;
    }
    return n;
}

std::optional<std::string> Document::string_at(const Path& path) const {
    const Node* n = find(path);
    if (!n || n->type != Type::string) return std::nullopt;
    return n->string;
}

// Follows the first line break in the text, so inserted lines match the existing ones. Text
// without a line break gets "\n".
std::string Document::newline() const {
    std::size_t nl = text_.find('\n');
    return nl != std::string::npos && nl > 0 && text_[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::size_t Document::line_end_at(std::string& text, std::size_t pos) const {
    // Completes a last line that lacks its line break before something is inserted behind it, and
    // returns the shifted position. Text that is empty or holds only the byte order mark has no
    // line to complete.
    if (pos > bom_ && pos == text.size() && text.back() != '\n') {
        text += newline();
        return text.size();
    }
    return pos;
}

Status Document::replace_text(std::string text) {
    // The current document is left as it was when the edited text does not parse. This is also
    // what catches a caller's malformed value text, since the edits splice it in unchecked.
    auto parsed = parse(std::move(text));
    if (!parsed) return fail("the edited text would not be valid TOML (" + parsed.error() + ")");
    *this = std::move(*parsed);
    return {};
}

// New top-level keys must stand above the first header, as anything below it belongs to that
// section. They go after the last existing top-level key, if there is one.
std::size_t Document::top_level_insert_pos() const {
    std::size_t last_kv = SIZE_MAX, first_header = SIZE_MAX;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
        const auto& st = statements_[i];
        if (st.kind == Kind::key_value && st.section == SIZE_MAX) last_kv = i;
        if (st.kind != Kind::key_value && st.kind != Kind::trivia) {
            first_header = i;
            break;
        }
    }
    if (last_kv != SIZE_MAX) return statements_[last_kv].end;
    if (first_header == SIZE_MAX) return text_.size();
    // Keep the comment block right above the first header with it, and put
    // the keys ahead of the blank lines that separate that block.
    std::size_t i = first_header;
    while (i > 0 && statements_[i - 1].kind == Kind::trivia && !statements_[i - 1].blank) --i;
    // For a comment, a blank line, a second comment and then [a], i stops at the second comment
    // and j at the blank line. The new key lands right below the first comment, and the blank line
    // still separates it from the block of [a].
    std::size_t j = i;
    while (j > 0 && statements_[j - 1].kind == Kind::trivia && statements_[j - 1].blank) --j;
    return statements_[j != i ? j : i].begin;
}

// Returns the end of the section's last key, or of the header line if it has no keys. Trailing
// blank lines and comments are left behind that point, so they stay with the header that follows.
std::size_t Document::table_insert_pos(std::size_t header) const {
    std::size_t pos = statements_[header].end;
    for (std::size_t i = header + 1; i < statements_.size(); ++i) {
        const auto& st = statements_[i];
        if (st.section != header) break;
        if (st.kind == Kind::key_value) pos = st.end;
    }
    return pos;
}

Status Document::set(const Path& table_path, std::string_view key, std::string_view value_text) {
    Path full = table_path;
    full.emplace_back(key);
    std::size_t header = SIZE_MAX;
    if (!table_path.empty()) {
        // The loop runs on to the last match. The same path can have several headers when it lies
        // within an array of tables, and then the latest one is edited. [[...]] headers are not
        // considered.
        for (std::size_t i = 0; i < statements_.size(); ++i)
            if (statements_[i].kind == Kind::header && statements_[i].path == table_path) header = i;
        if (header == SIZE_MAX) return fail("the table '" + dotted(table_path) + "' has no header of its own");
    }
    for (const auto& st : statements_) {
        // The simple case: the key has a line of its own in this section. Only the value's bytes
        // are replaced, so the spacing and a comment behind it survive.
        if (st.kind == Kind::key_value && st.section == header && st.key_length == 1 && st.path == full) {
            std::string text = text_;
            text.replace(st.value_begin, st.value_end - st.value_begin, value_text);
            return replace_text(std::move(text));
        }
    }
    // The key exists in another shape, such as a table made of b.c = 1 lines or of a [a.b]
    // section. That must go first, or the new line would define the key twice.
    if (find(full)) {
        if (auto st = remove(full); !st) return st;
        if (!table_path.empty()) {
            // remove() has parsed the document again, so the header index found earlier no longer
            // applies and has to be looked up anew.
            header = SIZE_MAX;
            for (std::size_t i = 0; i < statements_.size(); ++i)
                if (statements_[i].kind == Kind::header && statements_[i].path == table_path) header = i;
            if (header == SIZE_MAX) return fail("the table '" + dotted(table_path) + "' has no header of its own");
        }
    }
    std::string text = text_;
    std::size_t pos = header == SIZE_MAX ? top_level_insert_pos() : table_insert_pos(header);
    pos = line_end_at(text, pos);
    text.insert(pos, key_text(key) + " = " + std::string(value_text) + newline());
    return replace_text(std::move(text));
}

Status Document::remove(const Path& path) {
    // Removing something that is not there counts as success and leaves the text alone.
    if (path.empty() || !find(path)) return {};
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
        const auto& st = statements_[i];
        // Selects key lines whose own key reaches the path; lines inside a matching section go
        // with the header's cut below. For the path a.b, the line b.c = 1 under [a] has a section
        // path of length 1, less than 2, and is cut here. The line c = 1 under [a.b] has length 2
        // and is not.
        if (st.kind == Kind::key_value && st.path.size() - st.key_length < path.size() &&
            starts_with(st.path, path)) {
            cuts.emplace_back(st.begin, st.end);
        } else if ((st.kind == Kind::header || st.kind == Kind::array_header) && starts_with(st.path, path)) {
            // The section up to its last key, with the one blank line that a
            // new header is given above it; trailing comments belong to what
            // follows.
            std::size_t b = i;
            if (b > 0 && statements_[b - 1].kind == Kind::trivia && statements_[b - 1].blank) --b;
            cuts.emplace_back(statements_[b].begin, table_insert_pos(i));
        }
    }
    // The tree knows the path but no statement starts with it. With a = { b = 1 }, the only
    // statement has the path a, so a.b cannot be cut by whole lines.
    if (cuts.empty())
        return fail("'" + dotted(path) + "' sits inside an inline value and cannot be removed on its own");
    std::sort(cuts.begin(), cuts.end());
    std::string text;
    std::size_t at = 0;
    for (auto [b, e] : cuts) {
        // Copies the stretches between the cuts. Clamping to at keeps b from falling behind text
        // already handled, should two ranges overlap.
        b = std::max(b, at);
        if (b > at) text.append(text_, at, b - at);
        at = std::max(at, e);
    }
    text.append(text_, at, std::string::npos);
    return replace_text(std::move(text));
}

Status Document::ensure_table(const Path& path) {
    if (path.empty()) return {};
    const Node* n = find(path);
    // Only a table with its own header satisfies the caller, because set() looks for a header
    // statement.
    if (n && n->type == Type::table && n->form == TableForm::header) return {};
    // An implicit table can simply be given its header, even below its subtables. Anything else at
    // the path, such as a value, an inline table, a dotted table or an array of tables, would
    // clash with the header and is removed along with its contents.
    if (n && !(n->type == Type::table && n->form == TableForm::implicit)) {
        if (auto st = remove(path); !st) return st;
    }
    Path parent(path.begin(), path.end() - 1);
    std::size_t last = SIZE_MAX;
    if (!parent.empty()) {
        for (std::size_t i = 0; i < statements_.size(); ++i) {
            const auto& st = statements_[i];
            // Keeps related tables together: for a.b with [a], [a.c] and [z] present, the new
            // header goes behind the last key of [a.c]. Without a related header, or for a path of
            // one part, it goes to the end of the text.
            if ((st.kind == Kind::header || st.kind == Kind::array_header) && starts_with(st.path, parent))
                last = i;
        }
    }
    std::string text = text_;
    std::size_t pos = last == SIZE_MAX ? text.size() : table_insert_pos(last);
    pos = line_end_at(text, pos);
    std::string nl = newline();
    // The leading line break gives the header a blank line above it, the one that remove() takes
    // away again with the section.
    text.insert(pos, nl + "[" + dotted(path) + "]" + nl);
    return replace_text(std::move(text));
}

// Gives a single-line basic string that basic_string() reads back to the same text. Bytes from
// 0x80 up are copied as they are, so the input has to be valid UTF-8 for an edit using it to be
// accepted.
std::string quote(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\u00";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string key_text(std::string_view key) {
    // all_of is true for an empty range, so the empty key needs its own test to end up quoted.
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
    return quote(key);
}

// Keys are quoted when needed, but each second member must already be TOML text, for example from
// quote() or integer_text(). The pairs path, "x" and my key, 1 give { path = "x", "my key" = 1 }.
// Duplicate keys are not noticed until the result is parsed.
std::string inline_table(const std::vector<std::pair<std::string, std::string>>& entries) {
    if (entries.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += key_text(entries[i].first) + " = " + entries[i].second;
    }
    return out + " }";
}

std::string integer_text(std::int64_t v) { return std::to_string(v); }

}  // namespace korv::toml
