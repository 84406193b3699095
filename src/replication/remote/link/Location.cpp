#include "replication/remote/link/Location.h"

#include <cctype>

namespace quorvel::replication {

namespace {

Status Malformed(std::string_view name, const std::string& why) {
    return Status::Error(std::string(name) + ": " + why +
                         " (a remote replica is named ssh://[user@]host[:port]/path or "
                         "ssh://[user@]host[:port]/~/path; a local file whose name begins with "
                         "ssh: is named ./ssh:...)");
}

}  // namespace

// Looks at the prefix alone: ssh:a.db counts as remote and is then refused by ParseRemoteName,
// rather than passing for a local file.
bool IsRemoteName(std::string_view name) { return name.substr(0, 4) == "ssh:"; }

Status ParseRemoteName(std::string_view name, RemoteLocation* location) {
    *location = RemoteLocation{};
    if (name.substr(0, 6) != "ssh://") return Malformed(name, "not an ssh:// name");
    std::string_view rest = name.substr(6);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return Malformed(name, "no path after the host");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    // The last @ ends the user, so a@b@host gives user a@b and host "host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        location->user = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
        if (location->user.empty()) return Malformed(name, "an empty user name");
        if (location->user[0] == '-') return Malformed(name, "a user name beginning with -");
    }
    std::string_view portText;
    // For [::1]:2222 the host becomes ::1 and the port text 2222; the brackets keep the address's
    // own colons from being taken for the port's.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return Malformed(name, "an unclosed [ in the host");
        location->host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return Malformed(name, "text after the ] of the host");
            portText = after.substr(1);
            if (portText.empty()) return Malformed(name, "an empty port");
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: ::1 leaves no
        // host, and fe80::1 leaves the port text ":1".
        const size_t colon = authority.find(':');
        location->host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return Malformed(name, "an empty port");
        }
    }
    if (location->host.empty()) return Malformed(name, "no host");
    if (location->host[0] == '-') return Malformed(name, "a host beginning with -");
    for (char c : location->host)
        if (std::isspace(static_cast<unsigned char>(c)) ||
            std::iscntrl(static_cast<unsigned char>(c)))
            return Malformed(name, "a blank or control character in the host");
    if (!portText.empty()) {
        int port = 0;
        for (char c : portText) {
            // Testing port before it grows again bounds it at 655359, so a long run of digits
            // cannot overflow the int.
            if (c < '0' || c > '9' || port > 65535)
                return Malformed(name, "a port that is not a number from 1 to 65535");
            port = port * 10 + (c - '0');
        }
        // Catches what the loop lets through, such as 70000, and also 0, which in a RemoteLocation
        // would mean that no port was given.
        if (port < 1 || port > 65535)
            return Malformed(name, "a port that is not a number from 1 to 65535");
        location->port = port;
    }
    if (path.substr(0, 3) == "/~/") {
        location->path = std::string(path.substr(3));
    } else if (path == "/~") {
        // Left empty so that the check below refuses it: the home directory itself is no file.
        location->path.clear();
    } else {
        location->path = std::string(path);
    }
    if (location->path.empty() || location->path.back() == '/')
        return Malformed(name, "no file name in the path");
    // The path ends up in a C string argument of ssh, which would stop at the NUL and name another
    // file.
    if (location->path.find('\0') != std::string::npos)
        return Malformed(name, "a NUL character in the path");
    return Status::Ok();
}

// User and port are left out, so locations differing only in those read the same. A host with a
// colon gets its brackets back, as in [::1]:/srv/a.db.
std::string DisplayName(const RemoteLocation& location) {
    std::string host =
        location.host.find(':') != std::string::npos ? "[" + location.host + "]" : location.host;
    return host + ":" + (location.path[0] == '/' ? location.path : "~/" + location.path);
}

}  // namespace quorvel::replication
