/*
 * Checks how a request takes apart its target and peer address, how it reports an oversized body,
 * and how a response flushes with no sink attached. Setters feed the objects directly, so no
 * server or connection runs. The table-driven tests build a fresh Request per row, so rows cannot
 * influence each other.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response.hpp"

namespace quellis::http {
namespace {

TEST(Request, SplitsAndDecodesTheTarget) {
  struct Case {
    std::string target;
    std::string rawPath;
    std::string path;
    std::string query;
    bool hasQuery;
  } cases[] = {
      {"/", "/", "/", "", false},
      {"/a%2Fb%20c?x=%41&y", "/a%2Fb%20c", "/a/b c", "x=%41&y", true},
      {"/a+b?", "/a+b", "/a+b", "", true},
      {"/a//b/../c", "/a//b/../c", "/a//b/../c", "", false},
      {"/q?a?b", "/q", "/q", "a?b", true},
      {"*", "*", "*", "", false},
      {"https://example.org:8443/x%41y?z=1", "/x%41y", "/xAy", "z=1", true},
  };
  // Only the path is decoded: %2F becomes a slash there, while %41 stays as written in the query.
  // HasQuery tells "/a+b?" from a target without a question mark, since both give an empty query.
  for (const auto& c : cases) {
    Request r;
    ASSERT_TRUE(r.SetTarget(c.target)) << c.target;
    EXPECT_EQ(r.Target(), c.target);
    EXPECT_EQ(r.RawPath(), c.rawPath) << c.target;
    EXPECT_EQ(r.Path(), c.path) << c.target;
    EXPECT_EQ(r.RawQuery(), c.query) << c.target;
    EXPECT_EQ(r.HasQuery(), c.hasQuery) << c.target;
  }
}

TEST(Request, RefusesMalformedTargets) {
  // The explicit length 4 keeps the embedded NUL, which would otherwise end the string at "/a".
  for (const std::string& target : std::vector<std::string>{
           "", "/a%zz", "/a%4", "/a%", "/a b", std::string("/a\0b", 4), "/a\x7f", "a/b", "http//x"}) {
    Request r;
    // A valid target goes in first, to show that a refused one leaves the earlier path and query
    // intact.
    ASSERT_TRUE(r.SetTarget("/keep?me"));
    EXPECT_FALSE(r.SetTarget(target)) << target;
    EXPECT_EQ(r.Path(), "/keep");
    EXPECT_EQ(r.RawQuery(), "me");
  }
}

TEST(Request, OversizedBodyReadsAsAnError) {
  Request r;
  r.SetBody("abc");
  ASSERT_TRUE(r.Body().has_value());
  EXPECT_EQ(*r.Body(), "abc");
  // The mark wins over the "abc" already stored.
  r.MarkBodyTooLarge();
  ASSERT_FALSE(r.Body().has_value());
  EXPECT_EQ(r.Body().error().message, "http: request body too large");
}

// The peer's host, and who the client is for its shares: an IPv4 address whole, an IPv6 address by
// its /64 network.
TEST(Request, PeerHostAndClientId) {
  struct Case {
    std::string peer, host, client;
  } cases[] = {
      {"127.0.0.1:50312", "127.0.0.1", "127.0.0.1"},
      {"192.0.2.1:5000", "192.0.2.1", "192.0.2.1"},
      {"[::1]:50312", "::1", "::/64"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.9]:1", "::ffff:192.0.2.9", "192.0.2.9"},
      // The zone names an interface: the client is the address's network, not the all-zero key.
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "fe80::/64"},
      {"::1", "", ""},
      {"nohost", "", ""},
      {"[::1:5", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.SetPeerAddress(c.peer);
    EXPECT_EQ(r.PeerHost(), c.host) << c.peer;
    EXPECT_EQ(r.ClientId(), c.client) << c.peer;
  }
}

TEST(Response, WithoutConnectionFlushKeepsTheBody) {
  Response res;
  res.Write("a");
  EXPECT_TRUE(res.Flush());
  res.Write("b");
  // With no sink nothing drains the body, so "b" lands after "a".
  EXPECT_TRUE(res.Committed());
  EXPECT_EQ(res.Body(), "ab");
}

}  // namespace
}  // namespace quellis::http
