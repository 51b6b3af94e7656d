// The program as its main() runs it, with a user who closes the main window once the token of the
// configured PKCS#11 library has joined the providers. The library to configure comes in
// KESTROVAN_PROBE_PKCS11 and is stored as the user's "pkcs11Libraries", as the settings would store it.
#include "kestrovanApp.h"

#include <vsk/pkcs11/Token.h>
#include <vsk/pki/CSPInfo.h>
#include <vsk/utils/string.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <string>

namespace {

bool tokenAmongProviders() {
    for (const auto& provider : Vsk::PKI::GetCatalogueProviders())
        if (provider->isToken()) return true;
    return false;
}

// Runs when the program makes its application object: polls on the window's own loop.
void closeOnceTheTokenIsIn() {
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        if (!tokenAmongProviders()) return;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->inherits("CKestrovanDlg") || !window->isVisible()) continue;
            timer->stop();
            window->close();
            return;
        }
    });
    timer->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(closeOnceTheTokenIsIn)

int main(int argc, char** argv) {
    if (const char* library = std::getenv("KESTROVAN_PROBE_PKCS11")) {
        const std::string path = library;
        Vsk::Utils::CArray<Vsk::Utils::CWString> names;
        names.add(Vsk::Utils::CWString(path.c_str(), path.size(), 65001));
        Vsk::PKCS11::CPKCS11::setLibraries(names, true);
    }
    return CKestrovanApp::InitInstance(argc, argv);
}
