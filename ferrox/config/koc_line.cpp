#include "ferrox/config/koc_line.h"

#include <cerrno>
#include <climits>
#include <cwchar>

namespace ferrox::config::koc {
namespace {

constexpr std::size_t chunkSize = 64 * 1024;

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// One element line: the indentation, the element and its attributes, then ">" CR LF.
class LineBuilder {
public:
    LineBuilder(std::size_t depth, std::wstring_view element) : line_(depth, L'\t') { line_ += element; }
    LineBuilder& text(std::wstring_view name, std::wstring_view value)
    {
        line_ += L' ';
        line_ += name;
        line_ += L"=\"";
        line_ += value;
        line_ += L'"';
        return *this;
    }
    LineBuilder& number(std::wstring_view name, std::int64_t value) { return text(name, std::to_wstring(value)); }
    std::wstring end() { return std::move(line_) + L">\r\n"; }

private:
    std::wstring line_;
};

// A node line; `device` adds the attributes of the node's connection.
template <class Device>
std::wstring nodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::int32_t slave,
                      std::int32_t simulate, Device&& device)
{
    LineBuilder line(depth, L"<node");
    line.text(L"name", itemId).number(L"protocol", protocol);
    device(line);
    return line.number(L"slave", slave).number(L"simulate", simulate).end();
}

} // namespace

LineReader::LineReader(Source source, std::size_t maxLength)
    : source_(std::move(source)), maxLength_(maxLength), buffer_(chunkSize)
{
}

LineReader::LineReader(std::span<const std::uint8_t> bytes, std::size_t maxLength)
    : maxLength_(maxLength), buffer_(bytes.begin(), bytes.end()), end_(bytes.size()), atEnd_(true)
{
}

bool LineReader::fill()
{
    if (atEnd_)
        return false;
    // Keep a pending odd byte at the front.
    const std::size_t kept = end_ - begin_;
    if (kept != 0 && begin_ != 0)
        buffer_[0] = buffer_[begin_];
    begin_ = 0;
    end_ = kept;
    const std::size_t got = source_ ? source_(std::span<std::uint8_t>(buffer_).subspan(kept)) : 0;
    if (got == 0) {
        atEnd_ = true;
        return false;
    }
    end_ += got;
    return true;
}

std::size_t LineReader::next(std::wstring& line)
{
    line.clear();
    overlong_ = false;
    for (;;) {
        while (end_ - begin_ >= 2) {
            const auto unit = static_cast<wchar_t>(buffer_[begin_] | (buffer_[begin_ + 1] << 8));
            begin_ += 2;
            if (unit == L'\r')
                continue;
            if (line.size() < maxLength_)
                line.push_back(unit);
            else
                overlong_ = true;
            if (unit == L'\n')
                return line.size();
        }
        if (!fill())
            return line.size();
    }
}

std::wstring attribute(std::wstring_view line, std::wstring_view name)
{
    // A quote opens a value and the next one closes it; keys are looked for only outside values.
    bool inValue = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == L'"') {
            inValue = !inValue;
            continue;
        }
        if (inValue || line[i] != L' ')
            continue;
        const std::wstring_view key = line.substr(i + 1);
        if (key.starts_with(name) && key.substr(name.size()).starts_with(L"=\"")) {
            const std::wstring_view rest = key.substr(name.size() + 2);
            return std::wstring(rest.substr(0, rest.find(L'"')));
        }
    }
    return {};
}

std::int32_t parseInteger(std::wstring_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > std::int64_t(INT32_MAX) + 1)
            value = std::int64_t(INT32_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

double parseFloating(std::wstring_view text)
{
    const std::wstring copy(text);
    return std::wcstod(copy.c_str(), nullptr);
}

std::wstring_view lastSegment(std::wstring_view name)
{
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring_view::npos ? name : name.substr(dot + 1);
}

Element elementOf(std::wstring_view line)
{
    std::size_t i = 0;
    while (i < line.size() && (line[i] == L'\t' || line[i] == L' ' || line[i] == 0xFEFF))
        ++i;
    const std::wstring_view rest = line.substr(i);
    if (rest.starts_with(L"<node"))
        return Element::node;
    if (rest.starts_with(L"</node>"))
        return Element::endNode;
    if (rest.starts_with(L"<tag"))
        return Element::tag;
    return Element::none;
}

NodeLine parseNodeLine(std::wstring_view line)
{
    NodeLine n;
    n.name = lastSegment(attribute(line, L"name"));
    n.protocol = parseInteger(attribute(line, L"protocol"));
    n.simulate = parseInteger(attribute(line, L"simulate")) != 0;
    n.slave = parseInteger(attribute(line, L"slave"));
    if (n.protocol == 1) {
        n.speed = parseInteger(attribute(line, L"speed"));
        n.port = attribute(line, L"port");
    } else if (n.protocol == 2) {
        n.ip = attribute(line, L"ip");
        if (const std::wstring port = attribute(line, L"tcpport"); !port.empty())
            n.tcpPort = parseInteger(port);
    }
    return n;
}

TagLine parseTagLine(std::wstring_view line)
{
    TagLine t;
    t.name = lastSegment(attribute(line, L"name"));
    t.type = static_cast<std::uint16_t>(parseInteger(attribute(line, L"type")));
    t.value = attribute(line, L"value");
    t.lifetime = parseInteger(attribute(line, L"lifetime"));
    t.address = parseInteger(attribute(line, L"address"));
    t.objectType = parseInteger(attribute(line, L"register"));
    t.quality = parseInteger(attribute(line, L"quality"));
    return t;
}

std::wstring tagLine(std::size_t depth, std::wstring_view itemId, std::int32_t type, std::int32_t objectType,
                     std::int32_t address)
{
    return LineBuilder(depth, L"<tag")
        .text(L"name", itemId)
        .number(L"type", type)
        .number(L"register", objectType)
        .number(L"address", address)
        .end();
}

std::wstring rtuNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::wstring_view port,
                         std::int64_t speed, std::int32_t slave, std::int32_t simulate)
{
    return nodeLine(depth, itemId, protocol, slave, simulate,
                    [&](LineBuilder& line) { line.text(L"port", port).number(L"speed", speed); });
}

std::wstring tcpNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::wstring_view ip,
                         std::int32_t tcpPort, std::int32_t slave, std::int32_t simulate)
{
    return nodeLine(depth, itemId, protocol, slave, simulate, [&](LineBuilder& line) {
        line.text(L"ip", ip);
        if (tcpPort != 502)
            line.number(L"tcpport", tcpPort);
    });
}

std::wstring plainNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::int32_t slave,
                           std::int32_t simulate)
{
    return nodeLine(depth, itemId, protocol, slave, simulate, [](LineBuilder&) {});
}

std::wstring endNodeLine(std::size_t depth)
{
    return std::wstring(depth, L'\t') + L"</node>\r\n";
}

void appendUtf16le(std::vector<std::uint8_t>& out, std::wstring_view text)
{
    out.reserve(out.size() + 2 * text.size());
    for (const wchar_t c : text) {
        const auto unit = static_cast<std::uint16_t>(c);
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
}

} // namespace ferrox::config::koc
