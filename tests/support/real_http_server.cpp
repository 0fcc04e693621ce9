#include "real_http_server.h"

#include <csignal>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport
{

namespace
{

const char kNginxModuleDir[] = "/usr/lib/nginx/modules/";
const char kLighttpdModuleDir[] = "/usr/lib/lighttpd";

// How long a server may take to accept connections, and to end on SIGTERM.
constexpr milliseconds kStartDeadline(10000);
constexpr milliseconds kStopDeadline(5000);
// A port picked free a moment ago may be taken before the server binds it.
const int kStartTries = 5;

bool executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

std::string find_program(const char *name)
{
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (executable(path)) return path;
    }
    return "";
}

bool accepts_connections(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

} // namespace

const char *RealHttpServer::name(HttpServerKind kind)
{
    return kind == HttpServerKind::Nginx ? "nginx" : "lighttpd";
}

std::string RealHttpServer::program(HttpServerKind kind)
{
    return find_program(name(kind));
}

std::string RealHttpServer::nginx_module(const std::string &module)
{
    return kNginxModuleDir + module + ".so";
}

RealHttpServer::RealHttpServer(HttpServerKind kind, const HttpServerConfig &config)
    : kind_(kind), config_(config)
{
    if (program(kind).empty())
        throw std::runtime_error(std::string(name(kind)) +
                                 " is not installed (scripts/deps.sh installs it)");
    mkdir(root().c_str(), 0700);
    mkdir(dir_.file("tmp").c_str(), 0700);
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        port_ = free_tcp_port();
        write_config();
        try {
            start();
            return;
        } catch (const std::runtime_error &) {
            if (attempt + 1 == kStartTries) throw;
        }
    }
}

RealHttpServer::~RealHttpServer()
{
    stop();
}

std::string RealHttpServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RealHttpServer::error_log() const
{
    return read_file(dir_.file("error.log"));
}

void RealHttpServer::write_config()
{
    const std::string d = dir_.path();
    std::string text;
    if (kind_ == HttpServerKind::Nginx) {
        // One process in the foreground: no master to outlive the test, and
        // no switch to another user that could not write the private root.
        text = "daemon off;\n"
               "master_process off;\n"
               "worker_processes 1;\n"
               "pid " +
               d +
               "/nginx.pid;\n"
               "error_log " +
               d + "/error.log info;\n" + config_.main +
               "\nevents { worker_connections 256; }\n"
               "http {\n"
               "  access_log " +
               d +
               "/access.log;\n"
               "  client_body_temp_path " +
               d +
               "/tmp/body;\n"
               "  proxy_temp_path " +
               d +
               "/tmp/proxy;\n"
               "  fastcgi_temp_path " +
               d +
               "/tmp/fastcgi;\n"
               "  uwsgi_temp_path " +
               d +
               "/tmp/uwsgi;\n"
               "  scgi_temp_path " +
               d +
               "/tmp/scgi;\n"
               "  server {\n"
               "    listen 127.0.0.1:" +
               std::to_string(port_) +
               ";\n"
               "    root " +
               root() +
               ";\n"
               "    location / {\n"
               "      dav_methods PUT DELETE;\n"
               "      create_full_put_path on;\n" +
               config_.location +
               "\n    }\n"
               "  }\n"
               "}\n";
        write_file(d + "/nginx.conf", text);
    } else {
        text = "server.document-root = " + quoted(root()) + "\n" +
               "server.bind = \"127.0.0.1\"\n"
               "server.port = " +
               std::to_string(port_) + "\n" + "server.errorlog = " + quoted(d + "/error.log") +
               "\n" + "server.upload-dirs = ( " + quoted(d + "/tmp") + " )\n" +
               "server.modules = ( \"mod_webdav\" )\n"
               "webdav.activate = \"enable\"\n"
               "webdav.is-readonly = \"disable\"\n" +
               config_.main + "\n";
        write_file(d + "/lighttpd.conf", text);
    }
}

bool RealHttpServer::wait_ready()
{
    return wait_until([&] { return !proc_->running() || accepts_connections(port_); },
                      kStartDeadline) &&
           proc_->running();
}

void RealHttpServer::start()
{
    if (proc_ && proc_->running()) return;
    const std::string d = dir_.path();
    std::vector<std::string> argv;
    if (kind_ == HttpServerKind::Nginx)
        argv = {program(kind_), "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    else
        argv = {program(kind_), "-D", "-f", d + "/lighttpd.conf", "-m", kLighttpdModuleDir};
    proc_ = std::make_unique<Process>(argv);
    if (!wait_ready()) {
        std::string why = proc_->output() + error_log();
        proc_.reset();
        throw std::runtime_error(std::string(name(kind_)) + " did not start on port " +
                                 std::to_string(port_) + ": " + why);
    }
}

void RealHttpServer::stop()
{
    if (!proc_) return;
    proc_->signal(SIGTERM);
    proc_->wait_exit(kStopDeadline);
    proc_.reset(); // SIGKILL if it is still there
}

void RealHttpServer::restart()
{
    stop();
    start();
}

bool RealHttpServer::running()
{
    return proc_ && proc_->running();
}

} // namespace testsupport
