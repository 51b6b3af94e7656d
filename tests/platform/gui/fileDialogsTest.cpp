// The open and save dialogs: filters, the driver seam, the dialog's rules and the extended errors.
#include "guiTestEnvironment.h"

#include <vsk/platform/commdlg.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QTreeView>

#include <sys/time.h>

#include <clocale>
#include <ctime>
#include <filesystem>

#include <map>

#include <fstream>
#include <optional>
#include <vector>

namespace {

struct FilterCase {
    std::u16string raw;  // with its NULs
    std::u16string converted;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, Converts) {
    EXPECT_EQ(ConvertFileFilter(GetParam().raw.c_str()), GetParam().converted);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(Lists, FilterTest,
                         ::testing::Values(FilterCase{u"Сертификаты (*.cer)\0*.cer\0\0"s,
                                                      u"Сертификаты (*.cer) (*.cer)"},
                                           FilterCase{u"Файлы ключей\0*.key; *.pfx\0Все файлы\0*.*\0\0"s,
                                                      u"Файлы ключей (*.key *.pfx);;Все файлы (*)"},
                                           // A description without patterns at the end of the list.
                                           FilterCase{u"Всё\0\0"s, u"Всё (*)"}, FilterCase{u"\0"s, u""}));

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetFileDialogDriver([this](const FileDialogRequest& request) {
            requests.push_back(request);
            return answer;
        });
        ofn.lStructSize = sizeof(ofn);
        ofn.lpstrFile = buffer.data();
        ofn.nMaxFile = static_cast<DWORD>(buffer.size());
        ofn.lpstrTitle = u"Выбор";
        ofn.lpstrFilter = u"Сертификаты\0*.cer\0\0";
        ofn.lpstrDefExt = u"cer";
    }
    void TearDown() override { SetFileDialogDriver({}); }

    std::vector<FileDialogRequest> requests;
    std::optional<std::u16string> answer;
    std::vector<WCHAR> buffer = std::vector<WCHAR>(64, 0);
    OPENFILENAMEW ofn{};
};

TEST_F(FileDialogTest, PassesTheRequestAndReturnsThePathWithTheDefaultExtension) {
    std::u16string initial = u"исходное.cer";
    std::copy(initial.begin(), initial.end(), buffer.begin());
    ofn.Flags = OFN_OVERWRITEPROMPT;
    answer = u"/tmp/папка/имя";
    ASSERT_TRUE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(std::u16string(buffer.data()), u"/tmp/папка/имя.cer");
    EXPECT_EQ(ofn.nFileOffset, 11);
    EXPECT_EQ(ofn.nFileExtension, 15);
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].save);
    EXPECT_TRUE(requests[0].overwritePrompt);
    EXPECT_EQ(requests[0].title, u"Выбор");
    EXPECT_EQ(requests[0].initialName, initial);
    EXPECT_EQ(requests[0].nameFilters, u"Сертификаты (*.cer)");
    EXPECT_EQ(requests[0].defaultSuffix, u"cer");
}

TEST_F(FileDialogTest, CancelAndMissingFileOfAMustExistDialogGiveNoExtendedError) {
    answer = std::nullopt;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    answer = QString::fromStdString(GuiTest::Root() + "/absent.cer").toStdU16String();
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    EXPECT_TRUE(requests.back().mustExist);
}

TEST_F(FileDialogTest, PathLongerThanTheBufferIsReportedWithTheSizeNeeded) {
    answer = u"/" + std::u16string(100, u'я') + u".cer";
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
    EXPECT_EQ(buffer[0], 106);
}

TEST_F(FileDialogTest, BadRecordsFail) {
    ofn.lStructSize = 76;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
    ofn.lStructSize = sizeof(ofn);
    ofn.lpstrFile = nullptr;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), CDERR_INITIALIZATION);
    EXPECT_TRUE(requests.empty());
}

// Without the driver the Qt dialog runs: its modes follow the flags and its choice comes back.
TEST(RealFileDialogTest, OpenDialogReturnsTheChosenExistingFile) {
    const std::string path = GuiTest::Root() + "/exists.cer";
    std::ofstream(path) << "x";
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    QStringList filters;
    GuiTest::OnModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        mode = dialog->fileMode();
        filters = dialog->nameFilters();
        dialog->selectFile(QString::fromStdString(path));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    std::vector<WCHAR> buffer(1024, 0);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = 1024;
    ofn.lpstrFilter = u"Сертификаты (*.cer)\0*.cer\0Все файлы\0*.*\0\0";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    ASSERT_TRUE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(QString::fromUtf16(buffer.data()).toStdString(), path);
    EXPECT_EQ(mode, QFileDialog::ExistingFile);
    EXPECT_EQ(filters,
              QStringList({QStringLiteral("Сертификаты (*.cer) (*.cer)"), QStringLiteral("Все файлы (*)")}));
}

// Qt's own texts of the dialog are Russian once the program installs Qt's translation.
TEST(RealFileDialogTest, SpeaksRussian) {
    std::map<QString, QString> texts;
    GuiTest::OnModal([&](QWidget* modal) {
        for (QLabel* label : modal->findChildren<QLabel*>())
            if (!label->objectName().isEmpty()) texts[label->objectName()] = label->text();
        if (auto* box = modal->findChild<QDialogButtonBox*>()) {
            texts[QStringLiteral("accept")] = box->buttons().value(0)->text();
            for (QAbstractButton* button : box->buttons())
                if (box->buttonRole(button) == QDialogButtonBox::RejectRole)
                    texts[QStringLiteral("reject")] = button->text();
                else if (box->buttonRole(button) == QDialogButtonBox::AcceptRole)
                    texts[QStringLiteral("accept")] = button->text();
        }
        GuiTest::Screenshot(modal, "fileDialog");
        static_cast<QDialog*>(modal)->reject();
    });
    std::vector<WCHAR> buffer(1024, 0);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = 1024;
    ofn.lpstrTitle = u"Открыть сертификат";
    ofn.lpstrFilter = u"Сертификаты (*.cer)\0*.cer\0Все файлы\0*.*\0\0";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(texts[QStringLiteral("lookInLabel")], QStringLiteral("Перейти к:"));
    EXPECT_EQ(texts[QStringLiteral("fileNameLabel")], QStringLiteral("&Имя файла:"));
    EXPECT_EQ(texts[QStringLiteral("fileTypeLabel")], QStringLiteral("Типы файлов:"));
    EXPECT_EQ(texts[QStringLiteral("accept")], QStringLiteral("&Открыть"));
    EXPECT_EQ(texts[QStringLiteral("reject")], QStringLiteral("Отмена"));
    // The type column's words, which Qt's own translation lacks.
    EXPECT_EQ(QCoreApplication::translate("QAbstractFileIconProvider", "Folder"), QStringLiteral("Папка"));
}

// The list of files shows sizes and modification times as the rest of the program writes them, in
// Russian whatever the system's locale (Qt's own list follows the system's locale: English dates under
// a C locale, "KiB" under a Russian one). CTest runs this case also under LC_ALL=C and under
// LC_ALL=ru_RU.UTF-8, naming the locale in VSK_TEST_LOCALE: the run checks that it took effect.
TEST(RealFileDialogTest, ListsSizesAndDatesInRussian) {
    if (const char* wanted = getenv("VSK_TEST_LOCALE")) {
        const bool russian = std::string(wanted) != "C";
        // The C library's locale as the application set it from the environment at its start.
        const char* current = setlocale(LC_ALL, nullptr);
        if (russian && (!current || std::string(current) != wanted))
            GTEST_SKIP() << "the locale " << wanted << " is not generated (scripts/setup generates it)";
        ASSERT_TRUE(current);
        EXPECT_EQ(std::string(current), wanted);
        EXPECT_EQ(QLocale::system().language(), russian ? QLocale::Russian : QLocale::C)
            << QLocale::system().name().toStdString();
    }
    const struct {
        qint64 bytes;
        const char16_t* text;
    } sizes[] = {{0, u"0 байт"},       {512, u"512 байт"},         {1536, u"1,5 КБ"},
                 {5242880, u"5,0 МБ"}, {23 * 1048576LL, u"23 МБ"}, {3LL << 30, u"3,0 ГБ"}};
    for (const auto& row : sizes)
        EXPECT_EQ(FileSizeText(row.bytes), QString::fromUtf16(row.text)) << row.bytes;
    EXPECT_EQ(FileTimeText(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 30))),
              QStringLiteral("05.03.2024 14:07"));

    // The dialog's list itself: a file of 1536 bytes last changed on 5 March 2024 at 14:07 local time.
    const std::string folder = GuiTest::Root() + "/listed";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/sized.cer";
    std::ofstream(path) << std::string(1536, 'x');
    struct tm local {};
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_isdst = -1;
    const time_t when = mktime(&local);
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);

    QString size, date;
    GuiTest::OnModal([&](QWidget* modal) {
        auto* view = modal->findChild<QTreeView*>(QStringLiteral("treeView"));
        // The list is read by a thread of the model: wait until it shows the file.
        auto found = [&] {
            const QAbstractItemModel* model = view->model();
            for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
                if (model->index(row, 0, view->rootIndex()).data().toString() != QStringLiteral("sized.cer"))
                    continue;
                size = model->index(row, 1, view->rootIndex()).data().toString();
                date = model->index(row, 3, view->rootIndex()).data().toString();
                return true;
            }
            return false;
        };
        QElapsedTimer clock;
        clock.start();
        QTimer poll;
        poll.start(5);
        while (view && !found() && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        static_cast<QDialog*>(modal)->reject();
    });
    std::vector<WCHAR> buffer(1024, 0);
    const std::u16string initial = QString::fromStdString(folder + "/new.cer").toStdU16String();
    std::copy(initial.begin(), initial.end(), buffer.begin());
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = 1024;
    ofn.lpstrFilter = u"Все файлы\0*.*\0\0";
    EXPECT_FALSE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(size, QStringLiteral("1,5 КБ"));
    EXPECT_EQ(date, QStringLiteral("05.03.2024 14:07"));
}

}  // namespace
