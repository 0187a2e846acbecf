// A Writer over an open file descriptor. It does not own the descriptor:
// whoever opened it closes it.
#pragma once

#include <string>

#include "util/io.h"

namespace kestrel::crypto {

class FdWriter : public Writer {
 public:
  // `name` only words the errors ("write <name>: <reason>").
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  // Writes every byte, retrying short writes and interrupted calls.
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace kestrel::crypto
