/*
 * Answers the simulated site's requests from one in-memory tree. CloudSim::attach sends GET and
 * POST to State::dispatch, which picks the files, Express, sign-in or control handler by the Host
 * header. Pages and APIs check the sign-in first; a download or export request then creates a
 * ticket, and the blob handler turns that ticket into a streamed body and counts it once its last
 * byte is written. Faults stored in the tree delay, spoil or break these steps. One mutex guards
 * the sessions, tickets, counters and changed names, and shutdown wakes the handlers that are
 * waiting on it.
 */
#include "server.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "content.h"

namespace kestrabel::cloudsim {

using namespace std::chrono_literals;
using httplib::Request;
using httplib::Response;

namespace {

const char* SESSION_COOKIE = "cloudsim_session";
// Where the bare files host and a sign-out lead, and the fallback for a return address that is not
// accepted.
const char* HOME = "https://assets.adobe.com/files/cloud-documents";

// Sixteen random bytes become 32 hex digits, high half first: 0xA7 gives "a7". The result serves
// as session cookie and as blob address, and needs no escaping in either.
std::string random_token() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// Works on bytes, so a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9. The slash is encoded as
// well, which lets a whole address travel as one query parameter. The unsigned type matters: a
// negative char would break both isalnum and the table index.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Drops the port and folds case, so "Assets.Adobe.com:8443" compares equal to the plain host name.
// A bracketed IPv6 literal is returned whole because its colons do not mark a port; dispatch knows
// no such host and answers 421.
std::string host_of(const Request& req) {
    std::string host = req.get_header_value("Host");
    if (!host.empty() && host.front() == '[') return host;
    auto colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return host;
}

// A request may carry several Cookie headers, and each may hold several pairs; the first match
// wins. The result is empty both for a missing cookie and for an empty one.
std::string cookie_value(const Request& req, const std::string& name) {
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        std::string header = req.get_header_value("Cookie", i);
        std::size_t pos = 0;
        while (pos < header.size()) {
            std::size_t end = header.find(';', pos);
            if (end == std::string::npos) end = header.size();
            std::string pair = header.substr(pos, end - pos);
            // For a pair of nothing but spaces the search gives npos, and erase then clears the
            // whole string.
            pair.erase(0, pair.find_first_not_of(' '));
            // The "=" is part of the comparison, so a cookie whose name merely begins with this
            // one does not match.
            if (pair.compare(0, name.size() + 1, name + "=") == 0)
                return pair.substr(name.size() + 1);
            pos = end + 1;
        }
    }
    return {};
}

// Without no-store a browser could repeat an old answer, and a changed name or a sign-out would
// not show.
void send_json(Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

// Browsers follow a 302 with a GET even after a POST, which the sign-in form relies on.
void send_redirect(Response& res, const std::string& location) {
    res.status = 302;
    res.set_header("Location", location);
    res.set_header("Cache-Control", "no-store");
}

// Content-Disposition with an ASCII fallback and the exact name in RFC 5987 form.
std::string disposition(const std::string& name) {
    // Replacement is per byte, so one two-byte letter leaves two underscores. A quote or backslash
    // would upset the quoted string, and a control character could break the header line.
    std::string fallback;
    for (unsigned char c : name) {
        fallback.push_back((c < 0x20 || c >= 0x7F || c == '"' || c == '\\') ? '_' : char(c));
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + percent_encode(name);
}

// The content kind decides the extension; the label shown to the user plays no part.
std::string extension_for_label(const ExportFormat& format) {
    return extension_of(format.content);
}

bool is_raster(const std::string& content) {
    return content == "png" || content == "jpeg";
}

const std::map<std::string, std::string> TYPE_FILTERS = {
    {"All types", ""},    {"Adobe Express", "Adobe Express"},
    {"Photoshop", "PSD"}, {"Illustrator", "AI"},
    {"PDF", "PDF"},       {"Images", "image"},
    {"Videos", "video"}};

// Folders pass whatever the filter, so one can still navigate while filtering. "Adobe Express"
// looks at the entry's type, the other names at its content kind. An unknown name hides everything
// but folders.
bool matches_filter(const Entry& e, const std::string& filter) {
    if (e.kind == EntryKind::folder || filter.empty() || filter == "All types") return true;
    if (filter == "Adobe Express") return e.type == "Adobe Express";
    if (filter == "Photoshop") return e.content == "psd" || e.content == "psb";
    if (filter == "Illustrator") return e.content == "ai";
    if (filter == "PDF") return e.content == "pdf";
    if (filter == "Images")
        return e.content == "png" || e.content == "jpeg" || e.content == "gif" ||
               e.content == "tiff" || e.content == "webp" || e.content == "svg";
    if (filter == "Videos") return e.content == "mp4" || e.content == "mov";
    return false;
}

// Folds byte by byte. In the default C locale that covers ASCII letters only; an accented capital
// does not match its small form.
bool contains_folded(const std::string& haystack, const std::string& needle) {
    auto fold = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        return s;
    };
    return fold(haystack).find(fold(needle)) != std::string::npos;
}

// Reads a fault written as a flag or as a number: true gives 1, false 0, 250 gives 250. A missing
// key or another type gives the fallback. An explicit false therefore means 0 even where the
// fallback is larger, as with render_ms and its 300.
int fault_int(const Json& faults, const char* key, int fallback = 0) {
    auto found = faults.find(key);
    if (found == faults.end()) return fallback;
    if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
    if (found->is_number()) return found->get<int>();
    return fallback;
}

// Peak resident memory of this process in KiB (Linux), so that tests can see that large files
// are streamed; -1 where the system does not say.
long peak_memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is the high-water mark, so it does not fall when memory is released. The offset 6
        // skips the label; atol then skips the blanks and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace

// The tree is filled by the constructor and not changed afterwards, so handlers read it without
// the lock and may keep pointers to its entries. The mutable rest is guarded by the mutex. Methods
// ending in _locked expect the caller to hold it. The mutex is not recursive, so signed_in, hold
// and finish_transfer, which lock it themselves, must be called without it.
struct CloudSim::State {
    Tree tree;
    std::filesystem::path web;
    std::mutex mutex;
    // Notified by shutdown alone; the waits on it otherwise run to their timeout.
    std::condition_variable wake;
    bool stopping = false;
    bool open_session = false;  // the browser profile counts as signed in without a cookie
    std::set<std::string> sessions;
    // What a /blob/ address stands for, fixed at the time the link was given out. A later rename
    // does not alter the suggested name.
    struct Ticket {
        std::string asset;      // file or project identifier
        std::string label;      // export format label; empty for a file download
        std::string file_name;  // suggested name
    };
    // Entries stay after use, so the same link can be fetched again, and each complete fetch
    // counts.
    std::map<std::string, Ticket> tickets;
    std::map<std::string, int> downloads;        // completed transfers by identifier
    std::map<std::string, int> listings;         // unfiltered first-page listings by folder
    std::map<std::string, int> exports;          // completed exports by "id|label"
    std::map<std::string, std::string> renamed;  // names changed at run time
    int transfers = 0;
    // These two run across the whole tree and are compared with the sign-out thresholds, unlike
    // the maps above, which count per item.
    int files_done = 0;
    int exports_done = 0;
    int sign_ins = 0;
    int sign_outs = 0;

    // Sleeps like a slow backend; false when the server is stopping.
    bool hold(std::chrono::microseconds span) {
        // The mutex is released while waiting, so other requests carry on meanwhile. The predicate
        // sends a spurious wake-up back to sleep. Once stopping is set, the call returns false
        // without waiting.
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, span, [&] { return stopping; });
    }

    // An open session admits requests without a cookie. Otherwise the token must still be in the
    // set, since a browser goes on sending its cookie after a sign-out.
    bool signed_in(const Request& req) {
        std::lock_guard lock(mutex);
        if (open_session) return true;
        std::string token = cookie_value(req, SESSION_COOKIE);
        return !token.empty() && sessions.count(token);
    }

    // Ends all sessions together and counts even when nobody was signed in.
    void sign_out_locked() {
        open_session = false;
        sessions.clear();
        ++sign_outs;
    }

    // A name set through the control host wins over the "renamed" fault, which wins over the
    // tree's own name.
    std::string shown_name_locked(const Entry& e) {
        auto changed = renamed.find(e.id);
        if (changed != renamed.end()) return changed->second;
        auto rename = e.faults.find("renamed");
        if (rename != e.faults.end() && rename->is_object()) {
            int after = rename->value("after_listings", 1);
            auto parent = tree.parent.find(e.id);
            int seen = parent == tree.parent.end() ? 0 : listings[parent->second];
            // With the default of 1, the first listing of the parent shows the old name (1 > 1 is
            // false) and the second the new one. This depends on listing_api counting a listing
            // before it reads the names.
            if (seen > after) return rename->value("name", e.name);
        }
        return e.name;
    }

    // ----- pages and static files -----

    bool serve_file(Response& res, const std::string& name) {
        // The whole name must match, and the pattern has no slash and a single dot, so a request
        // cannot step out of the web folder. On refusal the response is left untouched, and the
        // caller picks the status.
        static const std::regex safe("[a-z0-9_-]+\\.(html|js|css|svg)");
        if (!std::regex_match(name, safe)) return false;
        std::ifstream in(web / name, std::ios::binary);
        if (!in) return false;
        std::stringstream text;
        text << in.rdbuf();
        std::string ext = name.substr(name.rfind('.') + 1);
        std::string type = ext == "html"  ? "text/html; charset=utf-8"
                           : ext == "js"  ? "text/javascript; charset=utf-8"
                           : ext == "css" ? "text/css; charset=utf-8"
                                          : "image/svg+xml";
        res.status = 200;
        if (ext == "html") {
            // Everything the pages need comes from their own origin.
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; style-src 'self' "
                           "'unsafe-inline'");
            res.set_header("Cache-Control", "no-store");
        }
        res.set_content(text.str(), type);
        return true;
    }

    void page(const Request& req, Response& res, const std::string& file) {
        if (!signed_in(req)) {
            // The target includes the query, so after signing in the browser comes back to the
            // exact view it asked for.
            std::string back = "https://" + host_of(req) + req.target;
            send_redirect(res,
                          std::string("https://") + SIGNIN_HOST +
                              "/signin?client_id=cloudsim&redirect_uri=" + percent_encode(back));
            return;
        }
        // The requested page is one of this program's own, so a missing file is a setup error and
        // gives 500, not 404.
        if (!serve_file(res, file)) res.status = 500;
    }

    // Scripts get a 401 with the sign-in address as JSON, where a page would be redirected. When
    // this returns false the answer is already written, and the caller must simply return.
    bool api_gate(const Request& req, Response& res) {
        if (signed_in(req)) return true;
        send_json(res,
                  {{"error", "unauthorized"},
                   {"sign_in", std::string("https://") + SIGNIN_HOST + "/signin"}},
                  401);
        return false;
    }

    // ----- files host -----

    void files_host(const Request& req, Response& res) {
        const std::string& p = req.path;
        if (req.method == "GET" && (p == "/" || p == "/files" || p == "/files/")) {
            return send_redirect(res, HOME);
        }
        if (req.method == "GET" &&
            (p == "/files/cloud-documents" || p.rfind("/files/cloud-documents/folder/", 0) == 0)) {
            return page(req, res, "files.html");
        }
        if (req.method == "GET" && p.rfind("/files/id/", 0) == 0) {
            // Lets page build the redirect to sign-in, which keeps this short address as the one
            // to return to.
            if (!signed_in(req)) return page(req, res, "files.html");
            // The folder address a person bookmarks is rewritten to the app's own route.
            std::string id = p.substr(std::string("/files/id/").size());
            // The path arrives decoded, so the identifier is encoded again; the query is copied
            // from the raw target with its encoding intact. "/files/id/X?a=1" leads to
            // "/files/cloud-documents/folder/X?a=1".
            auto query = req.target.find('?');
            return send_redirect(res,
                                 "/files/cloud-documents/folder/" + percent_encode(id) +
                                     (query == std::string::npos ? "" : req.target.substr(query)));
        }
        if (req.method == "GET" && p.rfind("/static/", 0) == 0) {
            // 8 is the length of "/static/". Static files are served without a session.
            if (!serve_file(res, p.substr(8))) res.status = 404;
            return;
        }
        if (p == "/api/session") return session_api(req, res);
        if (p == "/api/folders/children") return listing_api(req, res);
        if (p == "/api/folders/names" && req.method == "POST") return names_api(req, res);
        if (p == "/api/assets/download" && req.method == "POST") return download_api(req, res);
        if (p.rfind("/blob/", 0) == 0) return blob(req, res);
        res.status = 404;
    }

    void session_api(const Request& req, Response& res) {
        if (!api_gate(req, res)) return;
        int first_paint = fault_int(tree.session, "first_paint_ms");
        // When the server stops during the wait, the handler gives up without a body; the other
        // delays in this class do the same.
        if (first_paint > 0 && !hold(std::chrono::milliseconds(first_paint))) return;
        Json body = {{"user",
                      {{"name", tree.session.value("user", "Alex Rivera")},
                       {"email", tree.session.value("email", "alex@example.com")}}},
                     {"view", tree.session.value("view", "grid")},
                     {"search", tree.session.value("search", "")},
                     {"type_filter", tree.session.value("type_filter", "All types")},
                     {"controls", tree.session.value("controls", "standard")},
                     {"type_filters", Json::array()}};
        // These names must stay the ones matches_filter knows, because it hides all files for an
        // unknown one.
        for (const char* name :
             {"All types", "Adobe Express", "Photoshop", "Illustrator", "PDF", "Images", "Videos"})
            body["type_filters"].push_back(name);
        send_json(res, body);
    }

    Json row_json_locked(const Entry& e, bool with_name) {
        Json row = {{"id", e.id},
                    {"kind", e.kind == EntryKind::folder    ? "folder"
                             : e.kind == EntryKind::project ? "project"
                                                            : "file"},
                    {"type", e.type},
                    {"modified", e.modified},
                    {"datetime", e.datetime},
                    {"title", e.title},
                    {"size", e.size},
                    {"downloadable", e.kind == EntryKind::file && e.downloadable}};
        // Left out when the folder's names come late; names_api supplies them afterwards.
        if (with_name) row["name"] = shown_name_locked(e);
        return row;
    }

    void listing_api(const Request& req, Response& res) {
        if (!api_gate(req, res)) return;
        std::string id = req.has_param("id") ? req.get_param_value("id") : ROOT_ID;
        const Entry* folder = tree.find(id);
        if (!folder || folder->kind != EntryKind::folder) {
            return send_json(res, {{"error", "not_found"}}, 404);
        }
        // A missing value means the first 100 rows. Text that is not a number makes stoul throw,
        // which the handler in attach turns into a 500.
        std::size_t start = std::stoul(req.has_param("start") ? req.get_param_value("start") : "0");
        std::size_t limit =
            std::stoul(req.has_param("limit") ? req.get_param_value("limit") : "100");
        std::string filter = req.get_param_value("type");
        std::string query = req.get_param_value("q");
        const Json& faults = folder->faults;
        if (fault_int(faults, "never_shows_rows")) {
            // Outlasts a client's patience, yet ends at once on shutdown.
            hold(std::chrono::minutes(10));
            return send_json(res, {{"error", "timeout"}}, 504);
        }
        if (int status = fault_int(faults, "error")) {
            // A fault written as true reads as 1, which is no HTTP status, and becomes 500; a
            // value such as 503 is sent as it is.
            if (status < 400) status = 500;
            return send_json(res, {{"error", "internal"}, {"message", "Something went wrong"}},
                             status);
        }
        int delay = fault_int(faults, start == 0 ? "load_ms" : "page_delay_ms");
        if (delay > 0 && !hold(std::chrono::milliseconds(delay))) return;
        // The folder may lower the page size but not raise it: a limit of 50 with page_size 20
        // gives 20 rows. The lower bound of 1 keeps paging moving, since a page of no rows would
        // return its own start as the next one.
        limit = std::min<std::size_t>(limit, std::max(1, fault_int(faults, "page_size", 100)));
        bool late_names = fault_int(faults, "late_names_ms") > 0;

        // Taken after the waits, because hold locks the same mutex. It then covers both the count
        // and the names, so one answer is consistent.
        std::lock_guard lock(mutex);
        // Further pages, searches and filtered views are not counted, so the number tells how
        // often the folder was opened plainly.
        if (start == 0 && query.empty() && (filter.empty() || filter == "All types")) {
            ++listings[id];
        }
        std::vector<const Entry*> shown;
        for (const std::string& child : folder->children) {
            const Entry& e = tree.entries.at(child);
            if (!matches_filter(e, filter)) continue;
            // Searches the name as currently shown, so a renamed entry is found under its new
            // name.
            if (!query.empty() && !contains_folded(shown_name_locked(e), query)) continue;
            shown.push_back(&e);
        }
        Json items = Json::array();
        // Paging runs over the filtered list. With 250 matches, start 200 and limit 100, rows 200
        // to 249 are sent; next is then 250, not below the total, and goes out as null.
        for (std::size_t i = start; i < shown.size() && i < start + limit; ++i) {
            items.push_back(row_json_locked(*shown[i], !late_names));
        }
        Json path = Json::array();
        std::vector<std::string> chain;
        // Climbs from the folder towards the root and inserts at the front, so the outermost
        // folder comes first; the root itself is left out. The size check ends the climb after 65
        // steps, should the parents form a loop.
        for (std::string up = id; up != ROOT_ID;) {
            chain.insert(chain.begin(), up);
            auto parent = tree.parent.find(up);
            if (parent == tree.parent.end() || chain.size() > 64) break;
            up = parent->second;
        }
        for (const std::string& step : chain) {
            path.push_back({{"id", step}, {"name", tree.entries.at(step).name}});
        }
        std::size_t next = start + items.size();
        send_json(res, {{"folder", {{"id", id}, {"name", folder->name}, {"path", path}}},
                        {"total", shown.size()},
                        {"start", start},
                        {"items", items},
                        {"next", next < shown.size() ? Json(next) : Json(nullptr)},
                        {"names_pending", late_names}});
    }

    void names_api(const Request& req, Response& res) {
        if (!api_gate(req, res)) return;
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // object and so ends in the 400 below.
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array()) {
            return send_json(res, {{"error", "bad_request"}}, 400);
        }
        // One request can span several folders; the slowest decides. Parents with 300 and 1200 ms
        // lead to a single wait of 1200. The inner block releases the lock before that wait.
        int delay = 0;
        {
            std::lock_guard lock(mutex);
            for (const Json& id : body["ids"]) {
                if (!id.is_string()) continue;
                auto parent = tree.parent.find(id.get<std::string>());
                if (parent != tree.parent.end())
                    delay = std::max(
                        delay, fault_int(tree.entries.at(parent->second).faults, "late_names_ms"));
            }
        }
        if (delay > 0 && !hold(std::chrono::milliseconds(delay))) return;
        Json names = Json::object();
        std::lock_guard lock(mutex);
        // Names are read after the wait, so a rename in the meantime shows. Entries that are not
        // strings or not in the tree are missing from the answer.
        for (const Json& id : body["ids"]) {
            if (!id.is_string()) continue;
            if (const Entry* e = tree.find(id.get<std::string>()))
                names[e->id] = shown_name_locked(*e);
        }
        send_json(res, {{"names", names}});
    }

    void download_api(const Request& req, Response& res) {
        if (!api_gate(req, res)) return;
        Json body = Json::parse(req.body, nullptr, false);
        std::string id = body.is_object() ? body.value("id", "") : "";
        std::lock_guard lock(mutex);
        const Entry* e = tree.find(id);
        if (!e) return send_json(res, {{"error", "not_found"}}, 404);
        if (e->kind != EntryKind::file || !e->downloadable) {
            return send_json(res, {{"error", "not_downloadable"}}, 403);
        }
        std::string name = shown_name_locked(*e);
        // Changes the name offered with the download but not the one in the listing, so the two
        // can differ.
        if (e->faults.contains("suggested_name"))
            name = e->faults["suggested_name"].get<std::string>();
        std::string token = random_token();
        tickets[token] = {e->id, "", name};
        Json link = {{"href", "/blob/" + token}, {"name", name}};
        // Marks links that blob will answer with an error page instead of a file.
        if (error_page_status(*e)) link["navigate"] = true;
        send_json(res, link);
    }

    // ----- Express host -----

    void express_host(const Request& req, Response& res) {
        const std::string& p = req.path;
        if (req.method == "GET" && p == "/") return page(req, res, "express-home.html");
        // The editor page is served for any identifier; whether the project exists comes out when
        // the page asks document_api.
        if (req.method == "GET" && p.rfind("/id/", 0) == 0) return page(req, res, "editor.html");
        if (req.method == "GET" && p.rfind("/static/", 0) == 0) {
            if (!serve_file(res, p.substr(8))) res.status = 404;
            return;
        }
        if (p == "/api/projects") return projects_api(req, res);
        if (p == "/api/documents") return document_api(req, res);
        if (p == "/api/documents/export" && req.method == "POST") return export_api(req, res);
        if (p.rfind("/blob/", 0) == 0) return blob(req, res);
        res.status = 404;
    }

    void projects_api(const Request& req, Response& res) {
        if (!api_gate(req, res)) return;
        Json list = Json::array();
        std::lock_guard lock(mutex);
        // A flat list, whatever folder the projects lie in.
        for (const std::string& id : tree.order) {
            const Entry& e = tree.entries.at(id);
            if (e.kind == EntryKind::project)
                list.push_back(
                    {{"id", e.id}, {"name", shown_name_locked(e)}, {"modified", e.modified}});
        }
        send_json(res, {{"projects", list}});
    }

    void document_api(const Request& req, Response& res) {
        if (!api_gate(req, res)) return;
        const Entry* e = tree.find(req.get_param_value("id"));
        if (!e || e->kind != EntryKind::project) {
            return send_json(res, {{"error", "not_found"}}, 404);
        }
        // The same long wait as for a folder that shows no rows, here before the editor learns its
        // formats.
        if (fault_int(e->faults, "editor_never_loads")) {
            hold(std::chrono::minutes(10));
            return send_json(res, {{"error", "timeout"}}, 504);
        }
        int delay = fault_int(e->faults, "load_ms");
        if (delay > 0 && !hold(std::chrono::milliseconds(delay))) return;
        Json formats = Json::array();
        // Disabled formats are listed with their flag; export_api refuses them if they are
        // requested all the same.
        for (const ExportFormat& f : e->formats) {
            formats.push_back({{"label", f.label}, {"disabled", f.disabled}});
        }
        std::lock_guard lock(mutex);
        send_json(res, {{"id", e->id},
                        {"name", shown_name_locked(*e)},
                        {"pages", e->pages},
                        {"formats", formats},
                        {"controls", tree.session.value("controls", "standard")}});
    }

    void export_api(const Request& req, Response& res) {
        if (!api_gate(req, res)) return;
        Json body = Json::parse(req.body, nullptr, false);
        std::string id = body.is_object() ? body.value("id", "") : "";
        std::string label = body.is_object() ? body.value("format", "") : "";
        const Entry* e = tree.find(id);
        if (!e || e->kind != EntryKind::project)
            return send_json(res, {{"error", "not_found"}}, 404);
        auto format = std::find_if(e->formats.begin(), e->formats.end(),
                                   [&](const ExportFormat& f) { return f.label == label; });
        // An unknown label and a disabled format get the same answer.
        if (format == e->formats.end() || format->disabled) {
            return send_json(res, {{"error", "format_unavailable"}}, 409);
        }
        // Rendering an export takes a moment on the real service as well.
        if (!hold(std::chrono::milliseconds(fault_int(e->faults, "render_ms", 300)))) return;
        std::string ext = extension_for_label(*format);
        // A jpeg export is named .png and any other kind .jpg. export_body swaps the bytes to
        // match, so the file agrees with its name but not with the requested format.
        if (format->fault == "wrong_extension") ext = format->content == "jpeg" ? ".png" : ".jpg";
        // Comes last, so it overrides the line above: three PNG pages with zip_pages give ".zip",
        // a single page keeps its own extension.
        if (e->zip_pages && e->pages > 1 && is_raster(format->content)) ext = ".zip";
        std::lock_guard lock(mutex);
        std::string token = random_token();
        tickets[token] = {e->id, label, shown_name_locked(*e) + ext};
        send_json(res, {{"href", "/blob/" + token}, {"name", tickets[token].file_name}});
    }

    // ----- the transfer itself -----

    ContentStream export_body(const Entry& e, const ExportFormat& f, const std::string& file_name) {
        // The seed depends on the item and label alone, so fetching an export again yields the
        // same bytes.
        std::string seed = e.id + "|" + f.label;
        if (f.fault == "html") return ContentStream::of_bytes(html_error_page());
        if (f.fault == "empty") return ContentStream::of_bytes("");
        if (f.fault == "invalid") return ContentStream("txt", seed, 2048);
        // Decided by the name in the ticket, which keeps the body in step with what export_api
        // promised. The length check keeps size() - 4 from wrapping around on short names.
        bool zip = file_name.size() > 4 && file_name.compare(file_name.size() - 4, 4, ".zip") == 0;
        if (f.fault == "wrong_extension" && !zip) {
            return ContentStream(f.content == "jpeg" ? "png" : "jpeg", seed, 40000);
        }
        if (zip) {
            std::vector<std::pair<std::string, std::string>> members;
            // The page number goes into the seed, so the members differ from one another. The
            // archive is built in memory as a whole, unlike the streamed bodies.
            for (int page = 1; page <= e.pages; ++page) {
                members.emplace_back(
                    e.name + "-" + std::to_string(page) + extension_of(f.content),
                    make_content(f.content, seed + "#" + std::to_string(page), 30000));
            }
            return ContentStream::of_bytes(make_zip(members));
        }
        return ContentStream(f.content, seed, f.content == "mp4" ? 120000 : 40000);
    }

    // The type is changed for a normal file and for the HTML fault. In the other two cases the
    // caller's generic type remains, so the header gives no hint that the content is wrong.
    ContentStream file_body(const Entry& e, std::string& mime) {
        if (fault_int(e.faults, "html")) {
            mime = "text/html; charset=utf-8";
            return ContentStream::of_bytes(html_error_page());
        }
        if (fault_int(e.faults, "empty")) return ContentStream::of_bytes("");
        if (fault_int(e.faults, "wrong_signature"))
            return ContentStream(wrong_signature_kind(e.content), e.id, e.size);
        mime = mime_of(e.content);
        return ContentStream(e.content, e.id, e.size);
    }

    // Delivered as if it were the file itself, with a success status and the expected name, unlike
    // unavailable_page, which comes with an error status.
    static std::string html_error_page() {
        return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Adobe"
               "</title></head><body><h1>We're sorry</h1><p>Something went wrong while preparing "
               "your download. Try again later.</p></body></html>\n";
    }

    // The site's own page for a file it will not deliver; the browser shows it in the tab.
    static std::string unavailable_page() {
        return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>File not "
               "available | Adobe</title></head><body><h1>This file is not available</h1><p>It "
               "may have been moved or deleted, or you may not have access to it.</p>"
               "<p><a href=\"https://assets.adobe.com/files/cloud-documents\">Back to your "
               "files</a></p></body></html>\n";
    }

    // The fault's value is the HTTP status to send, 0 meaning none. Projects give 0, so their
    // exports are unaffected. download_api and blob both ask here and so agree on which links
    // fail.
    static int error_page_status(const Entry& e) {
        return e.kind == EntryKind::file ? fault_int(e.faults, "error_page") : 0;
    }

    // Does not look at the session: knowing the token is enough, so a link handed out before a
    // sign-out still works.
    void blob(const Request& req, Response& res) {
        std::string token = req.path.substr(6);
        Ticket ticket;
        const Entry* e = nullptr;
        {
            std::lock_guard lock(mutex);
            auto found = tickets.find(token);
            if (found == tickets.end()) {
                res.status = 403;
                res.set_content(
                    "<?xml version=\"1.0\"?><Error><Code>AuthenticationFailed</Code></Error>",
                    "application/xml");
                return;
            }
            // The ticket is copied while locked, as the map may change later. The entry pointer
            // stays good after unlocking because the tree is not modified.
            ticket = found->second;
            e = tree.find(ticket.asset);
        }
        res.set_header("Cache-Control", "no-store");
        bool file = ticket.label.empty();
        if (file && error_page_status(*e)) {
            res.status = error_page_status(*e);
            res.set_content(unavailable_page(), "text/html; charset=utf-8");
            return;
        }
        std::string mime = "application/octet-stream";
        // A copy, since an export format's own fault may be added below and the shared tree must
        // stay as it is.
        Json faults = e->faults;
        std::optional<ContentStream> body;
        if (file) {
            body = file_body(*e, mime);
        } else {
            // The result is used unchecked. That holds because export_api issues tickets only for
            // labels it has found in this same list.
            const ExportFormat& f =
                *std::find_if(e->formats.begin(), e->formats.end(),
                              [&](const ExportFormat& x) { return x.label == ticket.label; });
            body = export_body(*e, f, ticket.file_name);
            // These two concern the transfer, so they are passed on to stream; faults of the
            // content are dealt with in export_body.
            if (f.fault == "break_off" || f.fault == "stall") faults[f.fault] = true;
            if (f.fault == "html") mime = "text/html; charset=utf-8";
        }
        res.set_header("Content-Disposition", disposition(ticket.file_name));
        res.set_header("X-Content-Type-Options", "nosniff");
        // Exports are counted per format, as "id|label", files by identifier alone.
        std::string key = file ? ticket.asset : ticket.asset + "|" + ticket.label;
        // With no bytes to send, stream would have no last byte at which to count, so an empty
        // body is counted here.
        if (body->size() == 0) {
            res.set_content("", mime);
            finish_transfer(key, file);
            return;
        }
        // The provider is stored in a std::function, which must be copyable, while a ContentStream
        // can only be moved; hence the shared pointer.
        stream(res, mime, std::make_shared<ContentStream>(std::move(*body)), faults, key, file);
    }

    // Sends the body as it is made, in at most 64 pieces for small files and 64 KiB pieces
    // for large ones; the transfer counts once its last byte was written.
    void stream(Response& res, const std::string& mime, std::shared_ptr<ContentStream> body,
                const Json& faults, const std::string& key, bool file) {
        std::uint64_t total = body->size();
        const bool stalls = fault_int(faults, "stall");
        // Either fault stops a 1000-byte body after 500 bytes.
        std::uint64_t stop_at = fault_int(faults, "break_off") || stalls ? total / 2 : total;
        int slow_ms = fault_int(faults, "slow_ms");
        // 6400 bytes go out in pieces of 100. For 10 bytes the division gives 0, which is raised
        // to 1, as a piece of nothing would make no progress.
        std::uint64_t chunk = std::clamp<std::uint64_t>(total / 64, 1, 64 * 1024);
        // The full length is announced even when half will be sent, so the client can tell that
        // the transfer is incomplete. The lambda runs after the handler has returned and therefore
        // captures its values by copy.
        res.set_content_provider(
            std::size_t(total), mime,
            [this, body, total, stop_at, stalls, slow_ms, chunk, key, file](
                std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= stop_at) {
                    // Half-way the connection drops, or stays open with nothing more on it.
                    while (stalls && sink.is_writable() && hold(std::chrono::milliseconds(50))) {
                    }
                    return false;
                }
                // A range request can begin anywhere, so the position is taken from the library
                // and not assumed to follow the last piece.
                body->seek(offset);
                std::string part;
                body->read(part, std::size_t(std::min(chunk, stop_at - offset)));
                // slow_ms is the time for the whole body, shared out by size: 2000 ms over 6400
                // bytes makes 31250 microseconds for a piece of 100. The 64-bit type keeps the
                // product from overflowing.
                if (slow_ms > 0 && !hold(std::chrono::microseconds(std::uint64_t(slow_ms) * 1000 *
                                                                   part.size() / total)))
                    return false;
                if (!sink.write(part.data(), part.size())) return false;
                // A transfer that breaks off or stalls ends at half and does not get here, so it
                // is not counted.
                if (offset + part.size() == total) finish_transfer(key, file);
                return true;
            });
    }

    void finish_transfer(const std::string& key, bool file) {
        std::lock_guard lock(mutex);
        ++transfers;
        if (file) {
            ++downloads[key];
            ++files_done;
            int after = fault_int(tree.session, "sign_out_after_downloads");
            // Tests for equality, so the sign-out happens once: with 3, the third file ends the
            // session, and after a new sign-in the fourth leaves it alone.
            if (after > 0 && files_done == after) sign_out_locked();
        } else {
            ++exports[key];
            ++exports_done;
            int after = fault_int(tree.session, "sign_out_after_exports");
            if (after > 0 && exports_done == after) sign_out_locked();
        }
    }

    // ----- sign-in host -----

    void signin_host(const Request& req, Response& res) {
        const std::string& p = req.path;
        if (req.method == "GET" && (p == "/signin" || p == "/")) {
            if (!serve_file(res, "signin.html")) {
                res.status = 500;
                return;
            }
            // A person who clicks "Continue" after a while, for runs nobody attends.
            const int after = fault_int(tree.session, "sign_in_continues_after_ms");
            // Writes the delay into the form tag as an attribute, for example
            // data-continue-after-ms="1500". If the page has no such tag, it is served unchanged.
            if (after > 0) {
                const std::string form = "<form id=\"signin-form\"";
                const auto at = res.body.find(form);
                if (at != std::string::npos) {
                    res.body.insert(at + form.size(),
                                    " data-continue-after-ms=\"" + std::to_string(after) + "\"");
                }
            }
            return;
        }
        if (req.method == "GET" && p.rfind("/static/", 0) == 0) {
            if (!serve_file(res, p.substr(8))) res.status = 404;
            return;
        }
        if (req.method == "POST" && p == "/signin") {
            // Any POST here signs in; no credentials are read. The session is stored before the
            // cookie goes out, so the next request already finds it.
            std::string token = random_token();
            {
                std::lock_guard lock(mutex);
                sessions.insert(token);
                ++sign_ins;
            }
            // The domain covers both the files and the Express host, so one sign-in serves both.
            // Max-Age is 30 days in seconds.
            res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + token +
                                             "; Domain=adobe.com; Path=/; Max-Age=2592000; "
                                             "Secure; HttpOnly; SameSite=Lax");
            return send_redirect(res, safe_return(req.get_param_value("redirect_uri")));
        }
        if (req.method == "GET" && p == "/signout") {
            {
                // The cookie itself is not deleted; it stops working because its token is gone
                // from the set.
                std::lock_guard lock(mutex);
                sign_out_locked();
            }
            return send_redirect(res, "/signin?redirect_uri=" + percent_encode(HOME));
        }
        res.status = 404;
    }

    // Only our own hosts may be returned to: an open redirect would be a phishing aid.
    static std::string safe_return(const std::string& target) {
        // The whole address must match. After the host there may be nothing or a slash, so a
        // longer host that merely begins with an allowed name is refused, as is one with a port.
        static const std::regex allowed(
            "https://(assets\\.adobe\\.com|new\\.express\\.adobe\\.com)(/[^\\s]*)?");
        return std::regex_match(target, allowed) ? target : HOME;
    }

    // ----- test control, reachable only by the loopback address itself -----

    void control_host(const Request& req, Response& res) {
        if (req.path == "/__cloudsim/state" && req.method == "GET") {
            // One lock for the whole snapshot, so the counters belong to the same moment.
            std::lock_guard lock(mutex);
            return send_json(res, {{"signed_in", open_session || !sessions.empty()},
                                   {"sign_ins", sign_ins},
                                   {"sign_outs", sign_outs},
                                   {"transfers", transfers},
                                   {"downloads", downloads},
                                   {"exports", exports},
                                   {"listings", listings},
                                   {"peak_memory_kib", peak_memory_kib()}});
        }
        if (req.path == "/__cloudsim/control" && req.method == "POST" &&
            req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
            // The type is compared as a prefix, so one with a charset behind it is accepted;
            // requests of another type end in the 404 below.
            Json body = Json::parse(req.body, nullptr, false);
            if (!body.is_object()) return send_json(res, {{"error", "bad_request"}}, 400);
            std::lock_guard lock(mutex);
            // Sign-out comes first, so a body asking for both drops the old sessions and leaves an
            // open one.
            if (body.value("sign_out", false)) sign_out_locked();
            if (body.value("sign_in", false)) open_session = true;
            if (body.contains("rename")) {
                const Json& r = body["rename"];
                // An unknown identifier gives 404, but a sign-in or sign-out from the same body
                // has already taken effect.
                if (!tree.find(r.value("id", "")))
                    return send_json(res, {{"error", "not_found"}}, 404);
                renamed[r.value("id", "")] = r.value("name", "");
            }
            return send_json(res, {{"ok", true}});
        }
        res.status = 404;
    }

    // The simulated hosts share one address and port, so the Host header is what tells them apart.
    // Other names get 421, the status for a request sent to the wrong server.
    void dispatch(const Request& req, Response& res) {
        std::string host = host_of(req);
        if (host == FILES_HOST) return files_host(req, res);
        if (host == EXPRESS_HOST) return express_host(req, res);
        if (host == SIGNIN_HOST) return signin_host(req, res);
        if (host == "127.0.0.1" || host == "localhost") return control_host(req, res);
        res.status = 421;
    }
};

CloudSim::CloudSim(Tree tree, std::filesystem::path web_folder)
    : state_(std::make_unique<State>()) {
    state_->tree = std::move(tree);
    state_->web = std::move(web_folder);
    // Read from the stored tree, since the parameter has been moved from.
    state_->open_session = state_->tree.session.value("signed_in", false);
}

// Defined here because State must be a complete type where the unique_ptr deletes it.
CloudSim::~CloudSim() = default;

void CloudSim::attach(httplib::Server& server) {
    // Holds a plain pointer to this object, which must therefore live until the server has stopped
    // handling requests. Exceptions from bad numbers or wrongly typed JSON end here as a 500.
    auto handler = [this](const Request& req, Response& res) {
        try {
            state_->dispatch(req, res);
        } catch (const std::exception& error) {
            send_json(res, {{"error", "internal"}, {"message", error.what()}}, 500);
        }
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
}

void CloudSim::shutdown() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, so a handler between its check and its sleep cannot miss the
        // wake-up. It is not reset, so later waits return at once. Called before the server is
        // stopped, this frees handlers that would otherwise sleep for minutes.
        state_->stopping = true;
    }
    state_->wake.notify_all();
}

}  // namespace kestrabel::cloudsim
