// Certificates to and from files: the three export formats byte for byte and their import into another
// store, the format dialog, cancelled dialogs, a file that is no certificate (and its log line), and
// ".store" files saved from one store and installed into another through the tree's store menu.
#include "containerFixtures.h"
#include "importExportFixtures.h"
#include "propertiesFixtures.h"

#include <vsk/utils/log.h>

#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <openssl/evp.h>

using namespace AppTest;
using namespace ImportExportFixtures;
using PropertiesFixtures::WithModalDialogs;

namespace {

const NodeId MY = reinterpret_cast<NodeId>(StoreMY);
const NodeId AddressBook = reinterpret_cast<NodeId>(StoreAddressBook);
const std::u16string CertificateFilters = u"Сертификаты (*.cer *.crt);;Все файлы (*)";
const std::u16string StoreFilters = u"Хранилища (*.store *.sto);;Все файлы (*)";

// The plain Base64 form of an exported certificate: the complete three-byte groups in lines of 76
// characters joined by CR LF (and a CR LF after them when they fill their last line), then the last one
// or two bytes.
std::string ExportedBase64(const ListFixture::Der& der) {
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der.data(),
                                                    static_cast<int>(der.size()))));
    const std::string full = text.substr(0, der.size() / 3 * 4);
    std::string out;
    for (size_t at = 0; at < full.size(); at += 76) out += (at ? "\r\n" : "") + full.substr(at, 76);
    if (!full.empty() && full.size() % 76 == 0) out += "\r\n";
    return out + text.substr(full.size());
}

std::string Bytes(const ListFixture::Der& der) {
    return std::string(der.begin(), der.end());
}

class ImportExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetOptions(OPTION_NO_START_CHECK);
        m_window = ShowWindow();
        ASSERT_TRUE(WaitForInit(*m_window));
        m_messages.clear();
    }
    void TearDown() override { m_window.reset(); }

    // Runs the export, answering the format dialog with the radio button `format` (0: Cancel); returns
    // the dialog's texts when it was shown.
    QStringList exportAs(int format) {
        QStringList seen;
        WithModalDialogs(
            [&] { m_window->runCommand(CMD_EXPORT); },
            [&](QWidget* dialog) {
                if (dialog->objectName() != QStringLiteral("id_105")) return;
                seen << dialog->windowTitle();
                for (int id : {1005, 1006, 1007}) {
                    auto* radio = dialog->findChild<QRadioButton*>(QStringLiteral("id_%1").arg(id));
                    seen << (radio ? radio->text() + (radio->isChecked() ? QStringLiteral("*") : QString())
                                   : QStringLiteral("missing"));
                }
                if (format) {
                    dialog->findChild<QRadioButton*>(QStringLiteral("id_%1").arg(format))->click();
                    dialog->findChild<QPushButton*>(QStringLiteral("id_1"))->click();
                } else {
                    dialog->findChild<QPushButton*>(QStringLiteral("id_2"))->click();
                }
            });
        return seen;
    }

    FreshRoot m_root;
    MessageRecorder m_messages;
    FileDialogs m_dialogs;
    std::unique_ptr<CKestrovanDlg> m_window;
};

// Each format byte for byte, for certificates whose DER lengths lie around a multiple of 57 (where the
// Base64 text fills its last line exactly) and give each remainder of 3; every file is read by openssl
// to the same DER and goes back into another store. The headed form has no empty line before its
// footer; the older files that have one are still read.
TEST_F(ImportExportTest, ThreeFormatsByteForByteReadByOpensslAndImportedIntoAnotherStore) {
    std::vector<ListFixture::Der> certificates;
    for (size_t remainder : {55, 56, 0, 1, 2, 3}) {
        certificates.push_back(CertificateWhere("Export " + std::to_string(remainder),
                                                [&](size_t size) { return size % 57 == remainder; }));
        ASSERT_FALSE(certificates.back().empty());
        ListFixture::AddToStore(u"MY", certificates.back());
    }
    SelectNode(*m_window, MY);
    ASSERT_EQ(m_window->listCount(), 6);

    // No selected row: nothing is asked or said.
    m_window->list()->clearSelection();
    EXPECT_TRUE(exportAs(1005).isEmpty());
    EXPECT_TRUE(m_dialogs.requests().empty());
    EXPECT_EQ(m_messages.count(), 0u);

    // Imports the file into the address book, says it was installed and takes it out again.
    const auto importIntoAddressBook = [&](const std::string& path, const QString& name) {
        SelectNode(*m_window, AddressBook);
        m_dialogs.clear();
        m_dialogs.answer(Wide(path));
        m_messages.clear();
        m_window->runCommand(CMD_IMPORT);
        ASSERT_EQ(m_dialogs.requests().size(), 1u);
        EXPECT_FALSE(m_dialogs.requests()[0].save);
        EXPECT_EQ(m_dialogs.requests()[0].title, u"Выберите файл сертификата");
        EXPECT_EQ(m_dialogs.requests()[0].nameFilters, CertificateFilters);
        EXPECT_EQ(m_dialogs.requests()[0].defaultSuffix, u"cer");
        EXPECT_TRUE(m_dialogs.requests()[0].initialName.empty());
        const std::vector<Message> messages = m_messages.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].caption, u"Импорт сертификата");
        EXPECT_EQ(messages[0].text, u"Сертификат \"" + name.toStdU16String() + u"\" был успешно установлен!");
        EXPECT_EQ(messages[0].type, MB_ICONINFORMATION);
        // The list was read again and shows it.
        ASSERT_EQ(m_window->listCount(), 1);
        EXPECT_EQ(m_window->listItem(0)->text(0), name);
        ASSERT_EQ(StoreCertificates(StoreAddressBook).getCount(), 1u);
        Vsk::PKI::CStore book(true);
        book.Open(StoreAddressBook, STORE_LOCATION_USER);
        book.DeleteCertificate(StoreCertificates(StoreAddressBook)[0]);
        m_messages.clear();
    };

    int index = 0;
    for (const ListFixture::Der& der : certificates) {
        const std::string base64 = ExportedBase64(der);
        // The encoder's own text ends with CR LF exactly when the last line is full.
        EXPECT_EQ(base64.size() >= 2 && base64.substr(base64.size() - 2) == "\r\n", der.size() % 57 == 0);
        const std::string lines = der.size() % 57 == 0 ? base64.substr(0, base64.size() - 2) : base64;
        const struct {
            int format;
            std::string content;
            const char* peer;  // how openssl reads it back to DER
        } cases[] = {
            {1005, Bytes(der), "openssl x509 -inform DER -outform DER -in "},
            {1006, base64, "openssl base64 -d -in "},
            {1007, "-----BEGIN CERTIFICATE-----\r\n" + lines + "\r\n-----END CERTIFICATE-----",
             "openssl x509 -inform PEM -outform DER -in "},
        };
        const QString name = Text(Load(der).get_SubjectShortName().toU16().c_str());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(der.size()) + " bytes, format " + std::to_string(c.format));
            SelectNode(*m_window, MY);
            int row = -1;
            for (int i = 0; i < m_window->listCount(); ++i)
                if (m_window->listItem(i)->text(0) == name) row = i;
            ASSERT_GE(row, 0);
            SelectRows(*m_window, {row});

            const std::string path = m_root / ("export-" + std::to_string(index++) + ".cer");
            m_dialogs.clear();
            m_dialogs.answer(Wide(path));
            const QStringList dialog = exportAs(c.format);
            EXPECT_EQ(dialog, QStringList({Text(u"Выберите формат сохраняемых данных"), Text(u"Бинарный*"),
                                           Text(u"Base64"), Text(u"Base64 с заголовками")}));
            ASSERT_EQ(m_dialogs.requests().size(), 1u);
            const FileDialogRequest& request = m_dialogs.requests()[0];
            EXPECT_TRUE(request.save);
            EXPECT_TRUE(request.overwritePrompt);
            EXPECT_EQ(request.title, u"Сохраните сертификат в файле");
            EXPECT_EQ(request.nameFilters, CertificateFilters);
            EXPECT_EQ(request.defaultSuffix, u"cer");
            EXPECT_EQ(request.initialName, name.toStdU16String() + u".cer");
            EXPECT_EQ(ReadBytes(path), c.content);
            EXPECT_EQ(m_messages.count(), 0u);

            bool read = false;
            EXPECT_EQ(CertFixture::run(c.peer + CertFixture::quote(path) + " 2>/dev/null", &read),
                      Bytes(der));
            EXPECT_TRUE(read);
            importIntoAddressBook(path, name);
        }
        // The older headed form, with an empty line before the footer when the last line is full.
        const std::string older = m_root / ("older-" + std::to_string(index++) + ".cer");
        WriteBytes(older, "-----BEGIN CERTIFICATE-----\r\n" + base64 + "\r\n-----END CERTIFICATE-----");
        SCOPED_TRACE(std::to_string(der.size()) + " bytes, older headed form");
        importIntoAddressBook(older, name);
    }
}

// Cancels: the format dialog ends the export silently; a cancelled file dialog is said under the
// command's caption.
TEST_F(ImportExportTest, CancelledDialogs) {
    ListFixture::AddToStore(u"MY", ListFixture::Make({"Cancelled"}));
    SelectNode(*m_window, MY);
    SelectRows(*m_window, {0});
    exportAs(0);
    EXPECT_TRUE(m_dialogs.requests().empty());
    EXPECT_EQ(m_messages.count(), 0u);

    exportAs(1006);
    m_window->runCommand(CMD_IMPORT);
    const std::vector<Message> messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].caption, u"Экспорт сертификата");
    EXPECT_EQ(messages[1].caption, u"Импорт сертификата");
    for (const Message& message : messages) {
        EXPECT_EQ(message.text, u"Файл не выбран.");
        EXPECT_EQ(message.type, MB_ICONERROR);
    }
}

// What an import says is what happened. A root the user declines at the system's confirmation is not
// installed, and the import says so; one confirmed is. A certificate without its key imported into the
// personal store is installed but bound to no key: the import says that, not an error, and the list
// shows the certificate.
TEST_F(ImportExportTest, ImportSaysWhetherTheCertificateWasInstalledAndBound) {
    const NodeId Root = reinterpret_cast<NodeId>(StoreROOT);
    const struct {
        const char* name;
        NodeId node;
        const WCHAR* store;
        int confirmation;  // the answer to the root confirmation, 0 when none is asked
        std::u16string text;
        UINT type;
        bool installed;
    } cases[] = {
        {"Declined Root", Root, StoreROOT, IDNO, u"\" не был установлен: установка отменена.", MB_ICONWARNING,
         false},
        {"Confirmed Root", Root, StoreROOT, IDYES, u"\" был успешно установлен!", MB_ICONINFORMATION, true},
        {"Keyless Own", MY, StoreMY, 0, u"\" установлен, но не связан с закрытым ключом.", MB_ICONWARNING,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ListFixture::Der der = ListFixture::Make({c.name});
        const std::string path = m_root / (std::string(c.name) + ".cer");
        WriteBytes(path, Bytes(der));
        const std::u16string name = Load(der).get_SubjectShortName().toU16();
        SelectNode(*m_window, c.node);
        const int listed = m_window->listCount();
        const size_t stored = StoreCertificates(c.store).getCount();
        m_messages.clear();
        if (c.confirmation) m_messages.answer(c.confirmation);
        m_dialogs.answer(Wide(path));
        m_window->runCommand(CMD_IMPORT);
        const std::vector<Message> messages = m_messages.messages();
        ASSERT_EQ(messages.size(), c.confirmation ? 2u : 1u);
        const Message& said = messages.back();
        EXPECT_EQ(said.caption, u"Импорт сертификата");
        // The keyless case adds the binding's own reason on a line of its own.
        EXPECT_EQ(said.text.substr(0, said.text.find(u'\n')), u"Сертификат \"" + name + c.text);
        EXPECT_EQ(said.type, c.type);
        EXPECT_EQ(StoreCertificates(c.store).getCount(), stored + (c.installed ? 1 : 0));
        EXPECT_EQ(m_window->listCount(), listed + (c.installed ? 1 : 0));
    }
}

// The format dialog is wide enough for its title in a window manager's title bar: the title in bold
// and, beside it, the icon and three buttons as wide as the bar is high (one and a half lines).
TEST_F(ImportExportTest, FormatDialogIsWideEnoughForItsTitle) {
    CExportType dialog(m_window.get());
    QFont bold = dialog.font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    EXPECT_GE(dialog.width(), metrics.horizontalAdvance(dialog.windowTitle()) + 4 * metrics.height() * 3 / 2)
        << dialog.width();
}

// Adding a store file counts what was installed: a root declined at the confirmation is not; personal
// certificates without their keys are, and the summary says they are bound to no key (no error box
// for each), also one whose key the user declined when it was to be bound.
TEST_F(ImportExportTest, AddedStoreCountsDeclinedRootsAndUnboundCertificates) {
    for (const char* name : {"Added One", "Added Two"})
        ListFixture::AddToStore(u"AddressBook", ListFixture::Make({name}));
    const std::string path = m_root / "AddressBook.store";
    m_window->prepareTreeMenu(TreeItem(*m_window, AddressBook));
    m_dialogs.answer(Wide(path));
    m_window->runCommand(CMD_SAVE_STORE);
    ASSERT_FALSE(ReadBytes(path).empty());
    // A store file of one certificate whose key is in a container.
    const ContainerFixtures::WithCertificate withKey =
        ContainerFixtures::makeWithCertificate(u"added-with-key", "Added With Key");
    ASSERT_TRUE(withKey.container.ok);
    const std::string keyed = m_root / "Keyed.store";
    ListFixture::AddToStore(
        u"CA", ListFixture::Der(withKey.der.getData(), withKey.der.getData() + withKey.der.getSize()));
    m_window->prepareTreeMenu(TreeItem(*m_window, reinterpret_cast<NodeId>(StoreCA)));
    m_dialogs.answer(Wide(keyed));
    m_window->runCommand(CMD_SAVE_STORE);
    ASSERT_FALSE(ReadBytes(keyed).empty());

    // A provider that holds the key but whose key the user declines (a cancelled prompt).
    const std::string declining =
        "[provider]\ntype = 80\nname = GOST 80\nkeeps_containers = yes\n"
        "user_key_error = 0x4C7\n";
    const struct {
        NodeId node;
        const WCHAR* store;
        const std::string* file;
        const std::string* fixture;  // the providers, the built-in ones when null
        std::vector<int> confirmations;
        std::u16string text;
        UINT type;
        size_t installed;
    } cases[] = {
        {reinterpret_cast<NodeId>(StoreROOT),
         StoreROOT,
         &path,
         nullptr,
         {IDNO, IDYES},
         u"Сертификаты (1 шт.) из хранилища \"" + Wide(path) + u"\" были успешно установлены!",
         MB_ICONINFORMATION,
         1},
        {MY,
         StoreMY,
         &path,
         nullptr,
         {},
         u"Все сертификаты (2 шт.) из хранилища \"" + Wide(path) +
             u"\" были успешно установлены!\nНе связаны с закрытым ключом: 2 шт.",
         MB_ICONWARNING,
         2},
        {MY,
         StoreMY,
         &keyed,
         &declining,
         {},
         u"Все сертификаты (1 шт.) из хранилища \"" + Wide(keyed) +
             u"\" были успешно установлены!\nНе связаны с закрытым ключом: 1 шт.",
         MB_ICONWARNING,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.file + " " + std::to_string(std::u16string(c.store).size()));
        std::optional<ContainerFixtures::FakeProvidersGuard> providers;
        if (c.fixture) providers.emplace(*c.fixture);
        const size_t before = StoreCertificates(c.store).getCount();
        m_messages.clear();
        for (int answer : c.confirmations) m_messages.answer(answer);
        m_window->prepareTreeMenu(TreeItem(*m_window, c.node));
        m_dialogs.answer(Wide(*c.file));
        m_window->runCommand(CMD_ADD_STORE);
        const std::vector<Message> messages = m_messages.messages();
        ASSERT_EQ(messages.size(), c.confirmations.size() + 1);
        EXPECT_EQ(messages.back().caption, u"Добавление хранилища");
        EXPECT_EQ(messages.back().text, c.text);
        EXPECT_EQ(messages.back().type, c.type);
        EXPECT_EQ(StoreCertificates(c.store).getCount(), before + c.installed);
    }
}

// A file that is no certificate: its error is shown, and at log level 3 and above its content is
// logged in Base64; a good file logs nothing of the kind. (The library's crypto errors raise levels 1 to
// 3 to 4 for the rest of the run, so the level below 3 is 0.)
TEST_F(ImportExportTest, ABadFileIsShownAndLoggedFromLevelThree) {
    const std::string bad = m_root / "bad.cer";
    WriteBytes(bad, std::string("\x01\x02not a certificate", 19));
    // A key file picked by mistake, and a file far too big for a certificate: their size only.
    const std::string key = m_root / "key.cer";
    WriteBytes(key, "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI=\n-----END PRIVATE KEY-----\n");
    const std::string big = m_root / "big.cer";
    WriteBytes(big, std::string(70000, 'x'));
    const std::string good = m_root / "good.cer";
    WriteBytes(good, Bytes(ListFixture::Make({"Good Import"})));
    SelectNode(*m_window, AddressBook);
    const struct {
        int level;
        const std::string* file;
        bool logged;
    } cases[] = {{3, &bad, true}, {0, &bad, false}, {3, &good, false}, {3, &key, false}, {3, &big, false}};
    const std::u16string line = u"CKestrovanDlg::OnImport Import certificate: AQJub3QgYSBjZXJ0aWZpY2F0ZQ==";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + *c.file);
        m_messages.clear();
        VskTest::LogCapture log(c.level);
        m_dialogs.answer(Wide(*c.file));
        m_window->runCommand(CMD_IMPORT);
        const std::vector<Message> messages = m_messages.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].caption, u"Импорт сертификата");
        EXPECT_EQ(messages[0].type, c.file == &good ? MB_ICONINFORMATION : MB_ICONERROR);
        EXPECT_EQ(log.count(line), c.logged ? 1u : 0u);
        const bool sizeOnly = c.file == &key || c.file == &big;
        EXPECT_EQ(log.count(u"Import certificate: "), c.logged || sizeOnly ? 1u : 0u);
        if (sizeOnly) {
            EXPECT_EQ(log.count(u" bytes not logged>"), 1u);
            EXPECT_EQ(log.count(u"BEGIN"), 0u);
            EXPECT_EQ(log.count(u"LS0t"), 0u);  // "---" in Base64
        }
    }
}

// A ".store" file cut short (a broken download, a full disk) installs nothing: wherever the cut falls
// (after the header, at an element boundary, inside an element's header or value, inside the end
// marker) the file is refused as a damaged store and the target store stays as it was. The whole file
// installs all.
TEST_F(ImportExportTest, StoreFileCutShortInstallsNothing) {
    for (const char* name : {"Cut One", "Cut Two", "Cut Three", "Cut Four", "Cut Five"})
        ListFixture::AddToStore(u"MY", ListFixture::Make({name}));
    const std::string path = m_root / "MY.store";
    m_window->prepareTreeMenu(TreeItem(*m_window, MY));
    m_dialogs.answer(Wide(path));
    m_window->runCommand(CMD_SAVE_STORE);
    const std::string whole = ReadBytes(path);
    ASSERT_GT(whole.size(), 20u);

    // The element boundaries, and cuts inside each element's header and value.
    std::vector<size_t> cuts = {whole.size() - 12, whole.size() - 1};
    for (size_t at = 8; at + 12 < whole.size();) {
        const auto byte = [&](size_t i) { return size_t{static_cast<unsigned char>(whole[at + i])}; };
        const size_t length = byte(8) | byte(9) << 8 | byte(10) << 16 | byte(11) << 24;
        cuts.insert(cuts.end(), {at, at + 5, at + 12 + length / 2});
        at += 12 + length;
    }
    ASSERT_GE(cuts.size(), 2u + 3 * 5);
    SelectNode(*m_window, AddressBook);
    const std::string cut = m_root / "cut.store";
    for (size_t size : cuts) {
        SCOPED_TRACE(std::to_string(size) + " of " + std::to_string(whole.size()));
        WriteBytes(cut, whole.substr(0, size));
        m_messages.clear();
        m_window->prepareTreeMenu(TreeItem(*m_window, AddressBook));
        m_dialogs.answer(Wide(cut));
        m_window->runCommand(CMD_ADD_STORE);
        const std::vector<Message> messages = m_messages.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].caption, u"Загрузка хранилища");
        EXPECT_EQ(messages[0].text,
                  u"Ошибка криптобиблиотеки 130302: Открытие хранилища сертификатов в памяти\n"
                  u"0x80092003: Ошибка при чтении или записи файла.");
        EXPECT_EQ(messages[0].type, MB_ICONERROR);
        EXPECT_EQ(StoreCertificates(StoreAddressBook).getCount(), 0u);
    }

    m_messages.clear();
    m_window->prepareTreeMenu(TreeItem(*m_window, AddressBook));
    m_dialogs.answer(Wide(path));
    m_window->runCommand(CMD_ADD_STORE);
    const std::vector<Message> messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              u"Все сертификаты (5 шт.) из хранилища \"" + Wide(path) + u"\" были успешно установлены!");
    EXPECT_EQ(StoreCertificates(StoreAddressBook).getCount(), 5u);
}

// A store saved into a ".store" file through the tree's store menu and added to another store.
TEST_F(ImportExportTest, StoreFileSavedFromOneStoreInstallsIntoAnother) {
    for (const char* name : {"Store One", "Store Two", "Store Three"})
        ListFixture::AddToStore(u"MY", ListFixture::Make({name}));

    // The menu: only for store nodes; saving only what holds certificates.
    EXPECT_EQ(m_window->prepareTreeMenu(TreeItem(*m_window, NODE_CRLS)), nullptr);
    EXPECT_EQ(m_window->prepareTreeMenu(TreeItem(*m_window, NODE_KEY_CONTAINERS)), nullptr);
    QMenu* menu = m_window->prepareTreeMenu(TreeItem(*m_window, AddressBook));
    ASSERT_EQ(menu, m_window->subMenu(4));
    EXPECT_EQ(menu->title(), Text(u"Хранилище"));
    EXPECT_TRUE(m_window->menuItem(4, CMD_ADD_STORE)->isEnabled());
    EXPECT_FALSE(m_window->menuItem(4, CMD_SAVE_STORE)->isEnabled());
    EXPECT_EQ(m_window->m_contextNode, AddressBook);

    // A right click on "MY" shows the menu with saving enabled; the current node stays.
    const NodeId current = m_window->getCurrentNode();
    QTreeWidgetItem* my = TreeItem(*m_window, MY);
    QWidget* shown = nullptr;
    bool saveEnabled = false;
    // Runs in the menu's own event loop, where the menu is already up.
    QTimer::singleShot(0, [&] {
        shown = QApplication::activePopupWidget();
        saveEnabled = m_window->menuItem(4, CMD_SAVE_STORE)->isEnabled();
        if (shown) shown->close();
    });
    m_window->OnNMRClickTreeStore(m_window->tree()->visualItemRect(my).center());
    EXPECT_EQ(shown, m_window->subMenu(4));
    EXPECT_TRUE(saveEnabled);
    EXPECT_EQ(m_window->m_contextNode, MY);
    EXPECT_EQ(m_window->getCurrentNode(), current);

    const std::string path = m_root / "MY.store";
    m_dialogs.answer(Wide(path));
    m_window->runCommand(CMD_SAVE_STORE);
    ASSERT_EQ(m_dialogs.requests().size(), 1u);
    const FileDialogRequest& save = m_dialogs.requests()[0];
    EXPECT_TRUE(save.save);
    EXPECT_TRUE(save.overwritePrompt);
    EXPECT_EQ(save.title, u"Сохраните хранилище MY");
    EXPECT_EQ(save.nameFilters, StoreFilters);
    EXPECT_EQ(save.defaultSuffix, u"store");
    EXPECT_EQ(save.initialName, u"MY.store");
    EXPECT_EQ(m_messages.count(), 0u);
    EXPECT_FALSE(ReadBytes(path).empty());

    m_window->prepareTreeMenu(TreeItem(*m_window, AddressBook));
    SelectNode(*m_window, AddressBook);
    m_dialogs.clear();
    m_dialogs.answer(Wide(path));
    m_window->runCommand(CMD_ADD_STORE);
    ASSERT_EQ(m_dialogs.requests().size(), 1u);
    const FileDialogRequest& load = m_dialogs.requests()[0];
    EXPECT_FALSE(load.save);
    EXPECT_EQ(load.title, u"Загрузите хранилище AddressBook");
    EXPECT_EQ(load.nameFilters, StoreFilters);
    EXPECT_EQ(load.defaultSuffix, u"store");
    EXPECT_TRUE(load.initialName.empty());
    std::vector<Message> messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, u"Добавление хранилища");
    EXPECT_EQ(messages[0].text,
              u"Все сертификаты (3 шт.) из хранилища \"" + Wide(path) + u"\" были успешно установлены!");
    EXPECT_EQ(messages[0].type, MB_ICONINFORMATION);
    EXPECT_EQ(StoreCertificates(StoreAddressBook).getCount(), 3u);
    EXPECT_EQ(m_window->listCount(), 3);

    // Cancelled file dialogs, each under its command's caption.
    m_messages.clear();
    m_window->runCommand(CMD_ADD_STORE);
    m_window->runCommand(CMD_SAVE_STORE);
    messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].caption, u"Загрузка хранилища");
    EXPECT_EQ(messages[1].caption, u"Сохранение хранилища");
    for (const Message& message : messages) EXPECT_EQ(message.text, u"Файл не выбран.");
}

}  // namespace
