// The messages between the first process and a worker: what a worker sent
// before it ended is received, even when it ended with a message of the
// first process still unread (the system then reports a reset once, before
// the messages that are still there).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/workers.h"

namespace kv::platform {
namespace {

struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  void closeEnd(int i) {
    ::close(ends[i]);
    ends[i] = -1;
  }
};

std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(WorkerMessages, WhatAPeerSentBeforeItClosedIsReceived) {
  struct Case {
    const char* name;
    bool orderLeftUnread;  // the peer closed without reading what it was sent
    bool peerSeenClosed;
  };
  const Case cases[] = {
      {"nothing unread", false, true},
      {"an order left unread", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair link;
    const std::string first = "the report of a file";
    const std::string second(70000, 'r');  // longer than one packet
    ASSERT_TRUE(sendMessage(link.ends[1], first.data(), first.size(), nullptr, 0));
    ASSERT_TRUE(sendMessage(link.ends[1], second.data(), second.size(), nullptr, 0));
    if (c.orderLeftUnread) {
      const std::string order = "an order";
      ASSERT_TRUE(sendMessage(link.ends[0], order.data(), order.size(), nullptr, 0));
    }
    link.closeEnd(1);
    EXPECT_EQ(peerClosed(link.ends[0]), c.peerSeenClosed);
    std::vector<uint8_t> got;
    ASSERT_EQ(receiveMessage(link.ends[0], &got, nullptr, nullptr), Received::kMessage);
    EXPECT_EQ(text(got), first);
    ASSERT_EQ(receiveMessage(link.ends[0], &got, nullptr, nullptr), Received::kMessage);
    EXPECT_EQ(text(got), second);
    EXPECT_EQ(receiveMessage(link.ends[0], &got, nullptr, nullptr), Received::kGone);
  }
}

TEST(WorkerMessages, APeerStillThereIsNotSeenClosed) {
  SocketPair link;
  EXPECT_FALSE(peerClosed(link.ends[0]));
  const std::string message = "waiting";
  ASSERT_TRUE(sendMessage(link.ends[1], message.data(), message.size(), nullptr, 0));
  EXPECT_FALSE(peerClosed(link.ends[0]));
}

}  // namespace
}  // namespace kv::platform
