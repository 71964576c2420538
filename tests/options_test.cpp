// Options as the broker hands them over, and the library loaded more than
// once: what starts, what stops the broker, and which policy applies.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <string>
#include <vector>

#include "capture.h"
#include "endpoint.h"
#include "plugin_loader.h"
#include "endpoint_url.h"
#include "settings.h"
#include "startup.h"

// The broker's logging function, as the broker exports it: this executable
// exports its own, so the loaded plug-in finds it here. Lines are recorded
// with their level and also written to standard error, as without a broker.
namespace {
std::mutex logged_lock;
std::vector<std::pair<int, std::string>> logged;
}  // namespace
extern "C" __attribute__((visibility("default"))) void mosquitto_log_printf(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char line[4096];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
    std::lock_guard<std::mutex> guard(logged_lock);
    logged.emplace_back(level, line);
}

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
        std::string shown;  // empty: valid
    } cases[] = {
        {good, ""},
        {"https://auth.example/user?x=1", ""},
        {"HTTP://127.0.0.1/", ""},
        {"", ""},  // configured, every check refuses
        {good + "   # credential endpoint", "\"" + good + "\" and 24 more characters"},
        {good + "   ", "\"" + good + "\" and 3 more characters"},
        {good + "\t", "\"" + good + "\" and 1 more characters"},
        {"gopher://127.0.0.1/", "\"gopher://127.0.0.1/\""},
        {"file:///etc/passwd", "\"file:///etc/passwd\""},
        {"127.0.0.1:8080/user", "\"(not a URL; value not shown)\""},
        {"http://", "\"(not a URL; value not shown)\""},
        // A password is not shown, even when the URL is wrong.
        {"http://user:pa55word@127.0.0.1/x  # note", "\"http://127.0.0.1/x\" and 8 more characters"},
    };
    for (const char *key : {"http_user_uri", "http_acl_uri"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(key) + " " + c.value);
            Options opts({{key, c.value}});
            auto [rc, err] = init(opts);
            EXPECT_EQ(err.find("pa55word"), std::string::npos) << err;
            if (c.shown.empty()) {
                EXPECT_EQ(rc, OK);
                EXPECT_EQ(plugin.cleanup(nullptr, nullptr, 0), OK);
            } else {
                EXPECT_NE(rc, OK);
                EXPECT_NE(err.find(std::string(key) + " " + c.shown + ": expected"), std::string::npos) << err;
                EXPECT_NE(err.find("inline comments"), std::string::npos) << err;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            }
        }
    }
}

TEST(Redaction, OnlySchemeHostPortAndPathArePrinted) {
    const char *hidden = "(not a URL; value not shown)";
    const char *ambiguous = "(a URL with an '@' after its host; value not shown)";
    struct Case {
        const char *url, *shown;
    } cases[] = {
        {"http://127.0.0.1:8080/user", "http://127.0.0.1:8080/user"},
        {"https://op:hunter2@auth.example/acl", "https://auth.example/acl"},
        {"http://op:hun?ter2@host/acl   # acl", hidden},
        {"http://op:hun?ter2@host/acl", hidden},
        {"http://op:12?ter2@host/acl", ambiguous},  // else "op" and "12" would be host and port
        {"http://op:12/ss@host/acl", ambiguous},
        {"http://op:pa#ss@host/acl", hidden},
        {"http://op:pa%40ss@host/acl", "http://host/acl"},
        {"http://op:pa@ss@host/acl", hidden},
        {"http://host/acl?token=s3cret", "http://host/acl"},
        {"http://host/acl#s3cret", "http://host/acl"},
        {"http://user@[::1]:8080/acl?x=1", "http://[::1]:8080/acl"},
        {"http://[fe80::1]/", "http://[fe80::1]/"},
        {"not a url s3cret", hidden},
        {"", hidden},
    };
    for (const auto &c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

TEST_F(Options_, UnknownKeysStopTheStartAndNameTheOneProbablyMeant) {
    const std::string url = endpoint.url("/user");
    struct Case {
        const char *key;
        std::string line;  // empty: known
    } cases[] = {
        {"http_user_url", "auth_plugin: unknown option http_user_url (did you mean http_user_uri?)"},
        {"http_timout_ms", "auth_plugin: unknown option http_timout_ms (did you mean http_timeout_ms?)"},
        {"http_keep_alive", "auth_plugin: unknown option http_keep_alive (did you mean http_keepalive?)"},
        {"http_cache_m", "auth_plugin: unknown option http_cache_m (did you mean http_cache_ms?)"},
        {"HTTP_USER_URI", "auth_plugin: unknown option HTTP_USER_URI"},
        {"unrelated", "auth_plugin: unknown option unrelated"},
        {"http_check_subscribe", "auth_plugin: unknown option http_check_subscribe (it is read by auth_plugin_v5.so only)"},
        {"http_user_uri_backup", ""},  // begins with a URL option's name: sets it
        {"http_acl_uri2", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        Options opts({{c.key, url}});
        auto [rc, err] = init(opts);
        if (c.line.empty()) {
            EXPECT_EQ(rc, OK) << err;
            EXPECT_EQ(plugin.cleanup(nullptr, nullptr, 0), OK);
        } else {
            EXPECT_NE(rc, OK);
            EXPECT_EQ(err, c.line + "\n");
            // A failed start trusts no one.
            EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "p"), AUTH_DENIED);
            EXPECT_EQ(plugin.acl_check(nullptr, "id", "u", "t", 1), ACL_DENIED);
        }
    }
    EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(Options_, LinesReachTheBrokersLogAtTheirLevels) {
    constexpr int notice = 0x02, warning = 0x04, error = 0x08, debug = 0x10;
    {
        std::lock_guard<std::mutex> guard(logged_lock);
        logged.clear();
    }
    Options none(Options::Pairs{});
    EXPECT_EQ(init(none).first, OK);
    EXPECT_EQ(plugin.cleanup(nullptr, nullptr, 0), OK);
    Options configured({{"http_user_uri", "http://op:s3cret@127.0.0.1:1/user?key=s3cret"},
                        {"http_header", "Authorization: Bearer s3cret"}, {"http_backoff_ms", "1000"}});
    EXPECT_EQ(init(configured).first, OK);
    EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "s3cret"), AUTH_DENIED);  // nothing listens: the back-off begins
    Options bad(Options::Pairs{{"http_timeout_ms", "0"}});
    EXPECT_NE(init(bad).first, OK);

    std::lock_guard<std::mutex> guard(logged_lock);
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged[0].first, notice);
    EXPECT_NE(logged[0].second.find("http_user_uri (not set), http_acl_uri (not set),"), std::string::npos);
    EXPECT_EQ(logged[1].first, warning);
    EXPECT_NE(logged[1].second.find("granted without asking"), std::string::npos);
    EXPECT_EQ(logged[2].first, notice);
    EXPECT_NE(logged[2].second.find("http_user_uri http://127.0.0.1:1/user,"), std::string::npos);
    EXPECT_NE(logged[2].second.find("http_header Authorization"), std::string::npos);
    EXPECT_EQ(logged[3].first, warning);
    EXPECT_NE(logged[3].second.find("no answer from http://127.0.0.1:1/user"), std::string::npos);
    EXPECT_EQ(logged[4].first, debug);  // how the login was decided, at the debug level only
    EXPECT_NE(logged[4].second.find("login by client \"(none)\", user \"u\": refused by no answer:"), std::string::npos)
        << logged[4].second;
    EXPECT_EQ(logged[5].first, error);
    EXPECT_NE(logged[5].second.find("http_timeout_ms \"0\""), std::string::npos);
    for (const auto &[level, line] : logged) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(Options_, EveryInvalidValueStopsTheStartWithOneLine) {
    const std::string missing = "/nonexistent/auth_plugin/ca.pem";
    // Secrets for tokens: one too short to be one, one long enough.
    const std::string dir = ::testing::TempDir() + "auth_plugin_" + std::to_string(getpid()),
                      short_secret = dir + "_short.secret", secret = dir + "_good.secret";
    std::ofstream(short_secret) << "sh0rt-s3cret\n";
    std::ofstream(secret) << "a secret of thirty-two bytes or more, for HS256\n";
    struct Case {
        Options::Pairs pairs;
        std::vector<std::string> says;  // what the line must name
        std::string secret;             // what it must not show
    } cases[] = {
        {{{"http_cache_ms", "-1"}}, {"http_cache_ms \"-1\""}, ""},
        {{{"http_cache_ms", "86400001"}}, {"http_cache_ms"}, ""},
        {{{"http_cache_ms", "1 # a second"}}, {"http_cache_ms"}, ""},
        {{{"http_cache_entries", "0"}}, {"http_cache_entries \"0\""}, ""},
        {{{"http_cache_bytes", "1048575"}}, {"http_cache_bytes \"1048575\"", "from 1048576"}, ""},
        {{{"http_cache_bytes", "32MiB"}}, {"http_cache_bytes \"32MiB\""}, ""},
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
        {{{"http_version", "3"}}, {"http_version \"3\"", "1.1 or 2"}, ""},
        {{{"http_version", "h2"}}, {"http_version \"h2\""}, ""},
        {{{"http_version", ""}}, {"http_version"}, ""},
        // This libcurl (7.88) fails a clear-text HTTP/2 connection's second exchange.
        {{{"http_version", "2"}, {"http_user_uri", "http://127.0.0.1:1/user"}}, {"http_version 2 needs https://"}, ""},
        {{{"http_version", "2"}, {"http_acl_uri", "https://127.0.0.1:1/acl"}, {"http_unix_socket", "/run/a.sock"}},
         {"http_version 2 needs https://"}, ""},
        {{{"http_jwt_jwks_uri", "ftp://127.0.0.1/keys"}}, {"http_jwt_jwks_uri \"ftp://127.0.0.1/keys\""}, ""},
        {{{"http_jwt_secret_file", missing}}, {"http_jwt_secret_file \"" + missing + "\""}, ""},
        {{{"http_jwt_secret_file", short_secret}}, {"http_jwt_secret_file \"" + short_secret + "\""}, "sh0rt-s3cret"},
        {{{"http_jwt_secret_file", secret}, {"http_jwt_jwks_uri", "http://127.0.0.1:1/keys"}},
         {"http_jwt_jwks_uri and http_jwt_secret_file exclude each other"}, ""},
        {{{"http_jwt_from", "cookie"}}, {"http_jwt_from \"cookie\"", "password or username"}, ""},
        {{{"http_jwt_leeway_s", "3601"}}, {"http_jwt_leeway_s \"3601\"", "to 3600"}, ""},
        {{{"http_jwt_claims", "{}"}}, {"http_jwt_claims needs http_jwt_jwks_uri or http_jwt_secret_file"}, ""},
        {{{"http_jwt_secret_file", secret}, {"http_jwt_claims", "{\"aud\": "}}, {"http_jwt_claims"}, ""},
        // The version-2 interface tells a login no client id.
        {{{"http_jwt_secret_file", secret}, {"http_jwt_claims", "{\"sub\": \"${clientid}\"}"}},
         {"${clientid} in http_jwt_claims", "auth_plugin_v5.so can"}, ""},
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
                   {"http_cache_bytes", "1048576"}, {"http_cache_bytes", "68719476736"},
                   {"http_backoff_ms", "0"}, {"http_backoff_ms", "600000"}, {"http_header", "Authorization: Bearer x"},
                   {"http_header", "X-A:b"}, {"http_cafile", "/dev/null"}, {"http_unix_socket", "/run/none.sock"},
                   {"http_version", "1.1"}});
    auto [rc, err] = init(valid);
    EXPECT_EQ(rc, OK);
    EXPECT_NE(err.find("http_header Authorization,X-A, http_method"), std::string::npos) << err;  // names, never values
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // and that nothing is asked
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
    // A failed start trusts no one until a start succeeds.
    EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "p"), AUTH_DENIED);
    EXPECT_EQ(plugin.acl_check(nullptr, "id", "u", "t", 1), ACL_DENIED);
    EXPECT_EQ(other.requests().size(), 0u);
    EXPECT_EQ(endpoint.requests().size(), 0u);

    ASSERT_EQ(init(same), std::make_pair(OK, std::string()));  // shares the first: nothing new to say
    EXPECT_EQ(plugin.unpwd_check(nullptr, "u", "p"), OK);
    EXPECT_EQ(endpoint.requests().size(), 1u);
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

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string without_backticks(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
    return s;
}

}  // namespace

// The option tables of docs/configuration.md and the example configuration
// say what the option rows say: a row changed without them fails here.
TEST(OptionDocuments, TheReferenceTableAndTheExampleAgreeWithTheOptions) {
    const auto rows = option_rows();
    std::map<std::string, std::vector<std::string>> table;  // option -> its cells
    for (const auto &line : lines_of(read_file(SOURCE_DIR "/docs/configuration.md"))) {
        if (line.rfind("| `http_", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream in(line.substr(1));
        for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
        ASSERT_EQ(cells.size(), 5u) << line;  // option, read by, range, default, meaning
        std::istringstream names(without_backticks(cells[0]));
        for (std::string name; std::getline(names, name, ',');) {
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            EXPECT_TRUE(table.emplace(name, cells).second) << name << " twice";
        }
    }
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = table.find(row.name);
        ASSERT_NE(found, table.end()) << "missing from docs/configuration.md's option tables";
        const std::string read_by = found->second[1], range = found->second[2];
        const std::string fallback = without_backticks(found->second[3]);
        EXPECT_EQ(read_by, row.v5_only ? " `auth_plugin_v5.so` " : " both ");
        if (row.lo != row.hi) {
            EXPECT_EQ(range.find(" " + std::to_string(row.lo) + " to " + std::to_string(row.hi)), 0u) << range;
        }
        const std::string said = fallback.substr(fallback.find_first_not_of(' '));
        if (row.fallback) {
            EXPECT_EQ(said.rfind(row.fallback, 0), 0u) << said;
        } else {
            EXPECT_TRUE(said.rfind("unset", 0) == 0 || said.rfind("none", 0) == 0) << said;
        }
        table.erase(found);
    }
    for (const auto &[name, cells] : table) ADD_FAILURE() << name << ": in docs/configuration.md but no option";

    // Every option line of the example is one the plug-in takes, within its
    // range, and a number's comment states the row's range.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string comments;
    for (const auto &line : lines_of(read_file(SOURCE_DIR "/examples/auth_plugin.conf.in"))) {
        if (line.rfind("#", 0) == 0) {
            comments += line.substr(1);
            continue;
        }
        if (line.rfind("plugin_opt_", 0) == 0) {
            const std::string key = line.substr(11, line.find(' ') - 11);
            pairs.emplace_back(key, line.substr(line.find(' ') + 1));
            for (const auto &row : rows) {
                if (key != row.name || row.lo == row.hi) continue;
                std::smatch range;
                ASSERT_TRUE(std::regex_search(comments, range, std::regex("([0-9]+)( \\(off\\))? to ([0-9]+)"))) << key;
                EXPECT_EQ(range[1].str() + " to " + range[3].str(), std::to_string(row.lo) + " to " + std::to_string(row.hi))
                    << key;
            }
        }
        comments.clear();
    }
    ASSERT_FALSE(pairs.empty());
    OptionPairs<auth_option> opts(pairs);
    Settings settings;
    std::string error;
    EXPECT_TRUE(read_settings(opts.data(), opts.size(), settings, error, Interface::v5)) << error;
}

// Starting up names the real cause of a failure, whatever the interface adds.
TEST(StartUp, NamesTheCauseOfAFailure) {
    struct Case {
        const char *what;
        std::function<void()> build;
        const char *says;
    } cases[] = {
        {"no memory", [] { throw std::bad_alloc(); }, "auth_plugin: out of memory while starting"},
        {"no thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "auth_plugin: could not start a thread: "},
        {"no libcurl", [] { throw CurlGlobal::Unavailable{}; }, "auth_plugin: libcurl could not be initialised"},
        {"started", [] {}, ""},
    };
    Options opts{Options::Pairs{{"http_timeout_ms", "100"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StartUp out;
        const bool started =
            start_up(opts.data(), opts.size(), Interface::v2, [&](Configuration) { c.build(); }, nullptr, out);
        EXPECT_EQ(started, !*c.says);
        EXPECT_EQ(out.error.rfind(c.says, 0), 0u) << out.error;
        EXPECT_EQ(out.lines.empty(), !started);
    }
    Options bad{Options::Pairs{{"http_timeout_ms", "5s"}}};
    StartUp out;
    EXPECT_FALSE(
        start_up(bad.data(), bad.size(), Interface::v2, [](Configuration) { FAIL() << "built"; }, nullptr, out));
    EXPECT_NE(out.error.find("invalid http_timeout_ms \"5s\""), std::string::npos) << out.error;
}

// Values as EMQX's documents write them, and what an unset option follows.
TEST(Settings, AMethodInAnyCaseAndLoginRulesThatFollowTheAnswers) {
    const struct {
        Options::Pairs pairs;
        Interface which;
        bool get, login_rules;
    } cases[] = {
        {{{"http_method", "POST"}}, Interface::v2, false, false},
        {{{"http_method", "Get"}}, Interface::v5, true, false},
        // Unset, a json login answer is read in full where rules can be applied.
        {{{"http_answers", "json"}}, Interface::v5, false, true},
        {{{"http_answers", "json"}, {"http_login_rules", "false"}}, Interface::v5, false, false},
        {{{"http_answers", "json"}}, Interface::v2, false, false},
        {{}, Interface::v5, false, false},
        {{{"http_login_rules", "true"}}, Interface::v5, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.pairs.empty() ? "" : c.pairs[0].second) + (c.which == Interface::v5 ? " v5" : " v2"));
        Options opts{Options::Pairs(c.pairs)};
        Settings s;
        std::string error;
        ASSERT_TRUE(read_settings(opts.data(), opts.size(), s, error, c.which)) << error;
        EXPECT_EQ(s.http_get, c.get);
        EXPECT_EQ(s.http_login_rules, c.login_rules);
    }
}
