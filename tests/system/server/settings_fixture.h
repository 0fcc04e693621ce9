// The settings web service stand-in as a child process on a free loopback
// port, with its settings file in a private folder.
#ifndef KES_SERVER_SETTINGS_FIXTURE_H
#define KES_SERVER_SETTINGS_FIXTURE_H

#include "test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace serversys
{

class SettingsService
{
  public:
    // file_text: the settings file's starting content ("key=value" lines,
    // %XX escapes); extra: further options (fault modes).
    explicit SettingsService(const std::string &file_text = "",
                             const std::vector<std::string> &extra = {});
    int port() const { return port_; }
    std::string base_url() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/setting/";
    }
    std::string file() const { return dir_.file("settings.txt"); }
    // Request lines logged so far (the ready line left out).
    std::vector<std::string> requests();
    // Waits for the request line to appear in the log.
    bool wait_request(const std::string &line);
    void restart();
    // Sends sig to the running service.
    void signal(int sig);
    void stop() { proc_.reset(); }

  private:
    void start();
    testsupport::TempDir dir_;
    std::vector<std::string> extra_;
    std::unique_ptr<testsupport::Process> proc_;
    int port_ = 0;
};

// A port on which nothing listens.
int closed_port();

} // namespace serversys

#endif
