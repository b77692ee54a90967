// The file sender over a socket pair: one bounded step at a time, pieces in order.
#include "web/file_sender.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace of::web {
namespace {

// Both ends of the socket pair are non-blocking, so one thread can play both sides: the sender
// writes to fds_[0] and drain() empties fds_[1].
class FileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The name is fixed, so a test that needs two different files at once can't get them from here.
  std::shared_ptr<OpenFile> file(const std::string& content) {
    std::string path = (dir_.path() / "f").string();
    test::writeFile(path, content);
    return std::make_shared<OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  // Reads what is waiting on the other end.
  std::string drain() {
    std::string out;
    char buf[65536];
    // On an empty socket recv returns -1 instead of waiting, which ends the loop; so does the 0 of
    // a closed peer.
    ssize_t n;
    while ((n = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
    return out;
  }

  test::TempDir dir_;
  int fds_[2];
};

TEST_F(FileSenderTest, EachStepSendsAtMostOneChunkAndEverythingArrivesInOrder) {
  std::string content(3 * FileSender::kChunk + 5, 'a');
  // Marks the start of each 4096-byte page so that misplaced data shows. 4096 % 20 is 16, so the
  // marks run b, r, n, j, f and then repeat.
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = char('b' + i % 20);
  auto body = std::make_shared<FileBody>();
  body->file = file(content);
  // Each piece is text, file offset and length. The second goes back to offset 0, so the sender
  // can't just read the file onwards.
  body->pieces = {{"<first>", 10, 2 * FileSender::kChunk}, {"<second>", 0, 3}};
  body->trailer = "<end>";
  FileSender sender("HEAD\r\n\r\n", body);
  std::string got;
  // The cap turns a sender that never finishes into a failed comparison below instead of a hang.
  for (int steps = 0; steps < 10000; ++steps) {
    size_t before = got.size();
    auto step = sender.step(fds_[0]);
    got += drain();
    // A step never sends more than one chunk of the file and the text around it.
    EXPECT_LE(got.size() - before, FileSender::kChunk + 64);
    if (step == FileSender::Step::Done) break;
    ASSERT_NE(step, FileSender::Step::Failed);
  }
  EXPECT_EQ(got, "HEAD\r\n\r\n<first>" + content.substr(10, 2 * FileSender::kChunk) + "<second>" +
                     content.substr(0, 3) + "<end>");
}

TEST_F(FileSenderTest, AFullSocketBlocksAndResumes) {
  std::string content(FileSender::kChunk * 2, 'z');
  auto body = std::make_shared<FileBody>();
  body->file = file(content);
  body->pieces = {{"", 0, content.size()}};
  FileSender sender("", body);
  FileSender::Step step;
  // Nothing is drained here, so the two chunks must be more than the socket holds for the loop to
  // end in Blocked.
  while ((step = sender.step(fds_[0])) == FileSender::Step::More) {
  }
  ASSERT_EQ(step, FileSender::Step::Blocked);  // nobody read
  std::string got = drain();
  // Blocked may come back here and is fine, as the drain after it makes room again.
  while ((step = sender.step(fds_[0])) != FileSender::Step::Done) {
    ASSERT_NE(step, FileSender::Step::Failed);
    got += drain();
  }
  got += drain();
  EXPECT_EQ(got, content);
}

TEST_F(FileSenderTest, AFileThatShrankFails) {
  auto body = std::make_shared<FileBody>();
  body->file = file("short");
  // Promises 100 bytes from a file of 5, so the sender runs out of file in the middle of a piece.
  body->pieces = {{"", 0, 100}};
  FileSender sender("", body);
  FileSender::Step step;
  do {
    step = sender.step(fds_[0]);
    // Keeps room in the socket, so that Blocked can't repeat forever and hide the failure.
    drain();
  } while (step == FileSender::Step::More || step == FileSender::Step::Blocked);
  EXPECT_EQ(step, FileSender::Step::Failed);
}

}  // namespace
}  // namespace of::web
