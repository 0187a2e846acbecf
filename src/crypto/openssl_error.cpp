#include "crypto/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace kestrel::crypto {

Error OpenSSLError(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

}  // namespace kestrel::crypto
