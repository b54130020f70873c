// The agent's client against scripted loopback servers: the request as it is written, every error
// text of the answer's taking apart, the bounded read, and the test of agent pages.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include <thread>

#include "tavrin/desktop/core/connect_client.hpp"
#include "tavrin/test_support/canned_http.hpp"
#include "tavrin/test_support/program.hpp"

namespace tavrin::desktop::core {
namespace {

using test_support::CannedHttpServer;

AgentAddress at(unsigned short port) {
  return AgentAddress::from_setting("127.0.0.1:" + std::to_string(port));
}

TEST(ConnectClient, TheRequestIsOnePlainPostWithTheFixedHead) {
  // An empty body under a 200 is a success for set_budget, while get_cluster below reports the
  // same answer as "the agent sent no cluster".
  CannedHttpServer server(test_support::http_answer(200, "application/proto", ""));
  v1::Budget budget{.memory_bytes = 2048, .cpu_cores = 4, .paused = true};
  ASSERT_TRUE(set_budget(at(server.port()), budget));
  const auto requests = server.requests();
  // The count comes first because the next line takes element 0.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method_string(), "POST");
  EXPECT_EQ(r.target(), "/tavrin.v1.ClusterService/SetBudget");
  EXPECT_EQ(r["Host"], server.address_text());
  EXPECT_EQ(r["Content-Type"], "application/proto");
  EXPECT_EQ(r["Connect-Protocol-Version"], "1");
  EXPECT_EQ(r["Connection"], "close");
  // The expected body comes from the message's own encoder, so this checks that the encoded
  // request is sent bare, with no framing around it.
  v1::SetBudgetRequest sent;
  sent.budget = budget;
  const auto bytes = sent.encode_to_bytes();
  EXPECT_EQ(r.body(), std::string(bytes.begin(), bytes.end()));
  // A budget of zeros and falses is field 1 with length 0; no budget is no body at all.
  EXPECT_EQ(set_budget_body(v1::Budget{}), (tavrin::Bytes{0x0a, 0x00}));
  // The two have to differ on the wire. A present budget still writes its tag 0x0a, which is field
  // 1 shifted left by three plus wire type 2, and then a length of 0.
  EXPECT_TRUE(set_budget_body(std::nullopt).empty());
}

TEST(ConnectClient, EveryFailureHasItsText) {
  // The answer goes out as raw bytes, so a row can hold a broken head. The first member only
  // labels a failing row.
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
  };
  v1::GetClusterResponse with_cluster;
  with_cluster.cluster.ensure().name = "home";
  const auto good = with_cluster.encode_to_bytes();
  // Content-Length may be absent: the rows without it still get as far as their body. 70000 does
  // not fit below 65536. The message is found only when its value follows the colon directly, so
  // one space brings back the bare status text. In the last row, 0x0a 0x05 opens field 1 with five
  // bytes, but one follows.
  const std::vector<Case> cases{
      {"no end of head", "HTTP/1.1 200 OK\r\n", "no answer from the agent"},
      {"nothing", "", "no answer from the agent"},
      {"a head that is not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", "an answer that is not HTTP"},
      {"no reason phrase before a header", "HTTP/1.1 200\r\ncontent-length: 0\r\n\r\n",
       "an answer without a status"},
      {"a status beyond 16 bits", "HTTP/1.1 70000 X\r\n\r\n", "an answer without a status"},
      {"ten announced, four sent", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
       "an answer cut short"},
      {"204 and nothing", "HTTP/1.1 204 No Content\r\n\r\n", "the agent answered 204"},
      {"the agent's own message",
       "HTTP/1.1 500 X\r\ncontent-length: 40\r\n\r\n{\"code\":\"internal\",\"message\":\"it "
       "broke\"}",
       "it broke"},
      {"a message written with a space",
       "HTTP/1.1 500 X\r\n\r\n{\"code\":\"internal\",\"message\": \"it broke\"}",
       "the agent answered 500"},
      {"an empty 200: no cluster", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "the agent sent no cluster"},
      {"a body that does not decode", "HTTP/1.1 200 OK\r\n\r\n\x0a\x05\x01",
       "the agent's answer: failed to decode Protobuf message: GetClusterResponse.cluster: buffer "
       "underflow"},
  };
  for (const auto& c : cases) {
    CannedHttpServer server(c.answer);
    auto got = get_cluster(at(server.port()));
    // A success has no error to read, so the test stops here before the text is compared.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  // A lower-case content-length of 3 before 5 body bytes hands the decoder the first 3.
  std::string body(good.begin(), good.end());
  // The announced length is the size of the whole encoded message, and "xy" comes after it. The
  // header name is in lower case here and in mixed case in rows above, and both spellings are
  // understood.
  CannedHttpServer cut("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body + "xy");
  auto got = get_cluster(at(cut.port()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->name, "home");
}

TEST(ConnectClient, NothingListeningAndAnAnswerOverTheBound) {
  test_support::RefusingPort refusing;
  auto refused = get_cluster(at(refusing.port()));
  ASSERT_FALSE(refused);
  // The text carries the system's error number, and 111 is the Linux one for a refused connection.
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");

  std::string huge = "HTTP/1.1 200 OK\r\n\r\n";
  // The x's alone are one byte over the bound, so the answer is too large whether or not the head
  // is counted. No length is announced, so the excess shows only in the bytes as they arrive.
  huge.resize(huge.size() + kMaxAnswerBytes + 1, 'x');
  CannedHttpServer server(huge);
  auto large = get_cluster(at(server.port()));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "an answer too large (over 64 MiB)");
}

TEST(ConnectClient, AListenerThatNeverAnswersHoldsTheCallForItsReceiveLimit) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor is listening before the client starts, so
  // the connection is made and the wait is for the answer.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  // This socket outlives the call. If it closed earlier, the client would see the end of the
  // stream rather than a timeout.
  asio::ip::tcp::socket held(io);
  std::thread accept([&] { acceptor.accept(held); });
  auto got = get_cluster(at(acceptor.local_endpoint().port()));
  // The join comes before the first assertion, since an assertion that returns early would destroy
  // a joinable thread and end the whole program.
  accept.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Connection timed out (os error 110)");
}

TEST(ConnectClient, AgentPages) {
  const AgentAddress agent;
  const std::vector<std::pair<const char*, bool>> cases{
      {"http://localhost:7600/", true},  {"http://localhost:7600/any/path?q=1", true},
      {"http://127.0.0.1:7600", true},   {"https://127.0.0.1:7600/", false},
      {"http://127.0.0.1/", false},      {"http://[::1]:7600/", false},
      {"http://127.0.0.1:7601/", false}, {"ws://127.0.0.1:7600/", false},
  };
  for (const auto& [text, agent_page] : cases) {
    auto url = boost::urls::parse_uri(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_agent_url(*url, agent), agent_page) << text;
  }
  // The setting moves the port it looks for.
  auto moved = boost::urls::parse_uri("http://127.0.0.1:7650/");
  // The setting holds two addresses parted by a space. The first one, for the API, decides which
  // pages match.
  EXPECT_TRUE(is_agent_url(*moved, AgentAddress::from_setting("127.0.0.1:7650 0.0.0.0:7750")));
  EXPECT_FALSE(is_agent_url(*moved, agent));
}

TEST(ConnectClient, TheAgentSetting) {
  EXPECT_EQ(AgentAddress::from_setting("").api, "127.0.0.1:7600");
  EXPECT_EQ(AgentAddress::from_setting("").peers, "0.0.0.0:7700");
  const auto both = AgentAddress::from_setting("127.0.0.1:7650 0.0.0.0:7750");
  EXPECT_EQ(both.api, "127.0.0.1:7650");
  EXPECT_EQ(both.peers, "0.0.0.0:7750");
  EXPECT_EQ(both.port(), "7650");
  EXPECT_EQ(both.panel_url(), "http://127.0.0.1:7650/");
  // Text that is no address gives the default instead of an error, so a mistyped setting leads to
  // port 7600.
  EXPECT_EQ(AgentAddress::from_setting("not an address").api, "127.0.0.1:7600");
}

}  // namespace
}  // namespace tavrin::desktop::core
