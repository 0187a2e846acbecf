#include "util/error.h"

#include <cstring>

namespace kestrel {

Error Error::FromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), std::error_code(err, std::generic_category()));
}

}  // namespace kestrel
