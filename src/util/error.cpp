#include "util/error.h"

#include <cstring>

namespace kestrel {

Error Error::FromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  // System error texts are shown in lower case, like every other message.
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  text += reason;
  return Error(std::move(text), std::error_code(err, std::generic_category()));
}

}  // namespace kestrel
