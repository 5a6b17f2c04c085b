// The simulated Adobe cloud at the HTTP level: start-up line, sign-in, folders, downloads,
// exports and every fault switch, checked against the tree it was started with.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "automation/hosts.h"
#include "cloudsim_fixture.h"

namespace kestrabel::cloudsim::testing {
namespace {

using namespace std::chrono_literals;

// The address the start-up line must give as start_url, and the one sign-in falls back to when the
// requested return address is empty or not accepted.
const std::string HOME_URL = "https://assets.adobe.com/files/cloud-documents";

// The file name a browser takes from Content-Disposition: the UTF-8 form when present.
std::string suggested_name(const std::string& disposition) {
    auto star = disposition.find("filename*=UTF-8''");
    if (star == std::string::npos) return "";
    // 17 is the length of "filename*=UTF-8''". Everything after it is decoded, so this parameter
    // has to be the last one in the header.
    return percent_decode(disposition.substr(star + 17));
}

// Returns one page of a folder, or a null value when no answer came. The id is encoded here, but
// query is appended as it stands, so it must start with "&" and be percent-encoded already.
Json listing(const Simulator& sim, const std::string& id, const std::string& query = "") {
    auto cli = sim.client();
    httplib::Params params{{"id", id}};
    auto res = cli->Get(
        ("/api/folders/children?" + httplib::detail::params_to_query_str(params) + query).c_str(),
        on(FILES_HOST));
    if (!res) return Json();
    Json body = Json::parse(res->body);
    // The HTTP status is put into the parsed body so that a test can check both from one value.
    // The body is parsed before the status is looked at, so error answers must be JSON as well.
    body["status"] = res->status;
    return body;
}

// Collects a whole folder by following "next", the index of the first row of the following page,
// until it is null. A folder of 170 rows served 40 at a time takes five requests, the last one
// bringing 10. If a request gets no answer, the loop ends with the rows read so far.
std::vector<Json> all_rows(const Simulator& sim, const std::string& id) {
    std::vector<Json> rows;
    Json page = listing(sim, id);
    while (true) {
        for (const Json& row : page["items"])
            rows.push_back(row);
        if (page["next"].is_null()) break;
        page = listing(sim, id, "&start=" + std::to_string(page["next"].get<int>()));
    }
    return rows;
}

// Lists the whole folder on every call, which counts for tests where the simulator changes
// something between listings. Rows without a name yet are passed over. When nothing matches, the
// test is marked failed but goes on with an empty object, so a following ["id"] gives null.
Json row_named(const Simulator& sim, const std::string& folder, const std::string& name) {
    for (const Json& row : all_rows(sim, folder))
        if (row.value("name", "") == name) return row;
    ADD_FAILURE() << "no row " << name;
    return Json::object();
}

// The outcome of a download or an export. Status 0 with complete false means no full answer
// arrived; a refused link request leaves complete false too, but carries the refusing status.
struct Transfer {
    int status = 0;
    bool complete = false;
    std::string body;
    std::string name;
    std::string type;
    std::size_t announced = 0;
};

// Fetches the bytes behind a link. When the connection breaks off before the body is whole, the
// client returns no result and the Transfer keeps its defaults, so the bytes that did arrive are
// not reported.
Transfer fetch_blob(const Simulator& sim, const std::string& host, const std::string& href) {
    Transfer t;
    auto cli = sim.client();
    auto res = cli->Get(href.c_str(), on(host));
    if (!res) return t;
    t.complete = true;
    t.status = res->status;
    t.body = res->body;
    t.name = suggested_name(res->get_header_value("Content-Disposition"));
    t.type = res->get_header_value("Content-Type");
    // std::stoul throws on empty text, so an absent Content-Length is read as 0.
    t.announced = std::stoul(res->get_header_value("Content-Length", 0).empty()
                                 ? "0"
                                 : res->get_header_value("Content-Length"));
    return t;
}

// Downloads in two steps, as the page does: ask the service for a link, then fetch that link. A
// refusal in the first step is returned as the status, for example 403 or 401, without any fetch.
// The cookie goes with the link request only.
Transfer download(const Simulator& sim, const std::string& id, const std::string& cookie = "") {
    auto cli = sim.client();
    auto res = cli->Post("/api/assets/download", on(FILES_HOST, cookie), Json({{"id", id}}).dump(),
                         "application/json");
    Transfer t;
    if (!res) return t;
    if (res->status != 200) {
        t.status = res->status;
        return t;
    }
    return fetch_blob(sim, FILES_HOST, Json::parse(res->body)["href"]);
}

// The Express counterpart of download. The label is the text shown for the format, such as "PDF
// Standard", not a file extension, and the link is fetched from the Express host.
Transfer export_file(const Simulator& sim, const std::string& id, const std::string& label) {
    auto cli = sim.client();
    auto res = cli->Post("/api/documents/export", on(EXPRESS_HOST),
                         Json({{"id", id}, {"format", label}}).dump(), "application/json");
    Transfer t;
    if (!res) return t;
    if (res->status != 200) {
        t.status = res->status;
        return t;
    }
    return fetch_blob(sim, EXPRESS_HOST, Json::parse(res->body)["href"]);
}

// The header rule the backup store applies, written out here independently.
bool has_signature(const std::string& kind, const std::string& bytes) {
    auto starts = [&](const std::string& prefix) { return bytes.rfind(prefix, 0) == 0; };
    // The length is given explicitly because the signature holds a zero byte; built from the bare
    // literal, the string would end after "8BPS" and PSD and PSB could not be told apart.
    if (kind == "psd") return starts(std::string("8BPS\x00\x01", 6));
    if (kind == "psb") return starts(std::string("8BPS\x00\x02", 6));
    if (kind == "png") return starts("\x89PNG\r\n\x1a\n");
    if (kind == "jpeg") return starts("\xff\xd8\xff");
    if (kind == "pdf" || kind == "ai") return starts("%PDF-");
    // The first four bytes hold the length of the leading box and vary, so the check looks for its
    // type at offset 4.
    if (kind == "mp4" || kind == "mov") return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
    if (kind == "zip" || kind == "pptx" || kind == "docx" || kind == "xlsx")
        return starts("PK\x03\x04");
    if (kind == "gif") return starts("GIF89a");
    if (kind == "tiff") return starts(std::string("II*\x00", 4));
    if (kind == "webp") return starts("RIFF") && bytes.substr(8, 4) == "WEBP";
    if (kind == "wav") return starts("RIFF") && bytes.substr(8, 4) == "WAVE";
    if (kind == "mp3") return starts("ID3");
    if (kind == "svg") return starts("<?xml") && bytes.find("<svg") != std::string::npos;
    // Kinds without a fixed header, such as txt, csv and bin, pass as soon as they have any byte
    // at all.
    return !bytes.empty();
}

// Reads four bytes, most significant first: 00 00 00 0D gives 13. The casts through uint8_t keep a
// byte such as 0x89 from being sign-extended and setting the higher bits. The caller makes sure
// that four bytes are there.
std::uint32_t be32(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
}

// Walks the chunks and checks each CRC with zlib's polynomial as a decoder would.
void expect_valid_png(const std::string& bytes) {
    // Skips the eight signature bytes; the first chunk starts right after them.
    std::size_t at = 8;
    std::vector<std::string> types;
    // A chunk takes 12 bytes besides its data: four each for length, type and CRC.
    while (at + 12 <= bytes.size()) {
        std::uint32_t length = be32(bytes, at);
        // The CRC covers type and data but not the length field. For an IHDR with 13 data bytes at
        // offset 8, this takes 17 bytes from offset 12, the CRC is read at 29 and the next chunk
        // starts at 33.
        std::string type_and_data = bytes.substr(at + 4, 4 + length);
        EXPECT_EQ(be32(bytes, at + 8 + length), crc32(type_and_data)) << type_and_data.substr(0, 4);
        types.push_back(type_and_data.substr(0, 4));
        at += 12 + length;
    }
    // Fails when stray bytes follow the last whole chunk or when a chunk claims to reach beyond
    // the end.
    EXPECT_EQ(at, bytes.size());
    // IHDR, at least one chunk between, and IEND. This one is an ASSERT because front and back
    // need a filled list; it returns from the function, which is possible only because the
    // function is void.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
}

// Opens the archive with libzip and reads every member (which checks each CRC).
std::vector<std::pair<std::string, std::string>> zip_members(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> members;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads straight from bytes, which therefore has
    // to stay alive until zip_close.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive =
        source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (!archive) {
        ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
        // A successful open hands the source over to the archive. After a failed open it still
        // belongs to this function and must be freed here.
        if (source) zip_source_free(source);
        return members;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, i, 0, &st);
        // The buffer gets the member's uncompressed size up front, so one read must fill it
        // completely; a shorter read fails the comparison below.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(archive, i, 0);
        EXPECT_TRUE(f);
        // A member that does not open is reported and left out, so that the others are still
        // checked. The returned list is then shorter than the archive.
        if (!f) continue;
        EXPECT_EQ(zip_fread(f, data.data(), st.size), zip_int64_t(st.size));
        EXPECT_EQ(zip_fclose(f), 0) << "CRC of " << st.name;
        members.emplace_back(st.name, data);
    }
    zip_close(archive);
    return members;
}

// Gives the 32 raw digest bytes, not hex text. They serve as set keys for spotting two files with
// equal content, where readability does not matter.
std::string sha256_of(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    // The size is passed along because a digest may contain zero bytes.
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// SHA-256 over bytes given a piece at a time, so that large files are never held whole.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    // Finishes the digest, after which the context takes no more data. Writes two lower-case
    // digits per byte, 64 characters in all for SHA-256.
    std::string hex() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, d, &length);
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            // Two digits and the terminating zero that snprintf writes.
            char two[3];
            std::snprintf(two, sizeof two, "%02x", d[i]);
            out += two;
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Takes the stream by value and reads it from its current position to the end, holding at most one
// piece of 1 MiB at a time.
std::string streamed_sha256(ContentStream stream) {
    Sha256 sha;
    std::string part;
    // read appends to the string it is given, so the piece is cleared before every call. Without
    // that, earlier bytes would be hashed again and the piece would grow to the size of the file.
    while (part.clear(), stream.read(part, 1 << 20) > 0)
        sha.add(part.data(), part.size());
    return sha.hex();
}

// A file received without keeping it.
struct Received {
    int status = 0;
    bool complete = false;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string announced;  // Content-Length
};

// Fetches a link while hashing the bytes as they come in. at_first_bytes runs inside the client's
// data callback, so whatever it looks at is seen while the transfer is still going on. With an
// empty body it is not called.
Received receive(
    const Simulator& sim, const std::string& href,
    const std::function<void()>& at_first_bytes = [] {}) {
    Received r;
    Sha256 sha;
    auto cli = sim.client();
    auto res = cli->Get(
        href.c_str(), on(FILES_HOST),
        [&](const httplib::Response& head) {
            // Status and length are noted as soon as the headers are in, so they are known even if
            // the body is later cut short.
            r.status = head.status;
            r.announced = head.get_header_value("Content-Length");
            // Returning true tells the client to go on; false would cancel the transfer.
            return true;
        },
        [&](const char* data, std::size_t size) {
            // The byte count is still 0 only for the first piece, because it is raised after this
            // line.
            if (r.bytes == 0) at_first_bytes();
            sha.add(data, size);
            r.bytes += size;
            return true;
        });
    // After a broken-off transfer complete is false, while bytes and sha256 describe the part that
    // arrived.
    r.complete = bool(res);
    r.sha256 = sha.hex();
    return r;
}

// The link the download service hands out for a file.
Json download_link(const Simulator& sim, const std::string& id) {
    auto cli = sim.client();
    auto res = cli->Post("/api/assets/download", on(FILES_HOST), Json({{"id", id}}).dump(),
                         "application/json");
    return res && res->status == 200 ? Json::parse(res->body) : Json::object();
}

// The pin a browser computes from the certificate the server really presents.
std::string presented_pin(int port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_ssl_connect(ctx);
    BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    // The connection goes to the loopback address, so the host name has to be given separately for
    // the server to see the name a browser would send.
    SSL_set_tlsext_host_name(ssl, FILES_HOST);
    std::string pin;
    if (BIO_do_connect(bio) == 1 && BIO_do_handshake(bio) == 1) {
        X509* cert = SSL_get1_peer_certificate(ssl);
        unsigned char* der = nullptr;
        // The hash covers the encoded public key information, not the whole certificate; that is
        // what the browser switch compares. Because der starts as null, OpenSSL allocates the
        // buffer, which is freed with OPENSSL_free further down.
        int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(der, std::size_t(length), digest);
        // Base64 turns the 32 digest bytes into 44 characters, and EVP_EncodeBlock adds a
        // terminating zero: 45 bytes, which fit.
        unsigned char text[64];
        int written = EVP_EncodeBlock(text, digest, sizeof digest);
        pin.assign(reinterpret_cast<char*>(text), std::size_t(written));
        OPENSSL_free(der);
        // The get1 call returned a reference of its own, which is given back here. The key
        // structure taken from the certificate is only borrowed and is not freed.
        X509_free(cert);
    }
    // Frees the whole chain including the SSL object, so ssl needs no call of its own.
    BIO_free_all(bio);
    SSL_CTX_free(ctx);
    return pin;
}

// Runs the command through the shell with its output thrown away. It waits for the command to end,
// so it suits runs that stop by themselves, such as refused arguments, and not a simulator that
// starts serving. A command ended by a signal gives -1.
int exit_code_of(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns what the command writes to standard output. Its exit code is not looked at, and a
// command that cannot be started gives empty text, so callers notice a failure by parsing the
// result.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[65536];
    while (pipe && !std::feof(pipe)) {
        std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe);
        // Appends just the bytes this read delivered; the last one normally fills only part of the
        // buffer.
        out.append(buffer, got);
    }
    if (pipe) ::pclose(pipe);
    return out;
}

// ---------------------------------------------------------------- start-up

TEST(CloudsimStart, PrintsOneLineThatRoutesTheHostsAndPinsItsCertificate) {
    // The printed line is all a caller gets to set up its browser, so its two switches are
    // compared as complete strings, including the order of the hosts. All three hosts lead to the
    // same loopback port.
    Simulator sim(fault_tree());
    const Json& line = sim.line();
    // An ASSERT on the exact number of keys, so that an extra field in the line is noticed as well
    // as a missing one.
    ASSERT_EQ(line.size(), 3u) << line.dump();
    std::string to = " 127.0.0.1:" + std::to_string(sim.port());
    EXPECT_EQ(sim.browser_args().at(0), "--host-resolver-rules=MAP assets.adobe.com" + to +
                                            ", MAP new.express.adobe.com" + to +
                                            ", MAP auth.services.adobe.com" + to);
    // The expected pin comes from a handshake with the running server. It therefore proves that
    // the printed pin belongs to the certificate in use, not merely that it is well formed.
    EXPECT_EQ(sim.browser_args().at(1),
              "--ignore-certificate-errors-spki-list=" + presented_pin(sim.port()));
    EXPECT_EQ(line.at("start_url"), HOME_URL);
    EXPECT_EQ(sim.stop(), 0);
}

TEST(CloudsimStart, UsesTheProgramsHostNames) {
    // string_view compares the text of the names; two plain character pointers would be compared
    // by address.
    EXPECT_EQ(std::string_view(FILES_HOST), kestrabel::FILES_HOST);
    EXPECT_EQ(std::string_view(EXPRESS_HOST), kestrabel::EXPRESS_HOST);
}

TEST(CloudsimStart, EachStartMakesAFreshCertificate) {
    // Both run at the same time, so they need different ports. The pin is a hash of the public
    // key, so different pins show that each start made a new key and not just a new certificate
    // around an old one.
    Simulator first(fault_tree(), "first");
    Simulator second(fault_tree(), "second");
    EXPECT_NE(first.browser_args().at(1), second.browser_args().at(1));
    EXPECT_NE(first.port(), second.port());
}

TEST(CloudsimStart, RefusesBrokenTrees) {
    // Each tree breaks one rule, so a refusal can be put down to that rule. The two numeric error
    // pages, 200 and 600, lie outside the accepted statuses, whose ends 400 and 599 are used in
    // the error page test. In "items not a list" the missing pair of braces is intended: it makes
    // an object.
    struct Case {
        const char* what;
        Json tree;
    } cases[] = {
        {"duplicate identifier",
         {{"items", {{{"name", "a"}, {"id", "x"}}, {{"name", "b"}, {"id", "x"}}}}}},
        {"link to a project",
         {{"items",
           {{{"name", "a"}, {"id", "x"}, {"express", Json::object()}},
            {{"name", "b"}, {"items", {{{"link", "x"}}}}}}}}},
        {"link to the top level", {{"items", {{{"name", "b"}, {"items", {{{"link", "root"}}}}}}}}},
        {"file listed twice in one folder",
         {{"items", {{{"name", "a.png"}, {"id", "x"}}, {{"link", "x"}}}}}},
        {"link to nothing", {{"items", {{{"link", "nowhere"}}}}}},
        {"error page with a success status",
         {{"items", {{{"name", "a.png"}, {"faults", {{"error_page", 200}}}}}}}},
        {"error page beyond the error statuses",
         {{"items", {{{"name", "a.png"}, {"faults", {{"error_page", 600}}}}}}}},
        {"error page as text",
         {{"items", {{{"name", "a.png"}, {"faults", {{"error_page", "404"}}}}}}}},
        {"items not a list", {{"items", {{"name", "a"}}}}},
        {"name not text", {{"items", {{{"name", 5}}}}}},
    };
    auto folder = temp_folder("broken");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = folder / "tree.json";
        // The temporary stream is closed at the end of this statement, so the file is completely
        // written before the simulator reads it. Every case overwrites the same file.
        std::ofstream(path) << c.tree.dump();
        // Exit code 1 stands for a start that failed on its tree or port; wrong arguments give 2,
        // as the generator test shows.
        EXPECT_EQ(exit_code_of(std::string(CLOUDSIM_EXE) + " --tree " + path.string()), 1);
    }
    std::filesystem::remove_all(folder);
}

TEST(CloudsimStart, RefusesAPortThatIsTaken) {
    // Has to stay alive to the end of the test, since it is what keeps the port occupied.
    Simulator first(fault_tree(), "taken");
    auto folder = temp_folder("second");
    std::ofstream(folder / "tree.json") << fault_tree().dump();
    EXPECT_EQ(
        exit_code_of(std::string(CLOUDSIM_EXE) + " --tree " + (folder / "tree.json").string() +
                     " --port " + std::to_string(first.port())),
        1);
    std::filesystem::remove_all(folder);
}

TEST(CloudsimStart, GeneratesTheLargeTreesOfTheBenchmarks) {
    // folders is the number of top-level folders, items the number in each of them, and projects
    // the number in the whole tree. With 20x50 that is 1000 items, 100 of them projects and 900
    // files of 2048 to 32047 bytes.
    struct Case {
        const char* arguments;
        std::size_t folders, items, projects;
        std::uint64_t smallest, largest;  // file sizes
    } cases[] = {{"20x50", 20, 50, 100, 2048, 32047},
                 {"1x1000", 1, 1000, 100, 2048, 32047},
                 {"1x100 --files-only --file-size 1500", 1, 100, 0, 1500, 1500},
                 {"1x1 --files-only --file-size 1073741824", 1, 1, 0, 1ull << 30, 1ull << 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        Json document =
            Json::parse(output_of(std::string(CLOUDSIM_EXE) + " --generate " + c.arguments));
        // Only the description is generated and loaded; no content is made. That is why a tree
        // with a file of 1 GiB costs nothing here.
        Tree tree = load_tree(document);
        const Entry& root = tree.entries.at(ROOT_ID);
        ASSERT_EQ(root.children.size(), c.folders);
        std::size_t projects = 0;
        // Starting from the opposite extremes, the first file replaces both values. Every case
        // holds at least one file, so the range checks below do compare real sizes.
        std::uint64_t smallest = UINT64_MAX, largest = 0;
        for (const std::string& folder : root.children) {
            const Entry& f = tree.entries.at(folder);
            EXPECT_EQ(f.children.size(), c.items);
            for (const std::string& child : f.children) {
                const Entry& e = tree.entries.at(child);
                projects += e.kind == EntryKind::project;
                if (e.kind != EntryKind::file) continue;
                smallest = std::min(smallest, e.size);
                largest = std::max(largest, e.size);
            }
        }
        EXPECT_EQ(projects, c.projects);
        EXPECT_GE(smallest, c.smallest);
        EXPECT_LE(largest, c.largest);
    }
    // A size of zero, a size with a unit and a missing value are all argument errors.
    for (const char* wrong : {"1x100 --file-size 0", "1x100 --file-size 2k", "1x100 --file-size"})
        EXPECT_EQ(exit_code_of(std::string(CLOUDSIM_EXE) + " --generate " + wrong), 2) << wrong;
}

TEST(CloudsimStart, DemoTreeIsASmallRealisticAccount) {
    // The demo tree is read from the source folder, which the test run has to name in this
    // variable.
    const char* source = std::getenv("KESTRABEL_SOURCE_DIR");
    ASSERT_TRUE(source);
    std::ifstream in(std::filesystem::path(source) / "tools/cloudsim/trees/demo.json");
    Tree tree = load_tree(Json::parse(in));
    std::map<EntryKind, int> kinds;
    for (const auto& [id, e] : tree.entries) {
        // The root is an entry too, but not an item of the account, so it is left out of the
        // counts.
        if (id != ROOT_ID) ++kinds[e.kind];
    }
    EXPECT_EQ(kinds[EntryKind::folder], 8);
    EXPECT_EQ(kinds[EntryKind::file], 60);
    EXPECT_EQ(kinds[EntryKind::project], 5);
    int listed = 0;
    // Counts places in folders instead of entries. The 73 entries give 75 places, because each of
    // the two linked ones is listed once more. The root has no parent and adds nothing.
    for (const auto& [id, e] : tree.entries)
        listed += int(e.children.size());
    EXPECT_EQ(listed, 8 + 60 + 5 + 2) << "one folder and one file are listed under two parents";
    // The default is true, so the check also fails when the tree says nothing about the session.
    EXPECT_FALSE(tree.session.value("signed_in", true)) << "the demo starts at the sign-in page";
}

TEST(CloudsimStart, StopsAtOnceWhileARequestIsHeldBack) {
    Simulator sim(fault_tree());
    auto cli = sim.client();
    // The client gives up after one second, while on the server the request is still being held
    // back. Stopping has to end that wait instead of sitting it out.
    cli->set_read_timeout(1, 0);
    auto res = cli->Get(("/api/folders/children?id=" + NEVER_ID).c_str(), on(FILES_HOST));
    EXPECT_FALSE(res) << "a folder that never shows rows answered";
    EXPECT_EQ(sim.stop(std::chrono::seconds(10)), 0);
}

// ---------------------------------------------------------------- sign-in

TEST(CloudsimSignIn, AdobeAddressesSendASignedOutBrowserToTheSignInHost) {
    Simulator sim(fault_tree({{"signed_in", false}}));
    // Covers both hosts, with and without an id, and one target with a query of its own. The query
    // matters because its "?" and "=" have to survive being packed into another address.
    struct Case {
        const char* host;
        std::string target;
    } cases[] = {{FILES_HOST, "/files/cloud-documents"},
                 {FILES_HOST, "/files/id/" + PLAIN_ID + "?view=difolder"},
                 {EXPRESS_HOST, "/id/" + PROJECT_ID},
                 {EXPRESS_HOST, "/"}};
    auto cli = sim.client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = cli->Get(c.target.c_str(), on(c.host));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302);
        std::string location = res->get_header_value("Location");
        std::string prefix = "https://auth.services.adobe.com/signin?";
        EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
        auto back = location.find("redirect_uri=");
        ASSERT_NE(back, std::string::npos);
        // 13 is the length of "redirect_uri=". The rest of the address is decoded as a whole, so
        // nothing may follow this parameter.
        EXPECT_EQ(percent_decode(location.substr(back + 13)),
                  "https://" + std::string(c.host) + c.target);
    }
    // Calls made by the page's script get a 401 instead of a redirect, which would hand them the
    // sign-in page where they expect JSON.
    for (const char* api : {"/api/session", "/api/folders/children"}) {
        auto res = cli->Get(api, on(FILES_HOST));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401) << api;
    }
    // The sign-in page itself must open without a session, or the redirects above would go round
    // in circles.
    auto page = cli->Get("/signin?redirect_uri=x", on(SIGNIN_HOST));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("id=\"signin-continue\""), std::string::npos);
}

TEST(CloudsimSignIn, SigningInSetsASessionCookieForEveryAdobeHost) {
    Simulator sim(fault_tree({{"signed_in", false}}));
    auto cli = sim.client();
    auto res =
        cli->Post("/signin", on(SIGNIN_HOST),
                  httplib::Params{{"email", "a@example.com"}, {"redirect_uri", HOME_URL + "?x=1"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), HOME_URL + "?x=1");
    std::string cookie_header = res->get_header_value("Set-Cookie");
    // Domain=adobe.com is what makes one cookie valid on all three hosts, since they are
    // subdomains of it.
    for (const char* part : {"Domain=adobe.com", "Secure", "HttpOnly", "Path=/"})
        EXPECT_NE(cookie_header.find(part), std::string::npos) << part;
    // A browser sends back just the name and value, so the attributes after the first semicolon
    // are cut off. The client keeps no cookies, which is why every request below passes it
    // explicitly.
    std::string cookie = cookie_header.substr(0, cookie_header.find(';'));

    auto home = cli->Get("/files/cloud-documents", on(FILES_HOST, cookie));
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200);
    EXPECT_NE(home->get_header_value("Content-Type").find("text/html"), std::string::npos);
    auto editor = cli->Get(("/id/" + PROJECT_ID).c_str(), on(EXPRESS_HOST, cookie));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->status, 200);
    EXPECT_EQ(cli->Get("/api/session", on(FILES_HOST, cookie))->status, 200);
    EXPECT_EQ(cli->Get("/api/projects", on(EXPRESS_HOST, cookie))->status, 200);
    // The value of the cookie is checked, not merely its presence.
    EXPECT_EQ(cli->Get("/api/session", on(FILES_HOST, "cloudsim_session=forged"))->status, 401);
}

TEST(CloudsimSignIn, ReturnsOnlyToAdobeAddressesAfterSignIn) {
    Simulator sim(fault_tree({{"signed_in", false}}));
    // The first address is accepted unchanged. The others each miss in one way: another host, http
    // in place of https, an Adobe name that is only the beginning of a longer host, an Adobe name
    // before "@" where the real host comes after it, an address without a scheme, and none at all.
    struct Case {
        std::string asked, expected;
    } cases[] = {{"https://new.express.adobe.com/id/" + PROJECT_ID,
                  "https://new.express.adobe.com/id/" + PROJECT_ID},
                 {"https://evil.example/files", HOME_URL},
                 {"http://assets.adobe.com/files", HOME_URL},
                 {"https://assets.adobe.com.evil.example/", HOME_URL},
                 {"https://assets.adobe.com@evil.example/", HOME_URL},
                 {"//evil.example/", HOME_URL},
                 {"", HOME_URL}};
    auto cli = sim.client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        auto res =
            cli->Post("/signin", on(SIGNIN_HOST), httplib::Params{{"redirect_uri", c.asked}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->get_header_value("Location"), c.expected);
    }
}

TEST(CloudsimSignIn, SignOutMidRunSendsTheNextRequestsToSignIn) {
    Simulator sim(fault_tree({{"signed_in", false}}));
    auto cli = sim.client();
    // Signs in anew and returns the cookie's name and value, or empty text when the request got no
    // answer.
    auto signin = [&] {
        auto res =
            cli->Post("/signin", on(SIGNIN_HOST), httplib::Params{{"redirect_uri", HOME_URL}});
        std::string header = res ? res->get_header_value("Set-Cookie") : "";
        return header.substr(0, header.find(';'));
    };
    std::string cookie = signin();
    ASSERT_EQ(cli->Get("/api/session", on(FILES_HOST, cookie))->status, 200);
    // Ends the session on the server. The test keeps sending the same cookie, which must now be
    // refused: 401 for the script's call, a redirect for the page.
    sim.control({{"sign_out", true}});
    EXPECT_EQ(cli->Get("/api/session", on(FILES_HOST, cookie))->status, 401);
    EXPECT_EQ(cli->Get("/files/cloud-documents", on(FILES_HOST, cookie))->status, 302);

    cookie = signin();
    ASSERT_EQ(cli->Get("/api/session", on(FILES_HOST, cookie))->status, 200);
    auto out = cli->Get("/signout", on(SIGNIN_HOST, cookie));  // the account menu's link
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 302);
    EXPECT_EQ(cli->Get("/api/session", on(FILES_HOST, cookie))->status, 401);
    // Signing out through the control endpoint and through the menu's link both count.
    EXPECT_EQ(sim.state()["sign_outs"], 2);
}

TEST(CloudsimSignIn, SessionSwitchSignsOutAfterSomeDownloads) {
    Simulator sim(fault_tree({{"signed_in", true}, {"sign_out_after_downloads", 2}}));
    // The rows are read first, because after the second download the session is gone and the
    // folder could no longer be listed.
    std::vector<Json> rows = all_rows(sim, PLAIN_ID);
    EXPECT_EQ(download(sim, rows[0]["id"]).status, 200);
    EXPECT_EQ(download(sim, rows[1]["id"]).status, 200);
    // The first step of the download is refused, so the 401 is that of the link request.
    EXPECT_EQ(download(sim, rows[2]["id"]).status, 401);
    EXPECT_EQ(sim.state()["signed_in"], false);
}

TEST(CloudsimSignIn, SessionSwitchSignsOutAfterSomeExports) {
    // Exports have a limit of their own. With a limit of one, the second export and the project's
    // page both meet a closed session.
    Simulator sim(fault_tree({{"signed_in", true}, {"sign_out_after_exports", 1}}));
    EXPECT_EQ(export_file(sim, PROJECT_ID, "PNG").status, 200);
    EXPECT_EQ(export_file(sim, PROJECT_ID, "PDF Standard").status, 401);
    auto cli = sim.client();
    EXPECT_EQ(cli->Get(("/id/" + PROJECT_ID).c_str(), on(EXPRESS_HOST))->status, 302);
}

TEST(CloudsimSignIn, ControlEndpointAnswersOnlyTheLoopbackAddress) {
    Simulator sim(fault_tree());
    auto cli = sim.client();
    for (const char* host : {FILES_HOST, EXPRESS_HOST, SIGNIN_HOST}) {
        // The request is complete and would sign out if it were accepted; only the Host header
        // differs from the one the endpoint answers to. 404 makes it look as if the address did
        // not exist.
        auto res =
            cli->Post("/__cloudsim/control", on(host), R"({"sign_out": true})", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << host;
    }
    auto form = cli->Post("/__cloudsim/control", on("127.0.0.1"), "sign_out=true",
                          "application/x-www-form-urlencoded");
    EXPECT_EQ(form->status, 404);  // a page could send a form; it cannot send JSON cross-site
    // None of the refused requests may have had an effect.
    EXPECT_EQ(sim.state()["signed_in"], true);
}

// ---------------------------------------------------------------- folders

TEST(CloudsimFolders, FolderAddressRedirectsToOneThatStillNamesTheFolder) {
    Simulator sim(fault_tree());
    auto cli = sim.client();
    auto res = cli->Get(("/files/id/" + LONG_ID + "?view=difolder").c_str(), on(FILES_HOST));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    std::string location = res->get_header_value("Location");
    std::string path = location.substr(0, location.find('?'));
    // The id contains colons, which may be percent-encoded in a path, so it is looked for in the
    // decoded text.
    EXPECT_NE(percent_decode(path).find(LONG_ID), std::string::npos) << location;
    EXPECT_EQ(path.rfind("/files", 0), 0u);
    EXPECT_EQ(location.substr(location.find('?')), "?view=difolder");
    // The location starts with "/files" and not with a host, so it can be requested as it is. It
    // must answer directly, without a second redirect.
    auto page = cli->Get(location.c_str(), on(FILES_HOST));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST(CloudsimFolders, ListingShowsTheTreeInOrderWithItsFacts) {
    Json tree = fault_tree();
    Simulator sim(tree);
    // The same document is loaded here by the simulator's own loader, so filled-in defaults such
    // as type and modified are compared with what the loader makes of them.
    Tree model = load_tree(tree);
    for (const std::string& folder : {std::string(ROOT_ID), PLAIN_ID, FAULTS_ID, HOSTILE_ID}) {
        SCOPED_TRACE(folder);
        std::vector<Json> rows = all_rows(sim, folder);
        const Entry& f = model.entries.at(folder);
        ASSERT_EQ(rows.size(), f.children.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Entry& e = model.entries.at(f.children[i]);
            SCOPED_TRACE(e.name);
            // Row i is compared with child i, so a changed order fails even when the same rows are
            // present.
            EXPECT_EQ(rows[i]["id"], e.id);
            EXPECT_EQ(rows[i]["name"], e.name);
            EXPECT_EQ(rows[i]["type"], e.type);
            EXPECT_EQ(rows[i]["modified"], e.modified);
            // Both sides are truth values: a row is called a folder exactly when the entry is one,
            // and other kinds are left open here.
            EXPECT_EQ(rows[i]["kind"] == "folder", e.kind == EntryKind::folder);
            // A project is not downloadable whatever its entry says, because it is exported in the
            // editor instead.
            EXPECT_EQ(rows[i]["downloadable"], e.kind == EntryKind::file && e.downloadable);
        }
    }
    // A folder reachable from two parents lists the same rows under both.
    EXPECT_EQ(row_named(sim, HOSTILE_ID, "Plain")["id"], PLAIN_ID);
    EXPECT_EQ(row_named(sim, ROOT_ID, "Plain")["id"], PLAIN_ID);
    EXPECT_EQ(row_named(sim, ROOT_ID, "Poster")["type"], "Adobe Express");
}

TEST(CloudsimFolders, AFileListedInTwoFoldersIsOneFile) {
    Json tree = fault_tree();
    Simulator sim(tree);
    Json first = row_named(sim, FAULTS_ID, "shared.psd");
    Json second = row_named(sim, ALSO_HERE_ID, "shared.psd");
    EXPECT_EQ(first["id"], SHARED_FILE_ID);
    // The complete rows are compared, so no field may depend on the folder through which the file
    // was reached.
    EXPECT_EQ(second, first);
    EXPECT_EQ(load_tree(tree).path_of(SHARED_FILE_ID), std::vector<std::string>{"Faulty downloads"})
        << "the path follows the first parent";
    // Content follows from kind, id and size alone, so the expected bytes can be made here without
    // asking the simulator.
    std::string bytes = make_content("psd", SHARED_FILE_ID, 6000);
    EXPECT_EQ(download(sim, first["id"]).body, bytes);
    EXPECT_EQ(download(sim, second["id"]).body, bytes);
    // Counted under the file's id: one download from each folder makes two.
    EXPECT_EQ(sim.state()["downloads"][SHARED_FILE_ID], 2);
}

TEST(CloudsimFolders, PagesFiltersAndSearchNarrowTheListing) {
    Simulator sim(fault_tree());
    std::vector<Json> rows = all_rows(sim, LONG_ID);
    ASSERT_EQ(rows.size(), 600u);
    // The numbered names show that the pages join without gaps or repeats: 600 rows at 100 a page
    // are six requests, and row 100 must be "Long 100.png".
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i]["name"], "Long " + std::to_string(i) + ".png");
    EXPECT_EQ(listing(sim, LONG_ID)["items"].size(), 100u);
    EXPECT_EQ(listing(sim, TRICKLE_ID)["items"].size(), 40u)
        << "the folder's page size caps the limit";
    EXPECT_EQ(all_rows(sim, TRICKLE_ID).size(), 170u);

    // The cases fix some rules of filtering: a type filter leaves folders in the list, so that one
    // can still walk down through them, and the search ignores case and matches inside names.
    // "SAMPLE.P" finds five files.
    struct Case {
        std::string folder, query;
        std::vector<std::string> names;
    } cases[] = {
        {ROOT_ID,
         "&type=Adobe%20Express",
         {"Plain", "Faulty downloads", "Hostile names", "Long", "Trickle", "Late names", "Empty",
          "Broken", "Never", "Poster", "Carousel", "Stuck", "Bad exports"}},
        {PLAIN_ID,
         "&q=SAMPLE.P",
         {"sample.psd", "sample.psb", "sample.png", "sample.pdf", "sample.pptx"}},
        {PLAIN_ID, "&type=Photoshop", {"sample.psd", "sample.psb"}},
        {PLAIN_ID, "&q=nothing-like-this", {}},
        {EMPTY_ID, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + c.query);
        Json page = listing(sim, c.folder, c.query);
        std::vector<std::string> names;
        for (const Json& row : page["items"])
            names.push_back(row["name"]);
        EXPECT_EQ(names, c.names);
        // The total counts the rows left after filtering, not those in the folder.
        EXPECT_EQ(page["total"], c.names.size());
    }
}

TEST(CloudsimFolders, FolderFaultsBreakTheListingTheirOwnWay) {
    Simulator sim(fault_tree());
    EXPECT_EQ(listing(sim, BROKEN_ID)["status"], 500);
    EXPECT_EQ(listing(sim, "urn:aaid:sc:US:no-such-folder")["status"], 404);
    // The id exists but belongs to a file, and for a listing that is as good as unknown.
    EXPECT_EQ(listing(sim, row_named(sim, PLAIN_ID, "sample.png")["id"])["status"], 404);

    // Late names: the rows come without names, which a second request brings later.
    Json page = listing(sim, LATE_ID);
    ASSERT_EQ(page["items"].size(), 5u);
    EXPECT_TRUE(page["names_pending"].get<bool>());
    Json ids = Json::array();
    // Collects the ids in row order, so that ids[i] below belongs to "Late i.png". The answer
    // itself is keyed by id and needs no particular order.
    for (const Json& row : page["items"]) {
        EXPECT_FALSE(row.contains("name"));
        ids.push_back(row["id"]);
    }
    auto cli = sim.client();
    auto res = cli->Post("/api/folders/names", on(FILES_HOST), Json({{"ids", ids}}).dump(),
                         "application/json");
    ASSERT_TRUE(res);
    Json names = Json::parse(res->body)["names"];
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(names[ids[i].get<std::string>()], "Late " + std::to_string(i) + ".png");
}

TEST(CloudsimFolders, SlowSwitchesHoldTheAnswersBack) {
    Simulator sim(fault_tree({{"signed_in", true}, {"first_paint_ms", 700}}));
    auto cli = sim.client();
    // Measures elapsed time with the steady clock, which does not jump when the system time is
    // set. The checks set only lower limits, so a busy machine cannot make them fail.
    auto took = [](const std::function<void()>& call) {
        auto started = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - started;
    };
    EXPECT_GE(took([&] { EXPECT_EQ(cli->Get("/api/session", on(FILES_HOST))->status, 200); }),
              700ms)
        << "slow first paint";
    EXPECT_GE(took([&] { listing(sim, LATE_ID); }), 500ms) << "slow first listing";
    EXPECT_GE(took([&] { listing(sim, TRICKLE_ID, "&start=40"); }), 700ms) << "slow later pages";
    // Fetched before the measurement, so that the delay of the listing is not counted as a delay
    // of the names.
    Json late = listing(sim, LATE_ID)["items"][0]["id"];
    EXPECT_GE(took([&] {
                  cli->Post("/api/folders/names", on(FILES_HOST), Json({{"ids", {late}}}).dump(),
                            "application/json");
              }),
              1500ms)
        << "names that render late";
}

// ---------------------------------------------------------------- downloads

TEST(CloudsimDownloads, EveryFileArrivesWithItsBytesAndHeaders) {
    Json tree = fault_tree();
    Simulator sim(tree);
    Tree model = load_tree(tree);
    // Holds the digests of all files seen so far; insert reports false when one is already there.
    std::set<std::string> digests;
    for (const std::string& id : model.entries.at(PLAIN_ID).children) {
        const Entry& e = model.entries.at(id);
        SCOPED_TRACE(e.name);
        Transfer t = download(sim, id);
        ASSERT_EQ(t.status, 200);
        EXPECT_EQ(t.body.size(), e.size);
        EXPECT_EQ(t.announced, e.size);
        EXPECT_EQ(t.body, make_content(e.content, e.id, e.size));
        EXPECT_TRUE(has_signature(e.content, t.body));
        EXPECT_EQ(t.name, e.name);
        EXPECT_EQ(t.type, mime_of(e.content));
        EXPECT_TRUE(digests.insert(sha256_of(t.body)).second) << "two files share their bytes";
        // Every file is downloaded twice in this test, yet the final check counts the files. The
        // download counters are kept per id, so the repeats add no entries.
        EXPECT_EQ(download(sim, id).body, t.body) << "a second download differs";
        if (e.content == "png") expect_valid_png(t.body);
        if (e.content == "pdf") {
            // The end marker and its newline are six characters and must be the very last bytes,
            // even though the file was brought to an exact size.
            EXPECT_EQ(t.body.substr(t.body.size() - 6), "%%EOF\n");
        }
        if (e.content == "pptx") {
            auto members = zip_members(t.body);
            ASSERT_FALSE(members.empty());
            // The content types part is expected as the first member, not just somewhere in the
            // archive.
            EXPECT_EQ(members.front().first, "[Content_Types].xml");
        }
        if (e.content == "zip" || e.content == "docx" || e.content == "xlsx") {
            EXPECT_FALSE(zip_members(t.body).empty());
        }
    }
    EXPECT_EQ(sim.state()["downloads"].size(), model.entries.at(PLAIN_ID).children.size());
}

TEST(CloudsimDownloads, ContentSizesAreExactForEveryKind) {
    for (const std::string& kind : PLAIN_KINDS) {
        // 1200 is the smallest size for which a signature is demanded; smaller ones, down to 0,
        // are covered by the stream tests without that check.
        for (std::uint64_t size : {1200ull, 4096ull, 70000ull, 250001ull}) {
            SCOPED_TRACE(kind + " " + std::to_string(size));
            std::string bytes = make_content(kind, "seed", size);
            EXPECT_EQ(bytes.size(), size);
            EXPECT_TRUE(has_signature(kind, bytes));
            EXPECT_NE(make_content(kind, "other seed", size), bytes);
        }
    }
}

// Reads in pieces that cross the generator's own boundaries (8-byte words, words of text,
// JPEG segments, 64 KiB) at odd places.
TEST(CloudsimContent, StreamGivesMakeContentsBytesReadInAnyPieces) {
    for (const std::string& kind : PLAIN_KINDS) {
        // 65537 and 150001 lie just past a round number, so the last piece is an odd remainder. 0
        // and 1 cover files with no room for any structure.
        for (std::uint64_t size : {0ull, 1ull, 100ull, 1200ull, 65537ull, 150001ull}) {
            std::string whole = make_content(kind, "seed", size);
            for (std::size_t piece :
                 {std::size_t(1), std::size_t(7), std::size_t(4093), std::size_t(70001)}) {
                SCOPED_TRACE(kind + " " + std::to_string(size) + " in pieces of " +
                             std::to_string(piece));
                ContentStream stream(kind, "seed", size);
                // The full size must be known before anything has been read, since it is announced
                // in the headers first.
                EXPECT_EQ(stream.size(), whole.size());
                std::string read;
                // read appends, so the pieces join up in one string, and it returns 0 at the end,
                // which ends the loop.
                while (stream.read(read, piece) > 0) {
                }
                // Compared inside EXPECT_TRUE so that a failure reports the offset of the first
                // difference instead of printing two long binary strings.
                EXPECT_TRUE(read == whole)
                    << "first difference at "
                    << std::mismatch(read.begin(), read.end(), whole.begin(), whole.end()).first -
                           read.begin();
                EXPECT_EQ(stream.position(), whole.size());
            }
        }
    }
}

TEST(CloudsimContent, StreamSeeksForwardAndBack) {
    for (const char* kind : {"png", "jpeg", "pptx", "csv", "pdf"}) {
        SCOPED_TRACE(kind);
        std::string whole = make_content(kind, "seed", 200000);
        ContentStream stream(kind, "seed", 200000);
        // Each round reads to the end, so only the first seek goes forward, from 0 to 150001. The
        // ones to 3, 99999 and 0 all go back from position 200000.
        for (std::uint64_t at : {150001ull, 3ull, 99999ull, 0ull}) {
            stream.seek(at);
            std::string rest;
            while (stream.read(rest, 65536) > 0) {
            }
            EXPECT_TRUE(rest == whole.substr(at)) << "from " << at;
        }
    }
}

// Digests of the bytes the simulator gave before its files were streamed: trees, tests and
// benchmark results made with it stay comparable.
TEST(CloudsimContent, BytesAreThoseOfEarlierBuilds) {
    const std::map<std::string, std::string> recorded = {
        {"psd", "212d966f645be87e2316b53c58bfa68f18a767e3c909a1b2ebd9d6888e8974ce"},
        {"psb", "069c778561b570c2d27b8f7298a8781078c94ab4ca14592be4aadb28dbeffbec"},
        {"png", "f5844de73158fe88a9a91611133679e9dd4e05d3e9cc2dd0de22c1a0b804b2a5"},
        {"jpeg", "95b2ddc694ff54f334623b488714a94eb3edea00058e3c017285fcaa523736a1"},
        {"gif", "60eeb772fbc972165051623d405eea8cd7a2ca072c41021ac3d28476dc278ff4"},
        {"tiff", "11e5a9d047dfcd28573fd1c1d9a2626357f2b11c311c86daa206661feaca0e28"},
        {"webp", "276791ea53cc18d137988b1133d25869efce503b1b11081eca4642c7a6708082"},
        {"pdf", "b53894c83d04ef64f97db24149bd89b86f19d127198028d535461e2495544e20"},
        {"ai", "2518546a177ae461b60a37b74acddc5527e88745cc56c615f6d682c6056ace18"},
        {"svg", "1288b349ec0b184a9bbf0b10fc64fd0b6f5717a1b541777a137eef94ecf3bb68"},
        {"mp4", "5fc8a6b7b7c79073a2453426d37978a44f7937fe9554899d9d09c09787e7f0d1"},
        {"mov", "5414db736a1ee48be8fb7f5a07b82a74699a6d7174a4bcec85ad3b04fd03fe2d"},
        {"mp3", "c57322771cc715469df4e776aaa5c5e7a6ce98375076824aad122ecafea91c36"},
        {"wav", "5ea2003469c3d83ff140c9c53657da38fdded48c2c5d035659c1280dd538f2c3"},
        {"zip", "d4303677252498c8369340072b9b9a7dc5d869118f5568cd8cc82268335fbf67"},
        {"pptx", "8096c08fc16c97d46196d3cd4ba7de5c5e99556c54ff6fc70ab127894f901157"},
        {"docx", "2ac7c2df1fe6b56096d25c3a1c047c2e68ca384984137905b7b02f65a8428987"},
        {"xlsx", "148be8da901e43d64205278038d78a4bd12506ca2a561d8098ddddc8e147458c"},
        {"txt", "bce68bf73cb601b958f15bc272e656c1a14caec5688016dcfa1931ce285c7c43"},
        {"csv", "bb60740109924856f9ca81e40241c6a038c621e181ffa29abdcae210d46f2dea"},
        {"bin", "f1bd24f07ce86b9a93b8c68b7dea91792b0e20823f2f1d6be3e6d38168d693ff"}};
    for (const auto& [kind, digest] : recorded) {
        SCOPED_TRACE(kind);
        // One digest per kind covers 24 contents, 12 sizes with two seeds each. The order of both
        // loops is part of the recorded value, so adding or moving a size changes all the digests.
        Sha256 sha;
        for (std::uint64_t size : {0ull, 1ull, 17ull, 100ull, 1200ull, 4096ull, 65535ull, 65536ull,
                                   65537ull, 131075ull, 250001ull, 1000003ull}) {
            for (const char* seed : {"seed", "urn:aaid:sc:US:x"}) {
                std::string bytes = make_content(kind, seed, size);
                std::uint64_t length = bytes.size();
                // The length goes in before the content, so a byte that moves from one content to
                // the next cannot go unnoticed. It is hashed as it lies in memory, so the digests
                // depend on the machine's byte order.
                sha.add(&length, sizeof length);
                sha.add(bytes.data(), bytes.size());
            }
        }
        EXPECT_EQ(sha.hex(), digest);
    }
}

TEST(CloudsimDownloads, FileFaultsDeliverWhatTheySay) {
    Simulator sim(fault_tree());
    auto id_of = [&](const char* name) {
        return row_named(sim, FAULTS_ID, name)["id"].get<std::string>();
    };

    Transfer html = download(sim, id_of("page.png"));
    // The fault cannot be seen from the status or the name; only the bytes give it away.
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(html.name, "page.png");

    // Status 200 tells an empty file from a refused one, whose body would be empty as well.
    Transfer empty = download(sim, id_of("empty.pdf"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.body.empty());

    Transfer wrong = download(sim, id_of("wrong.png"));
    EXPECT_FALSE(has_signature("png", wrong.body));
    EXPECT_TRUE(has_signature("jpeg", wrong.body)) << "another real format, not noise";

    // A cut can show as a failed request or as a short body, and either is accepted. Only a
    // complete answer with all 400000 bytes fails.
    Transfer broken = download(sim, id_of("broken.pdf"));
    EXPECT_FALSE(broken.complete && broken.body.size() == 400000u)
        << "the transfer was not broken off";

    // The clock starts before the folder lookup and the link request, so the measured time
    // includes them; the limit is a lower one.
    auto started = std::chrono::steady_clock::now();
    Transfer slow = download(sim, id_of("slow.psd"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(slow.body.size(), 30000u);
    EXPECT_TRUE(has_signature("psd", slow.body));

    // The name in the header differs from the name in the listing, and here the header's is the
    // one compared.
    EXPECT_EQ(download(sim, id_of("photo.jpeg")).name, "photo.png");
    // The path parts must arrive unchanged, because coping with them is the receiver's job.
    EXPECT_EQ(download(sim, id_of("evil.psd")).name, "../../escape/evil.psd");

    std::string board = id_of("board.idea");
    EXPECT_EQ(row_named(sim, FAULTS_ID, "board.idea")["downloadable"], false);
    // A file marked as not downloadable, a project and a folder are known but refused with 403,
    // while an unknown id gives 404. A link that was not handed out gives 403.
    EXPECT_EQ(download(sim, board).status, 403);
    EXPECT_EQ(download(sim, PROJECT_ID).status, 403);
    EXPECT_EQ(download(sim, PLAIN_ID).status, 403);
    EXPECT_EQ(download(sim, "urn:aaid:sc:US:unknown").status, 404);
    EXPECT_EQ(fetch_blob(sim, FILES_HOST, "/blob/0123456789abcdef0123456789abcdef").status, 403);
}

TEST(CloudsimDownloads, AnUnavailableFileSendsTheTabToTheSitesErrorPage) {
    // Includes both ends of the accepted range, 400 and 599.
    const int statuses[] = {400, 404, 410, 500, 503, 599};
    Json items = Json::array();
    for (int status : statuses)
        items.push_back(
            file("gone " + std::to_string(status) + ".pdf", 4000, {{"error_page", status}}));
    // The counterpart without a fault, which shows that the navigate mark is tied to the error
    // page.
    items.push_back(file("fine.pdf", 4000));
    Simulator sim(Json{{"session", {{"signed_in", true}}}, {"items", items}});
    auto cli = sim.client();
    for (int status : statuses) {
        std::string name = "gone " + std::to_string(status) + ".pdf";
        SCOPED_TRACE(name);
        Json link = download_link(sim, row_named(sim, ROOT_ID, name)["id"]);
        // navigate tells the page to open the link in the tab instead of starting a download.
        EXPECT_EQ(link.value("navigate", false), true) << link.dump();
        auto page = cli->Get(link.value("href", "/").c_str(), on(FILES_HOST));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, status);
        EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);
        EXPECT_FALSE(page->has_header("Content-Disposition")) << "it would start a download";
        EXPECT_NE(page->body.find("This file is not available"), std::string::npos);
    }
    EXPECT_FALSE(
        download_link(sim, row_named(sim, ROOT_ID, "fine.pdf")["id"]).contains("navigate"));
    // The link for fine.pdf was requested but not fetched, so no transfer has taken place at all.
    EXPECT_EQ(sim.state()["transfers"], 0) << "an error page counted as a download";
}

TEST(CloudsimDownloads, LargeFilesAreStreamedInLittleMemory) {
    const std::uint64_t size = 64ull << 20;
    const std::string id = "urn:aaid:sc:US:large";
    Simulator sim(Json{{"session", {{"signed_in", true}}},
                       {"items", {{{"name", "large.psd"}, {"id", id}, {"size", size}}}}});
    // The peak before the transfer is the base line, since the program needs some memory just to
    // run.
    long before = sim.state()["peak_memory_kib"];
    ASSERT_GT(before, 0) << "the simulator does not report its memory";
    Received got = receive(sim, download_link(sim, id)["href"]);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.announced, std::to_string(size));
    EXPECT_EQ(got.bytes, size);
    // The expected digest is also made piece by piece, so neither side of the comparison holds the
    // 64 MiB.
    EXPECT_EQ(got.sha256, streamed_sha256(ContentStream("psd", id, size)));
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed blocks aside for a while, so its peak says nothing here.
    long grown = sim.state()["peak_memory_kib"].get<long>() - before;
    // Allows growth of a quarter of the file: 64 MiB are 65536 KiB, so the limit is 16384 KiB. One
    // full copy of the file would be four times that.
    EXPECT_LT(grown, long(size / 1024 / 4)) << "the simulator held the file in memory";
#endif
    EXPECT_EQ(sim.state()["downloads"][id], 1);
}

TEST(CloudsimDownloads, ARangeIsAnsweredFromItsOffset) {
    const std::string id = "urn:aaid:sc:US:ranged";
    Simulator sim(Json{{"session", {{"signed_in", true}}},
                       {"items", {{{"name", "ranged.png"}, {"id", id}, {"size", 300000}}}}});
    // One link serves both range requests below, so it must stay valid after its first use.
    std::string href = download_link(sim, id)["href"];
    std::string whole = make_content("png", id, 300000);
    auto cli = sim.client();
    // One range starts deep in the file at an odd offset, the other is two bytes long near the
    // start, inside the PNG signature.
    for (auto [first, last] : {std::pair{123457, 200000}, std::pair{7, 8}}) {
        SCOPED_TRACE(first);
        httplib::Headers headers = on(FILES_HOST);
        headers.emplace("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
        auto res = cli->Get(href.c_str(), headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 206);
        // Both ends of a range are included, hence the 1: bytes 7 to 8 are two bytes, and 123457
        // to 200000 are 76544.
        EXPECT_TRUE(res->body == whole.substr(first, last - first + 1));
    }
}

TEST(CloudsimDownloads, ATransferCountsOnceItsLastByteWasSent) {
    // With a limit of one, the session itself shows whether a transfer was counted: it ends with
    // the first one that is.
    Simulator sim(fault_tree({{"signed_in", true}, {"sign_out_after_downloads", 1}}));
    // Both ids are looked up now, while the session still allows listings.
    std::string broken = row_named(sim, FAULTS_ID, "broken.pdf")["id"];
    std::string slow = row_named(sim, FAULTS_ID, "slow.psd")["id"];

    Received cut = receive(sim, download_link(sim, broken)["href"]);
    EXPECT_FALSE(cut.complete && cut.bytes == 400000u);
    EXPECT_EQ(sim.state()["downloads"].size(), 0u);
    EXPECT_EQ(sim.state()["signed_in"], true) << "a broken-off transfer counted";

    Json during;
    // The state is read from inside the transfer, when the first piece has arrived. The slow file
    // leaves time for that before its last byte is sent.
    Received whole = receive(sim, download_link(sim, slow)["href"], [&] { during = sim.state(); });
    EXPECT_EQ(whole.bytes, 30000u);
    EXPECT_EQ(during["transfers"], 0) << "counted before its last byte";
    EXPECT_EQ(during["signed_in"], true);
    EXPECT_EQ(sim.state()["downloads"][slow], 1);
    EXPECT_EQ(sim.state()["signed_in"], false);
}

TEST(CloudsimDownloads, FileRenamedAfterTheScanShowsItsNewName) {
    Simulator sim(fault_tree());
    // First listing: the scan. Second listing: the download phase reopening the folder.
    EXPECT_NO_FATAL_FAILURE(row_named(sim, FAULTS_ID, "before.png"));
    Json renamed = row_named(sim, FAULTS_ID, "after.png");
    EXPECT_EQ(download(sim, renamed["id"]).name, "after.png");

    std::string id = row_named(sim, PLAIN_ID, "sample.png")["id"];
    sim.control({{"rename", {{"id", id}, {"name", "renamed.png"}}}});
    // A rename through the control endpoint changes the name and keeps the id.
    EXPECT_EQ(row_named(sim, PLAIN_ID, "renamed.png")["id"], id);
}

TEST(CloudsimDownloads, HostileNamesTravelUnchanged) {
    Json tree = fault_tree();
    Simulator sim(tree);
    Tree model = load_tree(tree);
    for (const std::string& id : model.entries.at(HOSTILE_ID).children) {
        const Entry& e = model.entries.at(id);
        // The folder also lists the linked folder "Plain", which cannot be downloaded.
        if (e.kind != EntryKind::file) continue;
        SCOPED_TRACE(e.id);
        Json row = row_named(sim, HOSTILE_ID, e.name);
        EXPECT_EQ(row["id"], e.id);
        auto cli = sim.client();
        auto res = cli->Post("/api/assets/download", on(FILES_HOST), Json({{"id", e.id}}).dump(),
                             "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        auto blob =
            cli->Get(Json::parse(res->body)["href"].get<std::string>().c_str(), on(FILES_HOST));
        ASSERT_TRUE(blob);
        std::string disposition = blob->get_header_value("Content-Disposition");
        EXPECT_EQ(suggested_name(disposition), e.name);
        // Takes the quoted name for older clients out of the header. From attachment;
        // filename="a_b.txt"; filename*=... the cut leaves everything before the second form, and
        // removing the text up to the first quote and the closing quote leaves a_b.txt.
        std::string fallback = disposition.substr(0, disposition.find("; filename*"));
        std::string quoted = fallback.substr(fallback.find('"') + 1);
        quoted.pop_back();
        // Only printable ASCII without quote and backslash may appear, so the quoted form needs no
        // escaping. As unsigned char, a byte of 0x80 or more counts as a large value and is
        // rejected by the upper limit.
        for (unsigned char c : quoted)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F && c != '"' && c != '\\');
    }
}

// ---------------------------------------------------------------- Express

TEST(CloudsimExpress, EditorDataOffersTheTreeFormats) {
    Simulator sim(fault_tree());
    auto cli = sim.client();
    auto res = cli->Get(("/api/documents?id=" + PROJECT_ID).c_str(), on(EXPRESS_HOST));
    ASSERT_TRUE(res);
    Json doc = Json::parse(res->body);
    EXPECT_EQ(doc["name"], "Poster");
    std::vector<std::string> labels;
    for (const Json& f : doc["formats"])
        labels.push_back(f["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"PSD", "JPG", "PNG", "PDF Standard", "PDF Print",
                                                "MP4", "PPTX", "GIF"}));
    // Entry 7 is GIF, which is offered but switched off; the export test expects it to be refused.
    EXPECT_EQ(doc["formats"][7]["disabled"], true);
    EXPECT_EQ(doc["formats"][0]["disabled"], false);

    // Set only after the first request, so that the normal answer is not bound to the short limit.
    cli->set_read_timeout(1, 0);
    EXPECT_FALSE(cli->Get(("/api/documents?id=" + STUCK_ID).c_str(), on(EXPRESS_HOST)))
        << "the stuck editor answered";
}

TEST(CloudsimExpress, EachFormatExportsAValidFile) {
    Simulator sim(fault_tree());
    // Label, content kind and file ending are three different things: "JPG" delivers jpeg content
    // in a .jpg file, and both PDF labels end in .pdf.
    struct Case {
        const char* label;
        const char* kind;
        const char* name;
    } cases[] = {{"PSD", "psd", "Poster.psd"},       {"JPG", "jpeg", "Poster.jpg"},
                 {"PNG", "png", "Poster.png"},       {"PDF Standard", "pdf", "Poster.pdf"},
                 {"PDF Print", "pdf", "Poster.pdf"}, {"MP4", "mp4", "Poster.mp4"},
                 {"PPTX", "pptx", "Poster.pptx"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Transfer t = export_file(sim, PROJECT_ID, c.label);
        ASSERT_EQ(t.status, 200);
        EXPECT_EQ(t.name, c.name);
        EXPECT_TRUE(has_signature(c.kind, t.body));
        // A second export of the same format must give the same bytes, so that repeated runs can
        // be compared.
        EXPECT_EQ(t.body, export_file(sim, PROJECT_ID, c.label).body)
            << "exports are not deterministic";
    }
    // Both files are named Poster.pdf, so only their content can show which of the two formats was
    // exported.
    EXPECT_NE(export_file(sim, PROJECT_ID, "PDF Standard").body,
              export_file(sim, PROJECT_ID, "PDF Print").body);
    // A format that is switched off and one that is not offered are refused alike with 409; an
    // unknown project gives 404.
    EXPECT_EQ(export_file(sim, PROJECT_ID, "GIF").status, 409) << "a disabled format exported";
    EXPECT_EQ(export_file(sim, PROJECT_ID, "TIFF").status, 409);
    EXPECT_EQ(export_file(sim, "urn:aaid:sc:US:unknown", "PNG").status, 404);
}

TEST(CloudsimExpress, SeveralPagesArriveAsAZipOfPages) {
    Simulator sim(fault_tree());
    Transfer png = export_file(sim, PAGES_ID, "PNG");
    ASSERT_EQ(png.status, 200);
    EXPECT_EQ(png.name, "Carousel.zip");
    auto members = zip_members(png.body);
    // An ASSERT, because the loop below indexes three members without checking again.
    ASSERT_EQ(members.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Pages are numbered from 1 in the file names, while the list counts from 0.
        EXPECT_EQ(members[i].first, "Carousel-" + std::to_string(i + 1) + ".png");
        EXPECT_TRUE(has_signature("png", members[i].second));
        expect_valid_png(members[i].second);
    }
    // Every page has content of its own, so pages that were mixed up or repeated can be noticed.
    EXPECT_NE(members[0].second, members[1].second);
    Transfer pdf = export_file(sim, PAGES_ID, "PDF Standard");
    EXPECT_EQ(pdf.name, "Carousel.pdf") << "documents stay one file";
}

TEST(CloudsimExpress, ExportFaultsDeliverWhatTheySay) {
    Simulator sim(fault_tree());
    Transfer invalid = export_file(sim, BAD_EXPORTS_ID, "PSD");
    // The name is the one a good export would have, so only the bytes show the fault.
    EXPECT_EQ(invalid.name, "Bad exports.psd");
    EXPECT_FALSE(has_signature("psd", invalid.body));
    EXPECT_FALSE(invalid.body.empty());

    Transfer renamed = export_file(sim, BAD_EXPORTS_ID, "PNG");
    // Name and bytes agree with each other here, but not with the PNG that was asked for.
    EXPECT_EQ(renamed.name, "Bad exports.jpg");
    EXPECT_TRUE(has_signature("jpeg", renamed.body));

    Transfer html = export_file(sim, BAD_EXPORTS_ID, "PDF Standard");
    EXPECT_EQ(html.body.rfind("<!DOCTYPE html>", 0), 0u);

    Transfer broken = export_file(sim, BAD_EXPORTS_ID, "MP4");
    // A cut transfer is accepted as such if any of the three is missing: a finished request, the
    // signature, or as many bytes as announced.
    EXPECT_FALSE(broken.complete && has_signature("mp4", broken.body) &&
                 broken.body.size() == broken.announced);

    Transfer empty = export_file(sim, BAD_EXPORTS_ID, "PPTX");
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.body.empty());
    // Of the five exports only the one broken off is left out. The invalid, renamed, HTML and
    // empty ones were sent to their end and count.
    EXPECT_EQ(sim.state()["exports"].size(), 4u) << "the broken transfer counted as complete";
}

}  // namespace
}  // namespace kestrabel::cloudsim::testing
