/*
 * Connects Codex to the gateway by editing the user's config.toml, and undoes that again. Each
 * operation parses the file into a document, changes it in memory and replaces the file in one go
 * at the end, so an edit that fails halfway leaves config.toml as it was. Connecting first records
 * the user's own top-level values in a state file, and disconnecting puts them back from it. A
 * separate model catalog is generated from the configured routes, and the status check builds the
 * same values again to see whether what is on disk is out of date.
 */
#include "korv/hookups/codex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "korv/base/paths.hpp"
#include "korv/base/text.hpp"

namespace korv::codex {

namespace {

constexpr std::string_view kProvider = "korvane";
// Its last part must equal kProvider: the code writes through this path but looks the table up by
// that name.
const toml::Path kTable = {"model_providers", "korvane"};

constexpr std::string_view kInstructions =
    "You are Codex, a coding agent. Help the user understand, modify, test, and review code in their "
    "workspace. Follow the user's instructions, use tools when needed, and communicate concise progress "
    "and verification.";

// Follows symbolic links, and any failure of stat counts as absent, a folder that may not be
// searched included.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Creates each missing folder from the top down. For "/a/b" the first round makes "/a", and the
// second finds no further slash and makes "/a/b".
korv::Status mkdirs(const std::string& folder) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        std::string part = folder.substr(0, pos);
        if (part.empty() || part == "/") continue;
        if (::mkdir(part.c_str(), 0777) != 0) {
            // Saved at once, because the stat below may overwrite errno.
            int err = errno;
            struct stat st;
            // A folder that is already there is fine. Anything else under that name is reported as
            // "not a directory", which tells the user more than "exists".
            if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return fail(paths::os_error_text(err == EEXIST ? ENOTDIR : err));
        }
    }
    return {};
}

bool is_table(const toml::Node* n) { return n && n->type == toml::Type::table; }

// Used both to write the entry and to check it in status(), so the two cannot drift apart.
std::string base_url(const Config& config) { return config.base_url() + "/v1"; }

// The prefix marks a model as one of ours. slug_route strips exactly these three characters, and
// disconnect looks for the same prefix, so all three must change together.
std::string slug(const Route& r) { return "kv-" + r.id; }

// The route a "kv-" model names, or nullptr.
const Route* slug_route(const Config& config, const std::optional<std::string>& model) {
    // rfind from position 0 tests only the start of the text. "kv-abc" looks up the route "abc",
    // while "my-kv-abc" is not ours.
    if (!model || model->rfind("kv-", 0) != 0) return nullptr;
    return config.route(std::string_view(*model).substr(3));
}

std::string shape_sentence(std::string_view what) {
    return "Codex's config.toml writes " + std::string(what) +
           " in a form Korvane can't change without losing your text (dotted keys, an inline table, "
           "an array of tables or a plain value). Write it as [" +
           std::string(what) + "] tables, then try again.";
}

// The provider table must be placeable without rewriting the user's text.
korv::Status check_shape(const toml::Document& doc) {
    // Runs before connect and refresh write any file, so a layout refused here leaves everything
    // on disk untouched.
    const toml::Node* mp = doc.find({"model_providers"});
    if (!mp) return {};
    if (!is_table(mp) || mp->form == toml::TableForm::inline_table || mp->form == toml::TableForm::dotted)
        return fail(shape_sentence("model_providers"));
    const toml::Node* k = mp->find(kProvider);
    if (!k) return {};
    if ((is_table(k) && k->form == toml::TableForm::dotted) ||
        (k->type == toml::Type::array && k->array_of_tables))
        return fail(shape_sentence("model_providers.korvane"));
    return {};
}

korv::Status edited(korv::Status st) {
    if (st) return st;
    return fail("Korvane couldn't edit Codex's config.toml (" + st.error() + ").");
}

// Sets a top-level string, or removes the key when there is no value.
korv::Status put_top(toml::Document& doc, std::string_view key, const std::optional<std::string>& value) {
    // No value means that the key was absent when the state was recorded, so restoring it means
    // removing it.
    if (value) return edited(doc.set({}, key, toml::quote(*value)));
    return edited(doc.remove({std::string(key)}));
}

// Keeps a chosen model as long as its route still exists. A model from elsewhere, or a slug whose
// route was deleted, is replaced by the default route; without a default route the model stays as
// it is.
korv::Status apply_model_rule(toml::Document& doc, const Config& config) {
    if (slug_route(config, str_at(doc))) return {};
    const Route* r = default_route(config.routes);
    if (!r) return {};
    return edited(doc.set({}, "model", toml::quote(slug(*r))));
}

json::value before_json(const Before& b) {
    // An absent key is written as null, which read_state turns back into no value.
    auto field = [](const std::optional<std::string>& v) { return v ? json::value(json::string(*v)) : json::value(nullptr); };
    json::object o;
    o["model_provider"] = field(b.model_provider);
    o["model"] = field(b.model);
    o["model_catalog_json"] = field(b.model_catalog_json);
    return o;
}

}  // namespace

std::string home() {
    if (const char* env = std::getenv("CODEX_HOME")) return env;
    return paths::join(paths::real_home(), ".codex");
}

std::string config_path() { return paths::join(home(), "config.toml"); }
std::string data_dir() { return paths::data_dir(); }
std::string state_path() { return paths::join(data_dir(), "codex-state.json"); }
std::string catalog_path() { return paths::join(data_dir(), "codex-models.json"); }
std::string backup_path() { return paths::join(data_dir(), "codex-config.before-korvane.toml"); }

// The result must depend on the config alone: status() builds it again and compares it with the
// file, so anything that varied between calls would make it report an update for ever.
json::value catalog(const Config& config) {
    json::array models;
    for (std::size_t i = 0; i < config.routes.size(); ++i) {
        const Route& r = config.routes[i];
        const Provider* p = config.provider(r.provider);
        json::object e;
        e["slug"] = json::string(slug(r));
        e["display_name"] = json::string(r.label);
        // A route whose provider is not found still gets an entry, with nothing between the
        // parentheses.
        e["description"] = json::string(r.model + " via Korvane (" + (p ? p->name : std::string()) + ")");
        // Stays an empty list for a route without thinking, which also gets no default reasoning
        // level further down.
        json::array levels;
        if (r.thinking) {
            auto level = [](const char* effort, const char* description) {
                json::object l;
                l["effort"] = effort;
                l["description"] = description;
                return l;
            };
            levels.push_back(level("low", "Quick answers, little thinking"));
            levels.push_back(level("medium", "Balanced"));
            levels.push_back(level("high", "Thinks longer on hard problems"));
        }
        e["supported_reasoning_levels"] = std::move(levels);
        e["shell_type"] = "shell_command";
        e["visibility"] = "list";
        e["supported_in_api"] = true;
        // The priority is the route's place in the config, so the order of the routes carries over
        // to the list.
        e["priority"] = static_cast<std::int64_t>(i);
        e["additional_speed_tiers"] = json::array();
        e["service_tiers"] = json::array();
        e["base_instructions"] = json::string(kInstructions);
        e["supports_reasoning_summaries"] = r.thinking;
        e["support_verbosity"] = false;
        e["default_verbosity"] = "low";
        e["apply_patch_tool_type"] = "freeform";
        e["web_search_tool_type"] = "text";
        json::object truncation;
        truncation["mode"] = "tokens";
        truncation["limit"] = std::int64_t{10000};
        e["truncation_policy"] = std::move(truncation);
        e["supports_parallel_tool_calls"] = true;
        e["supports_image_detail_original"] = false;
        std::int64_t window = r.long_context ? 1000000 : 200000;
        e["context_window"] = window;
        e["max_context_window"] = window;
        e["effective_context_window_percent"] = std::int64_t{95};
        e["experimental_supported_tools"] = json::array();
        e["input_modalities"] = json::array{"text", "image"};
        e["supports_search_tool"] = false;
        e["use_responses_lite"] = false;
        if (r.thinking) {
            e["default_reasoning_level"] = "medium";
            e["default_reasoning_summary"] = "auto";
        }
        models.push_back(std::move(e));
    }
    json::object top;
    top["models"] = std::move(models);
    return top;
}

korv::Status write_catalog(const Config& config) {
    auto st = paths::write_private(catalog_path(), json::pretty(catalog(config)));
    if (!st) return fail("Couldn't write the Codex model list: " + st.error());
    return {};
}

// A missing file counts as an empty document, so connect can create the first one. Any other read
// failure is an error, since going on would replace a file that could not be read.
Result<toml::Document> read_doc() {
    std::string path = config_path();
    auto text = paths::read_file(path);
    if (!text) {
        if (text.error == ENOENT) return toml::Document();
        return fail("Couldn't open " + path + ": " + paths::os_error_text(text.error));
    }
    // The conversion changes only invalid bytes, so a difference means the text is not valid
    // UTF-8. Going on with the converted text would write replacement characters into the user's
    // file.
    if (text::lossy_utf8(text.bytes) != text.bytes)
        return fail("Couldn't open " + path + ": the file is not valid UTF-8 text");
    auto doc = toml::Document::parse(std::move(text.bytes));
    if (!doc)
        return fail("Codex's config.toml can't be read (" + doc.error() +
                    "). Fix it or move it aside, then try again.");
    return doc;
}

// Writes a temporary file next to the target and renames it over the target, so a reader finds
// either the old text or the new one, never half of it.
korv::Status write_doc(const toml::Document& doc) {
    std::string path = config_path();
    std::size_t slash = path.rfind('/');
    // A slash at position 0 means that the parent is the root, which needs no creating.
    if (slash != std::string::npos && slash > 0) {
        if (auto st = mkdirs(path.substr(0, slash)); !st) return st;
    }
    // The file carries the gateway token and often the user's own secrets:
    // it keeps the rights it had, and a new one is owner-only.
    mode_t mode = 0600;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string tmp = path + ".korvane-tmp";
    auto failed = [](int err) { return fail("Couldn't write Codex's config: " + paths::os_error_text(err)); };
    // O_TRUNC empties a leftover from an interrupted run, and O_NOFOLLOW makes the open fail if a
    // symbolic link stands at that name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failed(errno);
    // The mode given to open is narrowed by the umask and ignored for a file that already exists,
    // so it is set again here, before any content is written.
    if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        return failed(err);
    }
    const std::string& bytes = doc.render();
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from where it stopped. A signal
    // that interrupts it before anything was written just means another try.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return failed(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename; otherwise a crash could leave the new name pointing at content
    // that never reached the disk.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return failed(err);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
    return {};
}

// Changes the document only; the caller writes it out. The top-level model_provider is left alone,
// so refresh can update the table without making it the active provider.
korv::Status set_entries(toml::Document& doc, const Config& config) {
    // The table has to exist before the loop sets keys in it.
    if (auto st = edited(doc.ensure_table(kTable)); !st) return st;
    const std::pair<std::string_view, std::string> entries[] = {
        {"name", toml::quote("Korvane")},
        {"base_url", toml::quote(base_url(config))},
        {"wire_api", toml::quote("responses")},
        {"http_headers", toml::inline_table({{"x-api-key", toml::quote(config.token)}})},
        {"stream_idle_timeout_ms", toml::integer_text(900000)},
        {"request_max_retries", toml::integer_text(1)},
    };
    for (const auto& [key, value] : entries)
        if (auto st = edited(doc.set(kTable, key, value)); !st) return st;
    return edited(doc.set({}, "model_catalog_json", toml::quote(catalog_path())));
}

// Tries sonnet, then opus, then haiku, and within a tier prefers the family default over the first
// one listed. A plain sonnet route therefore wins over an opus route marked as default. The
// pointer leads into routes and is valid only as long as that vector is unchanged.
const Route* default_route(const std::vector<Route>& routes) {
    for (Tier tier : {Tier::sonnet, Tier::opus, Tier::haiku}) {
        for (const Route& r : routes)
            if (r.tier == tier && r.family_default) return &r;
        for (const Route& r : routes)
            if (r.tier == tier) return &r;
    }
    return nullptr;
}

std::optional<std::string> str_at(const toml::Document& doc) { return doc.string_at({"model"}); }

// A missing, unreadable or malformed record gives an empty result. disconnect then removes the
// keys it would otherwise have restored.
Before read_state() {
    Before b;
    auto text = paths::read_file(state_path());
    if (!text) return b;
    auto v = json::parse(text.bytes);
    if (!v || !v->is_object()) return b;
    const json::object& o = v->as_object();
    // A recorded value is a string or null; any other type makes the whole
    // record untrustworthy, as a bad file would be.
    for (std::string_view key : {"model_provider", "model", "model_catalog_json"}) {
        // A missing key passes and later reads as no value, just like null.
        const json::value* f = o.if_contains(key);
        if (f && !f->is_string() && !f->is_null()) return b;
    }
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        if (auto s = json::str(o, key)) return std::string(*s);
        return std::nullopt;
    };
    b.model_provider = field("model_provider");
    b.model = field("model");
    b.model_catalog_json = field("model_catalog_json");
    return b;
}

namespace {
constexpr std::string_view kNoModels = "Add a model first: Codex needs at least one Korvane model to pick.";
}  // namespace

// The steps run from harmless to decisive: check, record the user's values, write the catalog, and
// only then replace config.toml, which points to that catalog.
korv::Status connect(const Config& config) {
    if (config.routes.empty()) return fail(std::string(kNoModels));
    auto doc = read_doc();
    if (!doc) return fail(doc.error());
    if (auto st = check_shape(*doc); !st) return st;
    // Recorded only while another provider, or none, is active. On a second connect the file
    // already holds our values, and saving those would lose what disconnect has to restore.
    if (doc->string_at({"model_provider"}) != kProvider) {
        Before b{doc->string_at({"model_provider"}), doc->string_at({"model"}),
                 doc->string_at({"model_catalog_json"})};
        if (auto st = paths::write_private(state_path(), json::pretty(before_json(b))); !st) return st;
        // An existing backup is never overwritten, so it keeps the text from the first connect. A
        // copy that fails does not stop the connect.
        if (!exists(backup_path())) {
            if (auto f = paths::read_file(config_path())) (void)paths::write_private(backup_path(), f.bytes);
        }
    }
    if (auto st = write_catalog(config); !st) return st;
    if (auto st = set_entries(*doc, config); !st) return st;
    if (auto st = edited(doc->set({}, "model_provider", toml::quote(kProvider))); !st) return st;
    if (auto st = apply_model_rule(*doc, config); !st) return st;
    return write_doc(*doc);
}

// Brings an existing setup up to date and never creates one: false means that there was no
// provider table and nothing was written.
Result<bool> refresh(const Config& config) {
    // Codex refuses to start on a catalog without models: it keeps the last
    // one, and its status says it needs an update.
    if (config.routes.empty()) return fail(std::string(kNoModels));
    auto doc = read_doc();
    if (!doc) return fail(doc.error());
    const toml::Node* mp = doc->find({"model_providers"});
    if (!is_table(mp) || !is_table(mp->find(kProvider))) return false;
    if (auto st = check_shape(*doc); !st) return fail(st.error());
    if (auto st = write_catalog(config); !st) return fail(st.error());
    if (auto st = set_entries(*doc, config); !st) return fail(st.error());
    // With another provider active the model belongs to the user's own choice, so only the table
    // and the catalog path are renewed.
    if (doc->string_at({"model_provider"}) == kProvider) {
        if (auto st = apply_model_rule(*doc, config); !st) return fail(st.error());
    }
    if (auto st = write_doc(*doc); !st) return fail(st.error());
    return true;
}

// Takes back only what still carries our values. A provider, model or catalog path that the user
// has changed since then stays as it is.
korv::Status disconnect() {
    auto doc = read_doc();
    if (!doc) return fail(doc.error());
    Before b = read_state();
    const toml::Node* mp = doc->find({"model_providers"});
    if (is_table(mp) && mp->find(kProvider)) {
        if (!doc->remove(kTable)) return fail(shape_sentence("model_providers"));
    }
    if (doc->string_at({"model_provider"}) == kProvider) {
        if (auto st = put_top(*doc, "model_provider", b.model_provider); !st) return st;
        // Looked at only when our provider was active, and replaced only when it carries our
        // prefix, so a model the user picked later survives.
        auto model = str_at(*doc);
        if (model && model->rfind("kv-", 0) == 0) {
            if (auto st = put_top(*doc, "model", b.model); !st) return st;
        }
    }
    if (doc->string_at({"model_catalog_json"}) == catalog_path()) {
        if (auto st = put_top(*doc, "model_catalog_json", b.model_catalog_json); !st) return st;
    }
    // The record is deleted only after the config is written. If the write fails, the old values
    // are still there for another try.
    if (auto st = write_doc(*doc); !st) return st;
    (void)::unlink(state_path().c_str());
    return {};
}

Status status(const Config& config) {
    Status s;
    s.installed = exists(home());
    auto doc = read_doc();
    // With an unreadable config, only installed has been filled in.
    if (!doc) return s;
    const toml::Node* mp = doc->find({"model_providers"});
    const toml::Node* table = is_table(mp) ? mp->find(kProvider) : nullptr;
    s.connected = doc->string_at({"model_provider"}) == kProvider && is_table(table);
    auto model = str_at(*doc);
    if (const Route* r = slug_route(config, model)) {
        s.model_label = r->label;
    } else {
        // A model that matches no route is shown under its raw name, or left empty when none is
        // set.
        s.model_label = model;
    }
    // Past this point the table is known to exist, so it is used without another check.
    if (!s.connected) return s;
    bool url_ok = doc->string_at({"model_providers", "korvane", "base_url"}) == base_url(config);
    const toml::Node* headers = table->find("http_headers");
    bool token_ok = false;
    // Only the form that set_entries writes is accepted. Headers written as a table of their own
    // count as needing an update, even with the right token.
    if (is_table(headers) && headers->form == toml::TableForm::inline_table) {
        const toml::Node* key = headers->find("x-api-key");
        token_ok = key && key->type == toml::Type::string && key->string == config.token;
    }
    bool catalog_ok = false;
    if (auto text = paths::read_file(catalog_path())) {
        auto v = json::parse(text.bytes);
        // Compares parsed values, not text, so different spacing in the file does not count as a
        // change. A missing or broken file leaves this false.
        catalog_ok = v && *v == catalog(config);
    }
    s.needs_update = !(url_ok && token_ok && catalog_ok);
    return s;
}

std::vector<std::string> cli_candidates(std::string_view home_folder, std::string_view system_root) {
    // The order is the order of preference: first_existing returns the first hit, so a copy in the
    // user's .local/bin wins over a system-wide one.
    std::vector<std::string> places{paths::join(home_folder, ".local/bin/codex"),
                                    paths::join(system_root, "opt/homebrew/bin/codex"),
                                    paths::join(system_root, "usr/local/bin/codex"),
                                    paths::join(home_folder, ".npm-global/bin/codex")};
#ifdef __linux__
    // Debian's npm installs global packages under the /usr prefix.
    places.push_back(paths::join(system_root, "usr/bin/codex"));
#endif
    return places;
}

// Checks only that something is there, not that it can be run.
std::optional<std::string> first_existing(const std::vector<std::string>& candidates) {
    for (const auto& p : candidates)
        if (exists(p)) return p;
    return std::nullopt;
}

// Taking both folders as parameters lets a caller search another tree; the form without arguments
// uses the real home and "/".
std::optional<std::string> cli_path(std::string_view home_folder, std::string_view system_root) {
    return first_existing(cli_candidates(home_folder, system_root));
}

std::optional<std::string> cli_path() { return cli_path(paths::real_home(), "/"); }

}  // namespace korv::codex
