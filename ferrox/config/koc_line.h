#pragma once
// The .koc line format: UTF-16LE lines, one element each, indented by TABs. Pure C++, so that
// it also builds natively.
//
//   <node name="ID" protocol="1" port="COM3" speed="9600" slave="1" simulate="0">
//   <node name="ID" protocol="2" ip="TEXT" slave="1" simulate="0">        (TCP port 502)
//   <node name="ID" protocol="2" ip="TEXT" tcpport="1502" slave="1" simulate="0">
//   <node name="ID" protocol="0" slave="0" simulate="0">
//   <tag name="ID" type="4" register="3" address="0">
//   <tag name="ID" type="5" register="3" address="0" encoding="float32" order="low" swap="1"
//        rawlow="0" rawhigh="1000" eulow="0" euhigh="10" clamp="1" units="bar">
//   <tag name="ID" type="4" register="3" address="0" write="device">
//   <node ... simulate="0" asideafter="5" asidefor="30">   (set aside after 5 time-outs for 30 s)
//   </node>
// A tag's value attributes (encoding to units) are written only where they differ from the
// default, so a tag without them has the line it always had; so is write="device", the mark of a
// tag whose client writes go to the device.

#include "ferrox/modbus/link_statistics.h"
#include "ferrox/modbus/register_value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrox::config::koc {

// Past any line Ferrox writes (an item id of 256 levels of 32,767-character names), short of
// what would exhaust memory.
inline constexpr std::size_t maxLineLength = std::size_t{1} << 24;

// Splits a byte stream into lines of UTF-16LE code units.
class LineReader {
public:
    // Fills the span from the front and gives the number of bytes, 0 at the end of the file.
    using Source = std::function<std::size_t(std::span<std::uint8_t>)>;

    explicit LineReader(Source source, std::size_t maxLength = maxLineLength);
    explicit LineReader(std::span<const std::uint8_t> bytes, std::size_t maxLength = maxLineLength);

    // The next line: its code units up to and including LF, CR dropped wherever it stands.
    // Gives the number of units; 0 at the end of the file. A last odd byte is no code unit. Of
    // a line longer than `maxLength` the first `maxLength` units are given, the rest skipped,
    // and overlong() tells so: such a line cannot be taken for what it says.
    std::size_t next(std::wstring& line);
    bool overlong() const noexcept { return overlong_; }
    std::size_t maxLength() const noexcept { return maxLength_; }

private:
    bool fill();

    Source source_;
    std::size_t maxLength_;
    bool overlong_ = false;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
};

// The text of attribute `name`: what follows the first ` name="` outside quoted values up to the
// next double quote (or the end of the line); empty when the line has no such attribute.
std::wstring attribute(std::wstring_view line, std::wstring_view name);

// Like wcstol in base 10: blanks skipped, an optional sign, the digits up to the first other
// character; 0 without digits; out of range gives the nearest limit.
std::int32_t parseInteger(std::wstring_view text);
// Like wcstod: 0 without a number.
double parseFloating(std::wstring_view text);

// What follows the last "." of a name (the whole name without one).
std::wstring_view lastSegment(std::wstring_view name);

enum class Element { none, node, endNode, tag };
// The element a line holds, judged by its start after indentation (TABs, blanks, a byte-order
// mark), so that a name containing a marker does not count.
Element elementOf(std::wstring_view line);

struct NodeLine {
    std::wstring name; // last segment only
    std::int32_t protocol = 0;
    std::wstring port;
    std::int32_t speed = 0;
    std::wstring ip;
    std::int32_t tcpPort = 502; // the tcpport attribute; 502 without one
    std::int32_t slave = 0;
    bool simulate = false;
    // asideafter and asidefor; the default for one that is missing or not a number from 0 up.
    modbus::SetAsideRule setAside;
};
NodeLine parseNodeLine(std::wstring_view line);

struct TagLine {
    std::wstring name; // last segment only
    std::uint16_t type = 0;
    std::wstring value; // the value attribute's text, read by type where the tag is added
    std::int32_t lifetime = 0;
    std::int32_t address = 0;
    std::int32_t objectType = 0; // the register attribute
    std::int32_t quality = 0;
    modbus::ValueFormat format;
    std::wstring units;
    bool toDevice = false; // write="device"
    // Why the value attributes cannot be read (an unknown name, a number that is none); empty
    // when they can.
    std::wstring error;
};
// Without a type attribute, a tag with value attributes takes the type of its format
// (modbus::naturalType).
TagLine parseTagLine(std::wstring_view line);

// The lines as written, CR LF included.
std::wstring tagLine(std::size_t depth, std::wstring_view itemId, std::int32_t type, std::int32_t objectType,
                     std::int32_t address, const modbus::ValueFormat& format = {}, std::wstring_view units = {},
                     bool toDevice = false);
// A number as the value attributes hold it: the shortest text that reads back as the same double.
std::wstring numberText(double value);
std::wstring rtuNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::wstring_view port,
                         std::int64_t speed, std::int32_t slave, std::int32_t simulate);
// tcpport is written only when it is not 502.
std::wstring tcpNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::wstring_view ip,
                         std::int32_t tcpPort, std::int32_t slave, std::int32_t simulate);
std::wstring plainNodeLine(std::size_t depth, std::wstring_view itemId, std::int32_t protocol, std::int32_t slave,
                           std::int32_t simulate);
std::wstring endNodeLine(std::size_t depth);
// A node line with the set-aside rule's attributes, each only where it differs from the default,
// so that a node of the default rule has the line it always had.
std::wstring withSetAside(std::wstring nodeLine, const modbus::SetAsideRule& rule);

// Appends the text as UTF-16LE code units, two bytes each.
void appendUtf16le(std::vector<std::uint8_t>& out, std::wstring_view text);

} // namespace ferrox::config::koc
