/*
 * Replaces generated ids in a text with fixed marks, so that outputs differing only in their ids
 * compare equal. One pass from left to right tries the id shapes at each word start, from the most
 * specific to the general one, and copies everything else unchanged.
 */
#include "korv_test/golden.hpp"

#include <string_view>

namespace korv_test {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_id_char(char c) {
    return std::string_view("abcdefghijkmnpqrstuvwxyz23456789").find(c) != std::string_view::npos;
}
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Number of characters from i that satisfy pred, up to limit + 1.
template <class Pred>
std::size_t run(const std::string& s, std::size_t i, std::size_t limit, Pred pred) {
    // Counting one past the limit lets "== limit" mean exactly that many: 49 hex digits give 49
    // for a limit of 48, and so no match. A start past the end gives 0.
    std::size_t n = 0;
    while (i + n < s.size() && n <= limit && pred(s[i + n])) ++n;
    return n;
}

}  // namespace

std::string normalize_ids(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::string_view rest(text.data() + i, text.size() - i);
        bool word_start = i == 0 || !is_word(text[i - 1]);
        if (word_start && rest.starts_with("kv-") && run(text, i + 3, 48, is_hex) == 48) {
            out += "kv-@";
            i += 3 + 48;
            continue;
        }
        // Needs its own case: the general rule below would read "msg_" and then fail on 'k', which
        // is no hex digit.
        if (word_start && rest.starts_with("msg_kv") && run(text, i + 6, 24, is_hex) == 24 &&
            (i + 30 >= text.size() || !is_word(text[i + 30]))) {
            out += "msg_kv@";
            i += 30;
            continue;
        }
        if (word_start && text[i] >= 'a' && text[i] <= 'z') {
            std::size_t p = run(text, i, 64, [](char c) { return c >= 'a' && c <= 'z'; });
            if (i + p < text.size() && text[i + p] == '_') {
                std::size_t start = i + p + 1;
                if (run(text, start, 24, is_hex) == 24 &&
                    (start + 24 >= text.size() || !is_word(text[start + 24]))) {
                    out.append(text, i, p);
                    out += "_@";
                    i = start + 24;
                    continue;
                }
                // Short ids get the mark "@6", which keeps them distinct from "toolu_" with 24 hex
                // digits, marked "@".
                if (std::string_view(text.data() + i, p) == "toolu" &&
                    run(text, start, 6, is_id_char) == 6 &&
                    (start + 6 >= text.size() || !is_word(text[start + 6]))) {
                    out += "toolu_@6";
                    i = start + 6;
                    continue;
                }
            }
            // The whole letter run can be copied at once, since no id may start in the middle of a
            // word.
            out.append(text, i, p);
            i += p;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace korv_test
