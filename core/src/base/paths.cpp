/*
 * Works out where the program keeps its data, and reads or replaces whole files. The data folder
 * comes from an environment variable or else from the home folder, and the config path is built on
 * it. Writing first creates the parent folders, then fills a temporary file beside the target,
 * flushes it and renames it over the target, so a reader opening that path finds either the old
 * contents or the new. System errors are turned into text for a Status on the writing side, while
 * reading hands back the raw error number.
 */
#include "korv/base/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace korv::paths {

namespace {

// Asks the user database for the real user's home. The strings in pw point into buf, so the path
// is copied to out before returning; an entry too large for buf counts as not found.
bool passwd_home(std::string& out) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    if (pw.pw_dir == nullptr) return false;
    out = pw.pw_dir;
    return true;
}

// Null means the user database is asked. It is a plain pointer with no lock, so set it before
// other threads look up the home folder.
detail::HomeLookup g_home_lookup = nullptr;

Status os_fail(int err) { return fail(os_error_text(err)); }

// Creates every missing folder of path (mode 0777 before the umask).
Status create_folders(const std::string& path) {
    if (path.empty()) return {};
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then the whole
        // path once no slash is left.
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty() || part == "/") continue;
        if (mkdir(part.c_str(), 0777) != 0) {
            int err = errno;
            if (err == EEXIST) {
                struct stat st;
                // stat follows links, so a link to a folder is accepted as that folder.
                if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
                // The folder itself taken by a file is mkdir's own "exists";
                // an ancestor taken by one makes the path "not a directory".
                return os_fail(pos == std::string::npos ? EEXIST : ENOTDIR);
            }
            return os_fail(err);
        }
    }
    return {};
}

}  // namespace

namespace detail {
void set_home_lookup(HomeLookup lookup) { g_home_lookup = lookup; }
}  // namespace detail

// An absolute rel replaces base altogether, and an empty base gives rel alone, without a slash in
// front.
std::string join(std::string_view base, std::string_view rel) {
    if (!rel.empty() && rel.front() == '/') return std::string(rel);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

// The lookup's answer counts only when it is an absolute path; after it come HOME, as it stands,
// and then /tmp.
std::string real_home() {
    std::string home;
    bool found = g_home_lookup ? g_home_lookup(home) : passwd_home(home);
    if (found && !home.empty() && home.front() == '/') return home;
    if (const char* env = std::getenv("HOME")) return env;
    return "/tmp";
}

std::string data_dir() {
    if (const char* env = std::getenv("KORVANE_DATA_DIR")) return env;
    return join(real_home(), "Library/Application Support/Korvane");
}

std::string config_file() { return join(data_dir(), "config.json"); }

// Stays in the target's folder, since rename cannot cross file systems. The last extension gives
// way to the suffix: "/d/config.json" with pid 42 becomes "/d/config.tmp-42", while a leading dot
// is no extension, so ".env" becomes ".env.tmp-42".
std::string temp_sibling(std::string_view target, long pid) {
    std::size_t slash = target.rfind('/');
    std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = target.substr(name_start);
    std::size_t dot = name.rfind('.');
    std::string out(target.substr(0, name_start));
    if (dot == std::string_view::npos || dot == 0) {
        out.append(name);
    } else {
        out.append(name.substr(0, dot));
    }
    out.append(".tmp-");
    out.append(std::to_string(pid));
    return out;
}

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// ENOTDIR counts too: when an ancestor is a plain file, nothing can exist below it. Errors from a
// later read never mean missing.
bool FileBytes::missing() const { return at_open && (error == ENOENT || error == ENOTDIR); }

FileBytes read_file(const std::string& path) {
    FileBytes out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        out.at_open = true;
        return out;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            // Drop what was read so far, so that a failed read cannot pass for a shorter file.
            out.bytes.clear();
            break;
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

Status write_private(const std::string& target, std::string_view bytes) {
    std::size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto st = create_folders(target.substr(0, slash)); !st) return st;
    }
    std::string tmp = temp_sibling(target, static_cast<long>(getpid()));
    // O_NOFOLLOW: a link planted at the predictable name must not redirect
    // the write; fchmod: a stale temporary file must not keep wider rights.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_fail(errno);
    if (fchmod(fd, 0600) != 0) {
        // close may overwrite errno, so it is saved first.
        int err = errno;
        close(fd);
        return os_fail(err);
    }
    std::size_t done = 0;
    // write may take only part of the bytes; done marks where the next call goes on.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return os_fail(err);
        }
        if (n == 0) {
            close(fd);
            return fail("failed to write whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    // The flush has to come before the rename, or a crash could leave the target's name on a file
    // whose data never reached the disk. F_FULLFSYNC also makes the drive empty its own cache,
    // which plain fsync on macOS does not.
    for (;;) {
#ifdef F_FULLFSYNC
        int r = fcntl(fd, F_FULLFSYNC);
#else
        int r = fsync(fd);
#endif
        if (r == 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return os_fail(err);
    }
    close(fd);
    if (rename(tmp.c_str(), target.c_str()) != 0) return os_fail(errno);
    return {};
}

}  // namespace korv::paths
