// Saving, removing and switching API-key providers: what reaches the secret
// store, the gateway's shared state and config.json, and what a failure
// leaves behind.
#include <QLineEdit>

#include <gtest/gtest.h>

#include "providers_fixture.h"

namespace korvane::test {
namespace {

// Six characters long, like the ids the form generates. Tests use it both as the name of the
// secret-store item and as the tail of card widget ids such as p-edit-ab3x9q.
const char* kPid = "ab3x9q";

// Fills the Custom form: name, URL and keys (one input per key).
void fill_custom(AppHarness& h, const QString& name, const QString& url, const std::vector<QString>& keys) {
    h.app().apply_preset(57);
    h.settle();
    h.type("name-input", name);
    h.type("base-url-input", url);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The form already has one key input, so the button is clicked only from the second key
        // on: four keys mean three clicks and inputs 0 to 3. An empty list leaves the first input
        // untouched.
        if (i > 0) h.click("add-key");
        h.type(QString("key-input-%1").arg(i), keys[i]);
    }
}

TEST(SaveProvider, NewProviderStoresCleanKeysHeadersAndLoadsItsModels) {
    AppHarness h;
    // Trimming turns " k1 " into a duplicate of the second key, and the blank third is dropped, so
    // four inputs become k1 and k2 in typed order.
    fill_custom(h, " Acme ", " https://acme.example/v1 ", {" k1 ", "k1", "", "k2"});
    // The pieces between semicolons cover each parsing case: spaces around name and value are
    // trimmed, c has no equals sign and =x has no name so both are dropped, d= is kept with an
    // empty value, and e=f=g splits at its first equals sign only.
    h.type("headers-input", "a=1; b = 2; c; =x; d=; e=f=g");
    h.click("kind-0");
    h.click("save-provider");

    const auto& providers = h.app().config()->providers;
    ASSERT_EQ(providers.size(), 1u);
    const korv::Provider& p = providers[0];
    EXPECT_EQ(p.id.size(), 6u);
    EXPECT_EQ(p.name, "Acme");
    EXPECT_EQ(p.base_url, "https://acme.example/v1");
    EXPECT_EQ(p.kind, korv::Kind::anthropic);
    // The test never clicks an auth button, so bearer is what the form arrives at by itself.
    EXPECT_EQ(p.auth, korv::Auth::bearer);
    EXPECT_EQ(p.headers, (std::vector<korv::Header>{{"a", "1"}, {"b", "2"}, {"d", ""}, {"e", "f=g"}}));
    EXPECT_FALSE(p.oauth.has_value());
    EXPECT_EQ(stored_keys(p.id), (std::vector<std::string>{"k1", "k2"}));
    // The running gateway holds its own copy of the keys, so it is checked apart from the secret
    // store; a save that updated only the store would leave requests without keys.
    EXPECT_EQ(h.app().gateway.shared->keys_for(p.id), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(h.saved_config().providers, providers);
    EXPECT_EQ(h.app().nav.page, app::Page::providers());
    // The model list is read in the background; the card shows it meanwhile.
    EXPECT_TRUE(h.app().is_busy("models:" + p.id));
    EXPECT_EQ(h.text("p-models-" + QString::fromStdString(p.id)), QString::fromUtf8("Loading\u2026"));
    // The models control stays usable while the list is being read.
    EXPECT_TRUE(h.enabled("p-models-" + QString::fromStdString(p.id)));
}

// The order is name and URL present, then URL scheme, then key. The row with acme.example and no
// keys proves the last step: it breaks two rules, yet only the scheme message appears.
TEST(SaveProvider, ChecksRunInOrderBeforeAnythingIsWritten) {
    struct Row {
        QString name, url;
        std::vector<QString> keys;
        QString toast;
    };
    const std::vector<Row> rows = {
        {"", "", {"k"}, "Give the provider a name and a base URL."},
        {"Acme", "  ", {"k"}, "Give the provider a name and a base URL."},
        {"  ", "https://acme.example", {"k"}, "Give the provider a name and a base URL."},
        {"Acme",
         "HTTPS://acme.example",
         {"k"},
         "The base URL starts with https:// (or http:// for a server on this Mac)."},
        {"Acme",
         "acme.example",
         {},
         "The base URL starts with https:// (or http:// for a server on this Mac)."},
        {" Acme ",
         "https://acme.example",
         {" ", ""},
         "Paste the API key for Acme (or set Auth to None for a local server)."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.toast.toStdString() + " / " + r.url.toStdString());
        // A new app for each row keeps toasts apart, so the comparison below also proves that
        // exactly one message was shown.
        AppHarness h;
        fill_custom(h, r.name, r.url, r.keys);
        h.click("save-provider");
        EXPECT_EQ(h.toasts(), QStringList{r.toast});
        EXPECT_TRUE(h.app().config()->providers.empty());
        EXPECT_EQ(h.secrets().size(), 0u);
        EXPECT_EQ(h.app().nav.page, app::Page::provider_form(std::nullopt));
        // Compared with the untrimmed text: the checks work on trimmed values but must not write
        // them back into the inputs.
        EXPECT_EQ(h.app().form.name_input->text(), r.name) << "the form keeps what was typed";
    }
}

TEST(SaveProvider, PlainHttpOnTheLocalNetworkKeepsItsKey) {
    // Servers on the local network often have no TLS: an http:// address carries its key.
    AppHarness h;
    fill_custom(h, "Box", "http://192.0.2.7:8080/v1", {"sk-lan"});
    h.click("save-provider");
    EXPECT_TRUE(h.toasts().isEmpty());
    ASSERT_EQ(h.app().config()->providers.size(), 1u);
    EXPECT_EQ(stored_keys(h.app().config()->providers[0].id), std::vector<std::string>{"sk-lan"});
}

TEST(SaveProvider, KeyStyleNoneDeletesTheStoredKeys) {
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(provider(kPid, "Box", "http://127.0.0.1:9/v1"))
                   .keys(kPid, {"old-1", "old-2"});
    AppHarness h(o);
    // Without this precondition the later check for a missing item would pass even if saving
    // deleted nothing.
    ASSERT_TRUE(h.secrets().raw(kPid).has_value());
    h.app().open_provider_form(kPid);
    h.settle();
    // A typed key makes the case stricter: with auth None the save has to ignore this input as
    // well as delete old-1 and old-2.
    h.type("key-input-0", "typed-but-unused");
    h.click("auth-2");
    h.click("save-provider");
    EXPECT_FALSE(h.secrets().raw(kPid).has_value());
    EXPECT_TRUE(h.app().gateway.shared->keys_for(kPid).empty());
    EXPECT_EQ(h.app().config()->providers.at(0).auth, korv::Auth::none);
    EXPECT_EQ(h.text("p-status-" + QString(kPid)), "No key needed");
}

// The edited provider sits between two others, so an edit done as remove and append would show up
// as a changed order.
TEST(SaveProvider, EditKeepsPlaceAndModelsResetsActiveAndModelFacts) {
    korv::Provider a = provider("aaaaaa", "A", "https://a.example");
    korv::Provider b = provider(kPid, "B", "https://b.example");
    b.models = {"m1", "m2"};
    // The index counts from zero, so 2 is the third of the three keys. The gateway takes its
    // starting key from this field when it is created, which the assertion after the harness
    // confirms.
    b.active = 2;
    b.model_info["m1"].off = true;
    korv::Provider c = provider("cccccc", "C", "https://c.example");
    HarnessOptions o;
    o.config = ConfigBuilder().provider(a).provider(b).provider(c).keys(kPid, {"k1", "k2", "k3"});
    AppHarness h(o);
    ASSERT_EQ(h.app().gateway.shared->key_start(kPid), 2u);

    h.click("nav-providers");
    h.click(QString("p-edit-") + kPid);
    h.type("name-input", "B renamed");
    h.click("save-provider");

    const auto& providers = h.app().config()->providers;
    ASSERT_EQ(providers.size(), 3u);
    EXPECT_EQ(providers[0].id, "aaaaaa");
    EXPECT_EQ(providers[1].id, kPid);
    EXPECT_EQ(providers[2].id, "cccccc");
    EXPECT_EQ(providers[1].name, "B renamed");
    EXPECT_EQ(providers[1].models, (std::vector<std::string>{"m1", "m2"}));
    // Saving the form resets the stored index to 0 while the running gateway stays at 2. The two
    // are separate values, and a gateway created later from this file would start at the first
    // key.
    EXPECT_EQ(providers[1].active, 0u);
    // The facts per model are dropped although the list of model names is kept, so the off flag
    // set on m1 does not survive an edit.
    EXPECT_TRUE(providers[1].model_info.empty());
    EXPECT_EQ(h.app().gateway.shared->key_start(kPid), 2u) << "the gateway's first key stays";
    EXPECT_EQ(h.saved_config().providers, providers);
}

TEST(SaveProvider, RefusedKeyStoreSavesNothing) {
    AppHarness h;
    fill_custom(h, "Acme", "https://acme.example", {"k1"});
    // Refused only after the form is filled, so the failure hits the key write itself. That write
    // comes before the configuration is touched, which is why neither the config in memory nor the
    // file gains a provider.
    h.secrets().refuse_writes("locked");
    h.click("save-provider");
    EXPECT_EQ(h.toasts(), QStringList{"Couldn't save the key in the Keychain: locked"});
    EXPECT_TRUE(h.app().config()->providers.empty());
    EXPECT_TRUE(h.saved_config().providers.empty());
    EXPECT_EQ(h.app().nav.page, app::Page::provider_form(std::nullopt));
}

TEST(SaveProvider, FailedSaveOfANewProviderTakesItsKeysBack) {
    AppHarness h;
    fill_custom(h, "Acme", "https://acme.example", {"k1", "k2"});
    h.break_config_file();
    h.click("save-provider");
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts()[0].startsWith("Couldn't save settings: "));
    EXPECT_TRUE(h.app().config()->providers.empty());
    // The keys were written before the configuration failed. As the id was new, no saved provider
    // could ever refer to them, so the save has to delete them again.
    EXPECT_EQ(h.secrets().size(), 0u) << "no keys left under an id nobody uses";
    EXPECT_EQ(h.app().nav.page, app::Page::provider_form(std::nullopt));
    EXPECT_EQ(h.app().form.key_inputs.at(1)->text(), "k2") << "the form keeps its contents";

    // Once the folder is writable again the same form saves, with one item.
    std::filesystem::remove_all(h.config_path());
    // Nothing is retyped, so this also shows that the failed attempt left the form in a state that
    // can be saved.
    h.click("save-provider");
    ASSERT_EQ(h.app().config()->providers.size(), 1u);
    const std::string id = h.app().config()->providers[0].id;
    // Two keys but one item: a provider's keys share a single entry, and the first attempt added
    // no second one.
    EXPECT_EQ(h.secrets().size(), 1u);
    EXPECT_EQ(stored_keys(id), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(h.app().gateway.shared->keys_for(id), (std::vector<std::string>{"k1", "k2"}));
}

// Unlike a new provider, an edited one still exists after the failed save, so its replaced keys
// are not rolled back. The old key is gone from both the store and the gateway.
TEST(SaveProvider, FailedSaveOfAnEditKeepsTheNewKeysWritten) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(provider(kPid, "Acme", "https://acme.example")).keys(kPid, {"old"});
    AppHarness h(o);
    h.app().open_provider_form(kPid);
    h.settle();
    h.type("key-input-0", "new");
    h.break_config_file();
    h.click("save-provider");
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts()[0].startsWith("Couldn't save settings: "));
    // Keys are written before the configuration and stay written.
    EXPECT_EQ(stored_keys(kPid), std::vector<std::string>{"new"});
    EXPECT_EQ(h.app().gateway.shared->keys_for(kPid), std::vector<std::string>{"new"});
}

// Two of the three routes point at the provider to be removed and one at another, so a removal
// that took too few or too many routes changes the expected count of one.
HarnessOptions used_by_two_routes() {
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(provider(kPid, "Acme", "https://acme.example"))
                   .provider(provider("zzzzzz", "Other", "https://other.example"))
                   .keys(kPid, {"sk-acme-key-000001"})
                   .route(route("r11111", "One", kPid, "m1"))
                   .route(route("r22222", "Two", kPid, "m2", korv::Tier::opus))
                   .route(route("r33333", "Three", "zzzzzz", "m3"));
    return o;
}

TEST(RemoveProvider, DialogCountsRoutesAndConfirmRemovesEverything) {
    AppHarness h(used_by_two_routes());
    h.click("nav-providers");
    h.click(QString("p-rm-") + kPid);
    DialogView d = h.dialog();
    ASSERT_TRUE(d.open);
    EXPECT_EQ(d.title, "Remove Acme?");
    EXPECT_EQ(d.body, "Its key is deleted from the Keychain, and the 2 model(s) using it are removed too.");
    EXPECT_EQ(d.confirm_label, "Remove");
    EXPECT_EQ(d.cancel_label, "Cancel");

    // Cancelling first proves that opening the dialog deletes nothing; the dialog then has to be
    // opened again for the confirm.
    h.cancel();
    EXPECT_EQ(h.app().config()->providers.size(), 2u);
    EXPECT_TRUE(h.secrets().raw(kPid).has_value());

    h.click(QString("p-rm-") + kPid);
    h.confirm();
    EXPECT_FALSE(h.dialog().open);
    const auto& c = *h.app().config();
    ASSERT_EQ(c.providers.size(), 1u);
    EXPECT_EQ(c.providers[0].id, "zzzzzz");
    ASSERT_EQ(c.routes.size(), 1u);
    EXPECT_EQ(c.routes[0].id, "r33333");
    // The whole configuration is compared, so the file must have lost the provider and both routes
    // in the same save.
    EXPECT_EQ(h.saved_config(), c);
    EXPECT_FALSE(h.secrets().raw(kPid).has_value());
    EXPECT_TRUE(h.app().gateway.shared->keys_for(kPid).empty());
    EXPECT_FALSE(h.has(QString("p-edit-") + kPid));
}

TEST(RemoveProvider, UnusedProviderGetsTheShortBodyAndTheLastLeavesTheAddCard) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(provider(kPid, "Acme", "https://acme.example"));
    AppHarness h(o);
    h.click("nav-providers");
    h.click(QString("p-rm-") + kPid);
    // With no routes on the provider the sentence about models is left out instead of reporting 0.
    EXPECT_EQ(h.dialog().body, "Its key is deleted from the Keychain.");
    h.confirm();
    EXPECT_TRUE(h.app().config()->providers.empty());
    EXPECT_TRUE(h.has("add-provider-card"));
    EXPECT_TRUE(h.ids("p-").isEmpty());
}

TEST(RemoveProvider, FailedSaveKeepsKeysStoredAndServed) {
    AppHarness h(used_by_two_routes());
    h.click("nav-providers");
    h.click(QString("p-rm-") + kPid);
    // Broken after the dialog is open, so only the confirmed removal meets the failure.
    h.break_config_file();
    h.confirm();
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts()[0].startsWith("Couldn't save settings: "));
    EXPECT_EQ(h.app().config()->providers.size(), 2u);
    EXPECT_EQ(h.app().config()->routes.size(), 3u);
    // The provider is still configured after the failed save, so its key must survive in the store
    // and in the gateway, or its routes would stop working.
    EXPECT_EQ(stored_keys(kPid), std::vector<std::string>{"sk-acme-key-000001"});
    EXPECT_EQ(h.app().gateway.shared->keys_for(kPid), std::vector<std::string>{"sk-acme-key-000001"});
    // The status shows the first five characters, an ellipsis and the last four:
    // sk-acme-key-000001 becomes sk-ac…0001.
    EXPECT_EQ(h.text(QString("p-status-") + kPid), QString::fromUtf8("Key sk-ac\u20260001"));
}

TEST(RemoveProvider, SignedInProviderLosesItsAccountsAndLabels) {
    HarnessOptions o;
    o.config = ConfigBuilder().provider(account_provider("ch4tgp", "ChatGPT", korv::OAuth::chat_gpt));
    AppHarness h(o);
    store_accounts(h, "ch4tgp", {account("a@x.example", "acct-a")});
    ASSERT_EQ(h.app().form.account_labels.count("ch4tgp"), 1u);
    h.click("nav-providers");
    h.click("p-rm-ch4tgp");
    h.confirm();
    // Signed-in accounts are stored under the id with an oauth: prefix, not under the plain id
    // that holds API keys, so removal has to clear this item too.
    EXPECT_FALSE(h.secrets().raw("oauth:ch4tgp").has_value());
    EXPECT_EQ(h.app().form.account_labels.count("ch4tgp"), 0u);
}

TEST(UseAccount, SwitchMovesTheFirstKeyNowAndAfterARestart) {
    korv::Provider p = provider(kPid, "Acme", "https://acme.example");
    p.active = 2;
    HarnessOptions o;
    o.config = ConfigBuilder().provider(p).keys(
        kPid, {"sk-first-key-00001", "sk-second-key-0002", "sk-third-key-00003"});
    AppHarness h(o);
    h.click("nav-providers");
    EXPECT_EQ(h.text(QString("p-status-") + kPid), QString::fromUtf8("Key 3/3 · sk-th\u20260003"));
    // From index 2 of three keys the switch wraps round to 0, shown as Key 1/3 because the label
    // counts from one. The gateway, the configuration in memory and the file must all agree
    // afterwards.
    h.click(QString("p-sw-") + kPid);
    EXPECT_EQ(h.app().gateway.shared->key_start(kPid), 0u);
    EXPECT_EQ(h.app().config()->providers[0].active, 0u);
    EXPECT_EQ(h.saved_config().providers[0].active, 0u);
    EXPECT_EQ(h.text(QString("p-status-") + kPid), QString::fromUtf8("Key 1/3 · sk-fi\u20260001"));

    // A new gateway state made from the saved file starts at the saved index.
    h.click(QString("p-sw-") + kPid);
    // The second click moved the index from 0 to 1. Building the state from the file rather than
    // from memory is what stands in for a restart.
    auto restarted = korv::Shared::create(h.saved_config());
    EXPECT_EQ(restarted->key_start(kPid), 1u);
}

// The switch reaches the gateway even when it can't be saved. Starting from index 0, the gateway
// moves to 1 while the configuration stays at 0, so the choice lasts only as long as this gateway
// state.
TEST(UseAccount, FailedSaveStillSwitchesTheRunningGateway) {
    HarnessOptions o;
    o.config = ConfigBuilder()
                   .provider(provider(kPid, "Acme", "https://acme.example"))
                   .keys(kPid, {"k-one", "k-two"});
    AppHarness h(o);
    h.click("nav-providers");
    h.break_config_file();
    h.click(QString("p-sw-") + kPid);
    EXPECT_EQ(h.toasts().size(), 1);
    EXPECT_EQ(h.app().gateway.shared->key_start(kPid), 1u);
    EXPECT_EQ(h.app().config()->providers[0].active, 0u);
}

}  // namespace
}  // namespace korvane::test
