// Requests built from templates (http_method, http_user_body, http_acl_body,
// placeholders in URLs and header values) and answers read as EMQX 5 writes
// them (http_answers json), asked through the checker of a real endpoint.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth_option.h"
#include "capture.h"
#include "checker.h"
#include "decision_log.h"
#include "login_rules.h"
#include "endpoint.h"
#include "option_pairs.h"
#include "questions.h"
#include "settings.h"
#include "startup.h"

namespace {

using Options = OptionPairs<auth_option>;

struct Client final : ClientFacts {
    const char *id = "c1", *user = "u1", *ip = "10.0.0.7";
    int protocol = 5;
    std::string subject = "CN=dev\\2C 1,O=Acme";
    const char *clientid() const override { return id; }
    const char *username() const override { return user; }
    const char *address() const override { return ip; }
    int protocol_version() const override { return protocol; }
    std::string certificate_subject() const override { return subject; }
};

Configuration settings_of(Options::Pairs pairs, Interface which = Interface::v5) {
    Options opts(std::move(pairs));
    std::optional<Configuration> c;
    std::string error;
    EXPECT_TRUE(configure(opts.data(), opts.size(), which, c, error)) << error;
    return c ? std::move(*c) : configuration_of({});
}

// One question as the version-5 library asks it.
struct Question {
    Access access = Access::none;  // none: a login
    const char *topic = "a/b";
    MessageFacts message{};
    const char *password = "p w";
    Client client{};
};

CheckResult ask(Checker &checker, const Question &q) {
    if (q.access == Access::none) return ask_login(checker, q.client, q.client.user, q.password);
    return ask_access(checker, q.client, q.topic, q.access, q.message, q.password);
}

// The request each configuration sends for one question, as the endpoint
// received it; empty target: none is sent (the check refuses).
TEST(Templates, EachConfigurationSendsItsRequest) {
    Endpoint endpoint;
    const std::string user = endpoint.url("/user"), acl = endpoint.url("/acl");
    const auto login = [](Client c = {}, const char *password = "p w") {
        Question q;
        q.client = c;
        q.password = password;
        return q;
    };
    const auto access = [](Access a, const char *topic, int qos = 0, bool retain = false) {
        Question q;
        q.access = a;
        q.topic = topic;
        q.message = {qos, retain};
        return q;
    };
    Client odd;
    odd.user = "a\"b\\c\x01\n\xc3\xa9";  // quote, backslash, control characters, UTF-8
    Client bad_utf8;
    bad_utf8.user = "\xff";
    Client split;
    split.id = "x\r\nInjected: 1";
    Client v3;
    v3.protocol = 3;
    Client path;
    path.id = "a b/c?d#e&f=g+h";
    const auto who = [](const char *id, const char *name) {
        Client c;
        c.id = id;
        c.user = name;
        return c;
    };
    const auto in_path = [](const char *id, const char *name, Access a = Access::write) {
        Question q;
        q.access = a;
        q.client.id = id;
        q.client.user = name;
        return q;
    };
    const std::string dotted = endpoint.url("/auth/${username}/login"), both = endpoint.url("/acl/${clientid}${username}/check?u=${username}");
    const struct {
        const char *name;
        Options::Pairs options;
        Question question;
        const char *method, *target, *body, *content_type;
        std::pair<const char *, const char *> header;  // one header it must carry, if named
    } cases[] = {
        {"form login, unset templates", {{"http_user_uri", user}}, login(), "POST", "/user",
         "username=u1&password=p%20w", "application/x-www-form-urlencoded", {}},
        {"form access", {{"http_acl_uri", acl}}, access(Access::write, "a/b #"), "POST", "/acl",
         "clientid=c1&username=u1&topic=a%2Fb%20%23&access=write", "application/x-www-form-urlencoded", {}},
        {"JSON login, every login placeholder",
         {{"http_user_uri", user},
          {"http_user_body",
           R"({"u":"${username}","p":"${password}","c":"${clientid}","h":"${peerhost}","s":"${cert_subject}",)"
           R"("cn":"${cert_common_name}","pn":"${proto_name}","k":"v-${username}"})"}},
         login(), "POST", "/user",
         R"({"u":"u1","p":"p w","c":"c1","h":"10.0.0.7","s":"CN=dev\\2C 1,O=Acme","cn":"dev, 1","pn":"MQTT","k":"v-u1"})",
         "application/json", {}},
        // The broker gives an empty password as none: asked as EMQX asks it.
        {"a login without a password, JSON",
         {{"http_user_uri", user}, {"http_user_body", R"({"u":"${username}","p":"${password}"})"}},
         login({}, nullptr), "POST", "/user", R"({"u":"u1","p":""})", "application/json", {}},
        {"a login without a password, GET", {{"http_user_uri", user}, {"http_method", "get"}}, login({}, nullptr),
         "GET", "/user?username=u1&password=", "", "", {}},
        {"MQTT 3.1 is MQIsdp", {{"http_user_uri", user}, {"http_user_body", R"({"pn":"${proto_name}"})"}}, login(v3),
         "POST", "/user", R"({"pn":"MQIsdp"})", "application/json", {}},
        {"JSON escaping", {{"http_user_uri", user}, {"http_user_body", R"({"u":"${username}"})"}}, login(odd), "POST",
         "/user", "{\"u\":\"a\\\"b\\\\c\\u0001\\u000A\xc3\xa9\"}", "application/json", {}},
        {"not UTF-8 cannot be JSON", {{"http_user_uri", user}, {"http_user_body", R"({"u":"${username}"})"}},
         login(bad_utf8), "", "", "", "", {}},
        {"JSON access, publish",
         {{"http_acl_uri", acl},
          {"http_acl_body",
           R"({"a":"${action}","t":"${topic}","q":"${qos}","r":"${retain}","c":"${clientid}","u":"${username}","p":"${password}"})"}},
         access(Access::write, "x/y", 1, true), "POST", "/acl",
         R"({"a":"publish","t":"x/y","q":"1","r":"true","c":"c1","u":"u1","p":"p w"})", "application/json", {}},
        {"a subscription", {{"http_acl_uri", acl}, {"http_acl_body", R"({"a":"${action}"})"}, {"http_check_subscribe", "true"}},
         access(Access::subscribe, "x/#"), "POST", "/acl", R"({"a":"subscribe"})", "application/json", {}},
        {"a delivery", {{"http_acl_uri", acl}, {"http_acl_body", R"({"a":"${action}"})"}}, access(Access::read, "x"),
         "POST", "/acl", R"({"a":"subscribe"})", "application/json", {}},
        {"GET of the form", {{"http_acl_uri", acl}, {"http_method", "get"}}, access(Access::write, "a b&c=d/e#f+g"),
         "GET", "/acl?clientid=c1&username=u1&topic=a%20b%26c%3Dd%2Fe%23f%2Bg&access=write", "", "", {}},
        {"GET of a template, after the URL's query",
         {{"http_acl_uri", acl + "?v=1#fragment"}, {"http_method", "get"}, {"http_acl_body", R"({"t":"${topic}","k y":"a&b"})"}},
         access(Access::write, "a b&c=d/e#f+g"), "GET", "/acl?v=1&t=a%20b%26c%3Dd%2Fe%23f%2Bg&k%20y=a%26b", "", "", {}},
        {"placeholders in path and query",
         {{"http_user_uri", endpoint.url("/auth/${clientid}/x?u=${username}")}, {"http_method", "get"}},
         login(path), "GET", "/auth/a%20b%2Fc%3Fd%23e%26f%3Dg%2Bh/x?u=u1&username=u1&password=p%20w", "", "", {}},
        {"placeholders in path and query, percent-encoded",
         {{"http_acl_uri", endpoint.url("/authz/${clientid}/${topic}?u=${username}")}},
         access(Access::write, "a/b c+#"), "POST", "/authz/c1/a%2Fb%20c%2B%23?u=u1",
         "clientid=c1&username=u1&topic=a%2Fb%20c%2B%23&access=write", "application/x-www-form-urlencoded", {}},
        {"a header's placeholder", {{"http_user_uri", user}, {"http_header", "X-Client: id=${clientid}"}}, login(),
         "POST", "/user", "username=u1&password=p%20w", "application/x-www-form-urlencoded", {"X-Client", "id=c1"}},
        {"a control character in a header refuses", {{"http_user_uri", user}, {"http_header", "X-Client: ${clientid}"}},
         login(split), "", "", "", "", {}},
        // A filled path segment is never empty or a dot segment, which a
        // server would resolve to another path; dots within one are text.
        {"the path as the URL writes it", {{"http_user_uri", endpoint.url("/a/../user")}}, login(), "POST", "/a/../user",
         "username=u1&password=p%20w", "application/x-www-form-urlencoded", {}},
        {"a user name \"..\" in the path refuses", {{"http_user_uri", dotted}}, login(who("c1", "..")), "", "", "", "", {}},
        {"a user name \".\" in the path refuses", {{"http_user_uri", dotted}}, login(who("c1", ".")), "", "", "", "", {}},
        {"an empty user name in the path refuses", {{"http_user_uri", dotted}}, login(who("c1", "")), "", "", "", "", {}},
        {"dots within a segment are sent", {{"http_user_uri", dotted}}, login(who("c1", "...")), "POST", "/auth/.../login",
         "username=...&password=p%20w", "application/x-www-form-urlencoded", {}},
        {"two values making \"..\" refuse", {{"http_acl_uri", both}}, in_path(".", "."), "", "", "", "", {}},
        {"a client id \".\" beside text is sent", {{"http_acl_uri", both}}, in_path(".", "u"), "POST", "/acl/.u/check?u=u",
         "clientid=.&username=u&topic=a%2Fb&access=write", "application/x-www-form-urlencoded", {}},
        {"in the query dots are values", {{"http_acl_uri", both}}, in_path("c", ".."), "POST", "/acl/c../check?u=..",
         "clientid=c&username=..&topic=a%2Fb&access=write", "application/x-www-form-urlencoded", {}},
        // A server drops the blanks around a header's value, and libcurl a
        // header whose value is empty: a filled value may have neither.
        {"a header's value with a leading blank refuses", {{"http_user_uri", user}, {"http_header", "X-Client: ${clientid}"}},
         login(who(" victim", "u1")), "", "", "", "", {}},
        {"a header's value with a trailing blank refuses", {{"http_user_uri", user}, {"http_header", "X-Client:${clientid}"}},
         login(who("victim ", "u1")), "", "", "", "", {}},
        {"an empty header value refuses", {{"http_user_uri", user}, {"http_header", "X-Client: ${clientid}"}},
         login(who("", "u1")), "", "", "", "", {}},
        {"blanks the value's own text brings refuse", {{"http_user_uri", user}, {"http_header", "X-Client: ${clientid} end"}},
         login(who("", "u1")), "", "", "", "", {}},
        {"the template's own blanks are not the value's",
         {{"http_user_uri", user}, {"http_header", "X-Client: \t id=${clientid} \t"}}, login(who("", "u1")), "POST",
         "/user", "username=u1&password=p%20w", "application/x-www-form-urlencoded", {"X-Client", "id="}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.clear();
        Checker checker(settings_of(c.options));
        const CheckResult v = ask(checker, c.question);
        const auto seen = endpoint.requests();
        if (!*c.target) {
            EXPECT_TRUE(seen.empty());
            EXPECT_FALSE(v.granted());
            EXPECT_EQ(v.source, Source::unwritable);  // and the broker's log says why
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(v.granted());
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].target, c.target);
        EXPECT_EQ(seen[0].body, c.body);
        EXPECT_EQ(seen[0].content_type, c.content_type);
        if (c.header.first) {
            const auto found = seen[0].headers.find(c.header.first);
            ASSERT_NE(found, seen[0].headers.end());
            EXPECT_EQ(found->second, c.header.second);
        }
    }
}

// Unset, a request is the form it always was: the same headers, no more.
TEST(Templates, UnsetTheFormRequestIsAsBefore) {
    Endpoint endpoint;
    Checker checker(settings_of({{"http_user_uri", endpoint.url("/user")}, {"http_header", "X-Token: t"}}));
    ask(checker, Question{});
    const auto seen = endpoint.wait_for_requests(1);
    ASSERT_EQ(seen.size(), 1u);
    const std::map<std::string, std::string> headers{{"Accept", "*/*"},
                                                     {"Content-Length", "26"},
                                                     {"Content-Type", "application/x-www-form-urlencoded"},
                                                     {"Host", "127.0.0.1:" + std::to_string(endpoint.port())},
                                                     {"X-Token", "t"}};
    std::map<std::string, std::string> sent = seen[0].headers;
    sent.erase("REMOTE_ADDR");  // the server's own notes
    sent.erase("REMOTE_PORT");
    sent.erase("LOCAL_ADDR");
    sent.erase("LOCAL_PORT");
    EXPECT_EQ(sent, headers);
    EXPECT_EQ(seen[0].method + " " + seen[0].target + " " + seen[0].body, "POST /user username=u1&password=p%20w");
}

// Header placeholders are part of the decision cache's key: another value asks again.
TEST(Templates, FilledHeadersArePartOfTheCacheKey) {
    Endpoint endpoint;
    Checker checker(settings_of({{"http_user_uri", endpoint.url("/user")},
                                 {"http_header", "X-Client: ${clientid}"},
                                 {"http_cache_ms", "60000"}}));
    Question q;
    ask(checker, q);
    EXPECT_EQ(ask(checker, q).source, Source::cache);
    q.client.id = "c2";
    EXPECT_NE(ask(checker, q).source, Source::cache);
    EXPECT_EQ(endpoint.requests().size(), 2u);
}

// An unknown placeholder, or one a question cannot fill behind its library,
// stops the start with one line naming it, and never a template's value.
TEST(Templates, APlaceholderThatCannotBeFilledStopsTheStart) {
    const std::string u = "http://127.0.0.1:1/user", a = "http://127.0.0.1:1/acl";
    const struct {
        Options::Pairs options;
        Interface which;
        const char *says;
    } cases[] = {
        {{{"http_user_uri", u}, {"http_user_body", R"({"k":"s3cret","x":"${peerport}"})"}}, Interface::v5, "${peerport}"},
        {{{"http_user_uri", u}, {"http_user_body", R"({"t":"${topic}"})"}}, Interface::v5, "${topic} cannot be filled for a login"},
        {{{"http_user_uri", u}, {"http_user_body", R"({"c":"${clientid}"})"}}, Interface::v2, "${clientid} cannot be filled for a login by auth_plugin.so"},
        {{{"http_acl_uri", a}, {"http_acl_body", R"({"q":"${qos}"})"}}, Interface::v2, "${qos} cannot be filled for an access check"},
        {{{"http_acl_uri", a}, {"http_acl_body", R"({"p":"${password}"})"}}, Interface::v2, "${password} cannot be filled"},
        {{{"http_user_uri", u}, {"http_acl_uri", a}, {"http_header", "X-T: ${topic}"}}, Interface::v5, "${topic} cannot be filled for a login"},
        {{{"http_user_uri", "http://${username}.example/u"}}, Interface::v5, "invalid http_user_uri"},
        {{{"http_user_uri", "http://u:${password}@127.0.0.1/u"}}, Interface::v5, "http_user_uri: placeholders may stand in the path"},
        {{{"http_user_uri", u}, {"http_header", "X-${username}: 1"}}, Interface::v5, "http_header: placeholders may stand in a header's value"},
        {{{"http_user_uri", u}, {"http_user_body", R"({"k":"s3cret","n":1})"}}, Interface::v5, "http_user_body: expected a JSON object"},
        {{{"http_user_uri", u}, {"http_user_body", R"(["s3cret"])"}}, Interface::v5, "http_user_body: expected a JSON object"},
        {{{"http_user_uri", u}, {"http_user_body", R"({"k":"s3cret ${username")"}}, Interface::v5, "http_user_body: expected"},
        {{{"http_acl_uri", a}, {"http_acl_body", R"({"k":"s3cret${username"})"}}, Interface::v5, "${username"},
        {{{"http_method", "put"}}, Interface::v5, "http_method \"put\": expected post or get"},
        {{{"http_answers", "yes"}}, Interface::v5, "http_answers \"yes\": expected status or json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        Options opts(c.options);
        std::optional<Configuration> configured;
        std::string error;
        EXPECT_FALSE(configure(opts.data(), opts.size(), c.which, configured, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// What each answer comes to under http_answers json, for a login and for an
// access check: only a clear grant grants.
TEST(Answers, OnlyAClearResultOrA204Grants) {
    Endpoint endpoint;
    enum Came { granted, refused, deferred };
    const struct {
        int status;
        const char *json;   // sent as application/json when not null
        const char *plain;  // otherwise as text/plain
        Came login, access;
    } cases[] = {
        {200, R"({"result":"allow"})", nullptr, granted, granted},
        {200, R"({"result":"allow","is_superuser":true})", nullptr, granted, granted},
        {200, R"({"result":"deny"})", nullptr, refused, refused},
        {200, R"({"result":"ignore"})", nullptr, deferred, deferred},
        {204, nullptr, "", granted, granted},
        {200, nullptr, "", refused, refused},
        {200, R"({})", nullptr, refused, refused},
        {200, R"({"is_superuser":true})", nullptr, refused, refused},
        {200, R"({"result":"maybe"})", nullptr, refused, refused},
        {200, R"({"result":true})", nullptr, refused, refused},
        {200, R"({"result":"allow")", nullptr, refused, refused},
        {200, R"(not json)", nullptr, refused, refused},
        {200, nullptr, R"({"result":"allow"})", refused, refused},
        {200, R"({"result":"allow","acl":[]})", nullptr, refused, granted},  // rules nothing here applies
        {200, R"({"result":"allow","expire_at":1})", nullptr, refused, granted},
        {201, R"({"result":"allow"})", nullptr, refused, refused},
        {403, R"({"result":"allow"})", nullptr, refused, refused},
        {500, nullptr, "", refused, refused},
    };
    Checker checker(settings_of({{"http_user_uri", endpoint.url("/user")},
                                 {"http_acl_uri", endpoint.url("/acl")},
                                 {"http_answers", "json"},
                                 {"http_login_rules", "false"},
                                 {"http_cache_ms", "60000"}}));
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + (c.json ? c.json : c.plain));
        const std::string json = c.json ? c.json : "";
        endpoint.answer(c.status, c.plain ? c.plain : "");
        endpoint.json([json](const Recorded &) { return json; });
        for (bool login : {true, false}) {
            Question q;
            q.client.user = "u";
            const std::string topic = "t/" + std::to_string(n++);  // a question of its own: not cached
            q.topic = topic.c_str();
            q.access = login ? Access::none : Access::write;
            q.password = topic.c_str();
            const CheckResult v = ask(checker, q);
            const Came expected = login ? c.login : c.access;
            EXPECT_EQ(v.granted(), expected == granted) << (login ? "login" : "access");
            EXPECT_EQ(v.deferred(), expected == deferred) << (login ? "login" : "access");
            // The log says why a 200 refused.
            if (c.status == 200 && c.json && std::string(c.json) == R"({"result":"deny"})") {
                EXPECT_STREQ(how_decided(v).detail, "\"deny\"");
            }
            // A decision is kept and answers again; "ignore" is asked each time.
            const bool decision = c.status == 200 || c.status == 204 || c.status == 403;
            EXPECT_EQ(ask(checker, q).source == Source::cache, decision && expected != deferred)
                << (login ? "login" : "access");
        }
    }
}

// With http_login_rules, a login's JSON answer carries its rules as ever;
// "result" is still needed.
TEST(Answers, WithLoginRulesTheAnswersRulesAreKept) {
    Endpoint endpoint;
    Checker checker(settings_of({{"http_user_uri", endpoint.url("/user")},
                                 {"http_answers", "json"},
                                 {"http_login_rules", "true"}}));
    endpoint.json([](const Recorded &) {
        return std::string(R"({"result":"allow","acl":[{"permission":"allow","action":"all","topic":"a/#"}]})");
    });
    const CheckResult v = ask(checker, Question{});
    EXPECT_TRUE(v.granted());
    ASSERT_TRUE(v.rules);
    EXPECT_TRUE(v.rules->has_acl());
    endpoint.json([](const Recorded &) {
        return std::string(R"({"acl":[{"permission":"allow","action":"all","topic":"a/#"}]})");
    });
    Question other;
    other.password = "other";
    EXPECT_FALSE(ask(checker, other).granted());
}

// A login's JSON answer is read in full, as EMQX 5.8 reads it, unless
// http_login_rules says false; auth_plugin.so applies no rules. A superuser
// left unapplied is said once; without templates, a login without a
// password is refused unasked, as ever.
TEST(Answers, ALoginsAnswerIsReadInFullUnlessRulesAreOff) {
    Endpoint endpoint;
    const std::string superuser = R"({"result":"allow","is_superuser":true})",
                      acl = R"({"result":"allow","acl":[{"permission":"allow","action":"all","topic":"a/#"}]})";
    const Options::Pairs json{{"http_user_uri", endpoint.url("/user")}, {"http_answers", "json"}};
    const struct {
        const char *what;
        Interface which;
        Options::Pairs extra;
        const std::string &answer;
        const char *password;
        bool granted, rules, told;  // told: the unapplied superuser is logged
    } cases[] = {
        {"superuser applied", Interface::v5, {}, superuser, "pw", true, true, false},
        {"acl applied", Interface::v5, {}, acl, "pw", true, true, false},
        {"rules off: superuser said", Interface::v5, {{"http_login_rules", "false"}}, superuser, "pw", true, false, true},
        {"rules off: acl refuses", Interface::v5, {{"http_login_rules", "false"}}, acl, "pw", false, false, false},
        {"auth_plugin.so: superuser said", Interface::v2, {}, superuser, "pw", true, false, true},
        {"auth_plugin.so: acl refuses", Interface::v2, {}, acl, "pw", false, false, false},
        {"the form: no password, not asked", Interface::v2, {{"http_answers", "status"}}, superuser, nullptr, false,
         false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Options::Pairs pairs = json;
        pairs.insert(pairs.end(), c.extra.begin(), c.extra.end());
        Checker checker(settings_of(pairs, c.which));
        const std::string answer = c.answer;
        endpoint.json([answer](const Recorded &) { return answer; });
        endpoint.clear();
        Capture err(STDERR_FILENO);
        for (const char *client : {"c1", "c2"}) {  // twice: said once
            Question q;
            q.client.id = client;
            q.password = c.password;
            const CheckResult v = ask(checker, q);
            EXPECT_EQ(v.granted(), c.granted);
            EXPECT_EQ(v.rules != nullptr, c.rules);
        }
        const std::string log = err.text();
        std::size_t said = 0;
        for (auto at = log.find("is_superuser true, which is not applied"); at != std::string::npos;
             at = log.find("is_superuser true, which is not applied", at + 1))
            ++said;
        EXPECT_EQ(said, c.told ? 1u : 0u) << log;
        EXPECT_EQ(endpoint.requests().empty(), c.password == nullptr);
    }
}

// Unset, the status alone decides, as ever: a 204 refuses and a body is not read.
TEST(Answers, UnsetTheStatusAloneDecides) {
    Endpoint endpoint;
    Checker checker(settings_of({{"http_user_uri", endpoint.url("/user")}}));
    endpoint.answer(204);
    EXPECT_FALSE(ask(checker, Question{}).granted());
    endpoint.json([](const Recorded &) { return std::string(R"({"result":"deny"})"); });
    endpoint.answer(200);
    EXPECT_TRUE(ask(checker, Question{}).granted());
}

}  // namespace
