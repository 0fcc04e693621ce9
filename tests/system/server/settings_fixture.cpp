#include "settings_fixture.h"

#include <sstream>
#include <stdexcept>

namespace serversys
{

namespace
{
const char kReady[] = "listening on 127.0.0.1:";
}

SettingsService::SettingsService(const std::string &file_text,
                                 const std::vector<std::string> &extra)
    : extra_(extra)
{
    if (!file_text.empty()) testsupport::write_file(file(), file_text);
    start();
}

void SettingsService::start()
{
    std::vector<std::string> argv = {testsupport::bin("settings-service"), "--port",
                                     std::to_string(port_), "--file", file()};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    proc_ = std::make_unique<testsupport::Process>(argv);
    if (!proc_->wait_for_output("\n")) throw std::runtime_error("settings-service did not start");
    std::string out = proc_->output();
    size_t at = out.find(kReady);
    if (at == std::string::npos) throw std::runtime_error("settings-service: " + out);
    port_ = std::stoi(out.substr(at + sizeof(kReady) - 1));
}

void SettingsService::restart()
{
    proc_.reset();
    start();
}

void SettingsService::signal(int sig)
{
    proc_->signal(sig);
}

std::vector<std::string> SettingsService::requests()
{
    std::vector<std::string> lines;
    std::istringstream in(proc_->output());
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(kReady, 0) != 0) lines.push_back(line);
    return lines;
}

bool SettingsService::wait_request(const std::string &line)
{
    return proc_->wait_for_output(line + "\n");
}

int closed_port()
{
    return testsupport::free_tcp_port();
}

} // namespace serversys
