#pragma once
// KorvApp: the one owner of everything the window shows. It outlives every
// window (the shell keeps it in MainApp); each action is a public member that
// runs on the UI thread and ends with notify() when it changed what a screen
// shows. Screens are members too: they read the state and return fresh
// widget trees, and keep no widget pointers here.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "window/env.h"
#include "window/jobs.h"
#include "korv/hookups/codex.hpp"
#include "korv/config/config.hpp"
#include "korv/hookups/desktop.hpp"
#include "korv/outgoing/oauth.hpp"
#include "korv/gateway/server.hpp"
#include "screens/picker/picker_rules.h"
#include "ui/dialog_layer.h"

class QLineEdit;
class QTimer;
class QWidget;

namespace korvane::app {

class GatewayLink;
class MainFrame;
class PickRowCache;
enum class Direction;

// The screen shown, with the record it is about where it has one.
struct Page {
    enum class Kind { Gateway, Providers, Gallery, ProviderForm, Models, RouteForm, Picker, Claude, Activity };
    Kind kind = Kind::Gateway;
    std::optional<std::string> id;  // ProviderForm, RouteForm (optional), Picker (always)

    static Page gateway() { return {Kind::Gateway, {}}; }
    static Page providers() { return {Kind::Providers, {}}; }
    static Page gallery() { return {Kind::Gallery, {}}; }
    static Page provider_form(std::optional<std::string> provider_id) { return {Kind::ProviderForm, std::move(provider_id)}; }
    static Page models() { return {Kind::Models, {}}; }
    static Page route_form(std::optional<std::string> route_id) { return {Kind::RouteForm, std::move(route_id)}; }
    static Page picker(std::string provider_id) { return {Kind::Picker, std::move(provider_id)}; }
    static Page claude() { return {Kind::Claude, {}}; }
    static Page activity() { return {Kind::Activity, {}}; }

    bool operator==(const Page&) const = default;
};

// State of an account sign-in.
struct SignIn {
    enum class Kind { Idle, Failed };
    Kind kind = Kind::Idle;
    std::string message;  // Failed: what the account form shows

    static SignIn idle() { return {}; }
    static SignIn failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    bool operator==(const SignIn&) const = default;
};

// One Claude Desktop installation of the last scan.
struct TargetRow {
    korv::desktop::Target target;
    korv::desktop::ProfileStatus status;
    bool running = false;
    bool operator==(const TargetRow&) const = default;
};

// What a screen hands the frame: its header (nullptr: an empty header bar)
// and its scrolling body. The frame takes ownership of both.
struct PageParts {
    QWidget* header = nullptr;
    QWidget* body = nullptr;
};

// A confirmation dialog; on_confirm holds its own copies of what it acts on.
using DialogText = ui::DialogText;

class KorvApp final : public QObject {
    Q_OBJECT

public:
    // Creation: loads the configuration, makes the inputs and the shared
    // gateway state, starts the gateway when autostart is set, scans the
    // client applications and starts the poll.
    explicit KorvApp(AppEnv env);
    ~KorvApp() override;
    KorvApp(const KorvApp&) = delete;
    KorvApp& operator=(const KorvApp&) = delete;

    // ---- State, grouped as the window uses it. Screens read it; actions
    // ---- change it and notify().

    struct Gateway {
        std::shared_ptr<korv::Shared> shared;  // the same object the gateway serves from
        std::unique_ptr<GatewayLink> server;   // present while the gateway runs
        // Gateways asked to stop that still finish their open exchanges; they
        // no longer listen. The poll lets go of those that are done.
        std::vector<std::unique_ptr<GatewayLink>> finishing;
        std::optional<std::string> server_error;  // why the last start failed
        std::vector<korv::LogEntry> activity;     // the window's copy of the log, newest first
    };
    struct Navigation {
        Page page;
        float viewport_width = 1100;  // the window's width at the last render
    };
    struct Background {
        std::set<std::string> busy;  // keys of running jobs: "models:", "test:", "target:" + id
        std::map<std::string, std::pair<bool, std::string>> results;  // (ok, message) by key or route id
        std::vector<TargetRow> targets;                // Claude Desktop installations of the last scan
        std::optional<korv::codex::Status> codex_status;  // absent until the first scan ends
    };
    struct ProviderForm {
        QLineEdit* catalog_search = nullptr;
        QLineEdit* name_input = nullptr;
        QLineEdit* base_url_input = nullptr;
        QLineEdit* headers_input = nullptr;
        std::vector<QLineEdit*> key_inputs;
        std::string key_hint;
        std::string key_url;
        korv::Kind kind = korv::Kind::anthropic;
        korv::Auth auth = korv::Auth::x_api_key;
        std::optional<korv::OAuth> oauth;
        bool custom_url = false;
        std::vector<korv::oauth::Tokens> accounts;
        std::map<std::string, std::vector<std::string>> account_labels;  // by provider id
        SignIn signin;
    };
    struct RouteForm {
        std::optional<std::string> route_provider;
        QLineEdit* label_input = nullptr;
        QLineEdit* model_input = nullptr;
        QLineEdit* max_output_input = nullptr;
        korv::Tier tier = korv::Tier::sonnet;
        bool thinking = true;
        bool long_context = false;
        bool family_default = false;
        bool route_advanced = false;
    };
    struct Picker {
        QLineEdit* picker_search = nullptr;
        std::set<std::string> picks;
        // Per model: nothing while its test runs, else (ok, message).
        std::map<std::string, std::optional<std::pair<bool, std::string>>> picker_tests;
        std::uint64_t visit = 0;  // bumped by every opening of the picker
        // Model-picker test runs in progress, by run number.
        std::map<std::uint64_t, PickTestRun> runs;
        std::uint64_t run_seq = 0;
        std::shared_ptr<PickRowCache> rows;  // drawn rows by model id, made by the screen
    };
    struct GatewayScreen {
        QLineEdit* port_input = nullptr;
        bool show_token = false;
    };

    Gateway gateway;
    Navigation nav;
    Background bg;
    ProviderForm form;
    RouteForm route;
    Picker picker;
    GatewayScreen gw_screen;

    // The current configuration snapshot (copy it to change it).
    std::shared_ptr<const korv::Config> config() const { return gateway.shared->config(); }
    const AppEnv& env() const { return env_; }
    bool running() const { return gateway.server != nullptr; }
    // Milliseconds since creation: the clock of animations, so a rebuild
    // never restarts them.
    qint64 clock_ms() const { return clock_.elapsed(); }

    // ---- Actions

    // The edit pattern: change a copy of the configuration, normalise and
    // save it; on success refresh Codex when connected, hand it to the
    // gateway, rescan and redraw. False (with a toast) when the save failed.
    bool edit(const std::function<void(korv::Config&)>& change);
    // Starts the gateway unless it runs; blocks until it listens or failed.
    void start_server();
    // Stops a running gateway without waiting for it: it stops listening
    // at once and finishes its open exchanges in the background.
    void stop_server();
    // Shows a screen; entering Apps rescans the client applications.
    void go(Page page);
    // The provider gallery with an empty search.
    void open_gallery();
    // Empties the gateway's activity log and the window's copy.
    void clear_log();
    // Rescans the client applications in the background; only the newest
    // scan's result is applied.
    void refresh_targets();
    // Reinstalls the profile into every installation the last scan found
    // connected, then rescans.
    void update_connected();
    // ---- Client applications (the Apps screen's buttons)

    // QObject's signal connections stay reachable next to the actions below.
    using QObject::connect;
    using QObject::disconnect;
    // "Use Korvane": asks first for the main app while it uses its own
    // account, else installs at once.
    void connect(TargetRow row);
    // Installs or updates the profile (starting the gateway when stopped).
    void do_connect(TargetRow row);
    // Removes the profile and puts back what was there.
    void disconnect(TargetRow row);
    // Quits the installation, waits for it to stop and opens it again.
    void restart_claude(TargetRow row);
    void codex_connect();
    void codex_disconnect();
    // "Open Ferrowick": the companion app, else its web page.
    void open_ferrowick();
    // "Show config file": Codex's config.toml in the file manager.
    void reveal_codex_config();

    // One tick of the once-a-second poll.
    void poll_tick();
    // The account labels of every provider with an account type.
    static std::map<std::string, std::vector<std::string>> load_accounts(const std::vector<korv::Provider>& providers);

    // ---- Model lists and the model picker (model_lists.cpp, picker_actions.cpp)

    // Reads the provider's model list in the background and stores it.
    void load_models(const std::string& provider_id);
    // Ticks the provider's routed models, clears search and tests, reloads
    // the list and shows the picker.
    void open_picker(const std::string& provider_id);
    void toggle_pick(const std::string& model);
    // The models the search shows, usable ones first, in byte order.
    std::vector<std::string> picker_matches(const std::string& provider_id) const;
    // Ticks every shown usable model (on) or unticks every shown model.
    void pick_all_shown(const std::string& provider_id, bool on);
    // Tests the ticked listed models, four at a time, highest id first.
    void test_picks(const std::string& provider_id);
    void drop_failed_picks();
    // Turns the ticks into the provider's routes and saves them.
    void save_picks(const std::string& provider_id);

    // The quit path: asks the gateway to stop and waits at most `bound`
    // for it and every gateway still finishing; false when one is still
    // finishing. Never waits for background jobs.
    bool shutdown(std::chrono::milliseconds bound);

    // A job under a busy key: the key shows while it runs, and on the
    // result the key goes, `store` keeps the outcome and the view redraws.
    template <class R>
    void run_busy(const std::string& key, std::function<R()> work, std::function<void(R)> store) {
        bg.busy.insert(key);
        notify();
        env_.jobs.run<R>(this, key, std::move(work), [this, key, store = std::move(store)](R result) {
            bg.busy.erase(key);
            store(std::move(result));
            notify();
        });
    }
    bool is_busy(const std::string& key) const { return bg.busy.count(key) != 0; }

    // ---- Routes: the Models screen's actions (models.cpp) and the route
    // ---- form's (route_form.cpp)

    // Fills the route form from a route, or with a new route's defaults, and
    // shows it; with no provider, the gallery instead.
    void open_route_form(std::optional<std::string> route_id);
    // The form's Save: checks the fields, then replaces or appends the route.
    void save_route(std::optional<std::string> route_id);
    // A clicked suggestion: the model id, and a name when none was typed.
    void pick_suggestion(const std::string& model);
    // Swaps a route with its neighbour in the stored list.
    void move_route(const std::string& route_id, Direction direction);
    void make_default(const std::string& route_id);
    void remove_route(const std::string& route_id);
    // Tests a route in the background: through the gateway while it runs,
    // else straight at the provider; the outcome lands in bg.results.
    void test_route(const std::string& route_id);
    void test_all();

    // ---- Gateway screen: port, token, terminal lines, autostart
    // ---- (gateway_actions.cpp) and the theme (appearance.cpp)

    // The port field's Apply: checks the number, stops a running gateway,
    // saves the port and starts the gateway again on it.
    void apply_port();
    // "Show" / "Hide" of the token row and the terminal lines.
    void toggle_token();
    // Copies the current gateway token.
    void copy_token();
    // Asks first; then saves a new token and updates the connected apps.
    void new_token();
    // Copies the terminal lines a screen build carried.
    void copy_env(const QString& snippet);
    // The "autostart" switch: stored for the next start.
    void set_autostart(bool on);
    // A swatch click: applies the palette, stores it, redraws everything.
    void choose_theme(const std::string& id);
    QWidget* appearance_card();

    // ---- Feedback

    // One sentence in the window's toast layer (dropped with no window).
    void toast(const QString& text);
    void toast(const std::string& text) { toast(QString::fromStdString(text)); }
    // A confirmation dialog over the window (dropped with no window).
    void confirm(DialogText dialog);

    // ---- Rendering

    // Asks for one render; many notifies before it collapse into one.
    void notify();
    // Renders now if a render is pending (the queued step of notify()).
    void flush();
    bool render_pending() const { return flush_pending_; }
    // Renders done so far (tests of "no redraw").
    std::size_t renders() const { return renders_; }
    // Scans started so far.
    std::size_t scans() const { return scan_seq_; }
    // Poll ticks so far.
    std::uint64_t ticks() const { return ticks_; }

    // The frame renders into this window; nullptr detaches it.
    void attach(MainFrame* frame);
    MainFrame* frame() const { return frame_; }
    // Moves every persistent input into the hidden holder, so a rebuilt or
    // closed window never deletes one.
    void park_inputs();
    // Every persistent input, in creation order.
    std::vector<QLineEdit*> inputs() const;
    // Adds an empty key input at the end of key_inputs (placeholder as set by
    // the provider form); removes one by index.
    QLineEdit* add_key_input();
    void remove_key_input(std::size_t index);

    // ---- Screens (one file per screen group). Each returns its header and
    // ---- body; the frame places them.

    PageParts build_page();
    QWidget* build_sidebar();
    PageParts gateway_page();
    PageParts providers_page();
    PageParts gallery_page();
    PageParts provider_form(std::optional<std::string> provider_id);
    PageParts models_page();
    PageParts route_form(std::optional<std::string> route_id);
    PageParts picker_page(std::string provider_id);
    PageParts claude_page();
    QWidget* codex_card();
    PageParts activity_page();

    // Frame pieces the screens share.
    QWidget* page_title(const QString& title, const QString& subtitle);
    QWidget* nav_item(const QString& id, const QString& icon, const QString& label, Page target,
                      std::optional<QString> badge);
    // A row of options over an enumeration: ids prefix-0, prefix-1, ...;
    // a click stores the option's value through `set` and redraws.
    template <class E>
    QWidget* segmented(const QString& prefix, const std::vector<std::pair<E, QString>>& options, E current,
                       std::function<void(E)> set) {
        std::vector<QString> labels;
        int selected = -1;
        for (std::size_t i = 0; i < options.size(); ++i) {
            labels.push_back(options[i].second);
            if (options[i].first == current) selected = static_cast<int>(i);
        }
        std::vector<E> values;
        for (const auto& o : options) values.push_back(o.first);
        return segmented_row(prefix, labels, selected, [this, values, set = std::move(set)](int i) {
            set(values[static_cast<std::size_t>(i)]);
            notify();
        });
    }

    // ---- Providers: gallery, provider and account forms, cards
    // ---- (gallery.cpp, provider_form.cpp, providers.cpp)

    // Opens an empty provider form filled from catalog row `index`.
    void apply_preset(std::size_t index);
    // Fills the form from a stored provider (or empties it) and shows it.
    void open_provider_form(std::optional<std::string> provider_id);
    // Appends an empty key input with the preset's placeholder.
    void add_key_field();
    // Appends a key input holding `key` (placeholder "API key").
    QLineEdit* new_key_input(const std::string& key);
    // Removes key input `index` unless it is the only one.
    void remove_key_field(std::size_t index);
    // Checks the form, stores keys or accounts, then the provider.
    void save_provider(std::optional<std::string> provider_id);
    void save_oauth_provider(std::optional<std::string> provider_id);
    // Drops an account from the form (stored only by a save).
    void remove_account(std::size_t index);
    // Starts an account sign-in; in this version always the notice.
    void start_signin();
    // Asks whether to remove a provider; confirming removes it with its
    // routes, keys and accounts.
    void remove_provider(const std::string& provider_id);
    void confirm_remove_provider(const std::string& provider_id);
    // Makes key or account `index` the one the gateway tries first.
    void use_account(const std::string& provider_id, std::uint64_t index);

private:
    // Picker tests: start what the run's queue allows; apply one result.
    void start_pick_tests(std::uint64_t run);
    void finish_pick_test(std::uint64_t run, const std::string& model, korv::Result<std::string> outcome);
    void drop_pick_tests();

    QWidget* segmented_row(const QString& prefix, const std::vector<QString>& labels, int selected,
                           std::function<void(int)> choose);

    // Pieces of the provider screens.
    void leave_provider_form(bool editing);
    QWidget* api_key_form(const std::optional<std::string>& provider_id);
    QWidget* oauth_form(const std::optional<std::string>& provider_id);
    QWidget* provider_card(const korv::Provider& provider, const korv::Config& snapshot);

    QLineEdit* make_input(const char* name, const QString& placeholder, bool masked = false);
    void rename_key_inputs();
    // Takes the running gateway out of `server`, asks it to stop and keeps
    // it among the finishing ones until it is done; whether there was one.
    bool retire_server();

    AppEnv env_;
    std::unique_ptr<QWidget> holder_;  // hidden parent of the persistent inputs
    QTimer* poll_ = nullptr;
    QElapsedTimer clock_;
    MainFrame* frame_ = nullptr;  // clears itself when its window goes
    bool flush_pending_ = false;
    std::size_t renders_ = 0;
    std::uint64_t ticks_ = 0;
    std::size_t scan_seq_ = 0;      // numbers handed to scans
    std::size_t scan_applied_ = 0;  // number of the newest scan applied
    std::uint64_t log_seen_ = 0;    // log version of the last copy
};

}  // namespace korvane::app
