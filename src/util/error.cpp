#include "util/error.h"

#include <cstring>

#include "util/strings.h"

namespace kestrel {

Error Error::FromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  // System error texts are shown in lower case, like every other message.
  text += LowerFirst(std::strerror(err));
  return Error(std::move(text), std::error_code(err, std::generic_category()));
}

}  // namespace kestrel
