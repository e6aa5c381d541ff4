#include "assets/resources.h"

#include <QtCore/qresource.h>
#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void init_embedded_resources() {
  Q_INIT_RESOURCE(icons);
  Q_INIT_RESOURCE(logos);
}

namespace korvane::assets {

void ensure_resources() {
  static std::once_flag once;
  std::call_once(once, init_embedded_resources);
}

}  // namespace korvane::assets
