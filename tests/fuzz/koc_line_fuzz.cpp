// .koc files of any bytes read line by line, and every line that parses written back and read
// again.
//
// Input: a byte that picks the piece sizes a file delivers and the depth lines are written at,
// then the file's bytes.

#include "ferrox/config/koc_line.h"

#include "fuzz_check.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace ferrox::config::koc;

namespace {

// The lines of `bytes` as the format defines them: UTF-16LE units, CR dropped, each line up to
// and including its LF, at most maxLineLength units kept of it.
std::vector<std::wstring> expectedLines(std::span<const std::uint8_t> bytes)
{
    std::vector<std::wstring> lines;
    std::wstring line;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == L'\r')
            continue;
        if (line.size() < maxLineLength)
            line.push_back(unit);
        if (unit == L'\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::vector<std::wstring> readAll(LineReader& reader)
{
    std::vector<std::wstring> lines;
    std::wstring line;
    while (reader.next(line) != 0) {
        FX_FUZZ_CHECK(!line.empty() && line.size() <= maxLineLength);
        lines.push_back(line);
    }
    FX_FUZZ_CHECK(line.empty());
    return lines;
}

std::vector<std::uint8_t> bytesOf(std::wstring_view text)
{
    std::vector<std::uint8_t> out;
    appendUtf16le(out, text);
    return out;
}

// A written line reads back as itself (less its CR) when it fits the line length and holds no
// line end of its own (a value that ran to the end of an unterminated line).
void checkReadsBack(const std::wstring& written)
{
    FX_FUZZ_CHECK(written.size() >= 2 && written.ends_with(L"\r\n"));
    const std::wstring expected = written.substr(0, written.size() - 2) + L"\n";
    if (expected.size() > maxLineLength || expected.find_first_of(L"\r\n") != expected.size() - 1)
        return;
    const auto bytes = bytesOf(written);
    LineReader reader{std::span<const std::uint8_t>(bytes)};
    const auto lines = readAll(reader);
    FX_FUZZ_CHECK(lines.size() == 1 && lines[0] == expected);
}

bool sameNode(const NodeLine& a, const NodeLine& b)
{
    return a.name == b.name && a.protocol == b.protocol && a.port == b.port && a.speed == b.speed && a.ip == b.ip &&
           a.slave == b.slave && a.simulate == b.simulate;
}

void checkNode(std::wstring_view line, std::size_t depth)
{
    const NodeLine n = parseNodeLine(line);
    FX_FUZZ_CHECK(n.name.find(L'.') == std::wstring::npos);
    const std::wstring itemId = L"Line2." + n.name;
    std::wstring written;
    NodeLine expected = n;
    if (n.protocol == 1) {
        written = rtuNodeLine(depth, itemId, n.protocol, n.port, n.speed, n.slave, n.simulate);
    } else if (n.protocol == 2) {
        written = tcpNodeLine(depth, itemId, n.protocol, n.ip, n.slave, n.simulate);
    } else {
        written = plainNodeLine(depth, itemId, n.protocol, n.slave, n.simulate);
        expected.port.clear();
        expected.speed = 0;
        expected.ip.clear();
    }
    FX_FUZZ_CHECK(elementOf(written) == Element::node);
    if (!sameNode(parseNodeLine(written), expected)) {
        std::fprintf(stderr, "node line read back differently: %ls", written.c_str());
        FX_FUZZ_CHECK(false);
    }
    checkReadsBack(written);
}

void checkTag(std::wstring_view line, std::size_t depth)
{
    const TagLine t = parseTagLine(line);
    FX_FUZZ_CHECK(t.name.find(L'.') == std::wstring::npos);
    // Value attributes that cannot be read are not written.
    const bool formatRead = t.error.empty();
    const std::wstring written = tagLine(depth, L"Line2.Sub." + t.name, t.type, t.objectType, t.address,
                                         formatRead ? t.format : ferrox::modbus::ValueFormat{},
                                         formatRead ? t.units : std::wstring());
    FX_FUZZ_CHECK(elementOf(written) == Element::tag);
    const TagLine back = parseTagLine(written);
    // Value, lifetime and quality are never written.
    if (!(back.name == t.name && back.type == t.type && back.objectType == t.objectType && back.address == t.address &&
          back.value.empty() && back.lifetime == 0 && back.quality == 0 && back.error.empty() &&
          (!formatRead || (back.format == t.format && back.units == t.units)))) {
        std::fprintf(stderr, "tag line read back differently: %ls", written.c_str());
        FX_FUZZ_CHECK(false);
    }
    checkReadsBack(written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A few lines, a long one among them: longer files only run slower.
    if (size < 1 || size > 1 + 1200)
        return 0;
    const std::uint8_t control = data[0];
    // Exactly the file's bytes, so that a read past them is an overflow.
    const std::size_t n = size - 1;
    const auto file = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(n, 1));
    if (n)
        std::memcpy(file.get(), data + 1, n);
    const std::span<const std::uint8_t> bytes(file.get(), n);

    // Read whole, and as a file that gives its bytes in pieces of 1 to 16 bytes, odd ones too.
    LineReader whole(bytes);
    const auto lines = readAll(whole);
    FX_FUZZ_CHECK(lines == expectedLines(bytes));
    std::size_t at = 0;
    std::size_t step = 0;
    LineReader pieces([&](std::span<std::uint8_t> out) {
        const std::size_t piece = 1 + ((control + 7 * step++) % 16);
        const std::size_t k = std::min({piece, out.size(), n - at});
        std::memcpy(out.data(), bytes.data() + at, k);
        at += k;
        return k;
    });
    FX_FUZZ_CHECK(readAll(pieces) == lines);

    const std::size_t depth = control % 4;
    for (const std::wstring& line : lines) {
        switch (elementOf(line)) {
        case Element::node:
            checkNode(line, depth);
            break;
        case Element::tag:
            checkTag(line, depth);
            break;
        case Element::endNode:
            FX_FUZZ_CHECK(elementOf(endNodeLine(depth)) == Element::endNode);
            break;
        case Element::none:
            break;
        }
        (void)parseFloating(attribute(line, L"value"));
    }

    // Every number the writer writes reads back.
    if (n >= 4) {
        std::int32_t v;
        std::memcpy(&v, bytes.data(), 4);
        FX_FUZZ_CHECK(parseInteger(std::to_wstring(v)) == v);
        // Out of range, written with blanks before and a sign: the nearest limit.
        const std::int64_t large = std::int64_t{v} * 1000;
        FX_FUZZ_CHECK(parseInteger((large < 0 ? L" \t" : L" \t+") + std::to_wstring(large)) ==
                      std::clamp<std::int64_t>(large, INT32_MIN, INT32_MAX));
    }
    return 0;
}
