/*
 * Holds the picker's rules as plain functions over strings and provider data, plus the queue that
 * limits how many tests run at once. The search text is split into lower-case terms, which then
 * filter and order the provider's models. Ticked models that become routes get a guessed family
 * and a readable label from their id. The queue hands out ids up to its limit and relies on its
 * caller to report each finished test, which frees a slot for the next.
 */
#include "screens/picker/picker_rules.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <utility>

namespace korvane::app {

namespace {

// Full Unicode lower-casing of UTF-8 text.
QString lowered(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toLower();
}

// The needles must be lower-case, because the callers pass lowered text and the comparison is
// case-sensitive.
bool contains_any(const QString& text, std::initializer_list<const char*> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* n) { return text.contains(QLatin1String(n)); });
}

// The piece with its first character (one code point) upper-cased.
QString capitalised(const QString& piece) {
    // A character outside the basic plane takes two UTF-16 units, which must be upper-cased
    // together. The piece must not be empty; pick_label ensures this by skipping empty parts.
    qsizetype first = piece.at(0).isHighSurrogate() && piece.size() > 1 ? 2 : 1;
    return piece.left(first).toUpper() + piece.mid(first);
}

}  // namespace

korv::Tier guess_family(std::string_view model) {
    const QString text = lowered(model);
    // The order decides ids that match both lists: "gemini-2.5-pro" contains "-pro" and also
    // "mini", and gets opus because this test comes first.
    if (contains_any(text, {"opus", "-pro", "large", "max", "405b"})) return korv::Tier::opus;
    if (contains_any(text, {"haiku", "mini", "flash", "lite", "small", "nano", "8b", "7b", "3b"}))
        return korv::Tier::haiku;
    return korv::Tier::sonnet;
}

// For example, "meta-llama/llama-3.1-8b:free" loses its suffix, then everything up to the last
// slash, and "llama-3.1-8b" becomes "Llama 3.1 8b (free)".
std::string pick_label(std::string_view model) {
    constexpr std::string_view free_suffix = ":free";
    std::string_view base = model;
    const bool free = base.size() >= free_suffix.size() && base.ends_with(free_suffix);
    if (free) base.remove_suffix(free_suffix.size());

    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);

    QString rest = QString::fromUtf8(base.data(), static_cast<qsizetype>(base.size()));
    rest.replace(QLatin1Char('_'), QLatin1Char('-'));
    QStringList words;
    for (const QString& piece : rest.split(QLatin1Char('-'), Qt::SkipEmptyParts))
        words << capitalised(piece);
    QString label = words.join(QLatin1Char(' '));
    if (free) label += QStringLiteral(" (free)");
    // An id such as "vendor/" leaves no words, so the id itself serves as the label.
    if (label.isEmpty()) return std::string(model);
    return label.toStdString();
}

std::vector<QString> search_terms(const QString& search) {
    std::vector<QString> terms;
    QString term;
    for (QChar c : search.toLower()) {
        if (c.isSpace()) {
            // Runs of spaces yield no empty terms: "GPT  4o" gives "gpt" and "4o". exchange() also
            // resets the term for the next word.
            if (!term.isEmpty()) terms.push_back(std::exchange(term, {}));
        } else {
            term += c;
        }
    }
    if (!term.isEmpty()) terms.push_back(std::move(term));
    return terms;
}

// A model must contain all terms, in any order; without terms every model matches. Usable models
// come first, each group in byte order of the ids.
std::vector<std::string> match_models(const korv::Provider& provider,
                                      const std::vector<QString>& terms) {
    // The pointers lead into provider.models, so sorting moves no strings. The flag is negated
    // because false sorts before true.
    std::vector<std::pair<bool, const std::string*>> order;  // (not usable, id)
    order.reserve(provider.models.size());
    for (const std::string& id : provider.models) order.emplace_back(!provider.model_usable(id), &id);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return *a.second < *b.second;
    });

    std::vector<std::string> matches;
    for (const auto& [off, id] : order) {
        if (!terms.empty()) {
            const QString text = lowered(*id);
            if (!std::all_of(terms.begin(), terms.end(),
                             [&](const QString& t) { return text.contains(t); }))
                continue;
        }
        matches.push_back(*id);
    }
    return matches;
}

bool is_free_model(std::string_view model) {
    return model.ends_with(":free") || model.find("-free") != std::string_view::npos;
}

QString plural(std::size_t count) { return count == 1 ? QString() : QStringLiteral("s"); }

QString picks_saved_toast(std::size_t added, std::size_t removed) {
    if (added > 0 && removed > 0)
        return QStringLiteral("Added %1, removed %2.").arg(added).arg(removed);
    if (added > 0)
        return QStringLiteral("Added %1 model%2. They're in Claude's and Codex's model lists.")
            .arg(added)
            .arg(plural(added));
    if (removed > 0) return QStringLiteral("Removed %1 model%2.").arg(removed).arg(plural(removed));
    return QStringLiteral("No change.");
}

PickTestQueue::PickTestQueue(std::vector<std::string> ids) : ids_(std::move(ids)) {}

std::vector<std::string> PickTestQueue::take_ready() {
    std::vector<std::string> ready;
    // Ids are taken from the back, which makes removal cheap and means an ascending list is tested
    // from its end.
    while (in_flight_ < max_in_flight && !ids_.empty()) {
        ready.push_back(std::move(ids_.back()));
        ids_.pop_back();
        ++in_flight_;
    }
    return ready;
}

void PickTestQueue::finished() {
    if (in_flight_ > 0) --in_flight_;
}

// Empties the waiting ids and returns them. Tests in flight still count until finished() is called
// for each.
std::vector<std::string> PickTestQueue::drop_pending() { return std::exchange(ids_, {}); }

}  // namespace korvane::app
