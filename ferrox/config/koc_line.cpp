/*
 * Converts between the UTF-16LE bytes of a .koc file, its lines, and node and tag records. On
 * reading, LineReader cuts the bytes into lines, elementOf tells what a line holds, and
 * parseNodeLine or parseTagLine picks out the attributes by name. On writing, LineBuilder puts a
 * line together for the node and tag functions, and appendUtf16le turns text back into bytes. Both
 * directions share one attribute form: a space, the name, an equals sign and a quoted value.
 * Values are not escaped, so they must not contain a double quote.
 */
#include "ferrox/config/koc_line.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cwchar>
#include <optional>
#include <algorithm>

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

// With atEnd_ set from the start, fill returns at once and the copied bytes are the whole input.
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
    // next calls fill with at most one byte left, the first half of a code unit split between two
    // reads. Moving one byte is therefore enough, and the source gets room for at least chunkSize
    // - 1 bytes.
    if (kept != 0 && begin_ != 0)
        buffer_[0] = buffer_[begin_];
    begin_ = 0;
    end_ = kept;
    const std::size_t got = source_ ? source_(std::span<std::uint8_t>(buffer_).subspan(kept)) : 0;
    // A source that returns 0 is not asked again. A failed read that returns 0 looks like the end
    // here, so the caller has to check the source's own error.
    if (got == 0) {
        atEnd_ = true;
        return false;
    }
    end_ += got;
    return true;
}

// Returns the stored length with the line feed, so an empty line gives 1 and, for a nonzero
// maxLength_, 0 comes only at the end. Units past maxLength_ are read and dropped up to the line
// feed, which leaves the next call at the start of a line. With maxLength_ 4, "abc" and its line
// feed fit, while "abcd" and a line feed come back as "abcd" with overlong_ set. A lone last byte
// is ignored.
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

namespace {

// The value of attribute `name`, when the line has one (even an empty one).
std::optional<std::wstring_view> findAttribute(std::wstring_view line, std::wstring_view name)
{
    // A quote opens a value and the next one closes it; keys are looked for only outside values.
    bool inValue = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == L'"') {
            inValue = !inValue;
            continue;
        }
        // A key must directly follow a space, so port does not match inside tcpport. Skipping
        // values matters too: in name="x port=" port="COM1" the text within the first value would
        // otherwise match. The first match wins.
        if (inValue || line[i] != L' ')
            continue;
        const std::wstring_view key = line.substr(i + 1);
        if (key.starts_with(name) && key.substr(name.size()).starts_with(L"=\"")) {
            const std::wstring_view rest = key.substr(name.size() + 2);
            // Without a closing quote, find gives npos and the value runs to the end of the line.
            // The view points into `line`.
            return rest.substr(0, rest.find(L'"'));
        }
    }
    return std::nullopt;
}

} // namespace

std::wstring attribute(std::wstring_view line, std::wstring_view name)
{
    return std::wstring(findAttribute(line, name).value_or(std::wstring_view()));
}

// A lenient reading: blanks, a sign and digits count and the rest is ignored, so "12x" gives 12
// and a missing attribute gives 0.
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
        // The cap at 2147483648 keeps a long run of digits from overflowing and still lets
        // "-2147483648" through exactly; "99999999999" ends as INT32_MAX.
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
    // A byte order mark at the start of the file arrives as part of the first line, so it is
    // skipped like indentation.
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
    // Connection attributes are read just for protocols 1 and 2. For another protocol the fields
    // keep their initial values, even when the line has the attributes.
    if (n.protocol == 1) {
        n.speed = parseInteger(attribute(line, L"speed"));
        n.port = attribute(line, L"port");
    } else if (n.protocol == 2) {
        n.ip = attribute(line, L"ip");
        if (const std::wstring port = attribute(line, L"tcpport"); !port.empty())
            n.tcpPort = parseInteger(port);
    }
    const auto count = [&](std::wstring_view name, std::uint32_t& into) {
        const std::wstring text = attribute(line, name);
        // Nine digits cannot reach the limit of parseInteger. Other text, such as "-1" or an empty
        // value, keeps the initial setting instead of failing the line.
        if (!text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos && text.size() <= 9)
            into = static_cast<std::uint32_t>(parseInteger(text));
    };
    count(L"asideafter", n.setAside.afterTimeouts);
    count(L"asidefor", n.setAside.seconds);
    return n;
}

namespace {

bool hasAttribute(std::wstring_view line, std::wstring_view name)
{
    return findAttribute(line, name).has_value();
}

std::optional<std::uint32_t> strictInteger(std::wstring_view text)
{
    // Nine digits give at most 999999999, so the sum below cannot overflow. Unlike in
    // parseInteger, blanks, signs and trailing text are refused.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - L'0');
    }
    return value;
}

std::optional<double> strictNumber(std::wstring_view text)
{
    // wcstod would skip a leading blank, so that is refused here. The end check below refuses
    // trailing text, as in "1.5x", and isfinite refuses "nan", "inf" and "1e999".
    if (text.empty() || isBlank(text.front()))
        return std::nullopt;
    const std::wstring copy(text);
    wchar_t* end = nullptr;
    const double value = std::wcstod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::wstring quoted(std::wstring_view text)
{
    return L"\"" + std::wstring(text) + L"\"";
}

// The value attributes of a tag line into `t`; false with t.error set when one cannot be read.
bool parseFormat(std::wstring_view line, TagLine& t)
{
    // Reading stops at the first bad attribute. The format then holds only what was read before
    // it, so t.error has to be looked at before t.format is used.
    modbus::ValueFormat& f = t.format;
    // A name that `lookup` knows, into `into`.
    const auto named = [&](std::wstring_view attributeName, std::wstring_view what, auto lookup, auto& into) {
        if (!hasAttribute(line, attributeName))
            return true;
        const std::wstring name = attribute(line, attributeName);
        const auto value = lookup(name);
        if (!value) {
            t.error = L"Unknown " + std::wstring(what) + L" " + quoted(name) + L".";
            return false;
        }
        into = *value;
        return true;
    };
    // The encoding is read first because the bit and length steps below depend on it.
    if (!named(L"encoding", L"encoding", modbus::encodingNamed, f.encoding) ||
        !named(L"order", L"word order", modbus::wordOrderNamed, f.order))
        return false;
    const auto flag = [&](std::wstring_view name, bool& into) {
        if (!hasAttribute(line, name))
            return true;
        const std::wstring text = attribute(line, name);
        if (text != L"0" && text != L"1") {
            t.error = L"The " + std::wstring(name) + L" attribute " + quoted(text) + L" is not 0 or 1.";
            return false;
        }
        into = text == L"1";
        return true;
    };
    // A number of 0 to 65535; one out of range for its use is refused where the tag is added.
    const auto integer = [&](std::wstring_view name, std::wstring_view what, std::uint32_t& into) {
        const std::wstring text = attribute(line, name);
        const auto value = strictInteger(text);
        if (!value || *value > 0xFFFF) {
            t.error = L"The " + std::wstring(what) + L" " + quoted(text) + L" is not a number of 0 to 65535.";
            return false;
        }
        into = *value;
        return true;
    };
    if (!flag(L"swap", f.byteSwap))
        return false;
    std::uint32_t number = 0;
    if (f.encoding == modbus::Encoding::bit && hasAttribute(line, L"bit")) {
        if (!integer(L"bit", L"bit", number))
            return false;
        // Narrowing 256 directly would turn it into bit 0. The cap makes it 255, so a large number
        // cannot pass for a small one.
        f.bit = static_cast<std::uint8_t>(std::min<std::uint32_t>(number, 0xFF));
    }
    if (f.encoding == modbus::Encoding::text) {
        // A text needs its length: without the attribute, `integer` gets an empty string and
        // fails. A missing bit keeps its initial value instead.
        if (!integer(L"length", L"string length", number))
            return false;
        f.length = static_cast<std::uint16_t>(number);
    }

    constexpr std::wstring_view bounds[] = {L"rawlow", L"rawhigh", L"eulow", L"euhigh"};
    std::size_t given = 0;
    for (const std::wstring_view name : bounds)
        given += hasAttribute(line, name) ? 1 : 0;
    bool clamp = false;
    if (!flag(L"clamp", clamp))
        return false;
    // Scaling is all or nothing: one bound, or clamp="1" alone, demands all four bounds. A
    // clamp="0" without bounds means no scaling.
    if (given != 0 || clamp) {
        if (given != std::size(bounds)) {
            t.error = L"The scaling needs rawlow, rawhigh, eulow and euhigh.";
            return false;
        }
        double values[std::size(bounds)];
        for (std::size_t i = 0; i < std::size(bounds); ++i) {
            const std::wstring text = attribute(line, bounds[i]);
            const auto value = strictNumber(text);
            if (!value) {
                t.error = L"The " + std::wstring(bounds[i]) + L" " + quoted(text) + L" is not a finite number.";
                return false;
            }
            values[i] = *value;
        }
        f.scaling = modbus::Scaling{values[0], values[1], values[2], values[3], clamp};
    }
    t.units = attribute(line, L"units");
    return true;
}

} // namespace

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
    // A type given in the line wins over the natural type of the format. When the format is bad,
    // the type stays as parsed, which is 0 without the attribute.
    if (parseFormat(line, t) && !hasAttribute(line, L"type"))
        t.type = modbus::naturalType(t.format);
    if (hasAttribute(line, L"write")) {
        t.toDevice = attribute(line, L"write") == L"device";
        // Any other value, an empty one included, is an error, but it does not replace an earlier
        // message from parseFormat.
        if (!t.toDevice && t.error.empty())
            t.error = L"The write attribute must be \"device\".";
    }
    return t;
}

std::wstring numberText(double value)
{
    char buffer[64];
    // Gives the shortest digits that read back as the same double, with a point as separator
    // whatever the locale, so 0.1 is written as 0.1.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::wstring(buffer, end) : std::wstring();
}

std::wstring tagLine(std::size_t depth, std::wstring_view itemId, std::int32_t type, std::int32_t objectType,
                     std::int32_t address, const modbus::ValueFormat& format, std::wstring_view units, bool toDevice)
{
    LineBuilder line(depth, L"<tag");
    line.text(L"name", itemId).number(L"type", type).number(L"register", objectType).number(L"address", address);
    if (format.encoding != modbus::Encoding::none)
        line.text(L"encoding", modbus::encodingName(format.encoding));
    if (format.order != modbus::WordOrder::highFirst)
        line.text(L"order", modbus::wordOrderName(format.order));
    if (format.byteSwap)
        line.number(L"swap", 1);
    // The bit and the length are written whenever their encoding is in use, even as 0; parseFormat
    // refuses a text without a length.
    if (format.encoding == modbus::Encoding::bit)
        line.number(L"bit", format.bit);
    if (format.encoding == modbus::Encoding::text)
        line.number(L"length", format.length);
    if (const auto& s = format.scaling) {
        line.text(L"rawlow", numberText(s->rawLow))
            .text(L"rawhigh", numberText(s->rawHigh))
            .text(L"eulow", numberText(s->euLow))
            .text(L"euhigh", numberText(s->euHigh));
        if (s->clamp)
            line.number(L"clamp", 1);
    }
    if (!units.empty())
        line.text(L"units", units);
    if (toDevice)
        line.text(L"write", L"device");
    return line.end();
}

std::wstring rtuNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::wstring_view port,
                         std::int64_t speed, std::int32_t slave, std::int32_t simulate)
{
    // parseNodeLine reads the port and speed only for protocol 1, so with another protocol they
    // would be lost on reading.
    return nodeLine(depth, itemId, protocol, slave, simulate,
                    [&](LineBuilder& line) { line.text(L"port", port).number(L"speed", speed); });
}

std::wstring tcpNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::wstring_view ip,
                         std::int32_t tcpPort, std::int32_t slave, std::int32_t simulate)
{
    return nodeLine(depth, itemId, protocol, slave, simulate, [&](LineBuilder& line) {
        line.text(L"ip", ip);
        // 502 is the standard Modbus TCP port. When it is left out, parseNodeLine keeps the
        // field's initial value.
        if (tcpPort != 502)
            line.number(L"tcpport", tcpPort);
    });
}

std::wstring plainNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::int32_t slave,
                           std::int32_t simulate)
{
    return nodeLine(depth, itemId, protocol, slave, simulate, [](LineBuilder&) {});
}

std::wstring withSetAside(std::wstring nodeLine, const modbus::SetAsideRule& rule)
{
    const modbus::SetAsideRule standard;
    std::wstring attributes;
    // Only settings that differ from the standard rule are written; on reading, a missing one
    // keeps its initial value. Each begins with the space that findAttribute looks for.
    if (rule.afterTimeouts != standard.afterTimeouts)
        attributes += L" asideafter=\"" + std::to_wstring(rule.afterTimeouts) + L"\"";
    if (rule.seconds != standard.seconds)
        attributes += L" asidefor=\"" + std::to_wstring(rule.seconds) + L"\"";
    // The last ">" closes the element, even when a value contains another one. With 30 seconds as
    // a nonstandard setting, simulate="0"> becomes simulate="0" asidefor="30">. A line without ">"
    // comes back unchanged.
    const std::size_t end = nodeLine.rfind(L'>');
    if (!attributes.empty() && end != std::wstring::npos)
        nodeLine.insert(end, attributes);
    return nodeLine;
}

std::wstring endNodeLine(std::size_t depth)
{
    return std::wstring(depth, L'\t') + L"</node>\r\n";
}

// The reverse of the decoding in LineReader::next: 0x20AC becomes the bytes 0xAC 0x20. Characters
// beyond 16 bits are surrogate pairs in a Windows wide string and pass through as two units. No
// byte order mark is added.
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
