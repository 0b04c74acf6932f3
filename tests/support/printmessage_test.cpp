/*
 * Checks the message printers by what reaches a file descriptor. The printing tests give them the
 * write end of a packet-mode pipe, or put it in place of stdout, then drain the read end and
 * compare the text. Draining consumes the packets, so a test prints first and collects once. The
 * last test compares thread ids with the kernel's.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "spe/support/printmessage.h"

namespace vespora {
namespace {

// A pipe in packet mode: each write is one packet and each read returns one packet, so the
// reads show how many writes a message took.
class PacketPipe {
 public:
  PacketPipe() {
    // O_NONBLOCK lets packets() stop: with the write end still open here, a read on the drained
    // pipe fails with EAGAIN instead of waiting forever.
    ok_ = pipe2(fds_, O_DIRECT | O_NONBLOCK) == 0;
    error_ = ok_ ? "" : strerror(errno);
  }
  ~PacketPipe() {
    if (ok_) {
      close(fds_[0]);
      close(fds_[1]);
    }
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int writeEnd() const { return fds_[1]; }

  // The packets waiting in the pipe.
  std::vector<std::string> packets() const {
    std::vector<std::string> result;
    // A packet-mode read discards whatever part of a packet does not fit, so the buffer exceeds
    // the 4096-byte packet limit.
    char buffer[8192];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) result.emplace_back(buffer, n);
    return result;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
  std::string error_;
};

struct LengthCase {
  const char* name;
  size_t length;  // of the formatted text, ending in '\n' when not empty
  size_t written;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.name;
}

class PrintMessageLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PrintMessageLengthTest, OneWriteOfAtMost1023Characters) {
  const LengthCase& c = GetParam();
  PacketPipe pipe;
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  std::string text;
  // Leaves room for the newline: length 12 gives 11 letters plus '\n'. Writing i + 1 < length
  // rather than i < length - 1 keeps length 0 from wrapping around.
  for (size_t i = 0; i + 1 < c.length; ++i) text += static_cast<char>('a' + i % 26);
  if (c.length > 0) text += '\n';

  EXPECT_EQ(printMessage(pipe.writeEnd(), "%s", text.c_str()), static_cast<int>(c.written));
  const std::vector<std::string> packets = pipe.packets();
  if (c.written == 0) {
    EXPECT_TRUE(packets.empty());
    return;
  }
  ASSERT_EQ(packets.size(), 1u) << "one write per message";
  EXPECT_EQ(packets[0], text.substr(0, c.written));
}

// At 1024 the last character, the newline, is what gets cut, so the 1023 written are all letters.
const LengthCase kLengthCases[] = {
    {"Empty", 0, 0},
    {"Short", 12, 12},
    {"Exactly1023", 1023, 1023},
    {"CutAt1024", 1024, 1023},
    {"CutAt1500WithoutNewline", 1500, 1023},
};
INSTANTIATE_TEST_SUITE_P(Lengths, PrintMessageLengthTest, ::testing::ValuesIn(kLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrintMessageTest, FormatsTheTagAndArguments) {
  PacketPipe pipe;
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  printMessage(pipe.writeEnd(), "%s [%i]: %s %lu\n", samplerTag, 42, "lost", 7ul);
  const std::vector<std::string> packets = pipe.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], "Tovrin Orvex sampler [42]: lost 7\n");
}

TEST(PrintMessageTest, ReturnsWriteErrors) {
  errno = 0;
  EXPECT_EQ(printMessage(-1, "%s: x\n", samplerTag), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(PrintMessageTest, PrintStdoutWritesDescriptorOne) {
  PacketPipe pipe;
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  const int savedStdout = dup(1);
  ASSERT_GE(savedStdout, 0) << strerror(errno);
  ASSERT_EQ(dup2(pipe.writeEnd(), 1), 1) << strerror(errno);
  const int written = printStdout("%d-%s\n", 5, "five");
  // Restored before the expectations run, so that a failure report goes to the real stdout and not
  // into the pipe.
  dup2(savedStdout, 1);
  close(savedStdout);
  EXPECT_EQ(written, 7);
  EXPECT_EQ(pipe.packets(), std::vector<std::string>{"5-five\n"});
}

TEST(CurrentThreadIdTest, KernelIdPerThreadAndPidInMainThread) {
  // The test body runs on the process's main thread.
  EXPECT_EQ(currentThreadId(), getpid());
  EXPECT_EQ(currentThreadId(), getpid());

  // The differing start values make the comparison with kernel fail if the thread never assigns
  // them.
  int32_t first = -1, second = -1, kernel = -2;
  std::thread other([&] {
    first = currentThreadId();
    second = currentThreadId();
    kernel = static_cast<int32_t>(syscall(SYS_gettid));
  });
  other.join();
  EXPECT_EQ(first, kernel);
  EXPECT_EQ(second, kernel);
  EXPECT_NE(first, currentThreadId());
}

}  // namespace
}  // namespace vespora
