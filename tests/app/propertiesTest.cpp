// The password and PIN dialogs, the provider's password prompt, the properties of the list's rows and
// the installation of a certificate's CRL from a local HTTP server.
#include "commandFixtures.h"
#include "httpTestServer.h"
#include "propertiesFixtures.h"

#include <vsk/pki/OidNames.h>
#include <vsk/platform/crypt.h>
#include <vsk/utils/base64.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>

#include <atomic>
#include <cstring>
#include <thread>

using namespace AppTest;
using namespace PropertiesFixtures;

namespace {

// Finds the child widget of type T named "id_" plus the number: for example, id 1012 looks up
// "id_1012". It gives null when the dialog has no such child of that type, so callers assert on it
// before using it where a miss matters.
template <class T>
T* child(QWidget* dialog, int id) {
    return dialog->findChild<T*>(QStringLiteral("id_%1").arg(id));
}

// ASSERT_NE in a void helper returns from the helper on failure. A missing button then fails the
// test instead of dereferencing null, but the caller goes on after the call.
void click(QWidget* dialog, int id) {
    QPushButton* button = child<QPushButton>(dialog, id);
    ASSERT_NE(button, nullptr) << id;
    button->click();
}

// Each test gets a FreshRoot and a MessageRecorder. The tests read the message boxes the code
// asked for (text, caption, type) from m_messages rather than from the screen.
class PropertiesTest : public ::testing::Test {
protected:
    FreshRoot m_root;
    MessageRecorder m_messages;
};

// ---- Password dialog ------------------------------------------------------------------------------------

TEST_F(PropertiesTest, PasswordDialogAsksAgainForAnEmptyPasswordAndWipesItsEdit) {
    // The dialog's object name id_191 is checked here because the provider-prompt and PIN-retry
    // tests below recognise the password dialog by that name alone.
    CPasswordDlg dialog(Vsk::Utils::CWString(u"Введите пароль"), Vsk::Utils::CWString(u"Кестрован"), nullptr);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("id_191"));
    EXPECT_EQ(dialog.windowTitle(), Text(u"Кестрован"));
    ASSERT_NE(child<QLabel>(&dialog, 1128), nullptr);
    EXPECT_EQ(child<QLabel>(&dialog, 1128)->text(), Text(u"Введите пароль"));
    QLineEdit* edit = child<QLineEdit>(&dialog, 1012);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);

    // The answer runs on every 10 ms tick while exec() blocks, so `step` makes each stage happen
    // once. Step 0 presses OK with the edit empty, which must keep the dialog open, then types the
    // password. Step 1 presses OK and reads the edit right after acceptance. Later ticks do
    // nothing.
    int step = 0;
    QString editAfter = QStringLiteral("unset");
    const int result = WithModalDialogs([&] { dialog.exec(); },
                                        [&](QWidget* shown) {
                                            // Any other modal widget the timer finds is left
                                            // alone.
                                            if (shown != &dialog) return;
                                            if (step == 0) {
                                                click(&dialog, IDOK);  // empty: asked again
                                                EXPECT_TRUE(dialog.isVisible());
                                                edit->setText(Text(u"секрет"));
                                                step = 1;
                                            } else if (step == 1) {
                                                click(&dialog, IDOK);
                                                editAfter = edit->text();
                                                step = 2;
                                            }
                                        });
    // Only the password dialog counts as seen; the empty-password warning is checked through the
    // recorder below.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dialog.result(), IDOK);
    EXPECT_EQ(dialog.m_password.toU16(), u"секрет");
    // The edit is emptied once the dialog accepts, while m_password keeps the typed text.
    EXPECT_TRUE(editAfter.isEmpty());
    const std::vector<Message> messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, u"Пароль не задан");
    EXPECT_EQ(messages[0].caption, appTitle().toStdU16String());
    EXPECT_EQ(messages[0].type, MB_OK);
}

TEST_F(PropertiesTest, PasswordDialogCancelLeavesNoPassword) {
    CPasswordDlg dialog(Vsk::Utils::CWString(u"p"), Vsk::Utils::CWString(u"t"), nullptr);
    QLineEdit* edit = child<QLineEdit>(&dialog, 1012);
    WithModalDialogs([&] { dialog.exec(); },
                     [&](QWidget* shown) {
                         if (shown != &dialog) return;
                         edit->setText(QStringLiteral("typed"));
                         click(&dialog, IDCANCEL);
                     });
    EXPECT_EQ(dialog.result(), IDCANCEL);
    // Cancel keeps none of the typed text, neither in m_password nor in the edit, and shows no
    // message.
    EXPECT_EQ(dialog.m_password.getLength(), 0u);
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_TRUE(m_messages.messages().empty());
}

// The edit's text is overwritten where it lives: a copy that shares it sees zeros.
TEST_F(PropertiesTest, WipingAnEditOverwritesItsBuffer) {
    QLineEdit edit;
    edit.setText(QString::fromLatin1("secret"));
    const QString shared = edit.text();
    WipeLineEdit(&edit);
    EXPECT_TRUE(edit.text().isEmpty());
    // Six zero characters, as many as "secret" had: the wipe keeps the length and zeroes each
    // character of the buffer that `shared` still refers to.
    EXPECT_EQ(shared, QString(6, QChar(0)));
}

// ---- PIN dialog -----------------------------------------------------------------------------------------

TEST_F(PropertiesTest, PinDialogPreloadsTogglesEchoAndAsksAgainForAnEmptyPin) {
    // The info text is passed with its quotes, and label 1088 must show it exactly as given.
    CPINDlg dialog(Vsk::Utils::CWString(u"\"Токен 1\""), nullptr);
    Vsk::Utils::CWString initial(u"1234");
    // A PIN put into m_pin before exec() is what the dialog shows in its edit; seen.preloaded
    // checks for "1234".
    dialog.m_pin.putPassword(initial);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("id_187"));
    EXPECT_EQ(dialog.windowTitle(), Text(u"ПИН крипто токена"));
    QLineEdit* edit = child<QLineEdit>(&dialog, 1087);
    QCheckBox* show = child<QCheckBox>(&dialog, 1085);
    ASSERT_TRUE(edit && show);
    EXPECT_EQ(show->text(), Text(u"Отобразить"));

    // Observations are stored during the first tick and checked after exec() returns, since by
    // then the dialog has wiped its edit and changed echo modes.
    struct Seen {
        QString info, preloaded;
        QLineEdit::EchoMode first, checked, unchecked;
        bool focus = false;
    } seen{};
    int step = 0;
    WithModalDialogs([&] { dialog.exec(); },
                     [&](QWidget* shown) {
                         // After the second OK (step 2), further ticks are ignored.
                         if (shown != &dialog || step > 1) return;
                         if (step == 0) {
                             seen.info = child<QLabel>(&dialog, 1088)->text();
                             seen.preloaded = edit->text();
                             seen.first = edit->echoMode();
                             // Either test passes, so the focus check holds whether or not the
                             // dialog's window is the active one when the tick runs.
                             seen.focus = edit->hasFocus() || dialog.focusWidget() == edit;
                             // Two clicks of the checkbox: the first switches the edit to Normal
                             // echo, the second back to Password.
                             show->click();
                             seen.checked = edit->echoMode();
                             show->click();
                             seen.unchecked = edit->echoMode();
                             // The preloaded PIN is cleared so the first OK meets an empty PIN and
                             // must be refused with a message.
                             edit->clear();
                             click(&dialog, IDOK);  // empty: asked again
                             EXPECT_TRUE(dialog.isVisible());
                             edit->setText(QStringLiteral("98765"));
                             step = 1;
                         } else {
                             click(&dialog, IDOK);
                             step = 2;
                         }
                     });
    EXPECT_EQ(seen.info, Text(u"\"Токен 1\""));
    EXPECT_EQ(seen.preloaded, QStringLiteral("1234"));
    EXPECT_EQ(seen.first, QLineEdit::Password);
    EXPECT_EQ(seen.checked, QLineEdit::Normal);
    EXPECT_EQ(seen.unchecked, QLineEdit::Password);
    EXPECT_TRUE(seen.focus);
    EXPECT_EQ(dialog.result(), IDOK);
    EXPECT_EQ(dialog.m_pin.getPasswordWide().toU16(), u"98765");
    // The test accepts either state of m_pin after acceptance.
    EXPECT_TRUE(dialog.m_pin.isProtected() || dialog.m_pin.hasPassword());
    // As with the password dialog, the edit is empty after OK.
    EXPECT_TRUE(edit->text().isEmpty());
    const std::vector<Message> messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, u"ПИН код не задан");
    EXPECT_EQ(messages[0].caption, appTitle().toStdU16String());
    EXPECT_EQ(messages[0].type, MB_OK);
}

// Cancel keeps the preloaded "1111" although "2222" was typed, and no message is recorded.
TEST_F(PropertiesTest, PinDialogCancelKeepsThePin) {
    CPINDlg dialog(Vsk::Utils::CWString(u"x"), nullptr);
    Vsk::Utils::CWString initial(u"1111");
    dialog.m_pin.putPassword(initial);
    WithModalDialogs([&] { dialog.exec(); },
                     [&](QWidget* shown) {
                         if (shown != &dialog) return;
                         child<QLineEdit>(&dialog, 1087)->setText(QStringLiteral("2222"));
                         click(&dialog, IDCANCEL);
                     });
    EXPECT_EQ(dialog.result(), IDCANCEL);
    EXPECT_EQ(dialog.m_pin.getPasswordWide().toU16(), u"1111");
    EXPECT_TRUE(m_messages.messages().empty());
}

// ---- The provider's prompt --------------------------------------------------------------------------

// Asked from a worker, the prompt shows the password dialog on the GUI thread and hands back the text
// in code page 1251; a cancel answers FALSE.
TEST_F(PropertiesTest, ProviderPromptFromAWorkerShowsThePasswordDialog) {
    // One run answers OK and expects TRUE; the other cancels and expects FALSE.
    const struct {
        bool ok;
        BOOL expected;
    } rows[] = {{true, TRUE}, {false, FALSE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ok);
        char buffer[64];
        // Filling with 'x' makes EXPECT_STREQ pass only if the prompt wrote both the text and a
        // terminating zero.
        std::memset(buffer, 'x', sizeof buffer);
        // -1 marks "not returned yet"; TRUE and FALSE are both 0 or above, so either result ends
        // the wait.
        std::atomic<int> answer{-1};
        // The prompt is asked from a second thread while the main thread waits inside
        // WithModalDialogs. The timer there finds the dialog the prompt shows and answers it.
        std::thread worker([&] { answer = AskContainerPassword(u"cont-1", 0, buffer, sizeof buffer); });
        QString prompt, title;
        WithModalDialogs([&] { (void)WaitFor([&] { return answer.load() >= 0; }); },
                         [&](QWidget* dialog) {
                             // Only the password dialog (id_191) is answered; its label and title
                             // are kept to check the wording.
                             if (dialog->objectName() != QStringLiteral("id_191")) return;
                             prompt = child<QLabel>(dialog, 1128)->text();
                             title = dialog->windowTitle();
                             child<QLineEdit>(dialog, 1012)->setText(Text(u"пароль"));
                             click(dialog, row.ok ? IDOK : IDCANCEL);
                         });
        // The worker writes `buffer` and `answer`, so it is joined before either is checked.
        worker.join();
        EXPECT_EQ(answer.load(), row.expected);
        EXPECT_EQ(prompt, Text(u"Введите пароль на ключевой контейнер \"cont-1\""));
        EXPECT_EQ(title, Text(u"Кестрован"));
        if (row.ok) {
            EXPECT_STREQ(buffer, "\xEF\xE0\xF0\xEE\xEB\xFC");  // "пароль" in code page 1251
        }
    }
}

// ---- Properties -----------------------------------------------------------------------------------------

class PropertiesWindowTest : public PropertiesTest {
protected:
    // The window is shown and initialised before each test. Messages it recorded while starting
    // are cleared so each test sees only its own.
    void SetUp() override {
        m_window = ShowWindow();
        ASSERT_TRUE(WaitForInit(*m_window));
        m_messages.clear();
    }
    // The window is destroyed at the end of each test so none of its dialogs or state carries
    // over.
    void TearDown() override { m_window.reset(); }

    // Runs the command and gives back the object names and titles of the dialogs it opened (closed).
    QStringList dialogsOf(const std::function<void()>& action) {
        // Each tick adds "objectName|title" of the visible modal dialog and closes it, so a dialog
        // a command opens is recorded once and the command can go on.
        QStringList names;
        WithModalDialogs(action, [&](QWidget* dialog) {
            names << dialog->objectName() + QLatin1Char('|') + dialog->windowTitle();
            dialog->close();
        });
        return names;
    }

    // The row alone selected and current. (The current row is set without touching the selection:
    // a modifier key left down by an earlier test would toggle it.)
    void selectRow(int index) {
        m_window->list()->clearSelection();
        // NoUpdate makes the row current without changing the selection; the next line then
        // selects it explicitly.
        m_window->list()->setCurrentItem(m_window->listItem(index), 0, QItemSelectionModel::NoUpdate);
        m_window->listItem(index)->setSelected(true);
    }

    // Made in SetUp and reset in TearDown.
    std::unique_ptr<CKestrovanDlg> m_window;
};

TEST_F(PropertiesWindowTest, CertificateAndCrlViewersByCommandAndDoubleClick) {
    // A self-signed certificate is shown as the only row of the address book list.
    const Vsk::PKI::CCertificate certificate = CommandFixtures::selfSigned("props-cert", false);
    CommandFixtures::showCertificates(*m_window, reinterpret_cast<NodeId>(StoreAddressBook), {certificate});
    // Nothing selected: nothing happens.
    EXPECT_TRUE(dialogsOf([&] { m_window->runCommand(CMD_PROPERTIES); }).isEmpty());
    selectRow(0);
    const QStringList byCommand = dialogsOf([&] { m_window->runCommand(CMD_PROPERTIES); });
    // On failure, the first recorded message (if any) is printed to show why no viewer opened.
    ASSERT_EQ(byCommand.size(), 1)
        << (m_messages.count() ? QString::fromStdU16String(m_messages.messages()[0].text).toStdString()
                               : std::string("no message"));
    EXPECT_TRUE(byCommand[0].startsWith(QStringLiteral("certificateViewer|")));
    // A double click must open the same certificate viewer as the command.
    const QStringList byClick = dialogsOf([&] { m_window->OnNMDblclkListCert(); });
    ASSERT_EQ(byClick.size(), 1);
    EXPECT_TRUE(byClick[0].startsWith(QStringLiteral("certificateViewer|")));

    // A CRL: its viewer; an empty CRL handle: the error under each handler's caption.
    Authority authority("props-crl-ca");
    // The authority has issued nothing, so its plain CRL lists no certificates.
    const std::string der = authority.crl();
    // There are two CRL rows: the first gets the real CRL from its DER bytes, and the second is
    // replaced by an empty CRL handle.
    CommandFixtures::showCrls(*m_window, 2);
    m_window->m_crlList.front().LoadFromBlob(
        Vsk::Utils::CDataBlob(reinterpret_cast<const BYTE*>(der.data()), der.size(), true).clone());
    // An empty handle: opening its properties must fail with a message and no dialog.
    m_window->m_crlList.back() = Vsk::PKI::CCrl(false);
    selectRow(0);
    const QStringList crl = dialogsOf([&] { m_window->runCommand(CMD_PROPERTIES); });
    ASSERT_EQ(crl.size(), 1);
    EXPECT_TRUE(crl[0].startsWith(QStringLiteral("crlViewer|")));
    EXPECT_TRUE(m_messages.messages().empty());

    // The empty handle opens no dialog by command or by double click; each records one error.
    selectRow(1);
    EXPECT_TRUE(dialogsOf([&] { m_window->runCommand(CMD_PROPERTIES); }).isEmpty());
    EXPECT_TRUE(dialogsOf([&] { m_window->OnNMDblclkListCert(); }).isEmpty());
    const std::vector<Message> messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 2u);
    // The first message comes from the command and the second from the double click, each under
    // its own caption.
    EXPECT_EQ(messages[0].caption, u"Свойства");
    EXPECT_EQ(messages[1].caption, u"Получение свойств");
    for (const Message& message : messages) {
        EXPECT_EQ(message.type, MB_ICONERROR);
        EXPECT_FALSE(message.text.empty());
    }
}

// The rows of a container's property list, with and without a certificate.
TEST_F(PropertiesWindowTest, KeyContainerPropertyRows) {
    // One container gets a certificate and one does not, so the list differs by one row.
    const Vsk::PKI::CCertificate certificate = CommandFixtures::makeContainer("props-with", true);
    CommandFixtures::makeContainer("props-without", false);
    const Vsk::PKI::CKeyContainer with = CommandFixtures::findContainer("props-with");
    const Vsk::PKI::CKeyContainer without = CommandFixtures::findContainer("props-without");
    ASSERT_FALSE(with.isNull() || without.isNull() || certificate.isNull());
    CommandFixtures::showContainers(*m_window, {with, without});

    // Row 0 is the container with a certificate and row 1 the one without; each is opened in turn.
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        selectRow(index);
        QStringList names, values;
        QString title;
        int certificateButtons = 0;
        WithModalDialogs([&] { m_window->runCommand(CMD_PROPERTIES); },
                         [&](QWidget* dialog) {
                             // Only the property list dialog is read and closed; other modal
                             // widgets are ignored.
                             if (dialog->objectName() != QStringLiteral("listDialog")) return;
                             title = dialog->windowTitle();
                             auto* list = dialog->findChild<QTreeWidget*>();
                             // The null check sits in the loop condition, so a dialog without a
                             // tree gives no rows instead of crashing.
                             for (int row = 0; list && row < list->topLevelItemCount(); ++row) {
                                 names << list->topLevelItem(row)->text(0);
                                 values << list->topLevelItem(row)->text(1);
                             }
                             // Buttons whose text contains "Сертификат" are counted to see that a
                             // certificate can be opened from the list.
                             for (QPushButton* button : dialog->findChildren<QPushButton*>())
                                 if (button->text().contains(Text(u"Сертификат"))) ++certificateButtons;
                             dialog->close();
                         });
        EXPECT_EQ(title, Text(u"Свойства ключевого контейнера"));
        const Vsk::PKI::CKeyContainer& container = index == 0 ? with : without;
        // 9 rows with a certificate and 8 without; the extra row is the certificate's validity
        // period. On failure the names are printed joined by '|'.
        ASSERT_EQ(names.size(), index == 0 ? 9 : 8) << names.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(names[0], Text(u"Наименование контейнера"));
        EXPECT_EQ(values[0], toQ(container.get_Name()));
        EXPECT_EQ(names[1], Text(u"Уникальное наименование"));
        EXPECT_EQ(values[1], toQ(container.get_UniqueName()));
        EXPECT_EQ(names[2], Text(u"Назначение ключей"));
        EXPECT_EQ(values[2], Text(u"подпись и шифрование"));
        EXPECT_EQ(names[3], Text(u"Алгоритм ключей"));
        // The OID of the key's algorithm with its name: the exchange key of GOST R 34.10-2012 256.
        EXPECT_EQ(container.get_KeyAID(), 0xAA46u);
        EXPECT_EQ(values[3], Text(u"1.2.643.7.1.1.6.1 (ГОСТ Р 34.10-2012 256 бит DH)"));
        EXPECT_EQ(names[4], Text(u"Длина ключа (бит)"));
        EXPECT_EQ(values[4], QStringLiteral("512"));
        EXPECT_EQ(names[5], Text(u"Экспортируемость"));
        EXPECT_EQ(values[5], Text(u"Да"));
        const Vsk::Utils::CDataBlob key = container.get_PublicKey();
        EXPECT_EQ(names[6], Text(u"Публичный ключ (%1 байт, x16)").arg(key.getSize()));
        // The public key row shows the key's bytes as hex separated by spaces, and its name gives
        // the byte count.
        EXPECT_EQ(values[6], QString::fromLatin1(key.toHex(" ").c_str()));
        const Vsk::Utils::CDataBlob wrapped = container.get_PublicKeyWrap();
        EXPECT_EQ(names[7], Text(u"Публичный ключ с параметрами (%1 байт, base64)").arg(wrapped.getSize()));
        // The wrapped key is shown in base64 with no line breaks, which the next check confirms.
        EXPECT_EQ(values[7], toQ(Vsk::Utils::Base64EncW(wrapped, Vsk::Utils::Base64NoLineBreaks)));
        EXPECT_FALSE(values[7].contains(QLatin1Char('\n')));
        if (index == 0) {
            EXPECT_EQ(names[8], Text(u"Срок действия сертификата"));
            // The validity must read as two dates "dd.mm.yyyy" joined by " - ".
            EXPECT_TRUE(
                QRegularExpression(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} - \\d\\d\\.\\d\\d\\.\\d{4}$"))
                    .match(values[8])
                    .hasMatch())
                << values[8].toStdString();
        }
        EXPECT_GE(certificateButtons, index == 0 ? 1 : 0);
    }
    EXPECT_TRUE(m_messages.messages().empty());
}

// A provider that wants the PIN: the password dialog is asked until the right PIN (as often as the
// user answers OK); a cancel leaves the error as the row "Публичный ключ" after the fixed rows.
TEST_F(PropertiesWindowTest, KeyContainerPinRetry) {
    // No certificate here, so the list has only the fixed rows and the public key rows.
    CommandFixtures::makeContainer("props-pin", false);
    const Vsk::PKI::CKeyContainer container = CommandFixtures::findContainer("props-pin");
    ASSERT_FALSE(container.isNull());
    // These blobs are what the stubbed reader returns once the PIN is right; the rows below expect
    // them as "01 AB" in hex and "BgIA" in base64.
    const Vsk::Utils::CDataBlob key(reinterpret_cast<const BYTE*>("\x01\xAB"), 2u, true);
    const Vsk::Utils::CDataBlob wrapped(reinterpret_cast<const BYTE*>("\x06\x02\x00"), 3u, true);
    int reads = 0;
    // The stub counts each read. It throws a CError with the text "PIN needed" unless the
    // container's keyset password is "1234"; that text reappears as the row value on cancel.
    SetPublicKeyReaderForTests([&](const Vsk::PKI::CKeyContainer& read) {
        ++reads;
        Vsk::PKI::CPassword* password = read.get_KeysetPassword();
        if (!password || password->getPasswordWide().toU16() != u"1234")
            throw Vsk::Utils::CError(Vsk::Utils::CWString(u"PIN needed"), static_cast<HRESULT>(0x8010006B));
        return std::make_pair(key.clone(), wrapped.clone());
    });
    // The destructor puts the default reader back when the test ends, including when an ASSERT
    // leaves it early.
    struct Reset {
        ~Reset() { SetPublicKeyReaderForTests({}); }
    } reset;

    // For each case: the answers given to successive password prompts, the number of reads the
    // stub must see, and the prefixes of the rows that follow the six fixed rows.
    const struct {
        const char* name;
        std::vector<const char16_t*> answers;  // nullptr: Cancel
        int reads;
        std::vector<QString> lastRows;
    } rows[] = {
        {"wrong, then right",
         {u"0000", u"1234"},
         4,
         {Text(u"Публичный ключ (2 байт, x16)") + QStringLiteral("=01 AB"),
          Text(u"Публичный ключ с параметрами (3 байт, base64)") + QStringLiteral("=BgIA")}},
        {"cancel", {nullptr}, 1, {Text(u"Публичный ключ") + QStringLiteral("=PIN needed")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each case starts with the container looked up and shown again, and the counters below
        // reset.
        CommandFixtures::showContainers(*m_window, {CommandFixtures::findContainer("props-pin")});
        selectRow(0);
        reads = 0;
        size_t answered = 0;
        QStringList prompts, listed;
        WithModalDialogs([&] { m_window->runCommand(CMD_PROPERTIES); },
                         [&](QWidget* dialog) {
                             if (dialog->objectName() == QStringLiteral("id_191")) {
                                 // Each prompt is answered on one tick only, and never more often
                                 // than the case has answers.
                                 if (!dialog->isVisible() || answered >= row.answers.size()) return;
                                 prompts << dialog->windowTitle() + QLatin1Char('|') +
                                                child<QLabel>(dialog, 1128)->text();
                                 // A null answer presses Cancel; any other text is typed and
                                 // followed by OK.
                                 const char16_t* answer = row.answers[answered++];
                                 if (answer) {
                                     child<QLineEdit>(dialog, 1012)->setText(Text(answer));
                                     click(dialog, IDOK);
                                 } else {
                                     click(dialog, IDCANCEL);
                                 }
                             } else if (dialog->objectName() == QStringLiteral("listDialog")) {
                                 auto* list = dialog->findChild<QTreeWidget*>();
                                 for (int i = 0; list && i < list->topLevelItemCount(); ++i)
                                     listed << list->topLevelItem(i)->text(0) + QLatin1Char('=') +
                                                   list->topLevelItem(i)->text(1);
                                 dialog->close();
                             }
                         });
        EXPECT_EQ(answered, row.answers.size());
        // The "wrong, then right" case expects four reads for its two answers, and the cancel case
        // one read.
        EXPECT_EQ(reads, row.reads);
        ASSERT_EQ(prompts.size(), static_cast<int>(row.answers.size()));
        // Every prompt has the application title and the container's name with the "Для получения
        // публичного ключа" prefix.
        for (const QString& prompt : prompts)
            EXPECT_EQ(prompt, Text(u"Кестрован|Для получения публичного ключа Введите пароль на ключевой "
                                   u"контейнер \"props-pin\""));
        // Six fixed rows come first. For example, the right PIN gives 6 + 2 = 8 rows ending in
        // both key rows, and cancel gives 6 + 1 = 7 rows ending in "Публичный ключ=PIN needed".
        // startsWith is used because each entry is "name=value".
        ASSERT_EQ(listed.size(), 6 + static_cast<int>(row.lastRows.size()));
        for (size_t i = 0; i < row.lastRows.size(); ++i)
            EXPECT_TRUE(listed[6 + static_cast<int>(i)].startsWith(row.lastRows[i]))
                << listed[6 + static_cast<int>(i)].toStdString();
    }
    EXPECT_TRUE(m_messages.messages().empty());
}

// ---- CRL installation -------------------------------------------------------------------------------

// Counts the CRLs of the user's "CA" store.
int crlsInCa() {
    // The current user's "CA" system store is counted. -1 when it cannot be opened makes every
    // count check fail visibly.
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
    if (!h) return -1;
    int count = 0;
    PCCRL_CONTEXT crl = nullptr;
    while ((crl = CertEnumCRLsInStore(h, crl)) != nullptr) ++count;
    // Each CRL context given back was passed into the next call, so only the store needs closing
    // here.
    CertCloseStore(h, 0);
    return count;
}

TEST_F(PropertiesWindowTest, CrlInstallationFromTheDistributionPoint) {
    // Proxy variables are removed so the download goes straight to the local server.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    // A plain HTTP server whose /ca.crl path is named in both leaves as their distribution point.
    auto server = VskTest::HttpTestServer::plain();
    const std::string url = "http://" + server->address() + "/ca.crl";
    Authority authority("props-install-ca");
    const std::filesystem::path good = authority.issue("props-good", url);
    const std::filesystem::path revoked = authority.issue("props-revoked", url);
    // The second leaf is revoked before the CRL is made, so the served CRL lists it.
    authority.revoke(revoked);
    VskTest::HttpTestResponse served;
    served.body = authority.crl();
    server->setResponse("/ca.crl", served);

    const Vsk::PKI::CCertificate goodCert = ContainerFixtures::load(CertFixture::readFile(good));
    const Vsk::PKI::CCertificate revokedCert = ContainerFixtures::load(CertFixture::readFile(revoked));
    CommandFixtures::showCertificates(*m_window, reinterpret_cast<NodeId>(StoreAddressBook),
                                      {goodCert, revokedCert});
    const std::u16string caption = u"Скачивание и установка списка отозванных сертификатов";

    // First installation: success, one message, and exactly one CRL in "CA".
    selectRow(0);
    m_window->runCommand(CMD_CRL_INSTALL);
    std::vector<Message> messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, caption);
    EXPECT_EQ(messages[0].text, u"Список отозванных сертификатов успешно установлен.");
    EXPECT_EQ(messages[0].type, MB_ICONINFORMATION);
    EXPECT_EQ(crlsInCa(), 1);

    // The same CRL again.
    m_messages.clear();
    // The same CRL installed again is reported as already there, and the store still holds one.
    m_window->runCommand(CMD_CRL_INSTALL);
    messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, u"Список отозванных сертификатов уже установлен.");
    EXPECT_EQ(messages[0].type, MB_ICONINFORMATION);
    EXPECT_EQ(crlsInCa(), 1);

    // The revoked certificate: the warning first, then the result of the installation.
    m_messages.clear();
    // For the revoked certificate the warning, with the certificate's text, comes before the
    // installation result.
    selectRow(1);
    m_window->runCommand(CMD_CRL_INSTALL);
    messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].caption, u"Сертификат отозван!");
    EXPECT_EQ(messages[0].text, revokedCert.getText().toU16());
    EXPECT_EQ(messages[0].type, MB_ICONWARNING);
    EXPECT_EQ(messages[1].caption, caption);
    EXPECT_EQ(messages[1].text, u"Список отозванных сертификатов уже установлен.");

    // A distribution point that does not answer: the download's error.
    m_messages.clear();
    // The server now answers 404. The list shows only the good certificate again, and the install
    // must end with one error message.
    VskTest::HttpTestResponse missing;
    missing.status = 404;
    server->setResponse("/ca.crl", missing);
    CommandFixtures::showCertificates(*m_window, reinterpret_cast<NodeId>(StoreAddressBook),
                                      {ContainerFixtures::load(CertFixture::readFile(good))});
    selectRow(0);
    m_window->runCommand(CMD_CRL_INSTALL);
    messages = m_messages.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, caption);
    EXPECT_EQ(messages[0].type, MB_ICONERROR);
}

// A CRL of another scope of the same authority (another distribution point) is installed beside the
// one that lists a revoked certificate, not in its place, whichever is newer.
TEST_F(PropertiesWindowTest, CrlOfAnotherScopeIsInstalledBesideTheFirst) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    auto server = VskTest::HttpTestServer::plain();
    // Two distribution points on the same server: the revoked certificate names /ca.crl and the
    // other names /other.crl.
    const std::string fullUrl = "http://" + server->address() + "/ca.crl";
    const std::string otherUrl = "http://" + server->address() + "/other.crl";
    Authority authority("props-scope-ca");
    const std::filesystem::path revoked = authority.issue("props-scope-revoked", fullUrl);
    const std::filesystem::path other = authority.issue("props-scope-other", otherUrl);
    // The scoped CRL is made before the revocation: only the full one lists the revoked certificate.
    VskTest::HttpTestResponse full, scoped;
    // crl(otherUrl) adds an issuing distribution point for /other.crl and dates the CRL three
    // seconds ahead, so it is not older than the full CRL made after the revocation.
    scoped.body = authority.crl(otherUrl);
    authority.revoke(revoked);
    // The full CRL, made after the revocation, lists the revoked certificate.
    full.body = authority.crl();
    server->setResponse("/ca.crl", full);
    server->setResponse("/other.crl", scoped);

    const Vsk::PKI::CCertificate revokedCert = ContainerFixtures::load(CertFixture::readFile(revoked));
    CommandFixtures::showCertificates(*m_window, reinterpret_cast<NodeId>(StoreAddressBook),
                                      {revokedCert, ContainerFixtures::load(CertFixture::readFile(other))});
    selectRow(0);
    // The revoked certificate's install comes first (warning, then success), then the other's,
    // which must succeed too rather than be seen as already installed.
    m_window->runCommand(CMD_CRL_INSTALL);
    selectRow(1);
    m_window->runCommand(CMD_CRL_INSTALL);
    const std::vector<Message> messages = m_messages.messages();
    // Three messages: the warning and one success for each installation.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].caption, u"Сертификат отозван!");
    EXPECT_EQ(messages[1].text, u"Список отозванных сертификатов успешно установлен.");
    EXPECT_EQ(messages[2].text, u"Список отозванных сертификатов успешно установлен.");

    // Both CRLs are in "CA", the one that lists the revoked certificate among them.
    HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
    // Both CRLs are searched for the revoked certificate.
    ASSERT_NE(ca, nullptr);
    int count = 0;
    bool listed = false;
    PCCRL_CONTEXT crl = nullptr;
    while ((crl = CertEnumCRLsInStore(ca, crl)) != nullptr) {
        ++count;
        PCRL_ENTRY entry = nullptr;
        // CertFindCertificateInCRL returns TRUE when the search itself works and sets `entry` only
        // when the certificate is listed, so `entry` tells which CRL lists it.
        EXPECT_TRUE(CertFindCertificateInCRL(revokedCert.get_CertContext(), crl, 0, nullptr, &entry));
        listed = listed || entry;
    }
    CertCloseStore(ca, 0);
    // Two CRLs in "CA": the scoped one did not replace the full one that lists the revoked
    // certificate.
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(listed);
}

}  // namespace
