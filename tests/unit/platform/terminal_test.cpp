#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kestrel::platform {
namespace {

bool Echoes(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

// What the terminal shows after the operator typed: the typed line is not
// among it, and the echo is back on afterwards.
TEST(Terminal, AHiddenLineIsNotEchoed) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(Echoes(slave));
  Result<std::optional<std::string>> got = std::optional<std::string>();
  std::thread reader([&] { got = ReadHiddenLine(slave); });
  // Typed once the echo is off, as a person would after the prompt.
  for (int i = 0; i < 500 && Echoes(slave); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string typed = "482916\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value_or("?"), "482916");
  EXPECT_TRUE(Echoes(slave));
  fcntl(master, F_SETFL, O_NONBLOCK);
  char shown[64] = {};
  ssize_t n = read(master, shown, sizeof shown);
  EXPECT_EQ(std::string(shown, n > 0 ? static_cast<size_t>(n) : 0), "");

  // The end of input (Ctrl+D on an empty line) is no line at all.
  std::thread ended([&] { got = ReadHiddenLine(slave); });
  for (int i = 0; i < 500 && Echoes(slave); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const char eof = 4;
  ASSERT_EQ(write(master, &eof, 1), 1);
  ended.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  close(master);
  close(slave);
}

}  // namespace
}  // namespace kestrel::platform
