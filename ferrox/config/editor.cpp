/*
 * Applies configuration edits to the server tree and to the window's tree control together, and
 * shows a refusal through the window. New items go below the selected item, and a file is loaded
 * by replaying its lines through those same additions while the selection moves down and up with
 * the nesting. A tag series works on its own thread: it changes the model directly, but hands each
 * change of the tree or progress bar to the UI thread as a posted task. Saving reads one view of
 * the record table and not the tree control.
 */
#include "ferrox/config/editor.h"

#include "ferrox/config/koc_file.h"
#include "ferrox/config/koc_line.h"
#include "ferrox/modbus/frame.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/acquisition/tag_value.h"
#include "fxl/os/win32/com/variant.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

namespace ferrox::config {

namespace {

// The id of a new item labelled `name` below the item whose id is `parentId`.
std::wstring childId(const std::wstring& parentId, const std::wstring& name)
{
    // Must give the same form as getItemId, since the model and the tree are matched by this text:
    // "t1" below "line" gives "line.t1", while below the root, whose id is empty, it gives plain
    // "t1" without a leading dot.
    return parentId.empty() ? name : parentId + L"." + name;
}

} // namespace

int tagImage(std::int32_t objectType) noexcept
{
    return accessRightsFor(objectType) == 3 ? imageWritableTag : imageTag;
}

// alive_ is the token that posted tasks test. They hold it weakly, so once the editor is gone the
// lock fails and a task still in the window's queue does nothing.
ConfigEditor::ConfigEditor(CServerTree& model, TreeControl& tree, EditorWindow& window)
    : model_(model), tree_(tree), window_(window), alive_(std::make_shared<ConfigEditor*>(this))
{
}

ConfigEditor::~ConfigEditor()
{
    // The series threads use this object's members, so they have to be joined before any of those
    // members is destroyed.
    stopSeries();
}

std::wstring ConfigEditor::getItemId(Item item)
{
    std::vector<std::wstring> labels;
    // The walk goes upwards and stops at the item without a parent, so the root's label stays out
    // of the id. The labels come out deepest first, which is why they are joined in reverse below.
    for (Item i = item; i != 0 && tree_.parentItem(i) != 0; i = tree_.parentItem(i))
        labels.push_back(tree_.itemLabel(i));
    std::wstring id;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        if (!id.empty())
            id += L'.';
        id += *it;
    }
    return id;
}

// Walks down from the root, one label per step. For "a.b" the first step takes "a" and moves
// `from` to 2; the second finds no further dot, takes "b" and moves `from` past the end, which
// ends the loop. The empty id gives the root. A label without a match sets `item` to 0, which also
// ends the loop and is the result.
ConfigEditor::Item ConfigEditor::findItem(const std::wstring& itemId)
{
    Item item = tree_.rootItem();
    std::size_t from = 0;
    while (item != 0 && from < itemId.size()) {
        const std::size_t dot = std::min(itemId.find(L'.', from), itemId.size());
        const std::wstring_view name = std::wstring_view(itemId).substr(from, dot - from);
        Item found = 0;
        for (const Item child : tree_.childItems(item)) {
            if (tree_.itemLabel(child) == name) {
                found = child;
                break;
            }
        }
        item = found;
        from = dot + 1;
    }
    return item;
}

void ConfigEditor::added()
{
    window_.enableConfigurationCommands(false, true);
    setModified(true);
}

void ConfigEditor::setModified(bool modified)
{
    // The exchange yields the old value in the same step, so the window hears of real changes
    // only; a series that sets the flag for each of its tags causes one notification.
    if (modified_.exchange(modified) != modified)
        window_.modifiedChanged(modified);
}

// Shared by the three kinds of node. The item is inserted first and taken out again when `add`
// refuses, so tree and model agree on return. `add` receives the parent's id and the new node's id
// and returns a result code.
ConfigEditor::Item
ConfigEditor::addNode(const std::wstring& name, const std::function<int(const std::wstring&, const std::wstring&)>& add,
                      const std::function<std::wstring(int)>& detail, const bool* quiet)
{
    const Item selected = tree_.selectedItem();
    if (selected == 0)
        return 0;
    const std::wstring parentId = getItemId(selected);
    const Item item = tree_.insertItem(selected, name, imageNode);
    const int result = add(parentId, childId(parentId, name));
    if (result != resultOk) {
        tree_.deleteItem(item);
        // `quiet` is a pointer because its value is known only once `add` has run: addRtuNode's
        // callback sets the flag it points to.
        if (quiet && *quiet)
            return 0; // the caller reports it
        if (const std::wstring why = detail ? detail(result) : std::wstring(); !why.empty())
            window_.showErrorDetail(result, why);
        else
            window_.showError(result);
        return 0;
    }
    // Moving the selection to the new node makes the next addition go below it. loadConfiguration
    // relies on this for nested nodes.
    tree_.selectItem(item);
    added();
    return item;
}

ConfigEditor::Item ConfigEditor::addEmptyNode(const std::wstring& name, bool simulate)
{
    return addNode(name, [&](const std::wstring& parentId, const std::wstring& itemId) {
        return model_.addEmptyNode(parentId, itemId, simulate);
    });
}

// Tries the causes in order: a system error from opening the port comes first, then a speed that
// differs from the line's. If the line runs at 9600 and 19200 was asked for, the text names 9600.
// An empty result tells the caller to fall back to the message of the code.
std::wstring ConfigEditor::portRefusalText(int result, const std::wstring& portName, std::int32_t speed,
                                           std::uint32_t openError, const modbus::ModbusPort* own) const
{
    if (openError != 0)
        return portUnavailableText(portName, openError);
    if (result != resultFailed)
        return {};
    // The line runs at another speed: held by other nodes, or by this one with them.
    PortPtr held = model_.nodePort(portName);
    const modbus::ModbusPort* line = held && held.get() != own ? held.get() : nullptr;
    // When no other port object was found under this name, the node's own port counts if it has
    // that name. The comparison ignores case, so "com3" and "COM3" are one port.
    if (!line && own && ::CompareStringOrdinal(own->getPortName().c_str(), -1, portName.c_str(), -1, TRUE) == CSTR_EQUAL)
        line = own;
    if (!line || line->getBaudRate() == static_cast<std::uint32_t>(speed))
        return {};
    return portSpeedConflictText(line->getPortName(), line->getBaudRate());
}

void ConfigEditor::showNodeState(Item item, const std::wstring& itemId, bool unavailable)
{
    const int image = unavailable ? imagePortUnavailable : imageNode;
    // A node missing from shownImages_ is one shown with imageNode. Entries are therefore erased,
    // not set to imageNode, when a node returns to normal, and an unchanged image leaves the
    // control untouched.
    const auto shown = shownImages_.find(itemId);
    if ((shown == shownImages_.end() ? int{imageNode} : shown->second) == image)
        return;
    tree_.setItemImage(item, image);
    if (unavailable)
        shownImages_[itemId] = image;
    else
        shownImages_.erase(itemId);
}

ConfigEditor::Item ConfigEditor::addRtuNode(const std::wstring& name, const std::wstring& portName, std::int32_t speed,
                                            std::int32_t slave, bool simulate, UnopenedPort unopened,
                                            std::uint32_t* openError)
{
    return addRtuNode(name, portName, speed, slave, simulate, modbus::SetAsideRule{}, unopened, openError);
}

ConfigEditor::Item ConfigEditor::addRtuNode(const std::wstring& name, const std::wstring& portName, std::int32_t speed,
                                            std::int32_t slave, bool simulate, const modbus::SetAsideRule& setAside,
                                            UnopenedPort unopened, std::uint32_t* openError)
{
    // A port that is absent while a file is loaded must not cost the node and its settings, so a
    // load overrides whatever the caller asked for.
    if (loading_)
        unopened = UnopenedPort::keep;
    std::uint32_t error = 0;
    bool refusedPort = false;
    const Item item = addNode(
        name,
        [&](const std::wstring& parentId, const std::wstring& itemId) {
            const int r =
                model_.addRtuNode(parentId, itemId, portName, speed, slave, simulate, setAside, unopened, &error);
            // The message is held back only for a caller that passed `openError` and gets the
            // system's reason there. Other refusals, such as a speed conflict without a system
            // error, are still shown by addNode.
            refusedPort = r == resultFailed && error != 0 && openError != nullptr;
            return r;
        },
        [&](int result) { return portRefusalText(result, portName, speed, error, nullptr); },
        &refusedPort);
    if (openError)
        *openError = error;
    if (item != 0) {
        const std::wstring itemId = getItemId(item);
        // Also a node that joins a line kept so before it.
        const PortPtr port = model_.portOf(itemId);
        // The model is asked instead of looking at `error`, because a node joining a line that was
        // already kept closed may come back with no error of its own. The notice text then takes
        // the reason stored in the port.
        if (port && model_.isKeptClosed(port.get())) {
            showNodeState(item, itemId, true);
            if (loading_)
                unopenedLoaded_.push_back(itemId + L": " +
                                          portUnavailableText(portName, error != 0 ? error : port->openError()));
        }
    }
    return item;
}

bool ConfigEditor::editRtuNode(Item item, const std::wstring& portName, std::int32_t speed, std::int32_t slave,
                               bool simulate, UnopenedPort unopened, std::uint32_t* openError,
                               const modbus::SetAsideRule* setAside)
{
    const std::wstring itemId = getItemId(item);
    // Taken before the change so that a refusal can still be compared with the line the node was
    // using. portRefusalText needs it to recognise a conflict with the node's own port.
    const PortPtr before = model_.portOf(itemId);
    std::uint32_t error = 0;
    const int result = model_.editRtuNode(itemId, portName, speed, slave, simulate, unopened, &error, setAside);
    if (openError)
        *openError = error;
    if (result != resultOk) {
        if (!(openError && error != 0)) {
            if (const std::wstring why = portRefusalText(result, portName, speed, error, before.get()); !why.empty())
                showDetail(result, why);
            else
                window_.showError(result);
        }
        return false;
    }
    const PortPtr port = model_.portOf(itemId);
    showNodeState(item, itemId, port && model_.isKeptClosed(port.get()));
    setModified(true);
    return true;
}

bool ConfigEditor::editTcpNode(Item item, const std::wstring& ipAddress, std::int32_t tcpPort, std::int32_t slave,
                               bool simulate, const modbus::SetAsideRule* setAside)
{
    const int result = model_.editTcpNode(getItemId(item), ipAddress, tcpPort, slave, simulate, setAside);
    if (result != resultOk) {
        // The address is examined again only to word the message; the decision was the model's.
        // Its finding is used for resultFailed alone, and other codes keep their own message.
        if (const std::wstring why = tcpAddressProblem(ipAddress, tcpPort); result == resultFailed && !why.empty())
            showDetail(result, why);
        else
            window_.showError(result);
        return false;
    }
    setModified(true);
    return true;
}

bool ConfigEditor::editEmptyNode(Item item, bool simulate)
{
    const int result = model_.editEmptyNode(getItemId(item), simulate);
    if (result != resultOk) {
        window_.showError(result);
        return false;
    }
    setModified(true);
    return true;
}

// Builds the full set of images that differ from imageNode, compares it with what is shown now,
// and touches only the differences. Finding an item means walking the tree by labels, so an
// unchanged configuration costs one pass over the records and no tree access.
void ConfigEditor::refreshNodeImages()
{
    // A port that is away before a device that does not answer: a node set aside on a line that
    // is gone shows the line.
    std::unordered_map<std::wstring, int> images;
    const TableView view = model_.view();
    for (const RecordPtr& r : view.records()) {
        if (r->isTag)
            continue;
        if (r->port && r->port->getProtocol() == modbus::protocolRtu && !r->port->isOpen())
            images.emplace(r->itemId, imagePortUnavailable);
        else if (r->diagnostics && r->diagnostics->setAside.isSetAside())
            images.emplace(r->itemId, imageNodeSetAside);
    }
    // Only the nodes whose image changed are looked up in the tree.
    std::vector<std::pair<std::wstring, int>> changed;
    for (const auto& [id, image] : images)
        if (const auto shown = shownImages_.find(id); shown == shownImages_.end() || shown->second != image)
            changed.emplace_back(id, image);
    // A node shown before but absent from the new set is back to normal or has been deleted. For a
    // deleted one findItem gives 0 and nothing is drawn; its stale entry goes when the map is
    // replaced.
    for (const auto& [id, image] : shownImages_)
        if (!images.contains(id))
            changed.emplace_back(id, imageNode);
    for (const auto& [id, image] : changed)
        if (const Item item = findItem(id); item != 0 && item != tree_.rootItem())
            tree_.setItemImage(item, image);
    shownImages_ = std::move(images);
}

ConfigEditor::Item ConfigEditor::addTcpNode(const std::wstring& name, const std::wstring& ipAddress,
                                            std::int32_t tcpPort, std::int32_t slave, bool simulate,
                                            const modbus::SetAsideRule& setAside)
{
    return addNode(
        name,
        [&](const std::wstring& parentId, const std::wstring& itemId) {
            return model_.addTcpNode(parentId, itemId, ipAddress, tcpPort, slave, simulate, setAside);
        },
        [&](int result) { return result == resultFailed ? tcpAddressProblem(ipAddress, tcpPort) : std::wstring(); });
}

void ConfigEditor::showDetail(int result, const std::wstring& detail)
{
    if (loading_)
        window_.showErrorDetail(result, L"Line " + std::to_wstring(line_) + L": " + detail);
    else
        window_.showErrorDetail(result, detail);
}

// Looks for a reason in order: what tagFormatProblem finds in a checked format, then a data type
// that lacks an encoding, then a write to the device asked of a tag that cannot have one. The
// plain message of the code is the last resort.
void ConfigEditor::showTagError(int result, const TagFormat& format, std::int32_t objectType, std::int32_t address,
                                std::uint16_t dataType)
{
    std::wstring problem;
    if (result == resultFailed && format.isChecked())
        problem = tagFormatProblem(format, objectType, address, dataType);
    // A file keeps the message it always had.
    else if (result == resultBadDataType && !loading_ && needsFormat(dataType))
        problem = L"Short, Word, DWord, LLong and Boolean tags need an encoding.";
    if (problem.empty() && result == resultFailed && format.toDevice)
        problem = L"Only the tags of a Modbus node can be written to the device.";
    if (problem.empty())
        window_.showError(result);
    else
        showDetail(result, problem);
}

void ConfigEditor::addTag(const std::wstring& name, std::uint16_t dataType, const VARIANT& initialValue,
                          std::uint16_t quality, std::int32_t objectType, std::int32_t address, std::uint32_t lifetime,
                          const TagFormat& format)
{
    // A load stops the simulation once around all of its tags.
    const SimulationPause pause(model_, !loading_);
    // Unlike addNode this leaves the selection where it is, so tags added one after another become
    // siblings. Without a selection nothing is added and nothing is reported.
    if (const Item selected = tree_.selectedItem()) {
        const std::wstring parentId = getItemId(selected);
        const Item item = tree_.insertItem(selected, name, tagImage(objectType));
        const std::wstring itemId = childId(parentId, name);
        const int result =
            model_.addTag(parentId, itemId, dataType, initialValue, quality, objectType, address, lifetime, format);
        if (result != resultOk) {
            tree_.deleteItem(item);
            showTagError(result, format, objectType, address, dataType);
        } else {
            added();
        }
    }
}

void ConfigEditor::addTagSeries(const std::wstring& prefix, std::uint16_t dataType, std::int32_t count,
                                std::int32_t startNumber, std::int32_t objectType, std::int32_t startAddress,
                                const TagFormat& format)
{
    const Item selected = tree_.selectedItem();
    if (selected == 0)
        return;
    // Summed in 64 bits, as two large 32-bit values would overflow. The check also keeps the total
    // that runSeries divides by at 1 or more.
    if (static_cast<std::int64_t>(startNumber) + count <= 0) {
        window_.showError(resultNoServer);
        return;
    }
    if (seriesRunning_ == 0)
        series_.clear(); // every one has ended
    // Counted before the thread exists, so that a thread which finishes at once cannot bring the
    // counter below zero. If starting it fails, the handler below takes the count back.
    ++seriesRunning_;
    try {
        // Everything is captured by value because the thread outlives this call. The parent's id
        // is read here, on the UI thread, since the tree must not be touched from the worker.
        series_.emplace_back([this, parentId = getItemId(selected), prefix, dataType, count, startNumber, objectType,
                              startAddress, format](std::stop_token stop) {
            try {
                runSeries(stop, parentId, prefix, dataType, count, startNumber, objectType, startAddress, format);
            } catch (...) {
                // Out of memory: the series ends where it was.
            }
            // The model work is over at this point although tasks may still wait in the window's
            // queue. That is why seriesRunning_ and seriesShown_ are separate: the second falls
            // only when the last posted task has run.
            --seriesRunning_;
            // After every tag the series posted.
            window_.post([this, alive = std::weak_ptr<ConfigEditor*>(alive_)] {
                if (!alive.lock())
                    return;
                tree_.redraw();
                window_.setProgress(100);
                --seriesShown_;
                window_.showProgress(false);
            });
        });
        // Raised after the start without a race: the task that lowers it runs on the UI thread,
        // which is still busy in this method.
        ++seriesShown_;
    } catch (...) {
        --seriesRunning_;
        window_.showError(resultFailed);
    }
}

void ConfigEditor::runSeries(std::stop_token stop, std::wstring parentId, std::wstring prefix, std::uint16_t dataType,
                             std::int32_t count, std::int32_t startNumber, std::int32_t objectType,
                             std::int32_t startAddress, TagFormat format)
{
    const std::weak_ptr<ConfigEditor*> alive = alive_;
    auto onUi = [this, alive](std::function<void()> task) {
        window_.post([alive, task = std::move(task)] {
            if (alive.lock())
                task();
        });
    };
    const SimulationPause pause(model_);
    onUi([this] {
        window_.showProgress(true);
        window_.setProgress(0);
    });

    // Every byte zero: the value field is read by each tag's type, eight bytes for some.
    VARIANT zero{};
    zero.vt = VT_I4;
    // The bar moves in proportion to the number reached, whatever the count.
    const std::int64_t total = static_cast<std::int64_t>(startNumber) + count;
    std::int32_t address = startAddress;
    const bool registers = objectType == objectHoldingRegister || objectType == objectInputRegister;
    // Registers advance by the width of the format, with at least one so that addresses never
    // repeat from tag to tag; other object types advance by one. With a format of two registers
    // and start address 100 the tags get 100, 102, 104.
    const std::uint32_t step = registers ? std::max<std::uint32_t>(modbus::registerCount(format.value), 1) : 1;
    for (std::int64_t i = startNumber; i < total && !stop.stop_requested(); ++i) {
        std::wstring name = prefix + std::to_wstring(i);
        std::wstring itemId = childId(parentId, name);
        const int result = model_.addTag(parentId, itemId, dataType, zero, 0, objectType, address, 0, format);
        const std::int32_t tagAddress = address;
        // Advanced before the result is looked at, so a refused tag leaves a gap and later tags
        // keep the address that belongs to their number. The unsigned addition wraps at the end of
        // the range, where a signed one would be undefined.
        address = static_cast<std::int32_t>(static_cast<std::uint32_t>(address) + step);
        // With start number 1 and count 4 the total is 5, so the last tag gives 100 * 4 / 5 = 80;
        // the closing task in addTagSeries sets 100. Negative numbers in a series would give a
        // negative position and are held at 0.
        const int position = static_cast<int>(std::clamp<std::int64_t>(100 * i / total, 0, 100));
        if (result != resultOk) {
            onUi([this, result, position, format, itemId, objectType, tagAddress, dataType] {
                showTagError(result, format, objectType, tagAddress, dataType);
                window_.setProgress(position);
            });
            // The node is gone: every further tag would fail the same way, each with its box.
            if (result == resultInvalidParent || result == resultNoParent)
                break;
        } else {
            onUi([this, parentId, name = std::move(name), itemId = std::move(itemId), objectType, position] {
                // The tag may be gone again, and its node with it.
                if (model_.addressSpace().isExistLeaf(itemId))
                    if (const Item parent = findItem(parentId))
                        tree_.insertItem(parent, name, tagImage(objectType));
                setModified(true);
                window_.setProgress(position);
            });
        }
    }
}

void ConfigEditor::stopSeries()
{
    // All are asked to stop before any is joined, so they wind down side by side. Clearing the
    // list joins them; this can be done on the UI thread because post does not wait for it.
    for (std::jthread& t : series_)
        t.request_stop();
    series_.clear();
}

void ConfigEditor::deleteSelected()
{
    const Item selected = tree_.selectedItem();
    if (selected == 0 || selected == tree_.rootItem())
        return;
    // The id is built from the item's labels and ancestors, so it has to be read before the item
    // leaves the tree.
    model_.deleteItem(getItemId(selected));
    tree_.deleteItem(selected);
    setModified(true);
}

void ConfigEditor::clearConfiguration()
{
    // A series still running would go on adding tags to the model while its nodes are being
    // deleted.
    stopSeries();
    shownImages_.clear();
    const Item root = tree_.rootItem();
    for (const Item child : tree_.childItems(root)) {
        model_.deleteItem(getItemId(child));
        tree_.deleteItem(child);
    }
    tree_.selectItem(root);
    setModified(false);
}

namespace {

using Children = std::unordered_map<std::wstring_view, std::vector<const tagTree*>>;

// Writes one level and calls itself for each node, so a node's children stand between its line and
// its end line, indented one step deeper. The first failed write ends the whole recursion with
// false. A parent without an entry in the map has no children and counts as written.
bool writeLines(ReplacingFile& file, const Children& children, const fxl::opc::address_space::AddressSpace& space,
                std::wstring_view parentId, std::size_t depth)
{
    const auto found = children.find(parentId);
    if (found == children.end())
        return true;
    for (const tagTree* r : found->second) {
        if (r->isTag) {
            if (!file.write(koc::tagLine(depth, r->itemId, modbus::getTagDataType(space, r->itemId), r->objectType,
                                         r->address, r->format.value, r->format.units, r->format.toDevice)))
                return false;
            continue;
        }
        std::wstring line;
        if (r->port && r->port->getProtocol() == modbus::protocolRtu)
            line = koc::rtuNodeLine(depth, r->itemId, r->protocol, r->port->getPortName(), r->port->getBaudRate(),
                                    r->slave, r->simulate);
        else if (r->port && r->port->getProtocol() == modbus::protocolTcp)
            line = koc::tcpNodeLine(depth, r->itemId, r->protocol, r->port->getIpAddress(), r->port->getTcpPort(),
                                    r->slave, r->simulate);
        else
            line = koc::plainNodeLine(depth, r->itemId, r->protocol, r->slave, r->simulate);
        if (r->diagnostics)
            line = koc::withSetAside(std::move(line), r->diagnostics->setAside.rule());
        if (!file.write(line) || !writeLines(file, children, space, r->itemId, depth + 1) ||
            !file.write(koc::endNodeLine(depth)))
            return false;
    }
    return true;
}

// The initial value a tag line gives, by its type.
void tagValue(const koc::TagLine& t, VARIANT& v)
{
    switch (t.type) {
    case VT_I4:
        v.vt = VT_I4;
        v.lVal = koc::parseInteger(t.value);
        break;
    case VT_R4: {
        // For example "1e39" lies above FLT_MAX, about 3.4e38, and becomes infinity, "-1e39"
        // negative infinity. A value that is already infinite or not a number goes through the
        // plain cast.
        const double d = koc::parseFloating(t.value);
        v.vt = VT_R4;
        // Out of the float range the conversion is undefined: take the infinity it stands for.
        v.fltVal = std::isfinite(d) && std::fabs(d) > FLT_MAX ? static_cast<float>(std::copysign(INFINITY, d))
                                                             : static_cast<float>(d);
        break;
    }
    case VT_R8:
        v.vt = VT_R8;
        v.dblVal = koc::parseFloating(t.value);
        break;
    case VT_I2:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_BOOL: {
        // As a client's write would convert the text; one that does not fit gives 0.
        fxl::os::win32::com::Variant text;
        text.bstrVal = ::SysAllocStringLen(t.value.data(), static_cast<UINT>(t.value.size()));
        if (!text.bstrVal)
            throw std::bad_alloc();
        // The type is set only once the allocation has succeeded, so the variant does not claim a
        // string it lacks.
        text.vt = VT_BSTR;
        if (t.value.empty() || FAILED(::VariantChangeTypeEx(&v, &text, LOCALE_INVARIANT, 0, t.type))) {
            ::VariantClear(&v);
            v.vt = t.type;
            // Clears all eight bytes, so the value reads as zero under each of the five types
            // handled here.
            v.llVal = 0;
        }
        break;
    }
    case VT_BSTR:
        v.bstrVal = ::SysAllocStringLen(t.value.data(), static_cast<UINT>(t.value.size()));
        if (!v.bstrVal)
            throw std::bad_alloc();
        v.vt = VT_BSTR;
        break;
    default:
        v.vt = VT_R4;
        v.fltVal = 0.0f;
    }
}

} // namespace

bool ConfigEditor::writeChildren(ReplacingFile& file, std::wstring_view parentId, std::size_t depth)
{
    // Must outlive the map below: its keys are views into the records' strings and its values
    // plain pointers to the records. Grouping by parent once saves a search of the whole table for
    // every node.
    const TableView view = model_.view();
    Children children;
    for (const RecordPtr& r : view.records())
        children[r->parentId].push_back(r.get());
    return writeLines(file, children, model_.addressSpace(), parentId, depth);
}

bool ConfigEditor::saveConfiguration(ReplacingFile& file)
{
    bool saved = false;
    try {
        // Evaluated left to right, so commit is reached only after every line was written. If it
        // fails without a system error, as after an exception, the message uses
        // ERROR_NOT_ENOUGH_MEMORY, and the modified flag stays as it was.
        saved = file.begin() && writeChildren(file, L"", 0) && file.commit();
    } catch (...) {
        saved = false;
    }
    if (!saved) {
        window_.showFileError(file.path(), file.error() != 0 ? file.error() : ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    setModified(false);
    return true;
}

bool ConfigEditor::saveConfiguration(const std::wstring& path)
{
    ReplacingFile file(path);
    return saveConfiguration(file);
}

void ConfigEditor::loadConfiguration(koc::LineReader& reader)
{
    window_.setWaitCursor(true);
    // The simulation is stopped once for the whole load instead of around every tag, and runs
    // afterwards when a tag line was read or it ran before.
    SimulationPause pause(model_);
    loading_ = true;
    unopenedLoaded_.clear();
    bool tagRead = false;

    // The additions need a selected parent, so without a selection the file goes in below the
    // root.
    if (tree_.selectedItem() == 0)
        tree_.selectItem(tree_.rootItem());
    // The open nodes; a node that could not be added stands for the item it would have gone in.
    std::vector<Item> open{tree_.selectedItem()};
    try {
        std::wstring line;
        line_ = 0;
        for (std::size_t number = 1; reader.next(line) != 0; ++number) {
            line_ = number;
            if (reader.overlong()) {
                window_.showErrorDetail(resultFailed, overlongLineText(number, reader.maxLength()));
                break;
            }
            switch (koc::elementOf(line)) {
            case koc::Element::node: {
                const koc::NodeLine n = koc::parseNodeLine(line);
                Item item = 0;
                // `open` holds the starting item as well, so a size of 257 means 256 nodes are
                // open and one more would exceed the limit.
                if (open.size() > maxFileDepth)
                    window_.showError(resultFailed);
                else if (n.protocol == modbus::protocolRtu)
                    item = addRtuNode(n.name, n.port, n.speed, n.slave, n.simulate, n.setAside);
                else if (n.protocol == modbus::protocolTcp)
                    item = addTcpNode(n.name, n.ip, n.tcpPort, n.slave, n.simulate, n.setAside);
                else
                    item = addEmptyNode(n.name, n.simulate);
                // Pushed even when the node was not added, because its end line will still pop one
                // entry. Without this, every later end line would close the wrong node.
                open.push_back(item != 0 ? item : tree_.selectedItem());
                break;
            }
            case koc::Element::endNode:
                // Only the starting item is left, so this end line has no node to close.
                if (open.size() == 1) {
                    window_.showInvalidArgument();
                    goto done;
                }
                open.pop_back();
                // Undoes the selection made by addNode, so the next line adds to the enclosing
                // node again.
                tree_.selectItem(open.back());
                break;
            case koc::Element::tag: {
                const koc::TagLine t = koc::parseTagLine(line);
                tagRead = true;
                if (!t.error.empty()) {
                    showDetail(resultFailed, t.error);
                    break;
                }
                fxl::os::win32::com::Variant value;
                tagValue(t, value);
                addTag(t.name, t.type, value, static_cast<std::uint16_t>(t.quality), t.objectType, t.address,
                       t.lifetime > 0 ? static_cast<std::uint32_t>(t.lifetime) : 0u, {t.format, t.units, t.toDevice});
                break;
            }
            case koc::Element::none:
                break;
            }
        }
    } catch (...) {
        // Ends the reading but keeps what was added so far. The steps after `done` still run, so
        // the loading state, the simulation and the wait cursor are restored on this path too.
        window_.showError(resultFailed);
    }
done:
    loading_ = false;
    if (tagRead)
        pause.startAfter();
    window_.setWaitCursor(false);
    if (!unopenedLoaded_.empty()) {
        std::wstring text = L"These nodes are loaded with all their settings, but their ports cannot be opened now. "
                            L"Their tags have bad quality until the port opens; it is tried again.\n";
        for (const std::wstring& node : unopenedLoaded_)
            text += L"\n" + node;
        unopenedLoaded_.clear();
        window_.showNotice(text);
    }
}

bool ConfigEditor::openConfiguration(const std::wstring& path)
{
    return openThen(path, [] {});
}

bool ConfigEditor::replaceConfiguration(const std::wstring& path)
{
    bool cleared = false;
    const bool opened = openThen(path, [&] {
        clearConfiguration();
        cleared = true;
    });
    // What the file gave is the configuration now, even when its reading stopped short.
    if (cleared)
        setModified(false);
    return opened;
}

bool ConfigEditor::openThen(const std::wstring& path, const std::function<void()>& beforeLoading)
{
    KocInputFile file(path);
    if (!file.isOpen()) {
        window_.showFileError(path, file.error());
        return false;
    }
    // Runs only after the file has been opened, which is what lets replaceConfiguration leave the
    // present configuration alone when the path is bad.
    beforeLoading();
    koc::LineReader reader([&file](std::span<std::uint8_t> into) { return file.read(into); });
    loadConfiguration(reader);
    tree_.redraw();
    // The loader has no result of its own, so a read that failed part way is found here. What was
    // loaded up to then stays, although false is returned.
    if (file.error() != 0) {
        window_.showFileError(path, file.error());
        return false;
    }
    return true;
}

} // namespace ferrox::config
