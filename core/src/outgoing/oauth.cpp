/*
 * Keeps the signed-in accounts of a provider as one JSON text in the secret store, and turns an
 * account's tokens into request headers and addresses. access() is the way to usable tokens: under
 * a lock it reads the list with load_all(), picks one account by its position and hands it out if
 * it is fresh enough. The tokens then go to request_headers() for the header fields and to
 * chat_url() or models_url() for the address. Expiry is judged by now(), whose clock can be
 * replaced.
 */
#include "korv/outgoing/oauth.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "korv/base/ids.hpp"
#include "korv/base/json.hpp"
#include "korv/config/keys.hpp"
#include "korv/config/secret_store.hpp"
#include "korv/base/text.hpp"

namespace korv::oauth {

// Held by access() from before it reads the stored accounts until it has its result, so two such
// calls can't work on the same stored record at once.
AsyncMutex REFRESH_LOCK;

namespace {

namespace asio = boost::asio;

constexpr std::string_view not_signed_in =
    "Not signed in. Open Korvane \u203A Providers and sign in.";

// The members that tokens_from() reads and to_json() writes. A member added there belongs here
// too, or a record that gives it twice would be accepted with the last value.
constexpr std::string_view known_keys[] = {"access_token", "refresh_token", "id_token",
                                           "account_id",   "email",         "plan",
                                           "expires_at",   "api_base"};

std::string item_account(std::string_view provider_id) {
    return "oauth:" + std::string(provider_id);
}

// Finds a known key given twice in an account record: the root object, or
// an object directly inside the root array. The value reader keeps only the
// last of two equal keys, so this has to look at the text itself.
class RepeatedKeyScan : public json::KeyScan {
public:
    bool repeated = false;

    void object_begin() override {
        // A level is a record if it is the root object, or an object whose only parent is the root
        // array. In [{"email":"a","x":{"plan":1,"plan":2}}] the outer object counts, but the
        // repeated "plan" sits one level deeper and is ignored.
        bool record = levels_.empty() || (levels_.size() == 1 && !levels_[0].object);
        levels_.push_back({true, record});
    }
    void object_end() override { levels_.pop_back(); }
    void array_begin() override { levels_.push_back({false, false}); }
    void array_end() override { levels_.pop_back(); }
    void key(std::string_view key, bool again) override {
        // Levels are pushed and popped in step with the text, so the last one is the object this
        // key belongs to.
        if (!again || !levels_.back().record) return;
        if (std::find(std::begin(known_keys), std::end(known_keys), key) == std::end(known_keys)) return;
        repeated = true;
        stop();
    }

private:
    struct Level {
        bool object;
        bool record;
    };
    std::vector<Level> levels_;
};

bool repeats_known_key(std::string_view text) {
    RepeatedKeyScan scan;
    json::scan_keys(text, scan);
    return scan.repeated;
}

// A string member: absent is fine (the caller decides), anything but a
// string is not.
bool read_string(const json::object& o, std::string_view key, std::optional<std::string>& out,
                 bool null_allowed) {
    const json::value* v = json::get(o, key);
    if (!v) return true;
    // Leaves out unset, just as for an absent key. optional_string() writes a missing value as
    // null, so this is needed to read back what was saved.
    if (v->is_null() && null_allowed) return true;
    if (!v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
}

// All or nothing: one member of the wrong type refuses the whole record. access_token,
// refresh_token, account_id and expires_at must be present; id_token may be absent, giving "", but
// not null; email, plan and api_base may be absent or null. Strings are not checked for content,
// so an empty access_token is accepted.
std::optional<Tokens> tokens_from(const json::value& v) {
    if (!v.is_object()) return std::nullopt;
    const json::object& o = v.get_object();
    std::optional<std::string> access, refresh, id, account;
    Tokens t;
    if (!read_string(o, "access_token", access, false) || !access) return std::nullopt;
    if (!read_string(o, "refresh_token", refresh, false) || !refresh) return std::nullopt;
    if (!read_string(o, "id_token", id, false)) return std::nullopt;
    if (!read_string(o, "account_id", account, false) || !account) return std::nullopt;
    if (!read_string(o, "email", t.email, true)) return std::nullopt;
    if (!read_string(o, "plan", t.plan, true)) return std::nullopt;
    if (!read_string(o, "api_base", t.api_base, true)) return std::nullopt;
    std::optional<std::uint64_t> expires = json::count(o, "expires_at");
    if (!expires) return std::nullopt;
    t.access_token = std::move(*access);
    t.refresh_token = std::move(*refresh);
    t.id_token = id.value_or("");
    t.account_id = std::move(*account);
    t.expires_at = *expires;
    return t;
}

json::value optional_string(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return json::string(*s);
}

json::object to_json(const Tokens& t) {
    json::object o;
    o["access_token"] = t.access_token;
    o["refresh_token"] = t.refresh_token;
    o["id_token"] = t.id_token;
    o["account_id"] = t.account_id;
    o["email"] = optional_string(t.email);
    o["plan"] = optional_string(t.plan);
    o["expires_at"] = t.expires_at;
    o["api_base"] = optional_string(t.api_base);
    return o;
}

std::uint64_t system_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // time that makes every token look expired.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::mutex g_clock_mutex;
std::function<std::uint64_t()> g_clock;  // guarded by g_clock_mutex

// The account's own API address without its trailing "/" characters, when
// requests of this account go there instead of the provider's.
std::optional<std::string> own_base(const Provider& provider, const Tokens& tokens) {
    // Without a value the callers fall back to the provider's own address, so this is the one
    // place that decides whose address is used. An api_base stored for another sign-in type has no
    // effect.
    if (provider.oauth != OAuth::copilot || !tokens.api_base) return std::nullopt;
    std::string base = *tokens.api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

std::string Tokens::label() const { return email ? *email : account_id; }

Result<Login> Login::begin() { return fail(std::string(sign_in_notice)); }

Result<CopilotLogin> CopilotLogin::begin() { return fail(std::string(sign_in_notice)); }

// An empty list can mean nothing stored, blank text, broken JSON, a repeated known key or an
// unreadable entry, and the caller can't tell which. Since save_all() replaces the whole item,
// saving a list built on an empty result overwrites whatever was there.
std::vector<Tokens> load_all(std::string_view provider_id) {
    std::optional<std::string> stored = keys::read_raw(item_account(provider_id));
    if (!stored || text::is_blank(*stored)) return {};
    // Not trimmed: only JSON white space may surround the value.
    Result<json::value> doc = json::parse(*stored);
    if (!doc || repeats_known_key(*stored)) return {};
    std::vector<Tokens> accounts;
    if (doc->is_array()) {
        for (const json::value& e : doc->get_array()) {
            std::optional<Tokens> t = tokens_from(e);
            // One unreadable entry hides them all.
            if (!t) return {};
            accounts.push_back(std::move(*t));
        }
        return accounts;
    }
    // A lone object is read as a list of one account. save_all() writes an array even for a single
    // account, so this form is gone after the next save.
    if (std::optional<Tokens> t = tokens_from(*doc)) accounts.push_back(std::move(*t));
    return accounts;
}

Status save_all(std::string_view provider_id, const std::vector<Tokens>& accounts) {
    // No accounts means no item, rather than a stored "[]"; load_all() answers both with an empty
    // list.
    if (accounts.empty()) {
        remove(provider_id);
        return {};
    }
    json::array list;
    for (const Tokens& t : accounts) list.push_back(to_json(t));
    Status written = secret_store()->write(item_account(provider_id), json::compact(list));
    if (!written) return fail("Couldn't save the sign-in in the Keychain: " + written.error());
    return {};
}

void remove(std::string_view provider_id) { secret_store()->remove(item_account(provider_id)); }

std::uint64_t now() {
    std::function<std::uint64_t()> clock;
    {
        std::lock_guard lock(g_clock_mutex);
        clock = g_clock;
    }
    // The copy is called after the lock is released, so a clock that itself calls now() or
    // set_clock() doesn't deadlock, and one replaced meanwhile stays alive until its call ends.
    return clock ? clock() : system_now();
}

// An empty function brings back the system clock.
void set_clock(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

Result<Tokens> refresh(const std::shared_ptr<HttpClient>&, const Tokens&) {
    return fail(std::string(sign_in_notice));
}

Result<Tokens> copilot_token(const std::shared_ptr<HttpClient>&, const Tokens&) {
    return fail(std::string(sign_in_notice));
}

asio::awaitable<Result<Tokens>> access(std::shared_ptr<HttpClient> client,
                                       std::string provider_id, std::size_t index, OAuth type,
                                       bool force) {
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown. On an error the lock was not obtained, so
    // the return must come before the guard that would release it.
    co_await REFRESH_LOCK.async_lock(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("The request was cancelled.");
    // Takes over the lock obtained above without locking again, and releases it on every way out
    // below.
    AsyncMutex::Guard held(REFRESH_LOCK, std::adopt_lock);

    // Read only once the lock is held, so this call sees what an earlier holder left in the store.
    std::vector<Tokens> accounts = load_all(provider_id);
    if (index >= accounts.size()) co_return fail(std::string(not_signed_in));
    Tokens tokens = accounts[index];
    // Handed out only while more than 120 seconds of its life remain.
    if (!force && tokens.expires_at > 120 && tokens.expires_at - 120 > now()) {
        // With expires_at 1000 this is reached while now() is at most 879; at 880 exactly 120
        // seconds remain and the token counts as stale. The test for more than 120 comes first
        // because the subtraction is unsigned: 100 - 120 would wrap to a huge number and pass an
        // expired token.
        co_return tokens;
    }
    // Runs with the lock still held, so other callers wait until this one has its answer.
    co_return type == OAuth::copilot ? copilot_token(client, tokens) : refresh(client, tokens);
}

std::vector<Header> chatgpt_headers(const Tokens& tokens) {
    return {
        {"authorization", "Bearer " + tokens.access_token},
        {"chatgpt-account-id", tokens.account_id},
        {"originator", "codex_cli_rs"},
        {"user-agent", "codex_cli_rs/0.177.0 (Korvane)"},
        {"version", "0.177.0"},
        {"session_id", new_token().substr(3)},
        {"accept", "text/event-stream"},
    };
}

// Every type other than chat_gpt gets the second list. Names are in lower case here, and the
// values are not checked; account_headers() does that before using them.
std::vector<Header> request_headers(OAuth type, const Tokens& tokens) {
    if (type == OAuth::chat_gpt) return chatgpt_headers(tokens);
    return {
        {"authorization", "Bearer " + tokens.access_token},
        {"editor-version", ""},
        {"editor-plugin-version", ""},
        {"copilot-integration-id", ""},
        {"user-agent", "Korvane"},
        {"openai-intent", "conversation-panel"},
        {"x-initiator", "user"},
    };
}

std::string chat_url(const Provider& provider, const Tokens& tokens) {
    return chat_url(provider, provider.kind, tokens);
}

std::string chat_url(const Provider& provider, Kind wire, const Tokens& tokens) {
    std::optional<std::string> base = own_base(provider, tokens);
    if (!base) return provider.chat_url(wire);
    switch (wire) {
        case Kind::anthropic: return *base + "/v1/messages";
        case Kind::open_ai: return *base + "/chat/completions";
        case Kind::responses: return *base + "/responses";
    }
    // Reached only when wire holds a value that no case names.
    return *base + "/chat/completions";
}

std::string models_url(const Provider& provider, const Tokens& tokens) {
    std::optional<std::string> base = own_base(provider, tokens);
    if (!base) return provider.models_url();
    return *base + "/models";
}

}  // namespace korv::oauth
