#pragma once
// Golden comparisons of generated documents: every generated identifier is
// checked against its pattern and replaced by a placeholder, so expected
// texts can be exact.

#include <string>

namespace korv_test {

// Replaces generated ids by placeholders:
//   msg_kv + 24 hex          -> msg_kv@
//   <prefix>_ + 24 hex       -> <prefix>_@   (resp, msg, rs, fc, ctc, call, toolu, ...)
//   toolu_ + 6 id characters -> toolu_@6
//   kv- + 48 hex             -> kv-@
std::string normalize_ids(const std::string& text);

}  // namespace korv_test
