/*
 * Runs a private sshd for tests and writes the client configurations that reach it. Start() makes
 * a folder with the keys, then tries ports until the server accepts a connection, and writes
 * known_hosts last because its entry names the port. The client side is made on demand: each
 * request for a command writes a configuration file from the current port and folder, so it has to
 * come after a successful Start(). Stop() goes the other way, ending a shared master while the
 * folder with its socket still exists, then sshd, then the folder.
 */
#include "SshDaemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel::replication::test {

namespace {

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set after writing, so it holds whatever the umask is and also when the file existed
// before.
void Write(const std::string& path, const std::string& text, mode_t mode) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    chmod(path.c_str(), mode);
}

// Goes by the effective user, which is the account the client configuration logs in as.
std::string UserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "root";
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Binding to port 0 lets the system choose a free port, which getsockname() then reports. The
// socket is closed before sshd starts, so another process can take the port in between; Start()
// tries again for that reason. Returns 0 on failure.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A name for each combination of options, so that writing one configuration does not change
// another already handed out: an unknown host with a shared master gives
// "client_config_unknown_host_shared".
std::string ConfigName(SshClientOptions options) {
    return std::string("client_config") + (options.knowsHostKey ? "" : "_unknown_host") +
           (options.authorizedKey ? "" : "_stranger") + (options.sharedMaster ? "_shared" : "");
}

}  // namespace

std::string SshDaemon::Start(bool skipShellStartup) {
    skipShellStartup_ = skipShellStartup;
    if (access(kSshd, X_OK) != 0)
        return std::string(kSshd) + " is missing: install openssh-server (scripts/deps.sh does)";
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-sshd-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return "cannot make a folder for sshd";
    // Set only once the folder exists. From here File() gives usable paths, and Stop() has a
    // folder to remove even when a later step fails.
    dir_ = tmpl;
    for (const char* key : {"host_key", "user_key", "stranger_key"}) {
        // The empty passphrase after -N keeps ssh-keygen from asking for one.
        if (Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", File(key)},
                File("keygen.log")) != 0)
            return "ssh-keygen failed (install openssh-client): " + Read(File("keygen.log"));
    }
    // Only user_key is let in. stranger_key is a valid key that the server does not know.
    Write(File("authorized_keys"), Read(File("user_key.pub")), 0600);
    Write(File("empty_known_hosts"), "", 0600);
    // sshd run by root needs its privilege separation folder.
    if (geteuid() == 0) mkdir("/run/sshd", 0755);

    std::string log;
    // A new attempt is worth making only when the port was taken meanwhile; any other reason ends
    // Start() with the log. The configuration is written anew each time because it holds the port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        if (port_ == 0) return "no free port on 127.0.0.1";
        Write(File("sshd_config"), ServerConfig(), 0600);
        pid_ = Spawn({kSshd, "-D", "-e", "-f", File("sshd_config")}, File("sshd.log"));
        if (pid_ <= 0) return std::string("cannot start ") + kSshd;
        if (WaitUntilListening()) break;
        log = Read(File("sshd.log"));
        // The folder stays because the next attempt needs the keys in it. This also ends an sshd
        // that runs but did not answer in time, and leaves pid_ at 0.
        Stop(/*keepFolder=*/true);
        if (log.find("Address already in use") == std::string::npos)
            return std::string(kSshd) + " did not start: " + log;
    }
    // Reached with pid_ at 0 only when all five attempts lost their port.
    if (pid_ <= 0) return std::string(kSshd) + " found no port: " + log;

    std::string hostKey = Read(File("host_key.pub"));
    // Keeps the key type and the key, cutting at the second blank: "type key comment" becomes
    // "type key". known_hosts wants the address as [address]:port when the port is not 22.
    hostKey = hostKey.substr(0, hostKey.find(' ', hostKey.find(' ') + 1));
    Write(File("known_hosts"), "[127.0.0.1]:" + std::to_string(port_) + " " + hostKey + "\n", 0600);
    return {};
}

void SshDaemon::Stop(bool keepFolder) {
    // Comes first because ssh needs the configuration and the master's socket, both in the folder.
    StopMaster();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid() gives 0 while sshd still runs. After five seconds SIGKILL follows, and the
        // blocking wait then collects the process so that no zombie remains.
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = 0;
    }
    if (!keepFolder && !dir_.empty()) {
        // With an error code remove_all() does not throw when removal fails, which matters because
        // the destructor calls Stop().
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// A master started by a shared configuration outlives its sessions: "ssh -O exit" ends it.
void SshDaemon::StopMaster() {
    if (!masterConfigured_ || dir_.empty()) return;
    masterConfigured_ = false;
    SshClientOptions shared;
    shared.sharedMaster = true;
    Run({"ssh", "-F", ClientConfig(shared), "-O", "exit", host()}, File("master_exit.log"));
}

// The quotes keep a path with blanks one word under shell rules.
std::string SshDaemon::SshCommand(ClientOptions options) const {
    return "ssh -F '" + ClientConfig(options) + "'";
}

// "--" ends ssh's own options, and command stays a single word that the remote shell takes apart.
std::vector<std::string> SshDaemon::SshArgv(ClientOptions options,
                                            const std::string& command) const {
    return {"ssh", "-F", ClientConfig(options), "-o", "BatchMode=yes", "--", host(), command};
}

// Writes the file as a side effect and returns its path. IdentitiesOnly and IdentityAgent none
// keep the user's other keys out, so a login with stranger_key cannot succeed through one of them.
// In the same way the global known hosts are turned off, and strict checking makes an unknown host
// fail instead of asking.
std::string SshDaemon::ClientConfig(ClientOptions options) const {
    const std::string config = File(ConfigName(options));
    std::ostringstream text;
    text << "Host " << host() << "\n"
         << "  HostName 127.0.0.1\n"
         << "  Port " << port_ << "\n"
         << "  User " << UserName() << "\n"
         << "  IdentityFile " << File(options.authorizedKey ? "user_key" : "stranger_key") << "\n"
         << "  IdentitiesOnly yes\n"
         << "  IdentityAgent none\n"
         << "  UserKnownHostsFile "
         << File(options.knowsHostKey ? "known_hosts" : "empty_known_hosts") << "\n"
         << "  GlobalKnownHostsFile /dev/null\n"
         << "  StrictHostKeyChecking yes\n"
         << "  BatchMode yes\n";
    if (options.sharedMaster) {
        // Noted when the configuration is written, since nothing tells this class whether an ssh
        // was run with it. The member is mutable for that, as the method is const.
        masterConfigured_ = true;
        text << "  ControlMaster auto\n"
             << "  ControlPath " << File("cm-%C") << "\n"
             << "  ControlPersist 60\n";
    } else {
        text << "  ControlMaster no\n"
             << "  ControlPath none\n";
    }
    Write(config, text.str(), 0600);
    return config;
}

// StrictModes is off because the folder usually lies under a temporary directory that everyone can
// write to, and sshd would then reject authorized_keys. Root may log in by key, so that the tests
// also work as root. Start() looks for the bind error in the log, so LogLevel must not go below
// ERROR.
std::string SshDaemon::ServerConfig() const {
    std::ostringstream text;
    text << "ListenAddress 127.0.0.1\n"
         << "Port " << port_ << "\n"
         << "HostKey " << File("host_key") << "\n"
         << "AuthorizedKeysFile " << File("authorized_keys") << "\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "UsePAM no\n"
         << "StrictModes no\n"
         << "PidFile " << File("sshd.pid") << "\n"
         << "PermitRootLogin prohibit-password\n"
         << "PrintMotd no\n"
         << "PrintLastLog no\n"
         << "UseDNS no\n"
         << "LogLevel ERROR\n";
    if (skipShellStartup_) text << "SetEnv SHLVL=1\n";
    return text.str();
}

bool SshDaemon::WaitUntilListening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // With -D sshd stays in the foreground, so this is the server itself having ended. It has
        // been collected here, and pid_ goes to 0 so that Stop() does not signal a number that may
        // be reused.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(port_);
        const bool connected =
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Time ran out with sshd still running; pid_ stays set so that the caller can stop it.
    return false;
}

pid_t SshDaemon::Spawn(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the opening of descriptor 1, so that errors go to the log as well.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call. The cast only satisfies
    // the parameter type.
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp() returns the error number itself. It looks up a bare name such as ssh in PATH
    // and takes a name with a slash, such as kSshd, as it is.
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : 0;
}

// Blocks until the program ends. One killed by a signal gives -1, like one that could not be
// started.
int SshDaemon::Run(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = Spawn(argv, log);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvel::replication::test
