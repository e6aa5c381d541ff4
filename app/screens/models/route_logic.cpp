/*
 * Turns the route form's text into values a configuration can store, and edits the route list of a
 * configuration supplied by the caller. Nothing is remembered between calls and no widget is
 * touched, so results depend only on the arguments. For a new route, new_route_defaults supplies
 * the starting values, suggestions and pretty_label help to fill the fields, parse_max_output
 * checks the cap, and routes::put stores the result. The edits do nothing when their id is not
 * found, except put, which appends.
 */
#include "screens/models/route_logic.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace korvane::app {

namespace {

// The first character in upper case (full case mapping, so "ß" becomes
// "SS"), then the rest exactly as written.
QString capitalised(const QString& piece) {
    if (piece.isEmpty()) return piece;
    // A character outside the basic plane takes two QChars, and both must go to toUpper together;
    // half a pair has no upper case.
    const qsizetype first = (piece.size() > 1 && piece.at(0).isHighSurrogate() && piece.at(1).isLowSurrogate()) ? 2 : 1;
    return piece.left(first).toUpper() + piece.mid(first);
}

// Only a whole piece matches the table, in any letter case: "GPT" and "gpt" give "GPT", while
// "gpt4" is not listed and becomes "Gpt4".
QString rewrite_piece(const QString& piece) {
    static const std::array<std::pair<const char*, const char*>, 4> kWords = {{
        {"ai", "AI"}, {"deepseek", "DeepSeek"}, {"gpt", "GPT"}, {"glm", "GLM"},
    }};
    const QString lower = piece.toLower();
    for (const auto& [from, to] : kWords) {
        if (lower == QLatin1String(from)) return QString::fromLatin1(to);
    }
    return capitalised(piece);
}

// QChar::isDigit also accepts digits of other scripts, for which subtracting '0' in
// parse_max_output would give a wrong value.
bool ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

}  // namespace

// Drops everything up to the last slash, sets a ":free" ending aside, then splits and rewrites the
// rest. "deepseek/deepseek-chat:free" becomes "DeepSeek Chat (free)". Dots do not split, so
// "glm-4.5" gives "GLM 4.5".
std::string pretty_label(std::string_view model) {
    if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
    constexpr std::string_view kFree = ":free";
    const bool free = model.size() >= kFree.size() && model.substr(model.size() - kFree.size()) == kFree;
    if (free) model.remove_suffix(kFree.size());

    QStringList pieces;
    std::size_t start = 0;
    // Runs one step past the last character to close the final piece; the end test comes first so
    // that model[i] stays in range. Empty pieces are skipped, so "a--b" gives "A B".
    for (std::size_t i = 0; i <= model.size(); ++i) {
        if (i == model.size() || model[i] == '-' || model[i] == '_' || model[i] == ' ') {
            if (i > start) {
                const auto part = model.substr(start, i - start);
                pieces << rewrite_piece(QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size())));
            }
            start = i + 1;
        }
    }
    QString label = pieces.join(QLatin1Char(' '));
    if (free) label += QStringLiteral(" (free)");
    return label.toStdString();
}

// "64,000" and "+64_000" both give 64000. A lone "," counts as empty and so means no cap, while "1
// 000" is refused because only outer spaces are trimmed.
korv::Result<std::optional<std::uint32_t>> parse_max_output(const QString& text) {
    QString digits = text.trimmed();
    digits.remove(QLatin1Char(','));
    digits.remove(QLatin1Char('_'));
    if (digits.isEmpty()) return std::optional<std::uint32_t>{};

    qsizetype i = digits.startsWith(QLatin1Char('+')) ? 1 : 0;
    if (i == digits.size()) return korv::fail(kMaxOutputMessage);
    std::uint64_t value = 0;
    for (; i < digits.size(); ++i) {
        if (!ascii_digit(digits.at(i))) return korv::fail(kMaxOutputMessage);
        value = value * 10 + static_cast<std::uint64_t>(digits.at(i).unicode() - u'0');
        // Checked at each digit, not after the loop: value is below 2^32 before every
        // multiplication, so the 64-bit sum cannot wrap however long the input is.
        if (value > std::numeric_limits<std::uint32_t>::max()) return korv::fail(kMaxOutputMessage);
    }
    if (value < 256) return korv::fail(kMaxOutputMessage);
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(value)};
}

RouteDefaults new_route_defaults(const korv::Config& config) {
    RouteDefaults d;
    if (!config.providers.empty()) d.provider = config.providers.front().id;
    d.tier = korv::Tier::sonnet;
    d.family_default = false;
    // If Sonnet has a default and Opus has none, the route starts as Opus with the flag on. If all
    // three have one, it stays Sonnet with the flag off, so saving it displaces no default.
    for (const korv::Tier tier : {korv::Tier::sonnet, korv::Tier::opus, korv::Tier::haiku}) {
        if (config.family_default(tier) == nullptr) {
            d.tier = tier;
            d.family_default = true;
            break;
        }
    }
    return d;
}

std::vector<std::string> suggestions(const std::vector<std::string>& models, const QString& typed) {
    const QString filter = typed.toLower();
    std::vector<std::string> shown;
    std::size_t taken = 0;
    for (const std::string& id : models) {
        if (taken == kMaxSuggestions) break;
        const QString lower = QString::fromStdString(id).toLower();
        // An empty filter is contained in every id, so an empty field yields the first ids of the
        // list.
        if (!lower.contains(filter)) continue;
        ++taken;
        // The id already typed counts towards the 40 but is not offered again.
        if (lower != filter) shown.push_back(id);
    }
    return shown;
}

namespace routes {

void move(korv::Config& config, std::string_view id, Direction direction) {
    auto& list = config.routes;
    const auto it = std::find_if(list.begin(), list.end(), [&](const korv::Route& r) { return r.id == id; });
    if (it == list.end()) return;
    const auto i = static_cast<std::size_t>(it - list.begin());
    // The index is unsigned, so the bound is tested before subtracting; the first route has no
    // upper neighbour.
    if (direction == Direction::up && i > 0) std::swap(list[i], list[i - 1]);
    if (direction == Direction::down && i + 1 < list.size()) std::swap(list[i], list[i + 1]);
}

void remove(korv::Config& config, std::string_view id) {
    std::erase_if(config.routes, [&](const korv::Route& r) { return r.id == id; });
}

void put(korv::Config& config, const korv::Route& route) {
    if (korv::Route* existing = config.route(route.id)) {
        *existing = route;
    } else {
        config.routes.push_back(route);
    }
    // Comes after the store, so that the id names a route in the list even when it was just
    // appended.
    if (route.family_default) config.set_family_default(route.id);
}

void mark_off(korv::Config& config, std::string_view provider_id, const std::string& model) {
    // Indexing creates the entry for a model that has no info yet.
    if (korv::Provider* p = config.provider(provider_id)) p->model_info[model].off = true;
}

}  // namespace routes

// A route refers to its provider by id only, so the lookup can fail and the route still needs a
// text to show.
std::string provider_name(const korv::Config& config, const korv::Route& route) {
    const korv::Provider* p = config.provider(route.provider);
    return p != nullptr ? p->name : std::string("missing provider");
}

std::string route_detail(const korv::Config& config, const korv::Route& route) {
    std::string line = provider_name(config, route) + " \u00b7 " + route.model;
    if (route.max_output) line += " \u00b7 max " + std::to_string(*route.max_output) + " out";
    line += " \u00b7 in Claude: " + route.wire_id();
    return line;
}

}  // namespace korvane::app
