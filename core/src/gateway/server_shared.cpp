// The gateway's shared state, the activity log and the call record.

#include "korv/gateway/server.hpp"

#include "korv/config/keys.hpp"
#include "korv/base/text.hpp"

namespace korv {
namespace {

// Keys are kept trimmed and never blank; a provider left without any has no entry.
std::vector<std::string> usable_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> kept;
    for (const std::string& k : keys) {
        std::string_view t = text::trim(k);
        if (!t.empty()) kept.emplace_back(t);
    }
    return kept;
}

}  // namespace

std::shared_ptr<Shared> Shared::create(Config config) {
    return create(std::move(config), keys::get);
}

// Same as the full form with default HTTP client settings; only the source of the keys is the
// caller's choice.
std::shared_ptr<Shared> Shared::create(Config config, const KeyReader& read_keys) {
    return create(std::move(config), read_keys, HttpClientSettings{});
}

// Nothing else holds the new object yet, so its maps are filled without taking their locks. A
// provider for which read_keys yields nothing, or only blank keys, gets no entry, and keys_for
// then answers with an empty list.
std::shared_ptr<Shared> Shared::create(Config config, const KeyReader& read_keys, HttpClientSettings client_settings) {
    std::shared_ptr<Shared> s(new Shared());
    for (const Provider& p : config.providers) {
        if (auto keys = read_keys(p.id)) {
            auto kept = usable_keys(*keys);
            if (!kept.empty()) s->keys_[p.id] = std::move(kept);
        }
    }
    // Must come before config is moved from below: both loops still read its providers.
    for (const Provider& p : config.providers) s->starts_[p.id] = p.active;
    s->client_ = std::make_shared<HttpClient>(std::move(client_settings));
    s->config_ = std::make_shared<const Config>(std::move(config));
    return s;
}

// Hands out a snapshot that stays whole for as long as the caller holds it, even if set_config
// replaces the current one in the meantime.
std::shared_ptr<const Config> Shared::config() const {
    std::shared_lock lock(config_lock_);
    return config_;
}

void Shared::set_config(Config config) {
    // Built before the lock is taken, so readers wait only for a pointer swap. It is also declared
    // before the lock, so it is destroyed after it, and with it this function's hold on the old
    // snapshot.
    auto next = std::make_shared<const Config>(std::move(config));
    std::unique_lock lock(config_lock_);
    config_.swap(next);
    // The old snapshot is released after the lock, by whoever holds it last.
}

// Returns a copy, so the caller can go through the keys without the lock while set_keys replaces
// them.
std::vector<std::string> Shared::keys_for(std::string_view provider_id) const {
    std::shared_lock lock(keys_lock_);
    auto it = keys_.find(provider_id);
    return it == keys_.end() ? std::vector<std::string>{} : it->second;
}

// Replaces the provider's whole list. For example {" a ", ""} is stored as {"a"}, while {"  "}
// removes the entry.
void Shared::set_keys(std::string_view provider_id, std::vector<std::string> keys) {
    std::vector<std::string> kept = usable_keys(keys);
    std::unique_lock lock(keys_lock_);
    if (kept.empty()) {
        auto it = keys_.find(provider_id);
        if (it != keys_.end()) keys_.erase(it);
    } else {
        keys_.insert_or_assign(std::string(provider_id), std::move(kept));
    }
}

std::uint64_t Shared::key_start(std::string_view provider_id) const {
    std::shared_lock lock(starts_lock_);
    auto it = starts_.find(provider_id);
    return it == starts_.end() ? 0 : it->second;
}

// The index is stored as given, without comparing it to the number of keys, so a reader has to
// bring it into range itself.
void Shared::set_key_start(std::string_view provider_id, std::uint64_t index) {
    std::unique_lock lock(starts_lock_);
    starts_.insert_or_assign(std::string(provider_id), index);
}

namespace {

// A provider's error text can be megabytes; the log keeps the start of it,
// cut where a character begins.
void keep_short(std::optional<std::string>& text) {
    if (!text || text->size() <= Shared::error_text_limit) return;
    // The byte at cut is the first one dropped. If a two-byte character sits at limit - 1 and
    // limit, that byte is a continuation byte and the cut moves back to limit - 1, dropping the
    // character whole.
    std::size_t cut = Shared::error_text_limit;
    while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
    text->resize(cut);
    text->append("\u2026");
    // resize keeps the old capacity, so without this a shortened entry could go on holding
    // megabytes.
    text->shrink_to_fit();
}

}  // namespace

void Shared::record(LogEntry entry) {
    // Shortened before the lock, so a huge error text does not hold up other users of the log.
    keep_short(entry.error);
    std::lock_guard lock(log_lock_);
    while (log_.size() >= log_capacity) log_.pop_front();
    log_.push_back(std::move(entry));
    // Raised by clear_log too. The size alone would not show a change: at capacity, each new entry
    // pushes out an old one.
    log_version_.fetch_add(1, std::memory_order_release);
}

std::vector<LogEntry> Shared::recent() const {
    std::lock_guard lock(log_lock_);
    // Copied in reverse, so the newest entry comes first.
    return {log_.rbegin(), log_.rend()};
}

void Shared::clear_log() {
    std::lock_guard lock(log_lock_);
    log_.clear();
    log_version_.fetch_add(1, std::memory_order_release);
}

// A key shorter than min_length leaves key_ empty, which the call operator takes to mean that
// there is nothing to replace.
KeyMask::KeyMask(std::string_view key) {
    if (key.size() < min_length) return;
    key_ = std::string(key);
    shown_ = keys::mask(key);
}

std::string KeyMask::operator()(std::string text) const {
    if (key_.empty()) return text;
    // The search goes on behind the inserted mask, so the mask itself is never searched. With a
    // match at 5 and a mask of 8 characters, the next search starts at 13.
    for (std::size_t at = text.find(key_); at != std::string::npos; at = text.find(key_, at + shown_.size()))
        text.replace(at, key_.size(), shown_);
    return text;
}

// The route and provider are kept as plain pointers, so they must outlive the call. When they
// belong to the given config, the snapshot held in the call takes care of that.
Call Call::resolved(std::string requested_model, std::shared_ptr<const Config> config, const Route& route,
                    const Provider& provider) {
    Call call;
    call.requested_model = std::move(requested_model);
    call.route = &route;
    call.provider = &provider;
    call.kind = provider.kind_for(route.model);
    call.config = std::move(config);
    return call;
}

namespace {
const std::string& or_empty(const std::string* s) {
    // Static, so the returned reference stays valid after the call.
    static const std::string empty;
    return s ? *s : empty;
}
}  // namespace

const std::string& Call::provider_name() const { return or_empty(provider ? &provider->name : nullptr); }
const std::string& Call::route_label() const { return or_empty(route ? &route->label : nullptr); }
const std::string& Call::upstream_model() const { return or_empty(route ? &route->model : nullptr); }

LogEntry Call::entry(std::uint16_t status, std::uint64_t input_tokens, std::uint64_t output_tokens,
                     std::optional<std::string> error) const {
    // The wall clock dates the entry and the steady clock measures the duration, so setting the
    // system time does not distort elapsed_ms.
    return entry_at(std::chrono::system_clock::now(), std::chrono::steady_clock::now(), status,
                    input_tokens, output_tokens, std::move(error));
}

LogEntry Call::entry_at(std::chrono::system_clock::time_point wall,
                        std::chrono::steady_clock::time_point mono, std::uint16_t status,
                        std::uint64_t input_tokens, std::uint64_t output_tokens,
                        std::optional<std::string> error) const {
    using namespace std::chrono;
    LogEntry e;
    auto secs = duration_cast<seconds>(wall.time_since_epoch()).count();
    // Before 1970 the clock is not to be trusted: record 0.
    e.at = secs < 0 || wall.time_since_epoch().count() < 0 ? 0 : static_cast<std::uint64_t>(secs);
    e.requested_model = requested_model;
    // The names are copied, so the entry can outlive the config snapshot they come from.
    e.route_label = route_label();
    e.provider_name = provider_name();
    e.upstream_model = upstream_model();
    // Cut to whole milliseconds, so 1.9996 s becomes 1999. A mono earlier than started gives 0
    // instead of wrapping to a huge unsigned number.
    auto elapsed = duration_cast<milliseconds>(mono - started).count();
    e.elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    e.retry_note = retry_note;
    e.streamed = streamed;
    e.status = status;
    e.input_tokens = input_tokens;
    e.output_tokens = output_tokens;
    e.error = std::move(error);
    return e;
}

}  // namespace korv
