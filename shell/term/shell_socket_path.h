// Where the maintenance shell of a program listens: one place for the
// transport that makes the socket and the attach tool that finds it.
#pragma once

#include <cstdlib>
#include <string>

// The run folder: VORN_RUN_DIR when it is set and not empty, else
// /run/vorn.
inline std::string shell_run_dir()
{
    const char *env = std::getenv("VORN_RUN_DIR");
    return env && env[0] ? env : "/run/vorn";
}

// The socket of the program `name` in the run folder dir; the caller has
// checked the name.
inline std::string shell_socket_path(const std::string &dir, const char *name)
{
    return dir + "/" + name + ".shell";
}
