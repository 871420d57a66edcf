/*
 * Edits one device description in a dialog: a file is loaded into a record, the record is shown in
 * the controls, and the controls are read back into it before saving. showRecord and takeRecord
 * are the two halves of that path and must cover the same fields. showRecord also keeps the bytes
 * that the controls give right after showing, and isChanged compares with them to decide whether
 * closing needs a question. The editing_ flag separates the closed state from the editing one and
 * decides which commands are obeyed.
 */
#include "calibro/calibro_dlg.h"

#include "calibro/control_text.h"
#include "calibro/device_file.h"
#include "fxl/os/win32/system_message.h"
#include "korvex/korvex_controls.h"
#include "korvex/korvex_file.h"
#include "resources/calibro_resource.h"
#include "ui/controls.h"
#include "ui/menu.h"

#include <commdlg.h>

#include <array>
#include <span>
#include <vector>

namespace {

// Pairs a control with the string it shows. setTexts walks the table, so a new label needs just an
// entry here.
struct Label {
    int control;
    UINT string;
};

constexpr Label labels[] = {
    {IDC_GROUP_DEVICE, IDS_DEVICE_SETTINGS},
    {IDC_LABEL_MASTER_TYPE, IDS_MASTER_TYPE},
    {IDC_LABEL_MASTER_SER_NUM, IDS_MASTER_SER_NUM},
    {IDC_LABEL_DEVICE_TYPE, IDS_DEVICE_TYPE},
    {IDC_LABEL_DEVICE_SER_NUM, IDS_DEVICE_SER_NUM},
    {IDC_LABEL_DEVICE_NAME, IDS_DEVICE_NAME},
    {IDC_LABEL_DEVICE_ADDRESS, IDS_DEVICE_ADDRESS},
    {IDC_LABEL_DATA_ADDRESS, IDS_DATA_ADDRESS},
    {IDC_LABEL_COMMAND_READ, IDS_COMMAND_READ},
    {IDC_LABEL_DATA_TYPE, IDS_DATA_TYPE},
    {IDC_LABEL_LIVE_TIME, IDS_LIVE_TIME},
    {IDC_GROUP_CHANNEL, IDS_CHANNEL_SETTINGS},
    {IDC_LABEL_FREQ, IDS_FREQ},
    {IDC_LABEL_MEASURE, IDS_MEASURE},
    {IDC_LABEL_CHANNEL_NAME, IDS_CHANNEL_NAME},
    {IDC_LABEL_RESOLUTION, IDS_RESOLUTION},
    {IDC_LABEL_MAX_LEVEL, IDS_MAX_LEVEL},
    {IDC_LABEL_REFERENCE, IDS_REFERENCE},
    {IDC_LABEL_MULTIPLICATOR, IDS_MULTIPLICATOR},
    {IDC_LABEL_ADDICATOR, IDS_ADDICATOR},
    {IDOK, IDS_SAVE},
};

// With a second string, addHints asks the translator for the text of both ids together.
struct Hint {
    int control;
    UINT first;
    UINT second; // 0: none
};

constexpr Hint hints[] = {
    {IDC_MASTER_TYPE, IDS_HINT_MASTER_TYPE, 0},
    {IDC_MASTER_SER_NUM, IDS_HINT_MASTER_SER_NUM, 0},
    {IDC_DEVICE_TYPE, IDS_HINT_DEVICE_TYPE, 0},
    {IDC_DEVICE_SER_NUM, IDS_HINT_DEVICE_SER_NUM, 0},
    {IDC_DEVICE_NAME, IDS_HINT_DEVICE_NAME, IDS_HINT_TEXT_LIMIT},
    {IDC_DEVICE_ADDRESS, IDS_HINT_DEVICE_ADDRESS, 0},
    {IDC_DATA_ADDRESS, IDS_HINT_DATA_ADDRESS, 0},
    {IDC_COMMAND_READ, IDS_HINT_COMMAND_READ, 0},
    {IDC_DATA_TYPE, IDS_HINT_DATA_TYPE, 0},
    {IDC_FREQ, IDS_HINT_FREQ, 0},
    {IDC_LIVE_TIME, IDS_HINT_LIVE_TIME, 0},
    {IDC_MEASURE, IDS_HINT_MEASURE, IDS_HINT_TEXT_LIMIT},
    {IDC_CHANNEL_NAME, IDS_HINT_CHANNEL_NAME, IDS_HINT_TEXT_LIMIT},
    {IDC_RESOLUTION, IDS_HINT_RESOLUTION, IDS_HINT_POINT},
    {IDC_MAX_LEVEL, IDS_HINT_MAX_LEVEL, IDS_HINT_POINT},
    {IDC_REFERENCE, IDS_HINT_REFERENCE, IDS_HINT_POINT},
    {IDC_MULTIPLICATOR, IDS_HINT_MULTIPLICATOR, IDS_HINT_POINT},
    {IDC_ADDICATOR, IDS_HINT_ADDICATOR, IDS_HINT_POINT},
};

// The fields that hold numbers, in the window's order, with their labels.
struct NumberField {
    int control;
    UINT label;
    // Chooses the check in numbersHold: holdsSerialNumberText or holdsFloatText.
    bool serialNumber; // else a float
};

// The order matters to the user: numbersHold reports the first entry that fails and looks no
// further.
constexpr NumberField numberFields[] = {
    {IDC_MASTER_SER_NUM, IDS_MASTER_SER_NUM, true},
    {IDC_DEVICE_SER_NUM, IDS_DEVICE_SER_NUM, true},
    {IDC_DATA_ADDRESS, IDS_DATA_ADDRESS, false},
    {IDC_LIVE_TIME, IDS_LIVE_TIME, false},
    {IDC_FREQ, IDS_FREQ, false},
    {IDC_RESOLUTION, IDS_RESOLUTION, false},
    {IDC_MAX_LEVEL, IDS_MAX_LEVEL, false},
    {IDC_REFERENCE, IDS_REFERENCE, false},
    {IDC_MULTIPLICATOR, IDS_MULTIPLICATOR, false},
    {IDC_ADDICATOR, IDS_ADDICATOR, false},
};

// The menu commands that each state allows.
constexpr UINT closedCommands[] = {ID_FILE_OPEN, ID_FILE_CREATE};
// IDOK is not a menu item, so onCommand adds it to these by hand. ID_FILE_EXIT is in neither table
// and works in both states.
constexpr UINT editingCommands[] = {ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_FILE_CLOSE};

// Entries keep the array's order, because showRecord and takeRecord translate between a list
// position and a number in the record.
template <std::size_t N>
void fill(const ui::ComboBox& list, const std::array<std::wstring_view, N>& entries)
{
    list.clear();
    for (std::size_t i = 0; i < N; ++i)
        list.insert(static_cast<int>(i), std::wstring(entries[i]));
}

bool contains(std::span<const UINT> commands, int id)
{
    for (UINT c : commands)
        if (static_cast<int>(c) == id)
            return true;
    return false;
}

// What a loaded file gave: a structure that was taken has its type set (the defaults have none).
bool tookAnyStructure(const calibro::DeviceRecord& record)
{
    return record.device.header.type == calibro::deviceSettingsType ||
           record.channel.header.type == calibro::channelSettingsType;
}

} // namespace

CCalibroDlg::CCalibroDlg() : ui::Dialog(IDD_CALIBRO_DIALOG)
{
    // A shared icon belongs to the system, so the dialog must not destroy it.
    icon_ = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            0, 0, LR_DEFAULTSIZE | LR_SHARED));
    record_.setDefaults();
}

CCalibroDlg::~CCalibroDlg() = default;

BOOL CCalibroDlg::onInitDialog()
{
    if (icon_) {
        ::SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
        ::SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    lookUpHelp();
    setTexts();
    buildMenu();
    addHints();
    fillLists();
    currentPath_.clear();
    // The window starts in the closed state, with no controls showing. setEditing has to come
    // after buildMenu, as it enables and greys items of the attached menu.
    showControls(false);
    setEditing(false);
    return TRUE;
}

void CCalibroDlg::lookUpHelp()
{
    // The control exists only for this one question and is destroyed straight after it. If it
    // can't be created, helpFolder_ is left as it was.
    CDKorvexPath path;
    if (path.create(hwnd(), IDC_PATH_CONTROL))
        helpFolder_ = path.path(L"DirHelp");
    path.destroy();
    // Without a folder there is nothing to search; an empty helpFile_ is what makes onHelp say
    // that there is no help.
    helpFile_ = helpFolder_.empty() ? std::wstring()
                                    : calibro::findHelpFile(helpFolder_, calibro::programName(),
                                                            [](const std::wstring& file) { return kfFileExistsW(file.c_str()) == 1; });
    helpViewer_ = calibro::helpViewerPath();
}

void CCalibroDlg::setTexts()
{
    ::SetWindowTextW(hwnd(), translator_.text(IDS_CAPTION).c_str());
    for (const Label& label : labels)
        setItemText(label.control, translator_.text(label.string));
}

void CCalibroDlg::buildMenu()
{
    ui::Menu file = ui::Menu::popup();
    file.item(ID_FILE_OPEN, translator_.text(IDS_MENU_OPEN))
        .item(ID_FILE_CREATE, translator_.text(IDS_MENU_CREATE))
        .item(ID_FILE_SAVE, translator_.text(IDS_MENU_SAVE))
        .item(ID_FILE_SAVE_AS, translator_.text(IDS_MENU_SAVE_AS))
        .item(ID_FILE_CLOSE, translator_.text(IDS_MENU_CLOSE))
        .separator()
        .item(ID_FILE_EXIT, translator_.text(IDS_MENU_EXIT));
    ui::Menu bar = ui::Menu::bar();
    // The popup is moved into the bar, so `file` must not be used after this.
    bar.popup(std::move(file), translator_.text(IDS_MENU_FILE));
    bar.attachTo(hwnd());
}

void CCalibroDlg::addHints()
{
    // Hints are optional: without the tooltip window the dialog works on without them.
    if (!hints_.create(hwnd()))
        return;
    hints_.activate(true);
    for (const Hint& hint : hints)
        hints_.addTool(item(hint.control),
                       hint.second ? translator_.text(hint.first, hint.second) : translator_.text(hint.first));
}

void CCalibroDlg::fillLists()
{
    const ui::ComboBox master(hwnd(), IDC_MASTER_TYPE);
    fill(master, calibro::masterDeviceTypes);
    master.select(0);
    const ui::ComboBox device(hwnd(), IDC_DEVICE_TYPE);
    fill(device, calibro::deviceTypes);
    device.select(0);
    const ui::ComboBox address(hwnd(), IDC_DEVICE_ADDRESS);
    address.clear();
    for (int i = 0; i < calibro::deviceAddressCount; ++i)
        address.insert(i, calibro::deviceAddressText(i));
    // The other lists start at their first entry, this one at position 1, its second.
    address.select(1);
    const ui::ComboBox format(hwnd(), IDC_DATA_TYPE);
    fill(format, calibro::dataTypes);
    format.select(0);
    const ui::ComboBox command(hwnd(), IDC_COMMAND_READ);
    fill(command, calibro::readCommands);
    command.select(0);
}

void CCalibroDlg::showRecord()
{
    const auto& d = record_.device;
    const auto& c = record_.channel;
    const auto list = [&](int id) { return ui::ComboBox(hwnd(), id); };
    list(IDC_MASTER_TYPE).select(calibro::selectionOfIndex(d.masterDeviceType, calibro::masterDeviceTypes.size()));
    list(IDC_DEVICE_TYPE).select(calibro::selectionOfIndex(d.deviceType, calibro::deviceTypes.size()));
    list(IDC_DEVICE_ADDRESS).select(calibro::selectionOfDeviceAddress(d.deviceAddress));
    list(IDC_COMMAND_READ).select(calibro::selectionOfIndex(c.commandReadData, calibro::readCommands.size()));
    list(IDC_DATA_TYPE).select(calibro::selectionOfIndex(c.dataType, calibro::dataTypes.size()));

    setItemText(IDC_MASTER_SER_NUM, calibro::showSerialNumber(d.masterDeviceSerNum));
    setItemText(IDC_DEVICE_SER_NUM, calibro::showSerialNumber(d.deviceSerNum));
    setItemText(IDC_DEVICE_NAME, calibro::showText(d.deviceName));
    setItemText(IDC_MEASURE, calibro::showText(c.measure));
    setItemText(IDC_CHANNEL_NAME, calibro::showText(c.channelName));
    setItemText(IDC_MAX_LEVEL, calibro::showFloat(c.maxLevel));
    setItemText(IDC_REFERENCE, calibro::showFloat(c.reference));
    setItemText(IDC_RESOLUTION, calibro::showFloat(c.resolution));
    setItemText(IDC_MULTIPLICATOR, calibro::showFloat(c.multiplicator));
    setItemText(IDC_ADDICATOR, calibro::showFloat(c.addicator));

    // These three controls take their value directly, not as item text.
    CKindicatorctrl1(item(IDC_FREQ)).setValue(c.freq);
    CKindicatorctrl1(item(IDC_LIVE_TIME)).setValue(c.liveTime);
    CKindicatorctrl1(item(IDC_DATA_ADDRESS)).setValue(calibro::dataAddressIndicatorValue(c.dataAddress));

    // The bytes to compare with are read back from the controls, not taken from record_. A value
    // that a control gives back slightly differently, such as a rounded float, would otherwise
    // count as a change before the user touched anything. Starting from a copy of record_ keeps
    // what no control shows.
    calibro::DeviceRecord shown = record_;
    takeRecord(shown);
    shown_ = calibro::fileBytes(shown);
}

// Reads the controls into a copy, so asking leaves record_ alone. A value that is changed and then
// put back counts as unchanged, since only the resulting file bytes are compared.
bool CCalibroDlg::isChanged() const
{
    calibro::DeviceRecord now = record_;
    takeRecord(now);
    return calibro::fileBytes(now) != shown_;
}

// takeRecord converts text without reporting errors, so both ways of saving call this first. At
// the first bad field it names the field, moves the focus there and gives false.
bool CCalibroDlg::numbersHold()
{
    for (const NumberField& field : numberFields) {
        const std::wstring text = itemText(field.control);
        if (field.serialNumber ? calibro::holdsSerialNumberText(text) : calibro::holdsFloatText(text))
            continue;
        showMessage(translator_.text(IDS_NOT_A_NUMBER) + L"\n" + translator_.text(field.label), MB_ICONERROR);
        ::SetFocus(item(field.control));
        return false;
    }
    return true;
}

bool CCalibroDlg::mayDropChanges()
{
    // In the closed state the hidden controls may still hold the last record's values, so editing_
    // is tested before they are compared.
    if (!editing_ || !isChanged())
        return true;
    const int answer = ::MessageBoxW(hwnd(), translator_.text(IDS_SAVE_CHANGES).c_str(),
                                     translator_.text(IDS_CAPTION).c_str(), MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDCANCEL)
        return false;
    // After Yes the caller may go on only if the save succeeded. A bad number, a cancelled file
    // dialog or a file error gives false, and the edits stay in the window.
    return answer == IDNO || onSave();
}

// Writes only to `into`, so the same code serves saving, the snapshot in showRecord and the
// comparison in isChanged. A field added to showRecord must be added here too, or edits to it
// would be neither noticed nor saved.
void CCalibroDlg::takeRecord(calibro::DeviceRecord& into) const
{
    auto& d = into.device;
    auto& c = into.channel;
    const auto selection = [&](int id) { return ui::ComboBox(hwnd(), id).selection(); };
    d.masterDeviceType = calibro::indexOfSelection(selection(IDC_MASTER_TYPE));
    d.deviceType = calibro::indexOfSelection(selection(IDC_DEVICE_TYPE));
    d.deviceAddress = calibro::deviceAddressOfSelection(selection(IDC_DEVICE_ADDRESS));
    c.commandReadData = calibro::indexOfSelection(selection(IDC_COMMAND_READ));
    c.dataType = calibro::indexOfSelection(selection(IDC_DATA_TYPE));

    d.masterDeviceSerNum = calibro::takeSerialNumber(itemText(IDC_MASTER_SER_NUM));
    d.deviceSerNum = calibro::takeSerialNumber(itemText(IDC_DEVICE_SER_NUM));
    calibro::takeText(d.deviceName, itemText(IDC_DEVICE_NAME));
    calibro::takeText(c.measure, itemText(IDC_MEASURE));
    calibro::takeText(c.channelName, itemText(IDC_CHANNEL_NAME));
    c.maxLevel = calibro::takeFloat(itemText(IDC_MAX_LEVEL));
    c.reference = calibro::takeFloat(itemText(IDC_REFERENCE));
    c.resolution = calibro::takeFloat(itemText(IDC_RESOLUTION));
    c.multiplicator = calibro::takeFloat(itemText(IDC_MULTIPLICATOR));
    c.addicator = calibro::takeFloat(itemText(IDC_ADDICATOR));

    c.freq = CKindicatorctrl1(item(IDC_FREQ)).value();
    c.liveTime = CKindicatorctrl1(item(IDC_LIVE_TIME)).value();
    // The indicator shows a converted address, so it goes through the counterpart of the
    // conversion in showRecord.
    c.dataAddress = calibro::dataAddressOfIndicator(CKindicatorctrl1(item(IDC_DATA_ADDRESS)).value());
}

// Walks the dialog's direct children, labels and group boxes included. The menu is not a child
// window and stays usable while they are hidden.
void CCalibroDlg::showControls(bool visible)
{
    for (HWND child = ::GetWindow(hwnd(), GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        ::ShowWindow(child, visible ? SW_SHOW : SW_HIDE);
}

// The two command sets are switched opposite to each other, so a file has to be closed before
// another can be opened or created.
void CCalibroDlg::setEditing(bool editing)
{
    editing_ = editing;
    for (UINT command : closedCommands)
        ui::enableMenuCommand(hwnd(), command, !editing);
    for (UINT command : editingCommands)
        ui::enableMenuCommand(hwnd(), command, editing);
}

bool CCalibroDlg::onCommand(int id, int notifyCode, HWND control)
{
    // A command that the menu greys out in this state does nothing (Enter on the hidden button).
    if ((contains(closedCommands, id) && editing_) || ((contains(editingCommands, id) || id == IDOK) && !editing_))
        return true;
    switch (id) {
    case ID_FILE_OPEN: onOpen(); return true;
    case ID_FILE_CREATE: onCreate(); return true;
    // The dialog's Save button and the menu command share one path.
    case IDOK:
    case ID_FILE_SAVE: onSave(); return true;
    case ID_FILE_SAVE_AS: onSaveAs(); return true;
    case ID_FILE_CLOSE: onClose(); return true;
    // Esc and the window's close button also arrive as IDCANCEL, so they ask about unsaved changes
    // just as the menu's exit does.
    case IDCANCEL:
    case ID_FILE_EXIT:
        if (mayDropChanges())
            endDialog(IDCANCEL);
        return true;
    default: return ui::Dialog::onCommand(id, notifyCode, control);
    }
}

// No question about unsaved changes is needed here or in onOpen: onCommand lets both through only
// in the closed state. The empty path makes the first save ask for a name.
void CCalibroDlg::onCreate()
{
    record_.setDefaults();
    currentPath_.clear();
    showRecord();
    showControls(true);
    setEditing(true);
}

void CCalibroDlg::onOpen()
{
    const auto chosen = askFileName(true);
    if (!chosen)
        return;
    // Loading goes into a separate record, so a file that fails leaves record_, the path and the
    // window as they were. The defaults remain for a structure that the file doesn't supply.
    calibro::DeviceRecord loaded;
    loaded.setDefaults();
    try {
        calibro::loadDeviceRecord(loaded, *chosen);
    } catch (const calibro::FileError& e) {
        showMessage(e.text(), MB_ICONERROR);
        return;
    }
    // A file that holds neither structure is not a description: saving would replace it.
    if (!tookAnyStructure(loaded)) {
        showMessage(translator_.text(IDS_NOT_A_DESCRIPTION) + L"\n" + *chosen, MB_ICONERROR);
        return;
    }
    record_ = loaded;
    currentPath_ = *chosen;
    showRecord();
    showControls(true);
    setEditing(true);
}

bool CCalibroDlg::onSave()
{
    // A new description has no path yet; onSaveAs sets one and calls back here.
    if (currentPath_.empty())
        return onSaveAs();
    if (!numbersHold())
        return false;
    takeRecord(record_);
    try {
        calibro::saveDeviceRecord(record_, currentPath_);
        // The file is read back at once, so the window goes on with what was really stored.
        calibro::loadDeviceRecord(record_, currentPath_);
    } catch (const calibro::FileError& e) {
        showMessage(e.text(), MB_ICONERROR);
        // showRecord is not reached, so shown_ keeps its old bytes and the edits still count as
        // unsaved.
        return false;
    }
    // Renews shown_ as well, after which isChanged gives false until the next edit.
    showRecord();
    return true;
}

bool CCalibroDlg::onSaveAs()
{
    // Checked before the file dialog, so the user isn't asked for a name when the save can't go
    // ahead.
    if (!numbersHold())
        return false;
    const auto chosen = askFileName(false);
    if (!chosen)
        return false;
    // The path must be set before onSave, which would otherwise come straight back here and ask
    // again.
    currentPath_ = *chosen;
    return onSave();
}

// record_ keeps the old values, which does no harm, as onCreate and onOpen both replace it before
// showing anything.
void CCalibroDlg::onClose()
{
    if (!mayDropChanges())
        return;
    currentPath_.clear();
    showControls(false);
    setEditing(false);
}

bool CCalibroDlg::preTranslateMessage(MSG& message)
{
    // The tooltips must see mouse messages before they are dispatched, so they come ahead of the
    // help key.
    hints_.relayEvent(message);
    return ui::translateHelpKey(hwnd(), message);
}

bool CCalibroDlg::onMessage(UINT message, WPARAM, LPARAM, INT_PTR& result)
{
    if (message != WM_HELP)
        return false;
    onHelp();
    // TRUE tells Windows that the help request was dealt with.
    result = TRUE;
    return true;
}

void CCalibroDlg::onHelp()
{
    // A message box runs its own message loop, in which F1 can arrive again; the flag keeps a
    // second box from opening over the first.
    if (answeringHelp_)
        return;
    answeringHelp_ = true;
    // The destructor clears the flag on every way out, the early return and an exception included.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{answeringHelp_};
    if (helpFile_.empty()) {
        std::wstring text = translator_.text(IDS_NO_HELP_FILE);
        if (!helpFolder_.empty())
            text += L"\n" + helpFolder_;
        showMessage(text, MB_ICONINFORMATION);
        return;
    }
    DWORD error = 0;
    // On failure `error` holds the code that getSystemMessage turns into the reason shown below
    // the viewer's path.
    if (!helpProcess_.start(helpViewer_, helpFile_, error)) {
        std::wstring reason = fxl::os::win32::getSystemMessage(0, error);
        showMessage(translator_.text(IDS_HELP_NOT_STARTED) + L"\n" + helpViewer_ + L"\n" + reason, MB_ICONERROR);
    }
}

// The help process is ended together with the window that started it.
void CCalibroDlg::onDestroy()
{
    helpProcess_.terminate();
    hints_.destroy();
}

// Gives nothing both when the user cancels and when the dialog fails, so callers treat the two
// alike.
std::optional<std::wstring> CCalibroDlg::askFileName(bool open)
{
    // Windows expects pairs of description and pattern, each ended by a null, and one more null
    // after the last. The literal's own terminator supplies that final one.
    static constexpr wchar_t filter[] = L"External Modbus device configuration (*.cfg)\0*.cfg\0";
    // Far more than MAX_PATH, so that long paths fit; the dialog call fails if the chosen name is
    // too long for the buffer.
    std::vector<wchar_t> name(32768, L'\0');
    const std::wstring initial = L"*.cfg";
    // The buffer also carries the initial name in. The zeros after these five characters end it.
    std::copy(initial.begin(), initial.end(), name.begin());
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = hwnd();
    dialog.lpstrFilter = filter;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    // Added when the user types no extension: "meter" becomes "meter.cfg".
    dialog.lpstrDefExt = L"cfg";
    dialog.Flags = OFN_HIDEREADONLY | OFN_NOREADONLYRETURN | OFN_LONGNAMES | OFN_EXPLORER;
    const BOOL ok = open ? ::GetOpenFileNameW(&dialog) : ::GetSaveFileNameW(&dialog);
    if (!ok)
        return std::nullopt;
    // Built up to the first null, not from all 32768 characters.
    return std::wstring(name.data());
}

void CCalibroDlg::showMessage(const std::wstring& text, UINT icon)
{
    ::MessageBoxW(hwnd(), text.c_str(), translator_.text(IDS_CAPTION).c_str(), MB_OK | icon);
}
