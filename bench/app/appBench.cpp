// The certificate list of the main window against the bare listing of the same store.
//   bench_app [--counts 1000,10000,100000] [--rounds 3] [--status-seconds 30]
// For each count the user's "MY" store is grown to that many GOST certificates; then, each round: the
// library alone opens the store and lists it into certificate objects, reading each one's thumbprint
// text, subject and validity (the certificate benchmark's work); then the window (offscreen) selects
// its "Личные" node, which reads the same store and fills the list with its seven columns, icons and
// column widths. Both sides are called on the GUI thread (the window opens the store on a thread of
// its own meanwhile); their wall times and the process's CPU times are taken, medians over the rounds. The
// ratio is the window's CPU time over the bare listing's (goal: at most 2): the window's wall time also holds
// the progress bar's deliberate minimum of 0.3 s (its first ten steps), which is waiting, not work. The GUI
// thread's longest hold is the longest gap between two ticks of a 5 ms timer on that thread, during the fill
// and then while the status worker verifies the certificates (goal: under 50 ms).
#include "benchSets.h"

#include "kestrovanDlg.h"
#include "tempRoot.h"

#include <vsk/pki/Certificate.h>
#include <vsk/pki/Store.h>
#include <vsk/platform/cert.h>
#include <vsk/platform/registry.h>
#include <vsk/platform/wait.h>
#include <vsk/utils/array.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_app: %s failed\n", what);
    std::exit(1);
}

double clockSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall time and the process's CPU time (the window opens the store on a thread of its own).
struct Times {
    double wall = 0, cpu = 0;
};

Times now() {
    return {clockSeconds(CLOCK_MONOTONIC), clockSeconds(CLOCK_PROCESS_CPUTIME_ID)};
}

Times since(const Times& start) {
    const Times end = now();
    return {end.wall - start.wall, end.cpu - start.cpu};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void addToStore(const std::vector<Der>& certificates, size_t from, size_t to) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (!store) fail("opening the store");
    for (size_t i = from; i < to; ++i)
        if (!CertAddEncodedCertificateToStore(
                store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certificates[i].data(),
                static_cast<DWORD>(certificates[i].size()), CERT_STORE_ADD_ALWAYS, nullptr)) {
            std::fprintf(stderr, "bench_app: certificate %zu: error 0x%08lx\n", i,
                         static_cast<unsigned long>(GetLastError()));
            fail("adding to the store");
        }
    CertCloseStore(store, 0);
}

volatile size_t sink = 0;

Times listAlone(size_t expected) {
    const Times start = now();
    Vsk::PKI::CStore store;
    store.Open(u"MY", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG);
    Vsk::Utils::CArray<Vsk::PKI::CCertificate> certificates;
    store.GetCertificates(&certificates);
    size_t total = 0;
    for (const Vsk::PKI::CCertificate& cert : certificates) {
        total += cert.get_Thumbprint().getLength() + cert.get_SubjectName().getLength();
        total += (cert.get_NotBefore().dwLowDateTime & 1) + (cert.get_NotAfter().dwLowDateTime & 1);
    }
    const Times spent = since(start);
    if (certificates.getCount() != expected) fail("listing the store");
    sink = sink + total;
    return spent;
}

QTreeWidgetItem* nodeItem(CKestrovanDlg& window, NodeId node) {
    for (QTreeWidgetItemIterator it(window.tree()); *it; ++it)
        if (CKestrovanDlg::nodeOf(*it) == node) return *it;
    fail("finding the tree node");
}

// The longest gap between two ticks of a 5 ms timer on the GUI thread, from start() to stop(): the
// longest time the thread did not serve its events. Beside it, the most CPU time the GUI thread spent
// between two ticks: the part of a hold that is the thread's own work, which a stall of the whole
// machine (a virtual machine's CPUs held by its host) does not lengthen.
struct Hold {
    qint64 wallMs = 0;
    double cpuMs = 0;
};

class HoldMeter {
public:
    HoldMeter() {
        QObject::connect(&m_tick, &QTimer::timeout, [this] { mark(); });
    }
    void start() {
        m_clock.start();
        m_last = 0;
        m_lastCpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        m_longest = {};
        m_tick.start(5);
    }
    Hold stop() {
        mark();
        m_tick.stop();
        return m_longest;
    }

private:
    void mark() {
        const qint64 at = m_clock.elapsed();
        const double cpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        m_longest.wallMs = std::max(m_longest.wallMs, at - m_last);
        m_longest.cpuMs = std::max(m_longest.cpuMs, (cpu - m_lastCpu) * 1000);
        m_last = at;
        m_lastCpu = cpu;
    }
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    double m_lastCpu = 0;
    Hold m_longest;
};

std::vector<int> parseCounts(const char* text) {
    std::vector<int> counts;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        if (end == p || value <= 0) return {};
        counts.push_back(static_cast<int>(value));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return {};
    }
    std::sort(counts.begin(), counts.end());
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{1000, 10000, 100000};
    int rounds = 3;
    int statusSeconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--counts") || !std::strcmp(argv[i], "--count"))
            counts = parseCounts(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--status-seconds")) statusSeconds = std::atoi(argv[i + 1]);
    }
    if (counts.empty() || rounds <= 0 || statusSeconds <= 0) {
        std::fprintf(stderr,
                     "usage: bench_app [--counts 1000,10000,100000] [--rounds 3] [--status-seconds 30]\n");
        return 2;
    }
    VskTest::EnterProcessRoot("kestrovan-bench-");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);

    const std::vector<Der> certificates = MakeCertificates(SetKind::Gost, counts.back());
    // No expiry check at start: the window's only work is the list.
    HKEY key = nullptr;
    const DWORD options = OPTION_NO_START_CHECK;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, AppRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) ||
        RegSetValueExW(key, u"flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&options), sizeof options))
        fail("writing the options");
    RegCloseKey(key);

    std::printf(
        "bare listing: CStore::Open \"MY\", CStore::GetCertificates, per object get_Thumbprint, "
        "get_SubjectName, get_NotBefore, get_NotAfter\n");
    std::printf(
        "window: selecting the personal store node (FillCerts: the same listing through the window's "
        "progress bar, then one row of seven columns per certificate: short name, icon from the validity "
        "and the key link, both validity dates, thumbprint, \"?\", the private key's period; then the "
        "column widths), the statuses computed afterwards by the worker thread\n");
    std::printf(
        "medians of %d rounds; CPU: the process's; hold: longest gap between 5 ms timer ticks / most GUI "
        "thread CPU time between two ticks\n\n",
        rounds);
    std::printf("%8s  %10s %10s  %10s %10s  %9s %9s  %10s  %10s  %s\n", "count", "bare wall", "bare CPU",
                "window wall", "win CPU", "ratio CPU", "ratio wall", "fill hold", "stat hold", "statuses");

    CKestrovanDlg window;
    window.show();
    QCoreApplication::processEvents();
    HoldMeter meter;
    size_t inStore = 0;
    for (const int count : counts) {
        addToStore(certificates, inStore, static_cast<size_t>(count));
        inStore = static_cast<size_t>(count);

        // An untimed filling whose statuses are all computed: the GUI thread's longest hold while the
        // worker verifies (for at most --status-seconds).
        window.tree()->setCurrentItem(nodeItem(window, NODE_ROOT));
        window.refresh(false);
        window.tree()->setCurrentItem(nodeItem(window, reinterpret_cast<NodeId>(StoreMY)));
        meter.start();
        const double statusStart = clockSeconds(CLOCK_MONOTONIC);
        while (window.m_statusThread && WaitForSingleObject(window.m_statusThread, 0) == WAIT_TIMEOUT &&
               clockSeconds(CLOCK_MONOTONIC) - statusStart < statusSeconds)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const Hold statusHold = meter.stop();
        const double statusWall = clockSeconds(CLOCK_MONOTONIC) - statusStart;
        int done = 0;
        for (int i = 0; i < window.listCount(); ++i)
            if (window.listItem(i)->text(4) != QStringLiteral("?")) ++done;
        const CStatusCache statuses = *window.m_statusCache;

        std::vector<double> bareWall, bareCpu, fillWall, fillCpu, fillHold, fillHoldCpu;
        for (int r = 0; r < rounds; ++r) {
            // A new reading each round: the refresh drops the window's cached list and store, and
            // stops the status worker of the last round. The statuses found above are put back into
            // the emptied cache, so that the worker the filling starts at its end finds them there
            // and does not verify while the filling's time is still being taken.
            window.tree()->setCurrentItem(nodeItem(window, NODE_ROOT));
            window.refresh(false);
            *window.m_statusCache = statuses;
            QCoreApplication::processEvents();
            const Times bare = listAlone(inStore);
            bareWall.push_back(bare.wall);
            bareCpu.push_back(bare.cpu);
            meter.start();
            const Times start = now();
            window.tree()->setCurrentItem(nodeItem(window, reinterpret_cast<NodeId>(StoreMY)));
            const Times filled = since(start);
            const Hold hold = meter.stop();
            fillHold.push_back(static_cast<double>(hold.wallMs));
            fillHoldCpu.push_back(hold.cpuMs);
            fillWall.push_back(filled.wall);
            fillCpu.push_back(filled.cpu);
            if (window.listCount() != count) fail("filling the list");
        }

        const double bw = median(bareWall), bc = median(bareCpu), fw = median(fillWall), fc = median(fillCpu);
        std::printf(
            "%8d  %9.3fs %9.3fs  %10.3fs %9.3fs  %8.2fx %8.2fx  %4.0f/%3.0fms  %4lld/%3.0fms  %d of %d in "
            "%.1f s\n",
            count, bw, bc, fw, fc, fc / bc, fw / bw, median(fillHold), median(fillHoldCpu),
            static_cast<long long>(statusHold.wallMs), statusHold.cpuMs, done, count, statusWall);
        std::fflush(stdout);
    }
    std::printf(
        "\nratio CPU: window CPU / bare CPU (goal: at most 2); ratio wall includes the bar's deliberate "
        "0.3 s; holds: goal under 50 ms\n");
    window.close();
    return 0;
}
