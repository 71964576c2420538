// Options as the broker hands them over, and the library loaded more than
// once: what starts, what stops the broker, and which policy applies.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "capture.h"
#include "endpoint.h"
#include "plugin_loader.h"

namespace {

constexpr int OK = 0, AUTH_DENIED = 11, ACL_DENIED = 12;

class Options_ : public ::testing::Test {
protected:
    const Plugin &plugin = Plugin::get();
    Endpoint endpoint;
    void TearDown() override {
        // Whatever a test left live goes; extra clean-ups do nothing.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(plugin.cleanup(nullptr, nullptr, 0), OK);
    }
    // Initialises with pairs; returns the result and what went to standard error.
    std::pair<int, std::string> init(Options &opts) {
        Capture err(STDERR_FILENO);
        int rc = plugin.init(nullptr, opts.data(), opts.size());
        return {rc, err.text()};
    }
};

TEST_F(Options_, UrlsThatCannotWorkStopTheStart) {
    const std::string good = endpoint.url("/user");
    struct Case {
        std::string value;
        bool valid;
    } cases[] = {
        {good, true},
        {"https://auth.example/user?x=1", true},
        {"HTTP://127.0.0.1/", true},
        {"", true},  // configured, every check refuses
        {good + "   # credential endpoint", false},
        {good + "   ", false},
        {good + "\t", false},
        {"gopher://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:8080/user", false},
        {"http://", false},
    };
    for (const char *key : {"http_user_uri", "http_acl_uri"}) {
        // A password in the URL is not shown, even when the URL is wrong.
        Options with_password(Options::Pairs{{key, "http://user:pa55word@127.0.0.1/x  # note"}});
        auto [secret_rc, secret_err] = init(with_password);
        EXPECT_NE(secret_rc, OK);
        EXPECT_NE(secret_err.find("\"http://127.0.0.1/x  # note\""), std::string::npos) << secret_err;
        EXPECT_EQ(secret_err.find("pa55word"), std::string::npos) << secret_err;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(key) + " " + c.value);
            Options opts({{key, c.value}});
            auto [rc, err] = init(opts);
            if (c.valid) {
                EXPECT_EQ(rc, OK);
                EXPECT_EQ(err, "");
                EXPECT_EQ(plugin.cleanup(nullptr, nullptr, 0), OK);
            } else {
                EXPECT_NE(rc, OK);
                EXPECT_NE(err.find(std::string(key) + " \"" + c.value + "\""), std::string::npos) << err;
                EXPECT_NE(err.find("inline comments"), std::string::npos) << err;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            }
        }
    }
}

TEST_F(Options_, EveryInvalidValueStopsTheStartWithOneLine) {
    const std::string missing = "/nonexistent/auth_plugin/ca.pem";
    struct Case {
        Options::Pairs pairs;
        std::vector<std::string> says;  // what the line must name
        std::string secret;             // what it must not show
    } cases[] = {
        {{{"http_cache_ms", "-1"}}, {"http_cache_ms \"-1\""}, ""},
        {{{"http_cache_ms", "86400001"}}, {"http_cache_ms"}, ""},
        {{{"http_cache_ms", "1 # a second"}}, {"http_cache_ms"}, ""},
        {{{"http_cache_entries", "0"}}, {"http_cache_entries \"0\""}, ""},
        {{{"http_backoff_ms", "600001"}}, {"http_backoff_ms"}, ""},
        {{{"http_backoff_ms", "soon"}}, {"http_backoff_ms \"soon\""}, ""},
        {{{"http_header", "Authorization Bearer t0ken1"}}, {"http_header"}, "t0ken1"},
        {{{"http_header", ": t0ken2"}}, {"http_header"}, "t0ken2"},
        {{{"http_header", "X-Key: t0ken3\r\nX-Other: 1"}}, {"http_header"}, "t0ken3"},
        {{{"http_header", "X-Key: t0ken4\n"}}, {"http_header"}, "t0ken4"},
        {{{"http_header", "Bad Name: t0ken5"}}, {"http_header"}, "t0ken5"},
        {{{"http_header", "X-Empty:  "}}, {"http_header"}, "X-Empty"},
        {{{"http_header", "content-length: 0"}}, {"http_header"}, ""},
        {{{"http_cafile", missing}}, {"http_cafile", missing}, ""},
        {{{"http_certfile", missing}, {"http_keyfile", missing}}, {"http_certfile", missing}, ""},
        {{{"http_certfile", "/dev/null"}}, {"http_certfile and http_keyfile"}, ""},
        {{{"http_unix_socket", ""}}, {"http_unix_socket"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says[0]);
        Options opts(c.pairs);
        auto [rc, err] = init(opts);
        EXPECT_NE(rc, OK);
        for (const auto &text : c.says) EXPECT_NE(err.find(text), std::string::npos) << err;
        if (!c.secret.empty()) {
            EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
        }
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Valid values start, silently; a socket path need not exist yet.
    Options valid({{"http_cache_ms", "0"}, {"http_cache_ms", "86400000"}, {"http_cache_entries", "1"},
                   {"http_backoff_ms", "0"}, {"http_backoff_ms", "600000"}, {"http_header", "Authorization: Bearer x"},
                   {"http_header", "X-A:b"}, {"http_cafile", "/dev/null"}, {"http_unix_socket", "/run/none.sock"}});
    EXPECT_EQ(init(valid), std::make_pair(OK, std::string()));
}

TEST_F(Options_, ASecondLoadSharesTheFirstOnlyWithTheSameOptions) {
    Endpoint other;
    endpoint.answer(200);
    other.answer(200);
    Options first({{"http_user_uri", endpoint.url("/user")}, {"http_acl_uri", endpoint.url("/acl")}});
    Options same({{"http_user_uri", endpoint.url("/user")}, {"http_acl_uri", endpoint.url("/acl")}});
    Options different({{"http_user_uri", other.url("/user")}, {"http_acl_uri", endpoint.url("/acl")}});
    ASSERT_EQ(init(first).first, OK);

    auto [rc, err] = init(different);
    EXPECT_NE(rc, OK);
    EXPECT_NE(err.find("different options"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "p"), OK);
    EXPECT_EQ(other.requests().size(), 0u);  // the first load's endpoint still decides
    EXPECT_EQ(endpoint.requests().size(), 1u);

    ASSERT_EQ(init(same), std::make_pair(OK, std::string()));
    // Both loads live: the first clean-up leaves the second working.
    EXPECT_EQ(plugin.cleanup(nullptr, nullptr, 0), OK);
    EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "p"), OK);
    EXPECT_EQ(plugin.acl_check(nullptr, "id", "u", "t", 1), OK);
    EXPECT_EQ(endpoint.requests().size(), 3u);
    // After the last, nothing is trusted and nothing is asked.
    EXPECT_EQ(plugin.cleanup(nullptr, nullptr, 0), OK);
    EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "p"), AUTH_DENIED);
    EXPECT_EQ(plugin.acl_check(nullptr, "id", "u", "t", 1), ACL_DENIED);
    EXPECT_EQ(endpoint.requests().size(), 3u);

    // A fresh start takes any options.
    ASSERT_EQ(init(different).first, OK);
    EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "p"), OK);
    EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(Options_, OptionStringsAreNotNeededAfterInitialisation) {
    endpoint.answer(200);
    auto opts = std::make_unique<Options>(Options::Pairs{{"http_user_uri", endpoint.url("/user")}});
    ASSERT_EQ(init(*opts).first, OK);
    opts.reset();  // a reload may free the broker's strings
    EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "p"), OK);
    EXPECT_EQ(endpoint.requests().size(), 1u);
}

}  // namespace
