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

// Strings that put each thing a string scan stops at (escapes, control
// bytes, UTF-8 of every length, UTF-8 broken in every way) at every offset
// across the 32- and 64-byte blocks the scans read, among plain and among
// multi-byte text, ending just before the quote, and strings of every length
// around the block sizes, ending at the text's end, cut there, or not.
std::vector<std::string> block_edge_texts();

// A string holding one pair of bytes, each pair whose first byte is not
// ASCII, placed across a block edge; three- and four-byte sequences the same
// way, their bytes picked at the edges of each rule.
std::vector<std::string> utf8_edge_texts();

}  // namespace korv_test
