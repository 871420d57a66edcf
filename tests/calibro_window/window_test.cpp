/*
 * Runs the built program in a folder of its own for each test and checks from outside what its
 * window shows, asks and writes. A test calls start(), then usually create() or an Open command,
 * and works through the fixture's Calibro. Saved files are decoded with the program's own record
 * code, so the form and the file can be compared field by field. Posted commands return before
 * they have taken effect, so a test waits for a visible change or a file before its next step.
 * TearDown() also demands a clean exit, unless the test has already dropped its Calibro.
 */
#include "tests/calibro_window/calibro_driver.h"

#include "calibro/device_record.h"
#include "resources/calibro_resource.h"

#include <gtest/gtest.h>

#include <span>
#include <thread>

namespace {

using namespace calibro_test;

// Starts from the defaults and lets the program's own reader fill the record, so tests compare
// named fields and need no byte offsets.
calibro::DeviceRecord recordOf(const std::vector<std::byte>& bytes)
{
    calibro::DeviceRecord record;
    record.setDefaults();
    calibro::takeFileBytes(record, std::span<const std::byte>(bytes.data(), bytes.size()));
    return record;
}

// The record goes through closedRecord() before it is laid out as bytes; the tests that need
// broken files start from this result.
std::vector<std::byte> bytesOf(const calibro::DeviceRecord& record)
{
    const auto bytes = calibro::fileBytes(calibro::closedRecord(record));
    return std::vector<std::byte>(bytes.begin(), bytes.end());
}

class CalibroWindow : public ::testing::Test {
protected:
    void start(bool withDictionary = false)
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = info->name();
        // The test's name becomes part of the folder name. Copying it char by char into a wide
        // string is right as long as test names are plain ASCII.
        folder_ = std::make_unique<ProgramFolder>(std::wstring(name.begin(), name.end()), withDictionary);
        app_ = std::make_unique<Calibro>(folder_->exe());
        ASSERT_NE(app_->window(), nullptr) << "Calibro's window did not show";
    }
    // The form showing is the sign that the posted command has been carried out; before that,
    // typed text could be overwritten by the new description.
    void create()
    {
        app_->command(ID_FILE_CREATE);
        ASSERT_TRUE(waitFor([&] { return app_->visible(IDC_DEVICE_NAME); }));
    }
    void TearDown() override
    {
        // Without a window the start has already been reported as failed, and a test that ended
        // the program itself has reset app_.
        if (app_ && app_->window()) {
            EXPECT_TRUE(app_->exit()) << "Calibro did not end cleanly";
        }
        // The process has to end before the folder goes, since its exe lies there.
        app_.reset();
        folder_.reset();
    }

    std::unique_ptr<ProgramFolder> folder_;
    std::unique_ptr<Calibro> app_;
};

TEST_F(CalibroWindow, saveOnANewDescriptionAsksForANameOnceAndShowsWhatTheFileHolds)
{
    start();
    EXPECT_FALSE(app_->visible(IDC_DEVICE_NAME)) << "the form is hidden until a description is created or opened";
    create();
    const std::wstring file = folder_->file(L"new.cfg");
    const std::wstring longName(L"Pressure transmitter on the inlet manifold of the second boiler, east.");
    // Guards the test's own data: the text must be longer than the 63 characters that are kept, or
    // nothing would be cut.
    ASSERT_EQ(longName.size(), 70u);
    app_->setText(IDC_DEVICE_NAME, longName);

    // Enter presses the default button, Save.
    app_->pressKey(IDC_DEVICE_NAME, VK_RETURN);
    ASSERT_TRUE(app_->answerFileDialog(file)) << "Save of a new description asks for a file name";
    // The form changing from 70 to 63 characters shows that the save is through and the stored
    // text has been put back on show, so the file can be read next.
    ASSERT_TRUE(waitFor([&] { return app_->text(IDC_DEVICE_NAME) == longName.substr(0, 63); }))
        << "shown: " << ::testing::PrintToString(app_->text(IDC_DEVICE_NAME));
    const auto bytes = readFile(file);
    ASSERT_EQ(bytes.size(), calibro::fileSize);
    EXPECT_EQ(std::string(calibro::textOf(recordOf(bytes).device.deviceName)),
              std::string(longName.begin(), longName.begin() + 63));

    // The second Save writes to the same file without asking.
    app_->setText(IDC_DEVICE_SER_NUM, L"77");
    // Sent, not posted: a file dialog would hold the command until the limit and give false. On
    // true the command has returned, so the file is read without polling.
    ASSERT_TRUE(app_->commandAndWait(ID_FILE_SAVE)) << "Save waits in a dialog";
    EXPECT_EQ(recordOf(readFile(file)).device.deviceSerNum, 77u);
}

struct Field {
    int control;
    const wchar_t* typed; // null: a list, set by `position`
    // Used for lists alone; entries with typed text leave it 0.
    int position;
    // What the control must read after the file is opened again, which can differ from what was
    // typed; null for a list.
    const wchar_t* shown;
};

TEST_F(CalibroWindow, everyFieldSurvivesSaveThenOpenThroughItsConversion)
{
    // The typed texts are picked to change on their way through the record: "-1" wraps to
    // 18446744073709551615, the largest 64-bit value, "12.7" loses its fraction, and "1e3" comes
    // back as 1000.000000. Frequency and longest wait come back in a short form, without padding
    // zeros.
    const Field fields[] = {
        {IDC_MASTER_TYPE, nullptr, 1, nullptr},
        {IDC_DEVICE_TYPE, nullptr, 2, nullptr},
        {IDC_DEVICE_ADDRESS, nullptr, 245, nullptr},
        {IDC_COMMAND_READ, nullptr, 1, nullptr},
        {IDC_DATA_TYPE, nullptr, 2, nullptr},
        {IDC_MASTER_SER_NUM, L" 12 ", 0, L"12"},
        {IDC_DEVICE_SER_NUM, L"-1", 0, L"18446744073709551615"},
        {IDC_DEVICE_NAME, L"Inlet PT-7", 0, L"Inlet PT-7"},
        {IDC_MEASURE, L"kPa", 0, L"kPa"},
        {IDC_CHANNEL_NAME, L"Boiler 2 inlet", 0, L"Boiler 2 inlet"},
        {IDC_RESOLUTION, L"0.5", 0, L"0.500000"},
        {IDC_MAX_LEVEL, L"1e3", 0, L"1000.000000"},
        {IDC_REFERENCE, L"+2.", 0, L"2.000000"},
        {IDC_MULTIPLICATOR, L"-3.25", 0, L"-3.250000"},
        {IDC_ADDICATOR, L"  7.125", 0, L"7.125000"},
        {IDC_DATA_ADDRESS, L"12.7", 0, L"12"},
        {IDC_FREQ, L"50.5", 0, L"50.5"},
        {IDC_LIVE_TIME, L"0.25", 0, L"0.25"},
    };
    start();
    create();
    for (const Field& f : fields) {
        if (f.typed) {
            app_->setText(f.control, f.typed);
        } else {
            app_->select(f.control, f.position);
        }
    }
    const std::wstring file = folder_->file(L"every field.cfg");
    app_->command(ID_FILE_SAVE_AS);
    ASSERT_TRUE(app_->answerFileDialog(file));
    // The dialog closes before the file is sure to be complete, so its size is polled.
    ASSERT_TRUE(waitFor([&] { return readFile(file).size() == calibro::fileSize; }));

    app_->command(ID_FILE_CLOSE);
    // The form must be seen hidden first; otherwise the wait after Open would be met at once by
    // the old form, and the checks would read what was typed instead of what was loaded.
    ASSERT_TRUE(waitFor([&] { return !app_->visible(IDC_DEVICE_NAME); }));
    app_->command(ID_FILE_OPEN);
    ASSERT_TRUE(app_->answerFileDialog(file));
    ASSERT_TRUE(waitFor([&] { return app_->visible(IDC_DEVICE_NAME); }));
    for (const Field& f : fields) {
        if (f.typed) {
            EXPECT_EQ(app_->text(f.control), f.shown)
                << "control " << f.control << " typed " << ::testing::PrintToString(std::wstring(f.typed));
        } else {
            EXPECT_EQ(app_->selection(f.control), f.position) << "list " << f.control;
        }
    }

    const calibro::DeviceRecord stored = recordOf(readFile(file));
    // The list begins at address 1, so position 245 stands for address 246.
    EXPECT_EQ(stored.device.deviceAddress, 246);
    EXPECT_EQ(stored.device.deviceSerNum, ~std::uint64_t{0});
    EXPECT_EQ(stored.channel.dataAddress, 12u);
    // 2, 1000 and 0.25 are exact in binary floating point, so comparing with == is sound.
    EXPECT_EQ(stored.channel.reference, 2.0f);
    EXPECT_EQ(stored.channel.maxLevel, 1000.0f);
    EXPECT_EQ(stored.channel.liveTime, 0.25f);
}

TEST_F(CalibroWindow, aFieldThatHoldsNoNumberIsNamedAtSaveAndNothingIsWritten)
{
    // The messages and field labels below are the English ones, which need the dictionary.
    start(true);
    create();
    const std::wstring file = folder_->file(L"numbers.cfg");
    // Each text fails in its own way: no digits, letters after digits, 2^64 as the first value too
    // large for 64 bits, a comma as the decimal separator, and nothing at all.
    const struct {
        int control;
        const wchar_t* typed;
        const wchar_t* label;
    } cases[] = {
        {IDC_FREQ, L"abc", L"Frequency"},
        {IDC_MASTER_SER_NUM, L"12abc", L"Interface board serial number"},
        {IDC_DEVICE_SER_NUM, L"18446744073709551616", L"Sensor serial number"},
        {IDC_REFERENCE, L"2,5", L"Reference value"},
        {IDC_LIVE_TIME, L"", L"Longest wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.typed)));
        // Put back after the case, so that one field at a time is wrong and the message can name
        // just that one.
        const std::wstring before = app_->text(c.control);
        app_->setText(c.control, c.typed);
        for (int command : {ID_FILE_SAVE, ID_FILE_SAVE_AS}) {
            app_->command(command);
            const std::wstring message = app_->readAndCloseMessageBox();
            EXPECT_NE(message.find(L"does not hold a number"), std::wstring::npos) << ::testing::PrintToString(message);
            EXPECT_NE(message.find(c.label), std::wstring::npos) << ::testing::PrintToString(message);
            // No file dialog follows, and nothing is written.
            EXPECT_EQ(app_->waitForDialog(500ms), nullptr);
            EXPECT_EQ(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
        }
        app_->setText(c.control, before);
    }
    // With the old texts restored the same command goes through, so it was the field that held it
    // back.
    app_->command(ID_FILE_SAVE);
    ASSERT_TRUE(app_->answerFileDialog(file));
    EXPECT_TRUE(waitFor([&] { return readFile(file).size() == calibro::fileSize; }));
}

TEST_F(CalibroWindow, closeAndExitAskAboutUnsavedChanges)
{
    start(true);
    create();
    const std::wstring file = folder_->file(L"asked.cfg");
    app_->setText(IDC_DEVICE_NAME, L"First");
    app_->command(ID_FILE_SAVE);
    ASSERT_TRUE(app_->answerFileDialog(file));
    ASSERT_TRUE(waitFor([&] { return readFile(file).size() == calibro::fileSize; }));
    // Reads the file afresh on each call, so it gives the name stored at that moment.
    auto storedName = [&] { return std::string(calibro::textOf(recordOf(readFile(file)).device.deviceName)); };

    // Nothing changed since the save: Close asks nothing.
    app_->command(ID_FILE_CLOSE);
    ASSERT_TRUE(waitFor([&] { return !app_->visible(IDC_DEVICE_NAME); }));
    // The form is already hidden here, so Close has run to its end, and a dialog would have shown
    // before that.
    EXPECT_EQ(app_->dialog(), nullptr);

    struct Step {
        int command;
        int answer;
        // Whether the form must be hidden after the answer.
        bool closes;
        // The name the file must hold after the answer.
        const char* stored;
    };
    // The order matters. Cancel leaves the form open for the second step; No closes it and the
    // file keeps "First"; the third step opens that file, types "Second" again and Yes stores it.
    const Step steps[] = {
        {ID_FILE_CLOSE, IDCANCEL, false, "First"},
        {ID_FILE_CLOSE, IDNO, true, "First"},
        {ID_FILE_CLOSE, IDYES, true, "Second"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.answer);
        // Open is needed just after a step that closed the form; after Cancel the description is
        // still there.
        if (!app_->visible(IDC_DEVICE_NAME)) {
            app_->command(ID_FILE_OPEN);
            ASSERT_TRUE(app_->answerFileDialog(file));
            ASSERT_TRUE(waitFor([&] { return app_->visible(IDC_DEVICE_NAME); }));
        }
        app_->setText(IDC_DEVICE_NAME, L"Second");
        app_->command(step.command);
        const std::wstring question = app_->readAndCloseMessageBox(step.answer);
        EXPECT_NE(question.find(L"Save changes?"), std::wstring::npos) << ::testing::PrintToString(question);
        // Polled, because the box is gone before the command that showed it has finished.
        EXPECT_TRUE(waitFor([&] { return app_->visible(IDC_DEVICE_NAME) != step.closes; }));
        EXPECT_EQ(storedName(), step.stored);
    }

    // Exit and the close button ask the same.
    app_->command(ID_FILE_OPEN);
    ASSERT_TRUE(app_->answerFileDialog(file));
    ASSERT_TRUE(waitFor([&] { return app_->visible(IDC_DEVICE_NAME); }));
    app_->setText(IDC_DEVICE_NAME, L"Third");
    app_->command(ID_FILE_EXIT);
    EXPECT_NE(app_->readAndCloseMessageBox(IDCANCEL).find(L"Save changes?"), std::wstring::npos);
    // Cancel stops the exit, so the same unsaved text is still there for the close button to ask
    // about.
    EXPECT_TRUE(app_->visible(IDC_DEVICE_NAME));
    ::PostMessageW(app_->window(), WM_CLOSE, 0, 0);
    EXPECT_NE(app_->readAndCloseMessageBox(IDYES).find(L"Save changes?"), std::wstring::npos);
    // Read once it has ended: a read while it saves would hold the file it replaces.
    EXPECT_TRUE(waitFor([&] { return !::IsWindow(app_->window()); }));
    EXPECT_EQ(storedName(), "Third");
    // The window has already closed, so TearDown() is left with no program to end.
    app_.reset();
}

TEST_F(CalibroWindow, openingADamagedOrForeignFileShowsWhyAndChangesNothing)
{
    calibro::DeviceRecord valid;
    valid.setDefaults();
    std::vector<std::byte> damaged = bytesOf(valid);
    // One bit is flipped at each of two places and the length stays right, so the program has to
    // notice the content itself.
    damaged[100] ^= std::byte{0x01};
    damaged[300] ^= std::byte{0x01};
    std::vector<std::byte> foreign;
    for (char c : std::string(400, 'x'))
        foreign.push_back(static_cast<std::byte>(c));
    const std::vector<std::byte> whole = bytesOf(valid);
    // The start of a well-formed file, cut after 100 bytes: what is there is right, but the rest
    // is missing.
    const std::vector<std::byte> truncated(whole.begin(), whole.begin() + 100);
    const struct {
        const wchar_t* name;
        const std::vector<std::byte>* bytes; // null: no such file
    } cases[] = {
        {L"damaged.cfg", &damaged},
        {L"foreign.cfg", &foreign},
        {L"truncated.cfg", &truncated},
        {L"missing.cfg", nullptr},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.name)));
        const std::wstring file = folder_->file(c.name);
        if (c.bytes)
            writeFile(file, *c.bytes);
        app_->command(ID_FILE_OPEN);
        ASSERT_TRUE(app_->answerFileDialog(file));
        const std::wstring message = app_->readAndCloseMessageBox();
        // The message must name the file. Reading it also closes the box, without which the next
        // Open could not go ahead.
        EXPECT_NE(message.find(c.name), std::wstring::npos) << ::testing::PrintToString(message);
        EXPECT_FALSE(app_->visible(IDC_DEVICE_NAME));
        if (c.bytes) {
            // A refused file must be left byte for byte as it was.
            EXPECT_EQ(readFile(file), *c.bytes);
        }
    }
    // The failed file did not become the current one: Save of a new description asks again.
    create();
    app_->command(ID_FILE_SAVE);
    ASSERT_NE(app_->waitForDialog(), nullptr);
    // Nothing was typed after create(), so the exit in TearDown() is not held up by the question
    // about unsaved changes.
    app_->cancelDialog();
    EXPECT_EQ(readFile(folder_->file(L"damaged.cfg")), damaged);
}

// What the window must show in one run, with the dictionary beside the program or without it.
struct Language {
    bool dictionary;
    const wchar_t* caption;
    const wchar_t* deviceNameLabel;
    const wchar_t* saveButton;
    const wchar_t* deviceNameHint;
    const wchar_t* referenceHint;
};

TEST_F(CalibroWindow, textsAreRussianUnderAnEnglishLocaleUntilTheDictionaryIsThere)
{
    const Language languages[] = {
        {false, L"Программа для конфигурирования сторонних MODBUS устройств", L"Имя датчика", L"Сохранить",
         L"Введите имя устройства. Текст не должен превышать 63 символа!",
         L"Введите опорное значение измерения устройством. Число должно быть записано через точку."},
        {true, L"Configuration of external MODBUS devices", L"Sensor name", L"Save",
         L"Enter the name of the device. The text must not exceed 63 characters!",
         L"Enter the reference value of the measurement. Write the number with a point as the decimal separator."},
    };
    const int labels[] = {IDC_GROUP_DEVICE, IDC_LABEL_MASTER_TYPE, IDC_LABEL_MASTER_SER_NUM, IDC_LABEL_DEVICE_TYPE,
                          IDC_LABEL_DEVICE_SER_NUM, IDC_LABEL_DEVICE_NAME, IDC_LABEL_DEVICE_ADDRESS,
                          IDC_LABEL_DATA_ADDRESS, IDC_LABEL_COMMAND_READ, IDC_LABEL_DATA_TYPE, IDC_LABEL_LIVE_TIME,
                          IDC_GROUP_CHANNEL, IDC_LABEL_FREQ, IDC_LABEL_MEASURE, IDC_LABEL_CHANNEL_NAME,
                          IDC_LABEL_RESOLUTION, IDC_LABEL_MAX_LEVEL, IDC_LABEL_REFERENCE, IDC_LABEL_MULTIPLICATOR,
                          IDC_LABEL_ADDICATOR, IDOK};
    // True as soon as one character lies in the block U+0400 to U+04FF. Without the dictionary
    // each text must have such a letter; with it, a single one left over is a failure.
    const auto cyrillic = [](const std::wstring& s) {
        for (wchar_t c : s)
            if (c >= 0x0400 && c <= 0x04FF)
                return true;
        return false;
    };
    for (const Language& language : languages) {
        SCOPED_TRACE(language.dictionary ? "with the dictionary" : "without a dictionary");
        start(language.dictionary);
        EXPECT_EQ(app_->caption(), language.caption);
        EXPECT_EQ(app_->text(IDC_LABEL_DEVICE_NAME), language.deviceNameLabel);
        EXPECT_EQ(app_->text(IDOK), language.saveButton);
        for (int label : labels) {
            const std::wstring text = app_->text(label);
            EXPECT_TRUE(!text.empty() && text.find(L'{') == std::wstring::npos) << "label " << label;
            EXPECT_EQ(cyrillic(text), !language.dictionary) << "label " << label;
        }
        const auto hints = app_->hints();
        // Equal to the number of fields in the save and open test above. The count also catches an
        // empty list, over which the loop below would pass without checking anything.
        EXPECT_EQ(hints.size(), 18u);
        for (const auto& [control, text] : hints) {
            EXPECT_EQ(cyrillic(text), !language.dictionary) << "hint of " << control;
            if (control == IDC_DEVICE_NAME) {
                EXPECT_EQ(text, language.deviceNameHint);
            }
            if (control == IDC_REFERENCE) {
                EXPECT_EQ(text, language.referenceHint);
            }
        }
        EXPECT_TRUE(app_->exit());
        // Both rounds use the same folder path. start() builds the new ProgramFolder before the
        // old one is destroyed, so an old one still held would delete the fresh copy; the program
        // goes first because it runs from there.
        app_.reset();
        folder_.reset();
    }
}

// What Windows and Wine send a focused window for the F1 key, which DefWindowProc answers with
// WM_HELP.
constexpr UINT wmKeyF1 = 0x004D;

TEST_F(CalibroWindow, f1WithoutAHelpFileSaysWhereHelpIsLookedFor)
{
    start(true);
    // Id 0 sends the key to the main window itself, as no description is open and the form is
    // hidden.
    app_->pressF1(0);
    std::wstring message = app_->readAndCloseMessageBox();
    EXPECT_NE(message.find(L"No help file"), std::wstring::npos) << ::testing::PrintToString(message);
    // Just the last part of the path is looked for, which is unique to this test and process.
    EXPECT_NE(message.find(folder_->path().filename().wstring()), std::wstring::npos)
        << ::testing::PrintToString(message);

    create();
    app_->pressF1(IDC_DEVICE_NAME);
    // The system's own F1 handling asks for help again while the box shows: still one box.
    ASSERT_TRUE(app_->waitForDialog());
    app_->postToControl(IDC_DEVICE_NAME, wmKeyF1);
    // Gives the second request time to arrive while the first box is still up; closing the box
    // sooner would not test the overlap.
    std::this_thread::sleep_for(500ms);
    message = app_->readAndCloseMessageBox();
    EXPECT_NE(message.find(L"No help file"), std::wstring::npos) << ::testing::PrintToString(message);
    // A request that had been queued instead of dropped would bring up a second box now.
    EXPECT_EQ(app_->waitForDialog(1s), nullptr);
    EXPECT_TRUE(app_->exit());
    app_.reset();
}

} // namespace
