// Reading a provider's model list: the reply parsers and the merge of the
// lists of several signed-in accounts.

#include <algorithm>
#include <limits>
#include <set>

#include "korv/text.hpp"
#include "korv/upstream.hpp"

namespace korv::upstream {

namespace {

// The members an entry must have to be worth keeping.
bool has_content(const ModelInfo& m) {
    return !m.endpoints.empty() || m.off || m.no_reasoning || m.max_output.has_value();
}

void sort_unique(std::vector<std::string>& ids) {
    // std::string compares as unsigned bytes, which is the order wanted.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The element list of a model-list document: "data" when present, else
// "models", else the document itself. The first present member decides,
// whatever it holds; nullptr when that is not an array.
const json::array* elements_of(const json::value& doc) {
    const json::value* list = &doc;
    if (doc.is_object()) {
        if (const json::value* data = json::get(doc, "data")) {
            list = data;
        } else if (const json::value* models = json::get(doc, "models")) {
            list = models;
        }
    }
    return list->is_array() ? &list->get_array() : nullptr;
}

// The id of an element for the id list, or nothing when it is skipped.
std::optional<std::string_view> listed_id(const json::value& element) {
    if (element.is_string()) return std::string_view(element.get_string());
    if (!element.is_object()) return std::nullopt;
    const json::object& o = element.get_object();
    if (const json::value* vis = json::get(o, "visibility")) {
        if (vis->is_string() && vis->get_string() != "list") return std::nullopt;
    }
    for (std::string_view member : {"slug", "id", "name"}) {
        if (const json::value* v = json::get(o, member)) return json::str(v);
    }
    return std::nullopt;
}

// The id of an element for the facts: "id", else "slug".
std::optional<std::string_view> fact_id(const json::value& element) {
    if (!element.is_object()) return std::nullopt;
    for (std::string_view member : {"id", "slug"}) {
        if (const json::value* v = json::get(element, member)) return json::str(v);
    }
    return std::nullopt;
}

ModelInfo facts_of(const json::value& element) {
    ModelInfo m;
    if (const json::array* eps = json::get_array(element, "supported_endpoints")) {
        for (const json::value& e : *eps) {
            std::optional<std::string_view> path = json::str(&e);
            if (path && !path->empty() && path->front() == '/') m.endpoints.emplace_back(*path);
        }
    }
    m.off = json::str(json::pointer(element, "/policy/state")) == std::optional<std::string_view>("disabled");
    const json::value* supports = json::pointer(element, "/capabilities/supports");
    if (supports && supports->is_object()) {
        const json::object& s = supports->get_object();
        m.no_reasoning = !s.contains("reasoning_effort") && !s.contains("max_thinking_budget");
    }
    // A cap beyond 32 bits is no cap we can honour; wrapping it would turn a
    // huge limit into a tiny one, so it is ignored.
    std::optional<std::uint64_t> cap =
        json::count(json::pointer(element, "/capabilities/limits/max_output_tokens"));
    if (cap && *cap <= std::numeric_limits<std::uint32_t>::max()) {
        m.max_output = static_cast<std::uint32_t>(*cap);
    }
    return m;
}

std::optional<json::value> parse_body(std::string_view body) {
    Result<json::value> doc = json::parse(body);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

std::optional<std::vector<std::string>> parse_models(std::string_view body) {
    std::optional<json::value> doc = parse_body(body);
    if (!doc) return std::nullopt;
    const json::array* elements = elements_of(*doc);
    if (!elements) return std::nullopt;
    std::vector<std::string> ids;
    for (const json::value& e : *elements) {
        if (std::optional<std::string_view> id = listed_id(e)) ids.emplace_back(*id);
    }
    sort_unique(ids);
    return ids;
}

std::optional<ModelList> parse_model_list(std::string_view body) {
    std::optional<std::vector<std::string>> ids = parse_models(body);
    if (!ids) return std::nullopt;
    std::optional<json::value> doc = parse_body(body);
    const json::array* elements = doc ? elements_of(*doc) : nullptr;
    if (!elements) return std::nullopt;

    ModelList out;
    std::set<std::string, std::less<>> not_chat;
    for (const json::value& e : *elements) {
        std::optional<std::string_view> id = fact_id(e);
        if (!id) continue;
        const json::value* type = json::pointer(e, "/capabilities/type");
        if (type && type->is_string() && type->get_string() != "chat") {
            not_chat.emplace(*id);
            continue;
        }
        ModelInfo facts = facts_of(e);
        std::string key(*id);
        auto it = out.info.find(key);
        if (it == out.info.end()) {
            out.info.emplace(std::move(key), std::move(facts));
        } else {
            // A repeated id: it stays off only when every listing says so.
            it->second.off = it->second.off && facts.off;
            if (it->second.endpoints.empty()) it->second.endpoints = std::move(facts.endpoints);
        }
    }
    std::erase_if(out.info, [](const auto& entry) { return !has_content(entry.second); });
    std::erase_if(*ids, [&](const std::string& id) { return not_chat.contains(id); });
    out.ids = std::move(*ids);
    return out;
}

ModelList merge_lists(const std::vector<ModelList>& lists) {
    ModelList merged;
    std::set<std::string, std::less<>> usable;
    for (const ModelList& list : lists) {
        for (const std::string& id : list.ids) {
            auto own = list.info.find(id);
            const ModelInfo facts = own == list.info.end() ? ModelInfo{} : own->second;
            if (!facts.off) usable.insert(id);
            ModelInfo& m = merged.info[id];
            if (m.endpoints.empty()) m.endpoints = facts.endpoints;
            m.no_reasoning = m.no_reasoning || facts.no_reasoning;
            if (!m.max_output) m.max_output = facts.max_output;
            merged.ids.push_back(id);
        }
    }
    sort_unique(merged.ids);
    // Off only when every account that listed the model has it off.
    for (auto& [id, m] : merged.info) m.off = !usable.contains(id);
    std::erase_if(merged.info, [](const auto& entry) { return !has_content(entry.second); });
    return merged;
}

std::string reply_text(const json::value& message) {
    std::string joined;
    if (const json::array* content = json::get_array(message, "content")) {
        for (const json::value& block : *content) {
            if (std::optional<std::string_view> t = json::str(block, "text")) joined += *t;
        }
    }
    std::string_view trimmed = text::trim(joined);
    if (trimmed.empty()) return "(empty reply, but the model answered)";
    return std::string(text::first_scalars(trimmed, 80));
}

}  // namespace korv::upstream
