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
    const ScrubCase cases[] = {
        {"request headers, whatever their case",
         R"j({"method":"Network.requestWillBeSent","params":{"request":{"url":"https://a.example/x","headers":{"Authorization":"Bearer T0KEN","Accept":"*/*","cookie":"sid=S3CRET"}}}})j",
         R"j({"method":"Network.requestWillBeSent","params":{"request":{"url":"https://a.example/(left out)","headers":{"Authorization":"(left out)","Accept":"*/*","cookie":"(left out)"}}}})j"},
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
         R"j({"params":{"frame":{"url":"https://a.example/(left out)?code=(left out)&lang=(left out)#access_token=(left out)&expires_in=(left out)"}}})j"},
        {"a token in a page's fragment and in a target's title",
         R"j({"params":{"frame":{"url":"https://a.example/cb","urlFragment":"#access_token=S3CRET&state=ok"},"targetInfo":{"title":"a.example/cb#id_token=S3CRET","type":"page"}}})j",
         R"j({"params":{"frame":{"url":"https://a.example/(left out)","urlFragment":"#access_token=(left out)&state=(left out)"},"targetInfo":{"title":"a.example/(left out)#id_token=(left out)","type":"page"}}})j"},
        {"relative addresses, and parameters named like credentials",
         R"j({"params":{"documentURL":"/cb?code=S3CRET&lang=en","initiator":{"url":"cb?client_secret=S3CRET&X-Amz-Signature=S3CRET&api_key=S3CRET&sessionId=S3CRET&user_password=S3CRET&page=2"}}})j",
         R"j({"params":{"documentURL":"/(left out)?code=(left out)&lang=(left out)","initiator":{"url":"cb?client_secret=(left out)&X-Amz-Signature=(left out)&api_key=(left out)&sessionId=(left out)&user_password=(left out)&page=(left out)"}}})j"},
        {"an address inside a sentence",
         R"j({"params":{"errorText":"Redirected to https://a.example/cb?code=S3CRET then stopped"}})j",
         R"j({"params":{"errorText":"Redirected to https://a.example/(left out)?code=(left out) then stopped"}})j"},
        {"headers named like tokens, secrets and keys",
         R"j({"params":{"response":{"requestHeaders":{"X-IMS-Token":"S3CRET","x-access-token":"S3CRET","X-Api-Key":"S3CRET","X-Auth-User":"S3CRET","Referer":"https://a.example/cb#access_token=S3CRET","Accept":"*/*"}}}})j",
         R"j({"params":{"response":{"requestHeaders":{"X-IMS-Token":"(left out)","x-access-token":"(left out)","X-Api-Key":"(left out)","X-Auth-User":"(left out)","Referer":"https://a.example/(left out)#access_token=(left out)","Accept":"*/*"}}}})j"},
        {"headers as a list of names and values",
         R"j({"method":"Fetch.continueRequest","params":{"requestId":"1","headers":[{"name":"Authorization","value":"Bearer S3CRET"},{"name":"X-Client-Secret","value":"S3CRET"},{"name":"Accept","value":"*/*"}]}})j",
         R"j({"method":"Fetch.continueRequest","params":{"requestId":"1","headers":[{"name":"Authorization","value":"(left out)"},{"name":"X-Client-Secret","value":"(left out)"},{"name":"Accept","value":"*/*"}]}})j"},
        {"a raw request header block",
         R"j({"params":{"requestHeadersText":"GET /cb?code=S3CRET HTTP/1.1\r\nX-IMS-Token: S3CRET\r\nAccept: */*\r\n"}})j",
         R"j({"params":{"requestHeadersText":"GET /(left out)?code=(left out) HTTP/1.1\r\nX-IMS-Token: (left out)\r\nAccept: */*\r\n"}})j"},
        {"an address keeps its host, its path but the last segment, and its parameters' names",
         R"j({"id":3,"method":"Page.navigate","params":{"url":"https://new.express.adobe.com:8443/id/urn:aaid:1/?lang=en&t=S3CRET#panel","frameId":"F1"},"sessionId":"AB"})j",
         R"j({"id":3,"method":"Page.navigate","params":{"url":"https://new.express.adobe.com:8443/id/urn:aaid:1/?lang=(left out)&t=(left out)#(left out)","frameId":"F1"},"sessionId":"AB"})j"},
        {"the protocol's session ids, a key pressed, an error and a page's text",
         R"j({"id":5,"result":{"sessionId":"S-1"},"error":{"code":-32000,"message":"No node with given id found"},"method":"Input.dispatchKeyEvent","params":{"sessionId":"S-2","type":"keyDown","key":"Escape","windowsVirtualKeyCode":27},"note":"a = b ? c : d; ok?! 100% text/html */* HTTP/1.1 x?.y"})j",
         R"j({"id":5,"result":{"sessionId":"S-1"},"error":{"code":-32000,"message":"No node with given id found"},"method":"Input.dispatchKeyEvent","params":{"sessionId":"S-2","type":"keyDown","key":"Escape","windowsVirtualKeyCode":27},"note":"a = b ? c : d; ok?! 100% text/html */* HTTP/1.1 x?.y"})j"},
        {"a download keeps its frame, its id and its file's name",
         R"j({"method":"Browser.downloadWillBegin","params":{"frameId":"F1","guid":"g-1","url":"https://dl.example/download/S3CRET","suggestedFilename":"Trip 2024.pdf"}})j",
         R"j({"method":"Browser.downloadWillBegin","params":{"frameId":"F1","guid":"g-1","url":"https://dl.example/download/(left out)","suggestedFilename":"Trip 2024.pdf"}})j"},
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

// Shapes in which pages and the browser carry credentials. Each secret is its own text, so a
// line that lets one through names the shape.
struct HostileCase {
    const char* what;
    const char* message;
    const char* secret;
};

// clang-format off
const HostileCase HOSTILE[] = {
    {"a WebSocket frame sent",
     R"j({"method":"Network.webSocketFrameSent","params":{"requestId":"9.1","timestamp":1.5,"response":{"opcode":1,"mask":true,"payloadData":"{\"type\":\"hello\",\"auth\":\"Ws5ent01\"}"}}})j",
     "Ws5ent01"},
    {"a WebSocket frame received as plain text",
     R"j({"method":"Network.webSocketFrameReceived","params":{"requestId":"9.1","timestamp":1.6,"response":{"opcode":1,"mask":false,"payloadData":"welcome Ws5eceived02"}}})j",
     "Ws5eceived02"},
    {"a WebSocket address with a short parameter",
     R"j({"method":"Network.webSocketCreated","params":{"requestId":"9.1","url":"wss://push.example/socket?t=Wsurl03"}})j",
     "Wsurl03"},
    {"an EventSource message",
     R"j({"method":"Network.eventSourceMessageReceived","params":{"requestId":"9.2","timestamp":2,"eventName":"message","eventId":"4","data":"Ev5ource04"}})j",
     "Ev5ource04"},
    {"a JSON body posted",
     R"j({"method":"Network.requestWillBeSent","params":{"requestId":"9.3","request":{"url":"https://ims.example/token","method":"POST","postData":"{\"access_token\":\"Po5ted05\"}","hasPostData":true}}})j",
     "Po5ted05"},
    {"a body posted in entries",
     R"j({"method":"Network.requestWillBeSent","params":{"requestId":"9.3","request":{"url":"https://ims.example/t","postDataEntries":[{"bytes":"UG81dGVkMDY="}]}}})j",
     "UG81dGVkMDY="},
    {"an evaluated result that is a string holding JSON",
     R"j({"id":11,"result":{"result":{"type":"string","value":"{\"access_token\":\"Ev4lJson07\",\"expires_in\":60}"}}})j",
     "Ev4lJson07"},
    {"an evaluated result that is a string holding a JSON list",
     R"j({"id":12,"result":{"result":{"type":"string","value":" [\"Ev4lList08\"]"}}})j",
     "Ev4lList08"},
    {"an evaluated result that is JSON held twice",
     R"j({"id":13,"result":{"result":{"type":"string","value":"\"{\\\"t\\\":\\\"Tw1ce09\\\"}\""}}})j",
     "Tw1ce09"},
    {"an evaluated object with a member named accessToken",
     R"j({"id":14,"result":{"result":{"type":"object","value":{"user":"a","accessToken":"AccT0k10"}}}})j",
     "AccT0k10"},
    {"a member named token",
     R"j({"method":"Runtime.bindingCalled","params":{"name":"report","executionContextId":3,"token":"T0kenMember11"}})j",
     "T0kenMember11"},
    {"members named like credentials, in any case and spelling",
     R"j({"id":15,"result":{"result":{"type":"object","value":{"Refresh-Token":"Cred12a","client_secret":"Cred12b","userPassword":"Cred12c","X_API_KEY":"Cred12d","csrf":"Cred12e","pin":"Cred12f","otp":"Cred12g"}}}})j",
     "Cred12"},
    {"a session object under a credential name",
     R"j({"id":16,"result":{"result":{"type":"object","value":{"session":{"id":"Sess10n13","user":"a"}}}}})j",
     "Sess10n13"},
    {"a list of tokens",
     R"j({"id":17,"result":{"result":{"type":"object","value":{"tokens":["L1stTok14"]}}}})j",
     "L1stTok14"},
    {"a page's own sessionId deep in a value",
     R"j({"id":18,"result":{"result":{"type":"object","value":{"sessionId":"PageSess15"}}}})j",
     "PageSess15"},
    {"a token as a download link's last segment",
     R"j({"method":"Page.downloadWillBegin","params":{"frameId":"F1","guid":"g-1","url":"https://dl.example/download/D0wnload16","suggestedFilename":"a.pdf"}})j",
     "D0wnload16"},
    {"the same link as a request and its response",
     R"j({"method":"Network.responseReceived","params":{"requestId":"9.4","type":"Document","response":{"url":"https://dl.example/download/D0wnload17","status":200,"mimeType":"application/pdf"}}})j",
     "D0wnload17"},
    {"a redirect's target and its Location header",
     R"j({"method":"Network.requestWillBeSent","params":{"requestId":"9.5","request":{"url":"https://cdn.example/get/Red1rect18"},"redirectResponse":{"url":"https://a.example/files/x","status":302,"headers":{"Location":"https://cdn.example/get/Red1rect18"}}}})j",
     "Red1rect18"},
    {"a token in a raw request line",
     R"j({"method":"Network.requestWillBeSentExtraInfo","params":{"requestId":"9.5","headers":{},"headersText":"GET /download/RawL1ne19 HTTP/1.1\r\nHost: dl.example\r\n"}})j",
     "RawL1ne19"},
    {"a token in a rooted address",
     R"j({"method":"Network.requestWillBeSent","params":{"requestId":"9.6","documentURL":"/download/R00ted20","request":{"url":"https://dl.example/x"}}})j",
     "R00ted20"},
    {"a percent-encoded nested address",
     R"j({"method":"Page.frameNavigated","params":{"frame":{"id":"F1","url":"https://a.example/login?redirect=https%3A%2F%2Fb.example%2Fcb%3Faccess_token%3DNe5ted21"}}})j",
     "Ne5ted21"},
    {"a nested address encoded twice, in a path",
     R"j({"method":"Page.frameNavigated","params":{"frame":{"id":"F1","url":"https://a.example/go/https%253A%252F%252Fb.example%252Fcb%253Fcode%253DTwoEnc22/next"}}})j",
     "TwoEnc22"},
    {"an encoded nested address standing alone",
     R"j({"method":"Runtime.consoleAPICalled","params":{"type":"log","args":[{"type":"string","value":"https%3A%2F%2Fb.example%2Fcb%23id_token%3DAl0ne23"}]}})j",
     "Al0ne23"},
    {"a nested address encoded more often than is read, in a path",
     R"j({"method":"Page.frameNavigated","params":{"frame":{"id":"F1","url":"https://a.example/go/https%25252525253A%25252525252F%25252525252Fb.example%25252525252Fcb%25252525253Fcode%25252525253DDeep45/next"}}})j",
     "Deep45"},
    {"parameters separated by semicolons",
     R"j({"method":"Page.frameNavigated","params":{"frame":{"id":"F1","url":"https://a.example/cb?lang=en;token=Semi24"}}})j",
     "Semi24"},
    {"a parameter in a path segment",
     R"j({"method":"Page.frameNavigated","params":{"frame":{"id":"F1","url":"https://a.example/app;jsessionid=Matr1x25/files/"}}})j",
     "Matr1x25"},
    {"a short parameter name",
     R"j({"method":"Page.navigate","params":{"url":"https://a.example/share?t=Sh0rt26&x=1"}})j",
     "Sh0rt26"},
    {"a token that is a whole query",
     R"j({"method":"Page.navigate","params":{"url":"https://a.example/share?Wh0leQuery27"}})j",
     "Wh0leQuery27"},
    {"a token in a fragment route",
     R"j({"method":"Page.navigatedWithinDocument","params":{"frameId":"F1","url":"https://a.example/app#/download/Fr4gRoute28"}})j",
     "Fr4gRoute28"},
    {"a password in an address",
     R"j({"method":"Page.navigate","params":{"url":"https://user:Us3rInfo29@a.example/"}})j",
     "Us3rInfo29"},
    {"a cookie set by a call",
     R"j({"method":"Network.setCookie","params":{"name":"sid","value":"SetC00kie30","domain":"a.example","path":"/"}})j",
     "SetC00kie30"},
    {"cookies set as a list",
     R"j({"method":"Storage.setCookies","params":{"cookies":[{"name":"sid","value":"SetC00kies31","domain":"a.example"}]}})j",
     "SetC00kies31"},
    {"text typed into a page",
     R"j({"method":"Input.insertText","params":{"text":"Typ3dText32"}})j",
     "Typ3dText32"},
    {"set-cookie given as a list",
     R"j({"method":"Network.responseReceivedExtraInfo","params":{"requestId":"9.7","statusCode":200,"headers":{"set-cookie":["sid=L1stC00kie33; HttpOnly","lang=en"]}}})j",
     "L1stC00kie33"},
    {"a cookie header given as a list",
     R"j({"method":"Network.requestWillBeSentExtraInfo","params":{"requestId":"9.7","headers":{"Cookie":["sid=L1stC00kie34"]}}})j",
     "L1stC00kie34"},
    {"credentials answering a sign-in challenge",
     R"j({"method":"Fetch.continueWithAuth","params":{"requestId":"i-1","authChallengeResponse":{"response":"ProvideCredentials","username":"a","password":"Chall3nge35"}}})j",
     "Chall3nge35"},
    {"a response body fetched",
     R"j({"id":19,"result":{"body":"Re5ponseBody36","base64Encoded":false}})j",
     "Re5ponseBody36"},
    {"a page's data read through the browser",
     R"j({"id":20,"result":{"data":"RmlsZURhdGEzNw==","base64Encoded":true,"eof":false}})j",
     "RmlsZURhdGEzNw=="},
    {"a binding's payload",
     R"j({"method":"Runtime.bindingCalled","params":{"name":"report","payload":"Payl0ad38","executionContextId":3}})j",
     "Payl0ad38"},
    {"a data address",
     R"j({"method":"Network.requestWillBeSent","params":{"requestId":"9.8","request":{"url":"data:text/plain;base64,RGF0YUFkZHIzOQ=="}}})j",
     "RGF0YUFkZHIzOQ=="},
    {"a signed token in a console message",
     R"j({"method":"Runtime.consoleAPICalled","params":{"type":"log","args":[{"type":"string","value":"got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJKd3Q0MCJ9.c2lnbmVkNDA ok"}]}})j",
     "eyJzdWIiOiJKd3Q0MCJ9"},
    {"a credential member inside an error text",
     R"j({"method":"Network.loadingFailed","params":{"requestId":"9.9","errorText":"bad reply {\"refresh_token\": \"Err0rJson41\", \"expires"}})j",
     "Err0rJson41"},
    {"a bearer token inside a sentence",
     R"j({"method":"Log.entryAdded","params":{"entry":{"source":"network","level":"error","text":"refused Bearer B3arer42 for a.example"}}})j",
     "B3arer42"},
    {"a credential assignment inside a sentence",
     R"j({"method":"Log.entryAdded","params":{"entry":{"source":"other","level":"info","text":"stored sid=Ass1gn43; path=/"}}})j",
     "Ass1gn43"},
    {"a token in a target's address",
     R"j({"method":"Target.attachedToTarget","params":{"sessionId":"S1","targetInfo":{"targetId":"T1","type":"page","title":"Files","url":"https://dl.example/download/Targ3t44"},"waitingForDebugger":false}})j",
     "Targ3t44"},
};
// clang-format on

TEST(ProtocolLogSecrets, NoHostileShapeReachesTheLoggedLine) {
    TempFolder temp("protocol-hostile");
    const fs::path path = temp.path / "protocol.jsonl";
    {
        ProtocolLog log(path);
        for (const HostileCase& c : HOSTILE)
            log.write("in", "S1", Json::parse(c.message));
    }
    std::istringstream lines(read_file(path));
    std::string line;
    for (const HostileCase& c : HOSTILE) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
        // What the log is for stays: which call or event it was, and its ids.
        const Json message = Json::parse(c.message);
        const Json logged = Json::parse(line).at("message");
        EXPECT_EQ(logged.value("method", ""), message.value("method", ""));
        EXPECT_EQ(logged.value("id", 0), message.value("id", 0));
        if (message.contains("params") && message["params"].contains("requestId")) {
            EXPECT_EQ(logged["params"]["requestId"], message["params"]["requestId"]);
        }
    }
}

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
