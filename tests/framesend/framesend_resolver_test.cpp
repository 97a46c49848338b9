// framesend against a name service of the test's own (a private /etc/hosts):
// a host with several addresses is reached on the last address the name
// service lists, and the empty host name (the default) is the machine's own
// name with its addresses, or 127.0.0.1 when that name is unknown.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "framesend_run.h"
#include "support/private_hosts.h"

namespace {

using namespace fstest;

// getaddrinfo ranks 127.0.0.2 before every other address under this table, so
// its order differs from the hosts file's whenever 127.0.0.2 is not first.
const std::string kPrefer2 =
    "precedence ::ffff:127.0.0.2/128 100\n"
    "precedence ::ffff:0:0/96 35\n"
    "precedence ::/0 40\n";

struct ResolverCase {
  const char* name;
  // Hosts file lines after "127.0.0.1 localhost"; "@" stands for the
  // machine's host name.
  std::string hosts;
  std::vector<std::string> host_args;  // "-host" and its value, or none
  std::string reached;                 // the one address that must get the connection
};

void PrintTo(const ResolverCase& c, std::ostream* os) {
  *os << c.name;
}

std::string with_own_name(std::string text, const std::string& own) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + own.size())) {
    text.replace(at, 1, own);
  }
  return text;
}

class FramesendResolver : public ::testing::TestWithParam<ResolverCase> {};

TEST_P(FramesendResolver, ConnectsToTheLastAddressOfTheNameServicesList) {
  const ResolverCase& c = GetParam();
  std::string own = qxtest::own_host_name();
  ASSERT_FALSE(own.empty()) << "the machine has no host name";
  qxtest::TempDir dir;
  qxtest::PrivateHosts hosts(dir, "127.0.0.1 localhost\n" + with_own_name(c.hosts, own), kPrefer2);
  std::string why = hosts.unavailable();
  if (!why.empty()) GTEST_SKIP() << why;

  // The peer listens on that one address only: a connect elsewhere fails.
  ScriptedPeer peer(c.reached, 0, answering({"a"}));
  ASSERT_TRUE(peer.listening()) << "cannot listen on " << c.reached;
  dir.write_file("in.txt", "a\n");
  std::vector<std::string> args = {qxtest::program_path("framesend")};
  args.insert(args.end(), c.host_args.begin(), c.host_args.end());
  args.insert(args.end(), {"-port", std::to_string(peer.port()), "-inp", "in.txt"});
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  qxtest::Process p(hosts.wrap(args), options);
  ASSERT_TRUE(p.started()) << p.start_error();
  ASSERT_TRUE(p.wait_exit(30000)) << p.describe();
  EXPECT_EQ(p.exit_code(), 0) << "no connection on " << c.reached << ": " << p.describe();
  EXPECT_EQ(peer.connections(), 1u);
  ASSERT_TRUE(peer.wait_done(10000));
  EXPECT_TRUE(peer.check());
  expect_sent_console(p, "in.txt", 1);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, FramesendResolver,
    ::testing::Values(
        // The name service lists 127.0.0.3 first; getaddrinfo would rank 127.0.0.2 first.
        ResolverCase{"NameWithTwoAddresses",
                     "127.0.0.3 twoaddr\n127.0.0.2 twoaddr\n",
                     {"-host", "twoaddr"},
                     "127.0.0.2"},
        ResolverCase{"NameWithThreeAddressesOneTwice",
                     "127.0.0.2 three\n127.0.0.4 three\n127.0.0.2 three\n127.0.0.3 three\n",
                     {"-host", "three"},
                     "127.0.0.3"},
        ResolverCase{"DefaultHostIsTheOwnNameWithItsAddresses",
                     "127.0.0.3 @\n127.0.0.2 @\n",
                     {},
                     "127.0.0.2"},
        ResolverCase{"EmptyHostNameIsTheOwnName", "127.0.0.4 @\n", {"-host", ""}, "127.0.0.4"},
        // Unknown to the hosts file, and DNS goes to 127.0.0.1, where nothing answers.
        ResolverCase{"OwnNameUnknownIsLoopback", "", {}, "127.0.0.1"}),
    [](const ::testing::TestParamInfo<ResolverCase>& param) { return param.param.name; });

}  // namespace
