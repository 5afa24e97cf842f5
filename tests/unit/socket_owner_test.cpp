// The owner of the other end of a loopback connection, as the kernel's socket diagnostics
// name it: ours, another user's (a child process that gave up root, when the tests run as
// root), or nobody's once the other end has closed.
#include "platform/posix/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/tcp_listener.h"

namespace ov {
namespace {

constexpr uid_t kNobody = 65534;

class SocketOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owners = SocketOwners::open();
    ASSERT_TRUE(owners) << "no socket diagnostics";
    auto fd = listen_on_loopback(0, 16);
    ASSERT_TRUE(fd);
    listener.reset(*fd);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  }

  std::uint16_t port() const {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }

  UniqueFd connect_here() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in));
    return fd;
  }

  // The next connection the listener has, within a deadline.
  UniqueFd accept_one() const {
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) return UniqueFd();
    return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  std::optional<SocketOwners> owners;
  UniqueFd listener;
  sockaddr_storage address{};
};

TEST_F(SocketOwnerTest, BothEndsOfOurOwnConnectionAreOurs) {
  UniqueFd client = connect_here();
  UniqueFd server = accept_one();
  ASSERT_TRUE(server);
  EXPECT_EQ(owners->peer_owner(server.get()), ::geteuid());
  EXPECT_EQ(owners->peer_owner(client.get()), ::geteuid());
}

TEST_F(SocketOwnerTest, TheListenerIsFoundByItsOwnAddress) {
  sockaddr_storage nowhere{};
  nowhere.ss_family = AF_INET;
  EXPECT_EQ(owners->owner_of(address, nowhere), ::geteuid());
}

// Closed, the other end is orphaned: the kernel names root for it, which must not count.
TEST_F(SocketOwnerTest, AClosedOtherEndHasNoOwner) {
  UniqueFd client = connect_here();
  UniqueFd server = accept_one();
  ASSERT_TRUE(server);
  client.reset();
  EXPECT_EQ(owners->peer_owner(server.get()), std::nullopt);
}

TEST_F(SocketOwnerTest, NoSocketThereHasNoOwner) {
  sockaddr_storage nowhere = address;
  reinterpret_cast<sockaddr_in&>(nowhere).sin_port = htons(1);
  EXPECT_EQ(owners->owner_of(nowhere, address), std::nullopt);
  EXPECT_EQ(owners->peer_owner(-1), std::nullopt);
}

TEST_F(SocketOwnerTest, AnotherUsersConnectionIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent may have threads.
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(1);
    }
    UniqueFd fd = connect_here();
    char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  UniqueFd server = accept_one();
  ASSERT_TRUE(server);
  EXPECT_EQ(owners->peer_owner(server.get()), kNobody);
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ov
