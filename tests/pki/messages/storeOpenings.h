// Counts the openings of a system store of the current user in the test's temporary root: each
// opening reads the store's folder under its lock file, which is opened once per opening. The events
// are queued as the files are opened, so they are all there when the code that opened them returns.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace VskTest {

class StoreOpenings {
public:
    explicit StoreOpenings(const char* store) {
        const char* user = std::getenv("KESTROVAN_USER_DIR");
        const std::string dir = std::string(user ? user : "") + "/stores/" + store;
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        m_watch = m_fd >= 0 ? inotify_add_watch(m_fd, dir.c_str(), IN_OPEN) : -1;
    }
    ~StoreOpenings() {
        if (m_fd >= 0) close(m_fd);
    }
    StoreOpenings(const StoreOpenings&) = delete;
    StoreOpenings& operator=(const StoreOpenings&) = delete;

    bool watching() const { return m_watch >= 0; }
    // The openings since the previous call.
    int take() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len && std::string(event->name) == ".lock") ++count;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

}  // namespace VskTest
