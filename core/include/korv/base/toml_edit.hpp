#pragma once
// A small lossless TOML editor: parses a whole TOML 1.0 document, keeps its
// text as it was read, and changes it by splicing whole lines or single
// values, so comments, quoting, blank lines and line endings of everything
// it does not touch come back byte for byte. Other applications' files
// (Codex's "config.toml") are edited through it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korv/base/result.hpp"

namespace korv::toml {

// What a node holds.
enum class Type {
    string,
    integer,
    floating,
    boolean,
    offset_date_time,
    local_date_time,
    local_date,
    local_time,
    array,
    table,
};

// How a table came to exist: only through a deeper header, by its own
// "[header]", through dotted keys, or as an inline "{ ... }" value.
enum class TableForm { implicit, header, dotted, inline_table };

// Date and time fields; which of them count depends on the node's type.
struct DateTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // offset_date_time only
};

// One value or table of a parsed document.
struct Node {
    Type type = Type::table;
    std::string string;  // decoded text
    std::int64_t integer = 0;
    double floating = 0;
    bool boolean = false;
    DateTime date_time;
    TableForm form = TableForm::implicit;  // tables
    bool array_of_tables = false;          // arrays made by "[[header]]"
    bool sealed = false;                   // inside an inline table or a static array
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> entries;  // tables, in file order
    std::vector<std::unique_ptr<Node>> items;                            // arrays

    // The entry of a table, or nullptr.
    const Node* find(std::string_view key) const;
};

using Path = std::vector<std::string>;

// A parsed document with its original text.
class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // Parses TOML text; the error is a readable phrase ending in
    // "at line L, column C".
    static Result<Document> parse(std::string text);

    // The document's text: what was read, with the edits spliced in.
    const std::string& render() const { return text_; }
    // The root table.
    const Node& root() const { return *root_; }
    // The node at a path of table keys, or nullptr (arrays are not entered).
    const Node* find(const Path& path) const;
    // The decoded text of the string at a path; nothing for any other kind.
    std::optional<std::string> string_at(const Path& path) const;

    // Sets key in the table at table_path (the root, or a table with its own
    // header) to a value given as TOML text (see quote, inline_table). An
    // existing plain "key = value" keeps its line and only the value is
    // replaced; an entry written any other way (sub-tables, dotted keys) is
    // removed and the key is appended after the table's last key. New
    // top-level keys always come before the first table header.
    Status set(const Path& table_path, std::string_view key, std::string_view value_text);
    // Removes whatever defines the path: its lines, its header sections and
    // their sub-tables. Nothing to remove is not an error; an entry inside an
    // inline value cannot be removed without rewriting it and is refused.
    Status remove(const Path& path);
    // Makes the path a table with its own header: an implicit table gets a
    // header, anything else there is removed first. A new header goes after
    // the last section inside its parent, or at the end of the file; missing
    // parents stay implicit (no header line of their own). A new header is
    // given one blank line above it, which removing a table takes away again.
    Status ensure_table(const Path& path);

    struct Statement;

private:
    Status replace_text(std::string text);
    std::size_t top_level_insert_pos() const;
    std::size_t table_insert_pos(std::size_t header) const;
    std::string newline() const;
    // Position after the statement ending at pos, adding a line break first
    // when the text ends there without one.
    std::size_t line_end_at(std::string& text, std::size_t pos) const;

    std::string text_;
    std::unique_ptr<Node> root_;
    std::vector<Statement> statements_;
    std::size_t bom_ = 0;
};

// A TOML basic string with every character that needs it escaped.
std::string quote(std::string_view text);
// A key as written: bare when it may be, else quoted.
std::string key_text(std::string_view key);
// A one-line inline table of (key, value text) pairs: { a = 1, b = "x" }.
std::string inline_table(const std::vector<std::pair<std::string, std::string>>& entries);
// An integer's decimal text.
std::string integer_text(std::int64_t v);

}  // namespace korv::toml
