// What the EWS endpoint reads before GroupWise has seen anything: the Basic credentials and the
// request body, both from anyone who reaches the port; and the dispatch of operations of one user
// that must take turns.
#include "ews/endpoint/ews_endpoint.hpp"
#include "ews/endpoint/login_throttle.hpp"

#include "fixtures/calendar_fixtures.hpp"
#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kw {
namespace {

std::optional<BasicCredentials> credentialsOf(const std::string& header) {
  http::Request request;
  request.headers.push_back({"Authorization", header});
  return EWSEndpoint::basicCredentials(request);
}

std::string basic(const std::string& pair) { return "Basic " + base64Encode(pair); }

TEST(EWSEndpoint, ReadsBasicCredentialsAndRefusesWhatTheLoginCannotCarry) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // clang-format off
  const Case cases[] = {
      {basic("anna:geheim"), std::pair{"anna", "geheim"}},
      {"bAsIc \t" + base64Encode("DOM\\anna:a:b") + " ", std::pair{"anna", "a:b"}},
      {basic("anna@example.org:Gr\xC3\xBC\xC3\x9F" "e"), std::pair{"anna@example.org", "Gr\xC3\xBC\xC3\x9F" "e"}},
      {basic("anna:"), std::nullopt},
      {basic("anna"), std::nullopt},
      {basic("anna:\xFF"), std::nullopt},
      // The GroupWise login is XML text: these would be dropped or changed on the way, so
      // another password than the one given would be tried.
      {basic("anna:geh\x01" "eim"), std::nullopt},
      {basic("anna:geheim\n"), std::nullopt},
      {basic("anna:geh\reim"), std::nullopt},
      {basic("anna:\tgeheim"), std::nullopt},
      {basic("anna:geheim\x7F"), std::nullopt},
      {basic("an\x1Bna:geheim"), std::nullopt},
      {basic("anna:geheim\xEF\xBF\xBF"), std::nullopt},  // U+FFFF
      {basic("anna:geheim\xEF\xBF\xBD"), std::pair{"anna", "geheim\xEF\xBF\xBD"}},  // U+FFFD is fine
  };
  // clang-format on
  for (const auto& c : cases) {
    auto credentials = credentialsOf(c.header);
    ASSERT_EQ(credentials.has_value(), c.expected.has_value()) << c.header;
    if (credentials) {
      EXPECT_EQ(credentials->username, c.expected->first);
      EXPECT_EQ(credentials->password, c.expected->second);
    }
  }
}

TEST(EWSEndpoint, RequestBodiesAreBoundedBeforeAnyoneIsChecked) {
  auto envelope = [](const std::string& operation) {
    return "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body>" + operation +
           "</s:Body></s:Envelope>";
  };
  auto parsed = EWSEndpoint::parseRequest(envelope("<GetFolder a='1'/>"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->operation->name, "GetFolder");
  EXPECT_FALSE(EWSEndpoint::parseRequest(envelope("")));

  // Attributes are counted: per element, and together with the elements.
  std::string manyOnOne = "<GetFolder";
  for (std::size_t i = 0; i <= EWSEndpoint::maxRequestAttributes; ++i) manyOnOne += " a" + std::to_string(i) + "=''";
  EXPECT_FALSE(EWSEndpoint::parseRequest(envelope(manyOnOne + "/>")));
  std::string spread = "<GetFolder>";
  for (std::size_t i = 0; i < EWSEndpoint::maxRequestItems / 4; ++i) spread += "<e a='' b='' c=''/>";
  EXPECT_FALSE(EWSEndpoint::parseRequest(envelope(spread + "</GetFolder>")));

  // The attack of the largest body: one start tag with a million attributes. Refused once the
  // parser's own memory reaches the bound, long before the body's end.
  std::string flood = "<GetFolder";
  for (int i = 0; flood.size() < (30u << 20); ++i) flood += " a" + std::to_string(i) + "=\"\"";
  EXPECT_FALSE(EWSEndpoint::parseRequest(envelope(flood + "/>")));
}

// A client may send its credentials and then its body at the least rate the server accepts,
// which holds the request for hours. Ten such uploads with wrong passwords for anna must not
// hold back her own password, which no login has yet shown to be good.
TEST(EWSEndpoint, BodiesStillOnTheirWayHoldNoLoginBack) {
  testing_poa::PoaHarness harness;
  EWSEndpoint endpoint(harness.newPool(), 300, nullptr, nullptr);
  asio::steady_timer never(harness.executor(), asio::steady_timer::time_point::max());
  std::atomic<int> uploading{0};
  auto request = [&](const std::string& password, std::optional<std::string> body) {
    auto made = std::make_unique<http::Request>();
    made->method = "POST";
    made->headers.push_back({"Authorization", basic("anna:" + password)});
    made->attachBodyReader(
        [&, body](std::string& into, std::size_t) -> asio::awaitable<void> {
          if (body) {
            into = *body;
            co_return;
          }
          ++uploading;
          co_await never.async_wait(asio::use_awaitable);
        },
        EWSEndpoint::bodyLimit);
    return made;
  };
  std::vector<std::unique_ptr<http::Request>> uploads;
  std::vector<std::future<http::Response>> answers;
  for (int i = 0; i < 10; ++i) {
    uploads.push_back(request("falsch" + std::to_string(i), std::nullopt));
    answers.push_back(asio::co_spawn(harness.executor(), endpoint.handle(*uploads.back()), asio::use_future));
  }
  ASSERT_TRUE(harness.waitUntil([&] { return uploading == 10; }));

  auto own = request(
      "geheim",
      "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body><Ping/></s:Body></s:Envelope>");
  EXPECT_EQ(harness.run(endpoint.handle(*own)).status, 200);
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u);

  asio::post(harness.executor(), [&] { never.cancel(); });
  for (auto& answer : answers) EXPECT_THROW(answer.get(), boost::system::system_error);
}

// A login turned away because too many logins of unknown credentials are under way gets 503
// (try again shortly; a 401 would make Outlook ask its user for the password), and counts as no
// refusal; credentials the throttle knows as good log in past the bound at once.
TEST(EWSEndpoint, LoginsBeyondTheBoundForUnknownCredentialsGet503) {
  testing_poa::PoaHarness harness(R"({"users": [{"name": "anna", "password": "geheim"}]})");
  SessionPoolSettings settings;
  settings.unknownLogins = 1;
  settings.unknownLoginWait = std::chrono::milliseconds(100);
  auto throttle = std::make_shared<LoginThrottle>();
  throttle->accepted(SessionPool::key("anna", "geheim"));
  EWSEndpoint endpoint(harness.newPool(settings), 300, nullptr, nullptr, throttle);
  std::vector<std::unique_ptr<http::Request>> requests;
  auto handle = [&](const std::string& credentials) {
    requests.push_back(std::make_unique<http::Request>());
    http::Request& request = *requests.back();
    request.method = "POST";
    request.headers.push_back({"Authorization", basic(credentials)});
    request.attachBodyReader(
        [](std::string& into, std::size_t) -> asio::awaitable<void> {
          into =
              "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body><Ping/></s:Body>"
              "</s:Envelope>";
          co_return;
        },
        EWSEndpoint::bodyLimit);
    return asio::co_spawn(harness.executor(), endpoint.handle(request), asio::use_future);
  };
  fakepoa::Fault gate;
  gate.kind = fakepoa::Fault::Kind::gate;
  harness.poa().setFault("loginRequest", gate, 1);

  auto slow = handle("bob:falsch");
  ASSERT_TRUE(harness.waitForRequests("loginRequest", 1));
  http::Response turnedAway = handle("carl:falsch").get();
  EXPECT_EQ(turnedAway.status, 503);
  const std::string* retry = http::findHeader(turnedAway.headers, "Retry-After");
  EXPECT_TRUE(retry && *retry == "5");
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u);
  EXPECT_EQ(handle("anna:geheim").get().status, 200);
  harness.poa().releaseGate();
  EXPECT_EQ(slow.get().status, 401);
  // Turned away, carl's credentials were not taken for refused: GroupWise is asked now.
  EXPECT_EQ(handle("carl:falsch").get().status, 401);
  EXPECT_EQ(harness.requests("loginRequest").size(), 3u);
}

// Two requests of one user that read something GroupWise keeps once per user, find it missing
// and make it: side by side (GroupWise slow to answer) they must make it once, the second one
// finding what the first made.
TEST(EWSEndpointDispatch, ReadsBeforeWritesOfOneUserTakeTurns) {
  const char* fixture = R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna Berg",
                                      "email": "anna@example.org"}]})";
  struct Case {
    const char* name;
    std::string first, second;
    std::function<std::size_t(fakepoa::User&)> made;  // how many of the thing the user has
  };
  auto oof = [](const std::string& text) {
    return "<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>anna@example.org</t:Address></t:Mailbox>"
           "<t:UserOofSettings><t:OofState>Enabled</t:OofState><t:ExternalAudience>None</t:ExternalAudience>"
           "<t:InternalReply><t:Message>" +
           text +
           "</t:Message></t:InternalReply></t:UserOofSettings>"
           "</m:SetUserOofSettingsRequest>";
  };
  auto contact = [](const std::string& name) {
    return "<m:CreateItem><m:Items><t:Contact><t:DisplayName>" + name +
           "</t:DisplayName></t:Contact></m:Items></m:CreateItem>";
  };
  const Case cases[] = {
      {"vacation rule", oof("Weg"), oof("Wieder weg"),
       [](fakepoa::User& user) {
         return static_cast<std::size_t>(std::count_if(user.rules.begin(), user.rules.end(),
                                                       [](auto& rule) { return rule.type == "VacationRule"; }));
       }},
      {"personal address book", contact("Eva"), contact("Bob"), [](fakepoa::User& user) { return user.books.size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_poa::PoaHarness harness(fixture);
    auto pool = harness.newPool();
    EWSEndpoint endpoint(pool, 300, nullptr, nullptr);
    PooledSession lease = harness.run(pool->session("anna", "geheim"));
    auto first = test::operation(c.first), second = test::operation(c.second);
    fakepoa::Fault gate;
    gate.kind = fakepoa::Fault::Kind::gate;
    harness.poa().setFault("createItemRequest", gate);

    auto one = asio::co_spawn(harness.executor(), endpoint.dispatch(*first, lease.key, lease.session),
                              asio::use_future);
    ASSERT_TRUE(harness.waitForRequests("createItemRequest", 1));
    auto other = asio::co_spawn(harness.executor(), endpoint.dispatch(*second, lease.key, lease.session),
                                asio::use_future);
    // Time for the second to reach GroupWise, were it not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(harness.requests("createItemRequest").size(), 1u);
    harness.poa().releaseGate();
    for (auto* done : {&one, &other}) EXPECT_NE(done->get().find("NoError"), std::string::npos);

    std::size_t made = 0;
    harness.poa().withMailbox([&](fakepoa::Mailbox& mailbox) { made = c.made(*mailbox.user("anna")); });
    EXPECT_EQ(made, 1u);
  }
}

}  // namespace
}  // namespace kw
