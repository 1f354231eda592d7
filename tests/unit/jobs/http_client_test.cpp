// What the update code's HTTP client sends: its User-Agent, and the Authorization header only
// where it belongs.
#include "core/jobs/updates/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::updates {
namespace {

using testing::HttpServer;

class HttpClientTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        sandbox().env().unset("CORVANTA_FORGEJO_TOKEN");
        sandbox().env().unset("CORVANTA_GITLAB_TOKEN");
        // The loopback server is reached directly, whatever proxy the machine has.
        sandbox().env().set("no_proxy", "127.0.0.1");
        sandbox().env().set("NO_PROXY", "127.0.0.1");
        HttpServer::Route ok;
        ok.body = "hello";
        server_.route("/a", ok);
        other_.route("/b", ok);
    }
    // Whatever the client sent in its requests to `server`, one Authorization value (or none) each.
    static std::vector<std::optional<std::string>> auth_headers(const HttpServer& server) {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : server.requests()) out.push_back(r.header("Authorization"));
        return out;
    }
    static HttpOptions plain_http_for_tests() {
        HttpOptions o;
        o.timeout = std::chrono::seconds(20);
        o.token_over_plain_http = true;
        return o;
    }

    HttpServer server_;
    HttpServer other_;
};

TEST_F(HttpClientTest, TokenComesFromTheEnvironmentTrimmed) {
    auto& env = sandbox().env();
    EXPECT_EQ(token_from_environment(), std::nullopt);
    env.set("CORVANTA_GITLAB_TOKEN", "  second \n");
    EXPECT_EQ(token_from_environment(), "second");
    env.set("CORVANTA_FORGEJO_TOKEN", " \t ");
    EXPECT_EQ(token_from_environment(), "second") << "a blank first token falls through";
    env.set("CORVANTA_FORGEJO_TOKEN", "bad\xff");
    EXPECT_EQ(token_from_environment(), "second") << "a first token that is not UTF-8 falls through";
    env.set("CORVANTA_FORGEJO_TOKEN", " first ");
    EXPECT_EQ(token_from_environment(), "first");
}

TEST_F(HttpClientTest, SendsUserAgentAndTheTrimmedToken) {
    sandbox().env().set("CORVANTA_FORGEJO_TOKEN", "   ");
    sandbox().env().set("CORVANTA_GITLAB_TOKEN", "  s3cret-token  ");
    auto client = http_client(plain_http_for_tests());
    ASSERT_TRUE(client);
    auto answer = client->get(server_.url("/a"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "hello");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("User-Agent"), "Corvanta/1.0.4");
    EXPECT_EQ(requests[0].header("Authorization"), "token s3cret-token");
}

TEST_F(HttpClientTest, NoTokenOverPlainHttp) {
    sandbox().env().set("CORVANTA_FORGEJO_TOKEN", "s3cret-token");
    auto client = http_client(HttpOptions{});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->has_token());
    ASSERT_TRUE(client->get(server_.url("/a")));
    EXPECT_EQ(auth_headers(server_), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(server_.requests()[0].header("User-Agent"), "Corvanta/1.0.4");
}

TEST_F(HttpClientTest, RedirectsKeepTheTokenOnlyOnTheSameOrigin) {
    sandbox().env().set("CORVANTA_FORGEJO_TOKEN", "s3cret-token");
    server_.redirect("/start", "/hop");                 // same origin, relative
    server_.redirect("/hop", other_.url("/b"));         // another port: another place
    auto client = http_client(plain_http_for_tests());
    ASSERT_TRUE(client);
    auto answer = client->get(server_.url("/start"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "hello");
    EXPECT_EQ(answer->url, other_.url("/b"));
    EXPECT_EQ(auth_headers(server_), (std::vector<std::optional<std::string>>{"token s3cret-token", "token s3cret-token"}));
    EXPECT_EQ(auth_headers(other_), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(other_.requests()[0].header("User-Agent"), "Corvanta/1.0.4");

    // A redirect back to the first origin carries it again.
    other_.redirect("/back", server_.url("/a"));
    ASSERT_TRUE(client->get(other_.url("/back")));
    EXPECT_EQ(auth_headers(server_).back(), std::nullopt) << "the token belongs to the origin first asked";
}

TEST_F(HttpClientTest, ATokenWithControlCharactersIsNeverSent) {
    sandbox().env().set("CORVANTA_FORGEJO_TOKEN", "abc\r\nX-Injected: 1");
    auto client = http_client(plain_http_for_tests());
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->has_token());
    ASSERT_TRUE(client->get(server_.url("/a")));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("X-Injected"), std::nullopt);
    for (const char* t : {"a\tb", "a\x7f", "\x01"}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(token_is_sendable(t));
    }
    EXPECT_TRUE(token_is_sendable("abc-123_\xc3\xa9"));
}

TEST_F(HttpClientTest, OnlyHttpAndHttps) {
    auto client = http_client(HttpOptions{});
    ASSERT_TRUE(client);
    for (const std::string& url : {std::string("file:///etc/hostname"), fmt::format("ftp://127.0.0.1:{}/", server_.port()),
                                  fmt::format("gopher://127.0.0.1:{}/", server_.port())}) {
        SCOPED_TRACE(url);
        auto answer = client->get(url);
        ASSERT_FALSE(answer);
        EXPECT_FALSE(answer.error().answered);
        EXPECT_FALSE(answer.error().text.empty());
    }
    server_.redirect("/to-file", "file:///etc/hostname");
    auto answer = client->get(server_.url("/to-file"));
    ASSERT_FALSE(answer) << "a redirect to another protocol is not followed";
    EXPECT_TRUE(server_.requests().size() >= 1U);
}

TEST_F(HttpClientTest, RedirectLoopsEnd) {
    server_.redirect("/loop", "/loop");
    auto client = http_client(HttpOptions{});
    ASSERT_TRUE(client);
    auto answer = client->get(server_.url("/loop"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "more than 10 redirects");
    EXPECT_EQ(server_.requests().size(), 11U);
}

TEST_F(HttpClientTest, BodiesOverTheCapFail) {
    HttpServer::Route big;
    big.body = std::string(4096, 'x');
    server_.route("/big", big);
    HttpOptions o;
    o.max_body_bytes = 1000;
    auto client = http_client(o);
    ASSERT_TRUE(client);
    auto answer = client->get(server_.url("/big"));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().answered);
    EXPECT_EQ(answer.error().text, "the answer is larger than 1000 bytes");
}

TEST_F(HttpClientTest, AddressesShownWithoutCredentials) {
    EXPECT_EQ(url_for_display("https://user:pw@host.example:8443/a?b=c"), "https://host.example:8443/a?b=c");
    EXPECT_EQ(url_for_display("http://127.0.0.1:80/x"), "http://127.0.0.1:80/x");
    EXPECT_EQ(url_for_display("not a url"), "not a url");
    HttpResponse r{404, "Not Found", "", "https://h/x"};
    EXPECT_EQ(status_error_text(r), "HTTP status 404 Not Found for url (https://h/x)");
    r.reason.clear();
    EXPECT_EQ(status_error_text(r), "HTTP status 404 for url (https://h/x)");
}

}  // namespace
}  // namespace corvanta::updates
