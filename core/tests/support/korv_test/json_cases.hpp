#pragma once
// JSON texts for checking a one-pass reader against json::parse: a table of
// tricky texts (valid and not) and mutations of realistic requests.

#include <cstddef>
#include <string>
#include <vector>

namespace korv_test {

// Tricky texts: white space everywhere, every escape, odd numbers, nesting
// at and past the depth bound, keys given twice, bad UTF-8, cut texts.
std::vector<std::string> tricky_json_texts();

// `n` texts made from small coding-agent requests by random edits (bytes
// replaced, inserted, removed, ranges repeated, texts cut); deterministic.
std::vector<std::string> mutated_requests(std::size_t n, unsigned long long seed = 1);

}  // namespace korv_test
