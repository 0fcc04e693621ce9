// The soak run's own program (scripts/soak.sh starts it):
//
//   kes-soak client --id N --names K --log FILE [--pause-ms MS]
//       one client of the configuration client library: writes a new value
//       to one of its K settings, reads it back, pauses, and so on, until
//       SIGTERM or SIGINT; then writes and reads back every one of its
//       settings once more and ends with status 0. Every operation is one
//       line of FILE (appended, so restarts share it). When its bus
//       connection is lost it ends with status 1, as a program of the
//       library does, and its supervisor starts it again.
//   kes-soak flood --id N --names K --log FILE --seconds S
//       writes as fast as the bus takes them for S seconds, cycling over K
//       settings; logs a summary and, per setting, the writes whose fate the
//       check needs (the last one sent and any that failed after it).
//   kes-soak report --dir DIR --settings FILE [--wait-s S]
//       waits (at most S seconds) until the settings file holds what the
//       clients' logs say must be there, then prints the figures of the run
//       and ends with status 1 when a write reported as sent is lost or a
//       fault left a client or program without recovery. Every write that
//       returned 0 must have reached the service (a PUT line in puts.txt)
//       or be one kescfg logged as not stored (logs/kescfg.log): the final
//       values alone would hide a write lost during a fault and written
//       again in calm.
//
// Log lines (times in microseconds of the real-time clock, an operation's
// time is its start):
//   S <t> <pid>                          a client incarnation starts
//   W <t> <k> <value> <rc> <lat>         a write of setting k
//   R <t> <k> <rc> <lat> <ok|stale|->    a read of setting k; ok when it gave
//                                        the value of the last write that
//                                        returned 0
//   E <t> <status>                       the incarnation ends
//   N <t0> <t1> <writes> <rc>=<count>... a flood's summary
// DIR also holds events.txt from the script ("<t> <fault> begin|end", and
// "<t> <fault> ok|failed <what>" for what the script checks itself),
// memory.txt ("<t> <program> <KiB>" samples of the resident size) and
// puts.txt (the settings service's request lines).
#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "kes_config_client.h"
#include "kes_version.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const char kUsage[] = "usage: kes-soak client --id N --names K --log FILE [--pause-ms MS]\n"
                      "       kes-soak flood --id N --names K --log FILE --seconds S\n"
                      "       kes-soak report --dir DIR --settings FILE [--wait-s S]\n";

enum Status { kOk = 0, kFailed = 1, kUsageError = 2 };

// SIGTERM and SIGINT stay blocked and are looked for between operations, so
// that no bus call is cut short by a handler.
bool stop_requested()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

long long now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

long long mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

struct Options {
    std::string mode;
    int id = -1;
    int names = 8;
    int pause_ms = 10;
    int seconds = 0;
    int wait_s = 60;
    std::string log, dir, settings;
};

bool parse_int(const char *text, int min, int max, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max) return false;
    *out = int(v);
    return true;
}

bool parse_options(int argc, char **argv, Options *o)
{
    if (argc < 2) return false;
    o->mode = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        bool ok = true;
        if (a == "--id")
            ok = parse_int(v, 0, 9999, &o->id);
        else if (a == "--names")
            ok = parse_int(v, 1, 10000, &o->names);
        else if (a == "--pause-ms")
            ok = parse_int(v, 0, 60000, &o->pause_ms);
        else if (a == "--seconds")
            ok = parse_int(v, 1, 86400, &o->seconds);
        else if (a == "--wait-s")
            ok = parse_int(v, 0, 86400, &o->wait_s);
        else if (a == "--log")
            o->log = v;
        else if (a == "--dir")
            o->dir = v;
        else if (a == "--settings")
            o->settings = v;
        else
            return false;
        if (!ok) return false;
    }
    if (o->mode == "client") return o->id >= 0 && !o->log.empty();
    if (o->mode == "flood") return o->id >= 0 && !o->log.empty() && o->seconds > 0;
    if (o->mode == "report") return !o->dir.empty() && !o->settings.empty();
    return false;
}

// ---- the clients

struct Log {
    FILE *f = nullptr;
    ~Log()
    {
        if (f) std::fclose(f);
    }
};

std::string setting_name(char kind, int id, int k)
{
    return "kescfg.soak." + std::string(1, kind) + std::to_string(id) + ".k" + std::to_string(k);
}

// One program of the library on its own connection; null when the bus is
// not there (the supervisor tries again).
cbus_conn_t *join_bus(_fdloop_t *loop, const char *name)
{
    cbus_conn_t *conn = cbus_conn_create(loop, name);
    if (conn) kes_config_init_cbus(conn, nullptr);
    return conn;
}

int run_client(const Options &o)
{
    Log log;
    log.f = std::fopen(o.log.c_str(), "ae");
    if (!log.f) {
        std::perror(o.log.c_str());
        return kFailed;
    }
    // Every line reaches the file at once: the supervisor may have to start
    // this client again, and the check reads what it wrote.
    setvbuf(log.f, nullptr, _IOLBF, 0);
    std::fprintf(log.f, "S %lld %d\n", now_us(), int(getpid()));
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? join_bus(loop, "kes-soak") : nullptr;
    if (!conn) {
        std::fprintf(log.f, "E %lld no-bus\n", now_us());
        return kFailed;
    }
    std::vector<std::string> last_sent(size_t(o.names));
    unsigned long long seq = 0;
    char buf[KES_CONFIG_WRITE_MAX_VALUE + 1];

    // One write and the read of the same setting behind it; false once the
    // bus connection is gone.
    auto round = [&](int k) {
        std::string name = setting_name('c', o.id, k);
        std::string value =
            std::to_string(o.id) + "-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
        long long t = now_us(), m = mono_us();
        int rc = kes_config_write_string(name.c_str(), value.c_str());
        std::fprintf(log.f, "W %lld %d %s %d %lld\n", t, k, value.c_str(), rc, mono_us() - m);
        if (rc == 0) last_sent[size_t(k)] = value;
        if (rc == CBUS_ERR_NOT_CONNECTED) return false;
        t = now_us();
        m = mono_us();
        rc = kes_config_read_string(name.c_str(), buf, sizeof buf);
        long long lat = mono_us() - m;
        const char *verdict = "-";
        if (rc == 0) verdict = last_sent[size_t(k)] == buf ? "ok" : "stale";
        std::fprintf(log.f, "R %lld %d %d %lld %s\n", t, k, rc, lat, verdict);
        return rc != CBUS_ERR_NOT_CONNECTED;
    };

    bool connected = true;
    for (int k = 0; connected && !stop_requested(); k = (k + 1) % o.names) {
        connected = round(k);
        if (o.pause_ms) usleep(useconds_t(o.pause_ms) * 1000);
    }
    for (int k = 0; connected && k < o.names; k++)
        connected = round(k);
    // Every write carried out before the end (each read confirmed the
    // writes before it already).
    if (connected) kes_config_confirm();
    std::fprintf(log.f, "E %lld %s\n", now_us(), connected ? "stopped" : "bus-lost");
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
    return connected ? kOk : kFailed;
}

int run_flood(const Options &o)
{
    Log log;
    log.f = std::fopen(o.log.c_str(), "ae");
    if (!log.f) {
        std::perror(o.log.c_str());
        return kFailed;
    }
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? join_bus(loop, "kes-soak-flood") : nullptr;
    if (!conn) {
        std::fprintf(log.f, "E %lld no-bus\n", now_us());
        return kFailed;
    }
    // Per setting: the last write that returned 0 and the failed ones after
    // it, which are all the check needs.
    struct Fate {
        std::string sent;
        long long sent_at = 0;
        std::vector<std::pair<std::string, int>> failed_after;
    };
    std::vector<Fate> fate(size_t(o.names));
    std::map<int, unsigned long long> by_rc;
    unsigned long long writes = 0;
    const long long t0 = now_us(), until = mono_us() + (long long)o.seconds * 1000000;
    const std::string stem = "f" + std::to_string(o.id) + "-" + std::to_string(getpid()) + "-";
    for (int k = 0; mono_us() < until && !stop_requested(); k = (k + 1) % o.names) {
        std::string value = stem + std::to_string(++writes);
        long long t = now_us();
        int rc = kes_config_write_string(setting_name('f', o.id, k).c_str(), value.c_str());
        by_rc[rc]++;
        Fate &f = fate[size_t(k)];
        if (rc == 0) {
            f.sent = value;
            f.sent_at = t;
            f.failed_after.clear();
        } else if (f.failed_after.size() < 16) {
            f.failed_after.emplace_back(value, rc);
        }
        if (rc == CBUS_ERR_NOT_CONNECTED) break;
    }
    // The writes still kept by the library are carried out before the end.
    kes_config_confirm();
    std::fprintf(log.f, "N %lld %lld %llu", t0, now_us(), writes);
    for (const auto &e : by_rc)
        std::fprintf(log.f, " %d=%llu", e.first, e.second);
    std::fprintf(log.f, "\n");
    for (size_t k = 0; k < fate.size(); k++) {
        if (!fate[k].sent.empty())
            std::fprintf(log.f, "W %lld %zu %s 0 0\n", fate[k].sent_at, k, fate[k].sent.c_str());
        for (const auto &failed : fate[k].failed_after)
            std::fprintf(log.f, "W %lld %zu %s %d 0\n", fate[k].sent_at, k, failed.first.c_str(),
                         failed.second);
    }
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
    return kOk;
}

// ---- the report

const char *result_name(int rc)
{
    static const std::map<int, const char *> names = {
        {KES_CONFIG_ERR_NOT_SUPPORTED, "not-supported"},
        {KES_CONFIG_ERR_NO_DATABASE, "no-database"},
        {KES_CONFIG_ERR_BUS, "bus"},
        {KES_CONFIG_ERR_READ_ONLY, "read-only"},
        {KES_CONFIG_ERR_NO_VALUE, "no-value"},
        {KES_CONFIG_ERR_TYPE, "type"},
        {KES_CONFIG_ERR_TOO_SMALL, "too-small"},
        {KES_CONFIG_ERR_VALUE_TOO_LONG, "value-too-long"},
        {CBUS_ERR_NO_PROVIDER, "no-provider"},
        {CBUS_ERR_NOT_CONNECTED, "not-connected"},
        {CBUS_ERR_REFUSED, "refused"},
        {CBUS_ERR_PROVIDER_GONE, "provider-gone"},
        {CBUS_ERR_TIMEOUT, "timeout"},
        {CBUS_ERR_NOT_ANSWERED, "not-answered"},
        {CBUS_ERR_ERROR_REPLY, "error-reply"},
        {CBUS_ERR_BAD_REPLY, "bad-reply"},
        {CBUS_ERR_NO_BUFFER, "no-buffer"},
    };
    auto it = names.find(rc);
    return it == names.end() ? "other" : it->second;
}

struct Op {
    char kind; // 'W' or 'R'
    long long t, lat;
    int k, rc;
    std::string value;   // writes
    std::string verdict; // reads
    unsigned life = 0;   // the client incarnation (its S line) it belongs to
};

struct ClientLog {
    std::string who; // "c3", "f0"
    bool flood = false;
    std::vector<Op> ops;
    unsigned starts = 0;
    // How each incarnation ended: its E line's word, "" when it has none (it
    // was killed).
    std::map<unsigned, std::string> ends;
    unsigned long long flood_writes = 0;
    std::map<int, unsigned long long> flood_rc;
    long long flood_t0 = 0, flood_t1 = 0;
};

struct Fault {
    std::string name;
    long long begin = 0, end = 0;
    std::vector<std::string> checks; // "ok kescfg 1.234 s", "failed farcall"
    bool failed = false;
    long long recovery = -1; // clients, from end; -1: never
};

bool read_client_log(const std::string &path, const std::string &who, bool flood, ClientLog *c)
{
    std::ifstream in(path);
    if (!in) return false;
    c->who = who;
    c->flood = flood;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        char kind = 0;
        s >> kind;
        Op op;
        op.kind = kind;
        op.life = c->starts;
        if (kind == 'W') {
            if (s >> op.t >> op.k >> op.value >> op.rc >> op.lat) c->ops.push_back(op);
        } else if (kind == 'R') {
            if (s >> op.t >> op.k >> op.rc >> op.lat >> op.verdict) c->ops.push_back(op);
        } else if (kind == 'S') {
            c->starts++;
            c->ends[c->starts] = "";
        } else if (kind == 'E') {
            long long t = 0;
            std::string word;
            if (s >> t >> word) c->ends[c->starts] = word;
        } else if (kind == 'N') {
            unsigned long long n = 0;
            s >> c->flood_t0 >> c->flood_t1 >> n;
            c->flood_writes += n;
            std::string pair;
            while (s >> pair) {
                size_t eq = pair.find('=');
                if (eq != std::string::npos)
                    c->flood_rc[std::atoi(pair.c_str())] +=
                        std::strtoull(pair.c_str() + eq + 1, nullptr, 10);
            }
        }
    }
    return true;
}

std::vector<Fault> read_events(const std::string &path)
{
    std::vector<Fault> faults;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        long long t;
        std::string name, what, rest;
        if (!(s >> t >> name >> what)) continue;
        std::getline(s, rest);
        if (what == "begin") {
            Fault f;
            f.name = name;
            f.begin = f.end = t;
            faults.push_back(f);
            continue;
        }
        // Later words belong to the last fault of that name.
        for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
            if (it->name != name) continue;
            if (what == "end") it->end = t;
            if (what == "ok" || what == "failed") {
                it->checks.push_back(what + rest);
                if (what == "failed") it->failed = true;
            }
            break;
        }
    }
    return faults;
}

// Keys of the settings file ("soak/c3/k2") and their values, as stored
// (the soak's values hold no byte the file escapes).
std::map<std::string, std::string> read_settings(const std::string &path)
{
    std::map<std::string, std::string> m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// Every PUT that reached the service, whatever its answer: "<key> <value>",
// with the number of times it came.
std::map<std::string, unsigned> read_puts(const std::string &path)
{
    std::map<std::string, unsigned> puts;
    std::ifstream in(path);
    std::string line;
    const std::string below = "/setting/";
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string method, target, answer, body;
        if (!(s >> method >> target >> answer >> body) || method != "PUT") continue;
        if (target.compare(0, below.size(), below) != 0) continue;
        puts[target.substr(below.size()) + " " + body]++;
    }
    return puts;
}

// What kescfg logged about writes it could not store: per record path, the
// lines that name it ("Write of "<path>" not stored: ..." and "... refused
// by the settings service"), and the writes its rate-limited lines only
// counted ("Writes not stored: <n> further ... not logged").
struct NotStored {
    std::map<std::string, unsigned> named;
    unsigned long long counted = 0;
};

NotStored read_not_stored(const std::string &path)
{
    NotStored out;
    std::ifstream in(path);
    std::string line;
    const std::string head = "Write of \"";
    while (std::getline(in, line)) {
        size_t at = line.find(head);
        if (at != std::string::npos) {
            size_t from = at + head.size();
            size_t end = line.find('"', from);
            // The record path as the key of the settings file spells it
            // (kescfg may name it with dots: the soak's names hold no other).
            std::string named = line.substr(from, end == std::string::npos ? 0 : end - from);
            std::replace(named.begin(), named.end(), '.', '/');
            if (end != std::string::npos) out.named[named]++;
            continue;
        }
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return char(std::tolower(ch)); });
        if (lower.find("not logged") == std::string::npos ||
            lower.find("write") == std::string::npos)
            continue;
        // The count is the first number of the message, after the program's
        // name and the level ("kescfg[42]: warning: 17 further ...").
        size_t colon = line.find(": ");
        if (colon != std::string::npos) colon = line.find(": ", colon + 2);
        size_t digit = line.find_first_of("0123456789", colon == std::string::npos ? 0 : colon);
        if (digit != std::string::npos)
            out.counted += std::strtoull(line.c_str() + digit, nullptr, 10);
    }
    return out;
}

// Every write that returned 0 is accounted for: its PUT reached the service
// (answered or refused: kescfg logs a refusal), or kescfg logged that it
// could not store it, by name or in a count. A write of an incarnation that
// ended with its bus (the bus daemon was killed) after it and before any
// later successful request of that incarnation died with the daemon: it is
// told apart, not lost.
struct WriteCheck {
    unsigned long long checked = 0, at_service = 0, logged_named = 0, logged_counted = 0,
                       died_with_bus = 0;
    std::vector<std::string> lost; // "<key> <value>"
};

WriteCheck check_writes(const std::vector<ClientLog> &clients, std::map<std::string, unsigned> puts,
                        NotStored not_stored)
{
    WriteCheck w;
    std::vector<std::string> unaccounted;
    for (const ClientLog &c : clients) {
        // The index of the last successful request of each incarnation.
        std::map<unsigned, size_t> last_ok;
        for (size_t i = 0; i < c.ops.size(); i++)
            if (c.ops[i].kind == 'R' && c.ops[i].rc == 0) last_ok[c.ops[i].life] = i;
        for (size_t i = 0; i < c.ops.size(); i++) {
            const Op &op = c.ops[i];
            if (op.kind != 'W' || op.rc != 0) continue;
            w.checked++;
            const std::string path = "soak/" + c.who + "/k" + std::to_string(op.k);
            const std::string key = path + " " + op.value;
            auto put = puts.find(key);
            if (put != puts.end() && put->second > 0) {
                put->second--;
                w.at_service++;
                continue;
            }
            auto named = not_stored.named.find(path);
            if (named != not_stored.named.end() && named->second > 0) {
                named->second--;
                w.logged_named++;
                continue;
            }
            auto end = c.ends.find(op.life);
            auto ok = last_ok.find(op.life);
            bool confirmed_later = ok != last_ok.end() && ok->second > i;
            if (!c.flood && end != c.ends.end() && end->second == "bus-lost" && !confirmed_later) {
                w.died_with_bus++;
                continue;
            }
            unaccounted.push_back(key);
        }
    }
    for (const std::string &key : unaccounted) {
        if (not_stored.counted > 0) {
            not_stored.counted--;
            w.logged_counted++;
        } else {
            w.lost.push_back(key);
        }
    }
    return w;
}

// Values the service stored (PUT answered 200), from its request lines.
std::set<std::string> read_stored_values(const std::string &path)
{
    std::set<std::string> stored;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string method, target, answer, body;
        if (s >> method >> target >> answer >> body && method == "PUT" && answer == "200")
            stored.insert(body);
    }
    return stored;
}

std::string key_of(const ClientLog &c, int k)
{
    return "soak/" + c.who + "/k" + std::to_string(k);
}

struct Expectation {
    std::string key;
    std::string sent;                   // last write that returned 0
    std::set<std::string> failed_after; // failed writes after it
};

std::vector<Expectation> expectations(const std::vector<ClientLog> &clients)
{
    std::vector<Expectation> out;
    for (const ClientLog &c : clients) {
        std::map<int, Expectation> per;
        for (const Op &op : c.ops) {
            if (op.kind != 'W') continue;
            Expectation &e = per[op.k];
            if (op.rc == 0) {
                e.sent = op.value;
                e.failed_after.clear();
            } else {
                e.failed_after.insert(op.value);
            }
        }
        for (auto &p : per) {
            if (p.second.sent.empty()) continue;
            p.second.key = key_of(c, p.first);
            out.push_back(p.second);
        }
    }
    return out;
}

double percentile(std::vector<long long> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return double(v[std::min(i, v.size() - 1)]) / 1000.0;
}

struct Figures {
    unsigned long long writes = 0, reads = 0, stale = 0, lost_in_flight = 0;
    std::map<int, std::pair<unsigned long long, unsigned long long>> errors; // rc: writes, reads
    std::vector<long long> read_lat, write_lat;
};

void add_op(Figures &f, const Op &op, const std::set<std::string> &stored)
{
    if (op.kind == 'W') {
        f.writes++;
        f.write_lat.push_back(op.lat);
        if (op.rc) f.errors[op.rc].first++;
        if (op.rc == 0 && !stored.count(op.value)) f.lost_in_flight++;
    } else {
        f.reads++;
        f.read_lat.push_back(op.lat);
        if (op.rc) f.errors[op.rc].second++;
        if (op.verdict == "stale") f.stale++;
    }
}

void print_figures_header()
{
    std::printf("  %-15s %9s %9s %9s %9s %9s %6s %6s\n", "", "writes", "reads", "errors",
                "read p50", "read p99", "stale", "unsent");
}

// One row: operations, failed ones, read latency (ms), reads that gave an
// older value, and writes that returned 0 but never reached the service.
void print_figures(const char *title, const Figures &f)
{
    unsigned long long errors = 0;
    for (const auto &e : f.errors)
        errors += e.second.first + e.second.second;
    std::printf("  %-15s %9llu %9llu %9llu %9.2f %9.2f %6llu %6llu\n", title, f.writes, f.reads,
                errors, percentile(f.read_lat, 0.50), percentile(f.read_lat, 0.99), f.stale,
                f.lost_in_flight);
}

void print_errors(const char *title, const Figures &f)
{
    if (f.errors.empty()) return;
    std::printf("  %-15s", title);
    for (const auto &e : f.errors) {
        std::printf(" %s(%d)", result_name(e.first), e.first);
        if (e.second.first) std::printf(" w%llu", e.second.first);
        if (e.second.second) std::printf(" r%llu", e.second.second);
    }
    std::printf("\n");
}

// First good read of each normal client that starts at or after t; the
// longest wait among the clients (microseconds from t), -1 when one has
// none.
long long recovery_after(const std::vector<ClientLog> &clients, long long t)
{
    long long worst = 0;
    for (const ClientLog &c : clients) {
        if (c.flood) continue;
        long long best = -1;
        for (const Op &op : c.ops)
            if (op.kind == 'R' && op.t >= t && op.rc == 0 && op.verdict == "ok") {
                best = op.t + op.lat - t;
                break;
            }
        if (best < 0) return -1;
        worst = std::max(worst, best);
    }
    return worst;
}

void print_memory(const std::string &path)
{
    struct Span {
        long first = -1, last = -1, peak = -1;
    };
    std::map<std::string, Span> m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        long long t;
        std::string who;
        long kib;
        if (!(s >> t >> who >> kib)) continue;
        Span &sp = m[who];
        if (sp.first < 0) sp.first = kib;
        sp.last = kib;
        sp.peak = std::max(sp.peak, kib);
    }
    std::printf("memory (resident, KiB; each restart starts afresh):\n");
    for (const auto &e : m)
        std::printf("  %-12s first %7ld  peak %7ld  last %7ld\n", e.first.c_str(), e.second.first,
                    e.second.peak, e.second.last);
}

int run_report(const Options &o)
{
    std::vector<ClientLog> clients;
    for (int id = 0; id < 10000; id++) {
        ClientLog c;
        std::string who = "c" + std::to_string(id);
        if (read_client_log(o.dir + "/client-" + std::to_string(id) + ".log", who, false, &c))
            clients.push_back(c);
        who = "f" + std::to_string(id);
        ClientLog f;
        if (read_client_log(o.dir + "/flood-" + std::to_string(id) + ".log", who, true, &f))
            clients.push_back(f);
    }
    if (clients.empty()) {
        std::fprintf(stderr, "kes-soak: no client logs in %s\n", o.dir.c_str());
        return kFailed;
    }
    std::vector<Fault> faults = read_events(o.dir + "/events.txt");
    std::vector<Expectation> expect = expectations(clients);

    // The service may still be working off a backlog: wait for it, bounded.
    std::map<std::string, std::string> held;
    std::vector<const Expectation *> lost;
    unsigned failed_arrived = 0;
    const long long deadline = mono_us() + (long long)o.wait_s * 1000000;
    for (;;) {
        held = read_settings(o.settings);
        lost.clear();
        failed_arrived = 0;
        for (const Expectation &e : expect) {
            auto it = held.find(e.key);
            if (it != held.end() && it->second == e.sent) continue;
            if (it != held.end() && e.failed_after.count(it->second)) {
                failed_arrived++;
                continue;
            }
            lost.push_back(&e);
        }
        if (lost.empty() || mono_us() >= deadline) break;
        usleep(200000);
    }
    const std::set<std::string> stored = read_stored_values(o.dir + "/puts.txt");
    const WriteCheck writes = check_writes(clients, read_puts(o.dir + "/puts.txt"),
                                           read_not_stored(o.dir + "/logs/kescfg.log"));

    for (Fault &f : faults)
        f.recovery = recovery_after(clients, f.end);

    // Figures: the whole run, each fault from its beginning until the
    // clients had recovered, and what lies outside every fault.
    Figures all, calm;
    std::map<std::string, Figures> per_fault;
    std::vector<std::string> fault_names; // in the order of the run
    for (const Fault &f : faults)
        if (std::find(fault_names.begin(), fault_names.end(), f.name) == fault_names.end())
            fault_names.push_back(f.name);
    long long first = -1, last = -1;
    for (const ClientLog &c : clients) {
        if (c.flood) continue;
        for (const Op &op : c.ops) {
            if (first < 0 || op.t < first) first = op.t;
            last = std::max(last, op.t + op.lat);
            add_op(all, op, stored);
            const Fault *in = nullptr;
            for (const Fault &f : faults) {
                long long until = f.recovery < 0 ? f.end : f.end + f.recovery;
                if (op.t >= f.begin && op.t <= until) in = &f;
            }
            add_op(in ? per_fault[in->name] : calm, op, stored);
        }
    }

    unsigned nclients = 0, restarts = 0;
    for (const ClientLog &c : clients)
        if (!c.flood) {
            nclients++;
            restarts += c.starts ? c.starts - 1 : 0;
        }
    std::printf("soak: %u clients over %.1f s, %u client restarts\n", nclients,
                double(last - first) / 1e6, restarts);
    std::printf("faults, in the order of the run (recovered: from the fault's end until every "
                "client had read its own write back):\n");
    bool recovered = true;
    std::map<std::string, std::vector<double>> recovery_by_name;
    for (const Fault &f : faults) {
        bool ok = f.recovery >= 0 && !f.failed;
        recovered = recovered && ok;
        char took[32] = "never";
        if (f.recovery >= 0) std::snprintf(took, sizeof took, "%.2f s", double(f.recovery) / 1e6);
        std::printf("  %-15s lasted %6.2f s, recovered %9s%s\n", f.name.c_str(),
                    double(f.end - f.begin) / 1e6, took, ok ? "" : "   NOT RECOVERED");
        for (const std::string &c : f.checks)
            std::printf("  %-15s   %s\n", "", c.c_str());
        if (f.recovery >= 0) recovery_by_name[f.name].push_back(double(f.recovery) / 1e6);
    }
    if (faults.size() > recovery_by_name.size()) {
        std::printf("recovery per kind of fault (s):\n");
        for (auto &e : recovery_by_name) {
            std::vector<double> &v = e.second;
            std::sort(v.begin(), v.end());
            std::printf("  %-15s %3zu times, median %.2f, max %.2f\n", e.first.c_str(), v.size(),
                        v[v.size() / 2], v.back());
        }
    }
    std::printf("operations of the clients (latency in ms; a fault's row counts from its beginning "
                "until recovered):\n");
    print_figures_header();
    print_figures("whole run", all);
    print_figures("outside faults", calm);
    for (const std::string &name : fault_names)
        print_figures(name.c_str(), per_fault[name]);
    std::printf("errors by kind (w: writes, r: reads):\n");
    print_errors("whole run", all);
    for (const std::string &name : fault_names)
        print_errors(name.c_str(), per_fault[name]);
    for (const ClientLog &c : clients) {
        if (!c.flood) continue;
        std::string rcs;
        for (const auto &e : c.flood_rc)
            rcs += " " + std::string(e.first ? result_name(e.first) : "sent") + "=" +
                   std::to_string(e.second);
        std::printf("flooding client %s: %llu writes:%s\n", c.who.c_str(), c.flood_writes,
                    rcs.c_str());
    }
    print_memory(o.dir + "/memory.txt");
    std::printf("check: %zu settings whose last write returned 0; %zu at the service, %u hold a "
                "later failed write, %zu lost\n",
                expect.size(), expect.size() - lost.size() - failed_arrived, failed_arrived,
                lost.size());
    for (size_t i = 0; i < lost.size() && i < 20; i++) {
        auto it = held.find(lost[i]->key);
        std::printf("  LOST %s: sent %s, service holds %s\n", lost[i]->key.c_str(),
                    lost[i]->sent.c_str(), it == held.end() ? "nothing" : it->second.c_str());
    }
    std::printf("check: %llu writes returned 0; %llu reached the service, kescfg logged %llu "
                "as not stored (%llu by name, %llu counted), %llu died with the bus daemon, %zu "
                "lost\n",
                writes.checked, writes.at_service, writes.logged_named + writes.logged_counted,
                writes.logged_named, writes.logged_counted, writes.died_with_bus,
                writes.lost.size());
    for (size_t i = 0; i < writes.lost.size() && i < 20; i++)
        std::printf("  LOST WRITE %s: returned 0, never at the service, not logged by kescfg\n",
                    writes.lost[i].c_str());
    bool pass = lost.empty() && writes.lost.empty() && recovered;
    std::printf("soak %s\n", pass ? "passed" : "FAILED");
    return pass ? kOk : kFailed;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kOk : kFailed;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kes-soak %s\n", KES_VERSION);
        return kOk;
    }
    Options o;
    if (!parse_options(argc, argv, &o)) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    if (o.mode == "client") return run_client(o);
    if (o.mode == "flood") return run_flood(o);
    return run_report(o);
}
