// The signature settings dialog, driven by its control ids: the records it appends, byte by
// byte, and the fields it refuses.
#include "../app/QtTestApp.h"
#include "Fixtures.h"

#include "app/RawSettingDlg.h"

#include <QCheckBox>
#include <QTest>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>

using namespace velmora;

namespace {

using Bytes171 = std::array<uint8_t, 171>;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which the
// size checks that follow then catch.
std::vector<uint8_t> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One record laid out field by field at the offsets of the settings file format.
struct Expected {
    std::u16string extension;  // first four characters
    uint8_t extensionLength = 0;
    std::vector<uint8_t> start, end;
    uint8_t index = 0;
    int32_t sizeOffset = -1, sizeBytes = 0, headerSize = 0;
    uint8_t includesHeader = 0;
    int64_t approx = 0, skip = 0;
    std::u16string category;

    // Builds the 171-byte record by hand: UTF-16 extension from 0, its length at 10, start and end
    // signatures in 10-byte slots at 11 and 21, their lengths at 31 and 32, the record number at
    // 33, three 32-bit fields at 34, 38 and 42, the header flag at 46, two 64-bit fields at 51 and
    // 59, and the UTF-16 category from 67. Bytes 47 to 50 and whatever follows the category stay
    // zero.
    Bytes171 bytes() const {
        Bytes171 b{};
        // Writes width bytes, least significant first; for example sizeOffset -1 becomes
        // 0xFFFFFFFF and fills bytes 34 to 37 with 0xFF.
        auto le = [&](size_t at, uint64_t v, int width) {
            for (int i = 0; i < width; ++i)
                b[at + i] = uint8_t(v >> (8 * i));
        };
        // A fifth character lands at bytes 8 and 9, which is still below the length byte at 10.
        for (size_t i = 0; i < extension.size(); ++i)
            le(0 + 2 * i, extension[i], 2);
        b[10] = extensionLength;
        std::copy(start.begin(), start.end(), b.begin() + 11);
        std::copy(end.begin(), end.end(), b.begin() + 21);
        // The lengths come from the vectors themselves, so an expected signature always states its
        // own length.
        b[31] = uint8_t(start.size());
        b[32] = uint8_t(end.size());
        b[33] = index;
        le(34, uint32_t(sizeOffset), 4);
        le(38, uint32_t(sizeBytes), 4);
        le(42, uint32_t(headerSize), 4);
        b[46] = includesHeader;
        le(51, uint64_t(approx), 8);
        le(59, uint64_t(skip), 8);
        // Fifty characters take bytes 67 to 166, which is why a longer category must be cut to 50.
        for (size_t i = 0; i < category.size(); ++i)
            le(67 + 2 * i, category[i], 2);
        return b;
    }
};

// The text typed into each field of the dialog; the fields left out of a brace list stay blank,
// and the category stays "Other".
struct Input {
    const char* extension;
    const char* start;
    const char* end = "";
    const char* sizeOffset = "";
    const char* sizeBytes = "";
    bool includesHeader = false;
    const char* headerSize = "";
    const char* skip = "";
    const char* approx = "";
    QString category = QStringLiteral("Other");
};

class SettingDialog : public ::testing::Test, test::QtAppFirst {
protected:
    // Looks a control up by its object name, which is its numeric control id; a missing id records
    // a failure naming that id, and the pointer returned is then null.
    template <typename T>
    T* child(const char* id) {
        auto* w = dlg.findChild<T*>(QLatin1String(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    // Sets every field on each call, so nothing typed for one case carries over into the next.
    void fill(const Input& in) {
        child<QLineEdit>("1292")->setText(QString::fromUtf8(in.extension));
        child<QLineEdit>("1293")->setText(QString::fromUtf8(in.start));
        child<QLineEdit>("1294")->setText(QString::fromUtf8(in.end));
        child<QLineEdit>("1295")->setText(QString::fromUtf8(in.sizeOffset));
        child<QLineEdit>("1296")->setText(QString::fromUtf8(in.sizeBytes));
        child<QCheckBox>("1255")->setChecked(in.includesHeader);
        child<QLineEdit>("1297")->setText(QString::fromUtf8(in.headerSize));
        child<QLineEdit>("1298")->setText(QString::fromUtf8(in.skip));
        child<QLineEdit>("1299")->setText(QString::fromUtf8(in.approx));
        child<QLineEdit>("1300")->setText(in.category);
    }
    // The path is scripted before the click, because the click on 1229 is what asks the scripted
    // dialogs for a file.
    void choose(const std::filesystem::path& p) {
        dialogs.file = p;
        child<QPushButton>("1229")->click();
    }
    void save() { child<QPushButton>("1269")->click(); }

    // Declared before dlg, so it already exists when the dialog is constructed with a reference to
    // it.
    ScriptedDialogs dialogs;
    RawSettingDlg dlg{dialogs};
    test::TempDir dir;
};

// Each Save appends one 171-byte record to the chosen file, numbered from 0 in byte 33.
TEST_F(SettingDialog, ThreeSavesWriteTheRecordsOfTheFileFormat) {
    std::filesystem::path file = dir.path() / "FileSetting.txt";
    choose(file);
    EXPECT_TRUE(dlg.fileOpen());
    // Field 1303 shows the path of the file that is open.
    EXPECT_EQ(child<QLineEdit>("1303")->text().toStdString(), file.string());

    // Sixty characters, to show that only the first 50 of the category reach the record.
    const QString sixty = QString(60, QLatin1Char('c'));
    struct Case {
        Input input;
        Expected expected;
    } cases[] = {
        // Blanks after commas, a signature of 8 bytes at the end; offset 0 means "no size field".
        {{"png", "89, 50,4E,47", "0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82", "0", "", false, "", "", "2097152",
          QStringLiteral("Images")},
         {u"png", 3, {0x89, 0x50, 0x4E, 0x47}, {0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}, 0, -1, 0, 0, 0,
          2097152, 0, u"Images"}},
        // Empty pieces skipped; a size field with its header; a category cut to 50 characters.
        {{"mpeg", "0x00,,0x00,0x01,0xBA", "", "4", "4", true, "12", "1048576", "3000000", sixty},
         {u"mpeg", 4, {0x00, 0x00, 0x01, 0xBA}, {}, 1, 4, 4, 12, 1, 3000000, 1048576,
          std::u16string(50, u'c')}},
        // A piece that is not hex is 0; only the low 8 bits of a number are kept; a fifth letter
        // only counts in the length.
        {{"tiffx", "GG,1FF,0x2A", "", "", "", false, "", "", "", QStringLiteral("Other")},
         {u"tiff", 5, {0x00, 0xFF, 0x2A}, {}, 2, -1, 0, 0, 0, 0, 0, u"Other"}},
    };
    // Each case must end on the success message; a refusal would leave one record fewer and change
    // the size checked below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.extension);
        fill(c.input);
        save();
        ASSERT_FALSE(dialogs.messages.empty());
        EXPECT_EQ(dialogs.messages.back(), "everything initialized well.....");
    }
    std::vector<uint8_t> bytes = readAll(file);
    // 513 is three records of 171 bytes.
    ASSERT_EQ(bytes.size(), 513u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Bytes171 want = cases[i].expected.bytes();
        // Record i starts at 171 * i; for example the third record starts at 342.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + 171 * i));
    }
}

// Two saves give 342 bytes. A second dialog on the same file must append to it and carry on the
// numbering, not start again from 0.
TEST_F(SettingDialog, AnExistingFileIsAddedToNotEmptied) {
    std::filesystem::path file = dir.path() / "mine.bin";
    choose(file);
    fill({"jpg", "FF,D8,FF", "FF,D9"});
    save();
    fill({"gif", "47,49,46,38"});
    save();
    std::vector<uint8_t> first = readAll(file);
    ASSERT_EQ(first.size(), 342u);

    // The dialog opened again on the same file: the two records stay, the third is number 2.
    RawSettingDlg again(dialogs);
    dialogs.file = file;
    again.findChild<QPushButton*>(QStringLiteral("1229"))->click();
    again.findChild<QLineEdit*>(QStringLiteral("1292"))->setText(QStringLiteral("bmp"));
    again.findChild<QLineEdit*>(QStringLiteral("1293"))->setText(QStringLiteral("42,4D"));
    again.findChild<QLineEdit*>(QStringLiteral("1300"))->setText(QStringLiteral("Images"));
    again.findChild<QPushButton*>(QStringLiteral("1269"))->click();
    std::vector<uint8_t> after = readAll(file);
    ASSERT_EQ(after.size(), 513u);
    // The first 342 bytes must come back unchanged: the file is added to, never rewritten.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), after.begin()));
    // Byte 33 of each record is its number: 1 for the second record, 2 for the third, which was
    // the first written by the new dialog.
    EXPECT_EQ(after[171 + 33], 1);
    EXPECT_EQ(after[342 + 33], 2);
}

// Every bad input must give exactly one message and leave the chosen file at 0 bytes; choose() is
// enough to create the file, since file_size is read from it.
TEST_F(SettingDialog, BadFieldsAreRefusedAndNothingIsWritten) {
    std::filesystem::path file = dir.path() / "FileSetting.txt";
    choose(file);
    struct Case {
        const char* label;
        Input input;
        const char* message;  // null: any refusal
    } cases[] = {
        {"no extension", {"", "FF,D8"}, "extention length is zero.."},
        {"no start signature", {"jpg", ""}, "signature length is zero.."},
        {"only commas", {"jpg", ",,"}, "signature length is zero.."},
        {"start signature of 11 bytes", {"bin", "1,2,3,4,5,6,7,8,9,10,11"}, nullptr},
        {"end signature of 11 bytes", {"bin", "1,2", "1,2,3,4,5,6,7,8,9,10,11"}, nullptr},
        {"size field 9 bytes wide", {"bin", "1,2", "", "4", "9"}, nullptr},
        {"start signature of one byte, which can never match", {"bin", "FF"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared on each case, so the check of exactly one message applies to this Save alone.
        dialogs.messages.clear();
        fill(c.input);
        save();
        ASSERT_EQ(dialogs.messages.size(), 1u);
        if (c.message)
            EXPECT_EQ(dialogs.messages[0], c.message);
        else
            EXPECT_NE(dialogs.messages[0], "everything initialized well.....");
        EXPECT_EQ(std::filesystem::file_size(file), 0u);
    }
}

// Nothing has been chosen and no path is scripted, so Save only asks for a file and writes
// nothing.
TEST_F(SettingDialog, WithoutAUsableFileSaveAsksForOneAndWritesNothing) {
    fill({"jpg", "FF,D8"});
    save();
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Please choose the file to save the signature in."});

    // Places that cannot hold a settings file; a file chosen before is let go.
    std::filesystem::create_directory(dir.path() / "folder");
    // The link points at a path that does not exist; the check at the end shows that the link was
    // not followed to create it.
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
    const std::filesystem::path refused[] = {dir.path() / "no-such-folder" / "FileSetting.txt",
                                             dir.path() / "folder", dir.path() / "link", "/dev/null"};
    for (const auto& p : refused) {
        SCOPED_TRACE(p.string());
        // A good file is opened first in each round, so the refusal must also let it go.
        choose(dir.path() / "good.bin");
        ASSERT_TRUE(dlg.fileOpen());
        dialogs.messages.clear();
        choose(p);
        EXPECT_EQ(dialogs.messages, std::vector<std::string>{"file can not be created"});
        EXPECT_FALSE(dlg.fileOpen());
        EXPECT_TRUE(child<QLineEdit>("1303")->text().isEmpty());
        // dialogs.file still holds the refused path, so the request that Save makes is refused
        // again, and this adds exactly two messages.
        save();  // asks again and is refused again
        EXPECT_EQ(dialogs.messages, (std::vector<std::string>{"file can not be created",
                                                              "Please choose the file to save the signature in.",
                                                              "file can not be created"}));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
    // Opening good.bin in each round wrote nothing into it.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "good.bin"), 0u);
}

// Typed work is not dropped silently: an empty category is refused, OK asks while a typed
// record is unsaved, and a Save without a file asks for one and then writes.
TEST_F(SettingDialog, TypedWorkIsNeverDroppedSilently) {
    QLineEdit* extension = child<QLineEdit>("1292");
    // The extension is typed as keystrokes, the way a user would enter it, and not set directly.
    QTest::keyClicks(extension, QStringLiteral("jpg"));
    child<QLineEdit>("1293")->setText(QStringLiteral("FF,D8,FF"));
    // The scripted answer to the next question is No.
    dialogs.answers = {false};
    child<QPushButton>("1")->click();  // OK, answered No: the dialog stays
    EXPECT_EQ(dialogs.messages.back(), "The signature typed in has not been saved. Close without saving it?");
    EXPECT_NE(dlg.result(), QDialog::Accepted);

    std::filesystem::path file = dir.path() / "FileSetting.txt";
    dialogs.file = file;
    child<QLineEdit>("1300")->clear();
    // With no file open, Save first takes the scripted path. The file is then open and empty, but
    // no record is written because the category is blank.
    save();  // asks for the file, then refuses the empty category
    EXPECT_EQ(dialogs.messages.back(), "Please enter the category to put the found files under.");
    EXPECT_TRUE(dlg.fileOpen());
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    child<QLineEdit>("1300")->setText(QStringLiteral("Images"));
    save();
    EXPECT_EQ(dialogs.messages.back(), "everything initialized well.....");
    // One record, 171 bytes, once a category is given.
    EXPECT_EQ(std::filesystem::file_size(file), 171u);

    dialogs.messages.clear();
    child<QPushButton>("1")->click();  // saved: OK closes without a question
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

} // namespace
