#include "engine/stderr_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace brask::engine {

inline void PrintTo(LineWrite w, std::ostream* os) {
  tests::print_enum(w, "LineWrite", {"written", "no_stream", "lost", "cut"}, os);
}

}  // namespace brask::engine

namespace brask::tests {
namespace {

using engine::LineWrite;
using engine::write_line;

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close_read() { close_fd(read_end); }
  void close_write() { close_fd(write_end); }

  int read_end = -1;
  int write_end = -1;

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Makes `fd` non-blocking and writes to it until it takes no more; returns
// how many bytes went in. Writes of one page are atomic, so the pipe ends
// exactly full.
std::size_t fill_non_blocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string page(4096, 'f');
  std::size_t total = 0;
  for (;;) {
    ssize_t w = ::write(fd, page.data(), page.size());
    if (w <= 0) break;
    total += static_cast<std::size_t>(w);
  }
  return total;
}

std::string read_to_eof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

std::size_t bytes_waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

// Distinct bytes at each position, so a reordered or repeated piece shows.
std::string pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// SIGPIPE ignored for the scope, as CPython has it; the old handling is
// restored after.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_);
  }
  ~SigpipeIgnored() { ::sigaction(SIGPIPE, &old_, nullptr); }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

  static bool still_ignored() {
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == SIG_IGN;
  }

 private:
  struct sigaction old_ {};
};

TEST(StderrLine, LinesOfEveryLengthArriveWholeWithTheirLineFeed) {
  // Around the pipe's atomic size, its capacity, and far beyond both.
  for (std::size_t n : {0, 1, 100, 4095, 4096, 65535, 65536, 1 << 20}) {
    SCOPED_TRACE(n);
    Pipe p;
    std::string line = pattern(n);
    std::string got;
    Background reader([&] { got = read_to_eof(p.read_end); });
    EXPECT_EQ(write_line(p.write_end, line), LineWrite::written);
    p.close_write();
    reader.join();
    EXPECT_TRUE(got == line + "\n") << "got " << got.size() << " bytes";
  }
}

TEST(StderrLine, LineStartedOnAFullNonBlockingPipeWaitsForRoomForTheRest) {
  Pipe p;
  std::size_t capacity = fill_non_blocking(p.write_end);
  ASSERT_GT(capacity, 4096u);
  // One page of room: a long line's beginning goes in, the rest must wait.
  std::string page(4096, '\0');
  ASSERT_EQ(::read(p.read_end, page.data(), page.size()), 4096);
  std::string line = pattern(100000);
  std::string rest;
  Background reader([&] {
    // Drains only once the writer has filled that page, so the writer
    // really meets a full pipe in the middle of its line.
    eventually([&] { return bytes_waiting(p.read_end) >= capacity; });
    rest = read_to_eof(p.read_end);
  });
  EXPECT_EQ(write_line(p.write_end, line), LineWrite::written);
  p.close_write();
  reader.join();
  EXPECT_TRUE(rest == std::string(capacity - 4096, 'f') + line + "\n")
      << "got " << rest.size() << " bytes";
}

// Streams that take no byte of the line: it is lost whole, reported, and
// nothing else happens (no signal, no change to how signals are handled).
struct Refusing {
  const char* name;
  std::function<int(Pipe&)> open;  // the descriptor to write to
  std::size_t line_length;
  LineWrite expected;
};

int full_pipe(Pipe& p) {
  fill_non_blocking(p.write_end);
  return p.write_end;
}

int reader_gone(Pipe& p) {
  p.close_read();
  return p.write_end;
}

int closed_descriptor(Pipe& p) {
  int fd = p.write_end;
  p.close_write();
  return fd;
}

int full_device(Pipe&) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }

TEST(StderrLine, StreamThatTakesNothingLosesTheWholeLine) {
  const std::vector<Refusing> cases = {
      {"full non-blocking pipe (EAGAIN)", full_pipe, 100, LineWrite::lost},
      {"full non-blocking pipe, line beyond the atomic size", full_pipe, 100000, LineWrite::lost},
      {"reader gone (EPIPE)", reader_gone, 100, LineWrite::lost},
      {"full device (ENOSPC)", full_device, 100, LineWrite::lost},
      {"closed descriptor (EBADF)", closed_descriptor, 100, LineWrite::no_stream},
  };
  SigpipeIgnored ignored;
  for (const Refusing& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    int fd = c.open(p);
    if (fd < 0) {
      ADD_FAILURE() << "could not open the stream";
      continue;
    }
    std::size_t before = p.read_end >= 0 ? bytes_waiting(p.read_end) : 0;
    EXPECT_EQ(write_line(fd, pattern(c.line_length)), c.expected);
    EXPECT_TRUE(SigpipeIgnored::still_ignored());
    if (p.read_end >= 0) EXPECT_EQ(bytes_waiting(p.read_end), before) << "part of the line went in";
    if (fd != p.write_end && c.expected != LineWrite::no_stream) ::close(fd);
  }
}

}  // namespace
}  // namespace brask::tests
