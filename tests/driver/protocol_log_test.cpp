/*
 * Checks that the protocol log leaves out credentials and is written only to a plain file of the
 * user's own. The first test passes single messages through without_secrets and compares the
 * results. The file tests put various things at the log's path and look at the mode, the error and
 * the contents afterwards. The last one runs a whole browser session against a small local site
 * that sets a cookie, with the log switched on by an environment variable, and then reads the log
 * back line by line.
 */
#include "driver/protocol_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "driver/browser_fixture.h"
#include "temp_folder.h"

namespace kestrabel::testing {
namespace {

namespace fs = std::filesystem;

// Both messages are JSON text and are compared after parsing, so spacing does not matter, but any
// lost or changed field does.
struct ScrubCase {
    const char* what;
    const char* message;
    const char* expected;
};

// clang-format off
TEST(ProtocolLogSecrets, CredentialsAreLeftOutAndEverythingElseStays) {
    // The raw strings need the delimiter j because the messages contain (left out) followed by a
    // quote, which would end a plain raw string. Many rows mix values to hide with values to keep:
    // "lang=en" and "Accept" must survive next to a hidden neighbour. The last row guards against
    // hiding too much: "code=1" in an expression is no address parameter and stays, and so does
    // the message's own sessionId, although a parameter of that name in an address is hidden.
    const ScrubCase cases[] = {
        {"request headers, whatever their case",
         R"j({"method":"Network.requestWillBeSent","params":{"request":{"url":"https://a.example/x","headers":{"Authorization":"Bearer T0KEN","Accept":"*/*","cookie":"sid=S3CRET"}}}})j",
         R"j({"method":"Network.requestWillBeSent","params":{"request":{"url":"https://a.example/x","headers":{"Authorization":"(left out)","Accept":"*/*","cookie":"(left out)"}}}})j"},
        {"a response's cookies and a proxy's credentials",
         R"j({"params":{"headers":{"Set-Cookie":"sid=S3CRET; HttpOnly","Proxy-Authorization":"Basic eA==","Content-Type":"text/html"}}})j",
         R"j({"params":{"headers":{"Set-Cookie":"(left out)","Proxy-Authorization":"(left out)","Content-Type":"text/html"}}})j"},
        {"a cookie list keeps names, not values",
         R"j({"id":4,"result":{"cookies":[{"name":"sid","value":"S3CRET","domain":"a.example"}]}})j",
         R"j({"id":4,"result":{"cookies":[{"name":"sid","value":"(left out)","domain":"a.example"}]}})j"},
        {"cookies that came with a request",
         R"j({"params":{"associatedCookies":[{"blockedReasons":[],"cookie":{"name":"sid","value":"S3CRET"}}]}})j",
         R"j({"params":{"associatedCookies":[{"blockedReasons":[],"cookie":{"name":"sid","value":"(left out)"}}]}})j"},
        {"a raw header block",
         R"j({"params":{"headersText":"HTTP/1.1 200 OK\r\nset-cookie: sid=S3CRET\r\nContent-Length: 3\r\n"}})j",
         R"j({"params":{"headersText":"HTTP/1.1 200 OK\r\nset-cookie: (left out)\r\nContent-Length: 3\r\n"}})j"},
        {"what a form posted",
         R"j({"params":{"request":{"postData":"user=a&password=S3CRET","hasPostData":true}}})j",
         R"j({"params":{"request":{"postData":"(left out)","hasPostData":true}}})j"},
        {"tokens in a sign-in redirect",
         R"j({"params":{"frame":{"url":"https://a.example/cb?code=S3CRET&lang=en#access_token=S3CRET&expires_in=60"}}})j",
         R"j({"params":{"frame":{"url":"https://a.example/cb?code=(left out)&lang=en#access_token=(left out)&expires_in=60"}}})j"},
        {"a token in a page's fragment and in a target's title",
         R"j({"params":{"frame":{"url":"https://a.example/cb","urlFragment":"#access_token=S3CRET&state=ok"},"targetInfo":{"title":"a.example/cb#id_token=S3CRET","type":"page"}}})j",
         R"j({"params":{"frame":{"url":"https://a.example/cb","urlFragment":"#access_token=(left out)&state=ok"},"targetInfo":{"title":"a.example/cb#id_token=(left out)","type":"page"}}})j"},
        {"relative addresses, and parameters named like credentials",
         R"j({"params":{"documentURL":"/cb?code=S3CRET&lang=en","initiator":{"url":"cb?client_secret=S3CRET&X-Amz-Signature=S3CRET&api_key=S3CRET&sessionId=S3CRET&user_password=S3CRET&page=2"}}})j",
         R"j({"params":{"documentURL":"/cb?code=(left out)&lang=en","initiator":{"url":"cb?client_secret=(left out)&X-Amz-Signature=(left out)&api_key=(left out)&sessionId=(left out)&user_password=(left out)&page=2"}}})j"},
        {"an address inside a sentence",
         R"j({"params":{"errorText":"Redirected to https://a.example/cb?code=S3CRET then stopped"}})j",
         R"j({"params":{"errorText":"Redirected to https://a.example/cb?code=(left out) then stopped"}})j"},
        {"headers named like tokens, secrets and keys",
         R"j({"params":{"response":{"requestHeaders":{"X-IMS-Token":"S3CRET","x-access-token":"S3CRET","X-Api-Key":"S3CRET","X-Auth-User":"S3CRET","Referer":"https://a.example/cb#access_token=S3CRET","Accept":"*/*"}}}})j",
         R"j({"params":{"response":{"requestHeaders":{"X-IMS-Token":"(left out)","x-access-token":"(left out)","X-Api-Key":"(left out)","X-Auth-User":"(left out)","Referer":"https://a.example/cb#access_token=(left out)","Accept":"*/*"}}}})j"},
        {"headers as a list of names and values",
         R"j({"method":"Fetch.continueRequest","params":{"requestId":"1","headers":[{"name":"Authorization","value":"Bearer S3CRET"},{"name":"X-Client-Secret","value":"S3CRET"},{"name":"Accept","value":"*/*"}]}})j",
         R"j({"method":"Fetch.continueRequest","params":{"requestId":"1","headers":[{"name":"Authorization","value":"(left out)"},{"name":"X-Client-Secret","value":"(left out)"},{"name":"Accept","value":"*/*"}]}})j"},
        {"a raw request header block",
         R"j({"params":{"requestHeadersText":"GET /cb?code=S3CRET HTTP/1.1\r\nX-IMS-Token: S3CRET\r\nAccept: */*\r\n"}})j",
         R"j({"params":{"requestHeadersText":"GET /cb?code=(left out) HTTP/1.1\r\nX-IMS-Token: (left out)\r\nAccept: */*\r\n"}})j"},
        {"an ordinary call is kept whole",
         R"j({"id":7,"method":"Runtime.evaluate","params":{"expression":"code=1","returnByValue":true},"sessionId":"AB"})j",
         R"j({"id":7,"method":"Runtime.evaluate","params":{"expression":"code=1","returnByValue":true},"sessionId":"AB"})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(without_secrets(Json::parse(c.message)), Json::parse(c.expected));
    }
}
// clang-format on

// The log holds what the user alone may read: a file of someone else's, a link or anything
// but a plain file is refused with a reason and receives nothing; a file of ours that others
// could read is narrowed first.
class ProtocolLogFile : public ::testing::Test {
protected:
    // Must be declared before log_path, whose initializer reads temp_.path; members are
    // initialized in the order of declaration.
    TempFolder temp_{"protocol-file"};
    fs::path log_path = temp_.path / "protocol.jsonl";
    // Opens the log, writes one message and destroys the log within one statement, so the callers
    // look at the file only after the log object is gone. An exception from opening or writing
    // reaches the caller.
    static void log_one(const fs::path& path) {
        ProtocolLog(path).write("out", "", Json::parse(R"({"id":1})"));
    }
};

TEST_F(ProtocolLogFile, AFileOfOursIsNarrowedToTheUser) {
    write_text_file(log_path, "");
    // Sets the mode explicitly because the one given at creation depends on the process's umask.
    ASSERT_EQ(::chmod(log_path.c_str(), 0644), 0);
    log_one(log_path);
    struct stat status {};
    ASSERT_EQ(::stat(log_path.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: 0644 must have become 0600.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The message went in as {"id":1} and is expected with a space after each colon, so this check
    // also depends on the log's exact text format.
    EXPECT_NE(read_file(log_path).find(R"("message": {"id": 1})"), std::string::npos);
}

TEST_F(ProtocolLogFile, AFileThatIsNotOursIsRefused) {
    const fs::path other = temp_.path / "other.txt";
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas capture nothing and get both paths as
        // arguments.
        void (*plant)(const fs::path& log, const fs::path& other);
        // Only part of the full message. The folder's reason is the system's own text for the
        // error EISDIR, the other two are the log's wording.
        const char* reason;
    };
    const Case cases[] = {
        {"a link",
         [](const fs::path& log, const fs::path& other) { fs::create_symlink(other, log); },
         "it is a link or not a plain file."},
        {"a hard link",
         [](const fs::path& log, const fs::path& other) { fs::create_hard_link(other, log); },
         "it is a link or not a plain file."},
        {"a folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); },
         "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh in each round, so damage done in one case cannot show up as a failure of
        // the next.
        write_text_file(other, "theirs");
        c.plant(log_path, other);
        try {
            log_one(log_path);
            ADD_FAILURE() << "the log was opened";
        } catch (const FileSystemError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(log_path.string()));
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason));
        }
        // Through either link a write to the log would land in this file, so unchanged contents
        // show that nothing was written before the refusal.
        EXPECT_EQ(read_file(other), "theirs");
        // Frees the path for the next case, since creating a link fails where something already
        // exists. Removing a link takes away that name only and leaves the other file in place.
        fs::remove(log_path);
    }
}

TEST_F(ProtocolLogFile, AFileOfAnotherUserIsRefused) {
    write_text_file(log_path, "theirs");
    ::chmod(log_path.c_str(), 0666);
    // Giving a file away normally takes root rights, so the test is skipped for an ordinary user.
    // The mode set before lets everyone write, which means that the owner, not the permissions,
    // has to be the reason for the refusal.
    if (::chown(log_path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file away";
    try {
        log_one(log_path);
        ADD_FAILURE() << "the log was opened";
    } catch (const FileSystemError& error) {
        // Compares the whole message, path included, so any change to its wording has to be made
        // here too.
        EXPECT_EQ(error.what(), "Not writing the protocol log " + log_path.string() +
                                    ": the file belongs to another user.");
    }
    EXPECT_EQ(read_file(log_path), "theirs");
}

// The site sets a session cookie and offers a file; fetching the file sends the cookie back,
// while the driver follows the page's network.
class CookieSite {
public:
    // The order matters: the routes are set before the server listens, and the port is bound
    // before the thread starts, so port_ is known and no longer changes once requests can arrive.
    CookieSite() {
        server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
            // Path=/ makes the cookie apply to /file as well, so the later request carries it.
            response.set_header("Set-Cookie", std::string("sid=") + SECRET + "; Path=/");
            response.set_content(R"(<!doctype html><a id="file" href="/file">File</a>)",
                                 "text/html");
        });
        server_.Get("/file", [this](const httplib::Request& request, httplib::Response& response) {
            // Runs on a thread of the server. The value is assigned anew on each request, so the
            // latest request for the file decides.
            cookie_sent_ = request.get_header_value("Cookie").find(SECRET) != std::string::npos;
            // Marks the answer as an attachment, which makes the browser download it instead of
            // showing it.
            response.set_header("Content-Disposition", "attachment; filename=\"f.txt\"");
            response.set_content("body\n", "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the server is listening, so that neither a request nor the destructor's
        // stop() can come too early.
        while (!server_.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~CookieSite() {
        // stop() makes listen_after_bind return, which lets join() finish. Destroying the thread
        // object without joining it would end the whole process.
        server_.stop();
        thread_.join();
    }
    // The path has to begin with a slash, as it is put directly after the port number.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool cookie_sent() const { return cookie_sent_; }

    static constexpr const char* SECRET = "C00KIE-S3CRET-7f3a";

private:
    httplib::Server server_;
    // Atomic because the server's thread writes it while the test's thread reads it.
    std::atomic<bool> cookie_sent_ = false;
    int port_ = 0;
    std::thread thread_;
};

TEST(ProtocolLog, ASessionIsLoggedWithItsCallsAndWithoutTheCookie) {
    TempFolder temp("protocol-log");
    const fs::path log_path = temp.path / "protocol.jsonl";
    ::setenv(PROTOCOL_LOG_VARIABLE, log_path.c_str(), 1);
    CookieSite site;
    {
        // Created after the variable is set, so the driver starts with logging on. The inner scope
        // destroys the driver and all that came from it before the variable is removed and the log
        // is read.
        Driver driver;
        Browser browser = driver.launch(headless_options());
        BrowserContext context = browser.new_context();
        Page page = context.new_page();
        // The first visit stores the cookie; only the download that follows can send it back.
        page.go_to(site.url("/"));
        Download download = page.expect_download([&] { page.locator("#file").click(); }, 20000ms);
        download.save_as(temp.path / "f.txt");
        browser.close();
    }
    ::unsetenv(PROTOCOL_LOG_VARIABLE);
    // Without this check the test could pass for the wrong reason: a cookie that never travelled
    // would be missing from the log anyway.
    ASSERT_TRUE(site.cookie_sent()) << "the browser never sent the cookie, so nothing was tried";

    const std::string text = read_file(log_path);
    EXPECT_EQ(text.find(CookieSite::SECRET), std::string::npos);
    // The marker shows that something was replaced, so the missing cookie value is not just the
    // result of an empty log.
    EXPECT_NE(text.find(LEFT_OUT), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(log_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    bool navigated = false, answered_in_session = false;
    std::istringstream lines(text);
    // Each line has to be a complete JSON value by itself; a broken one makes the parser throw and
    // fails the test.
    for (std::string line; std::getline(lines, line);) {
        const Json entry = Json::parse(line);
        ASSERT_TRUE(entry.contains("time")) << line;
        const Json& message = entry.at("message");
        const std::string session = entry.at("session").get<std::string>();
        // Answers carry no method, so value() supplies an empty string where at() would throw. The
        // address is read only after the method has matched, because other messages may lack these
        // fields.
        if (entry.at("direction") == "out" && message.value("method", "") == "Page.navigate" &&
            !session.empty() && message.at("params").at("url") == site.url("/"))
            navigated = true;
        // An id on an incoming message marks the answer to a call, as events have none. The
        // session must not be empty, so answers to calls made outside a session do not count.
        if (entry.at("direction") == "in" && message.contains("id") && !session.empty())
            answered_in_session = true;
    }
    EXPECT_TRUE(navigated);
    EXPECT_TRUE(answered_in_session);
}

}  // namespace
}  // namespace kestrabel::testing
