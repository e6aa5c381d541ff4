// Reading a provider's model list in the background.

#include <utility>

#include "korv/providers/upstream_models.hpp"
#include "window/korv_app.h"

namespace korvane::app {

void KorvApp::load_models(const std::string& provider_id) {
    const std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Provider* found = snapshot->provider(provider_id);
    if (found == nullptr) return;
    korv::Provider provider = *found;
    std::vector<std::string> keys = gateway.shared->keys_for(provider_id);

    const std::string key = "models:" + provider_id;
    run_busy<korv::Result<korv::upstream::ModelList>>(
        key,
        [provider = std::move(provider), keys = std::move(keys)] {
            return korv::upstream::list_models(provider, keys);
        },
        [this, provider_id, key](korv::Result<korv::upstream::ModelList> list) {
            if (!list) {
                bg.results[key] = {false, list.error()};
                return;
            }
            // A copy taken now, so routes saved while the list loaded survive.
            korv::Config next = *config();
            if (korv::Provider* p = next.provider(provider_id)) {
                p->models = std::move(list->ids);
                p->model_info = std::move(list->info);
            }
            // The list is kept for this session even when the file cannot be
            // written; the next successful save writes it with the rest.
            (void)next.save();
            gateway.shared->set_config(std::move(next));
            bg.results.erase(key);
        });
}

}  // namespace korvane::app
