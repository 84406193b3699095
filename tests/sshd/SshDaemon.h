// A real OpenSSH server on 127.0.0.1 at a free port, with its own keys and configuration in a
// fresh temporary folder, and ssh client configurations that reach it as the current user. The
// tests wrap it in a fixture (tests/replication/SshServer.h); the replication bench uses it as it
// is. Start() fails (it never skips) when sshd cannot run; scripts/deps.sh installs it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::replication::test {

// How a client configuration of SshDaemon differs from one that logs in with a connection of
// its own.
struct SshClientOptions {
    bool knowsHostKey = true;   // known_hosts holds the server's key
    bool authorizedKey = true;  // the key offered is in authorized_keys
    // Connections share one master (ControlMaster auto, its socket in the daemon's folder,
    // kept open for a minute after the last one ends). StopMaster() ends it.
    bool sharedMaster = false;
};

class SshDaemon {
public:
    static constexpr const char* kSshd = "/usr/sbin/sshd";
    using ClientOptions = SshClientOptions;

    SshDaemon() = default;
    ~SshDaemon() { Stop(); }
    SshDaemon(const SshDaemon&) = delete;
    SshDaemon& operator=(const SshDaemon&) = delete;

    // Makes the keys and starts sshd; empty on success, else what went wrong. With
    // skipShellStartup, sessions start at shell level 1, where bash does not read the login
    // user's ~/.bashrc for a command run through ssh: a session then costs what ssh and the
    // command cost, not what that file runs.
    std::string Start(bool skipShellStartup = false);
    // Stops sshd (and a shared master a client configuration started) and, unless keepFolder,
    // removes the folder.
    void Stop(bool keepFolder = false);

    int port() const { return port_; }
    pid_t pid() const { return pid_; }  // sshd's, 0 when it is not running
    // The name to put in ssh:// names; the client configuration maps it to 127.0.0.1:port.
    std::string host() const { return "quorvel-test-sshd"; }
    const std::string& folder() const { return dir_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

    // The value for QUORVEL_SSH: ssh with a configuration of its own that reaches this server.
    std::string SshCommand(ClientOptions options = {}) const;
    // The words of SshCommand(options) followed by the host and command: a session run by hand.
    std::vector<std::string> SshArgv(ClientOptions options, const std::string& command) const;

    // Starts argv with no input and its output and errors in log; its pid, or 0.
    static pid_t Spawn(const std::vector<std::string>& argv, const std::string& log);
    // Spawns argv and waits: its exit status, or -1.
    static int Run(const std::vector<std::string>& argv, const std::string& log);

private:
    std::string ServerConfig() const;
    std::string ClientConfig(ClientOptions options) const;
    bool WaitUntilListening();
    void StopMaster();

    std::string dir_;
    int port_ = 0;
    bool skipShellStartup_ = false;
    pid_t pid_ = 0;
    mutable bool masterConfigured_ = false;  // a client configuration shares a master
};

}  // namespace quorvel::replication::test
