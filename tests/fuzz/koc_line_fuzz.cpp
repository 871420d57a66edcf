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

struct Lines {
    std::vector<std::wstring> lines;
    std::vector<bool> overlong;
    bool operator==(const Lines&) const = default;
};

// The lines of `bytes` as the format defines them: UTF-16LE units, CR dropped, each line up to
// and including its LF; of a line longer than `bound` its first `bound` units, marked.
Lines expectedLines(std::span<const std::uint8_t> bytes, std::size_t bound)
{
    Lines out;
    std::wstring line;
    bool cut = false;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == L'\r')
            continue;
        if (line.size() < bound)
            line.push_back(unit);
        else
            cut = true;
        if (unit == L'\n') {
            out.lines.push_back(line);
            out.overlong.push_back(cut);
            line.clear();
            cut = false;
        }
    }
    if (!line.empty()) {
        out.lines.push_back(line);
        out.overlong.push_back(cut);
    }
    return out;
}

Lines readAll(LineReader& reader)
{
    Lines out;
    std::wstring line;
    while (reader.next(line) != 0) {
        FX_FUZZ_CHECK(!line.empty() && line.size() <= reader.maxLength());
        out.lines.push_back(line);
        out.overlong.push_back(reader.overlong());
    }
    FX_FUZZ_CHECK(line.empty());
    return out;
}

std::vector<std::uint8_t> bytesOf(std::wstring_view text)
{
    std::vector<std::uint8_t> out;
    appendUtf16le(out, text);
    return out;
}

// A written line reads back whole as itself (less its CR), however long, when it holds no line
// end of its own (a value that ran to the end of an unterminated line).
void checkReadsBack(const std::wstring& written)
{
    FX_FUZZ_CHECK(written.size() >= 2 && written.ends_with(L"\r\n"));
    const std::wstring expected = written.substr(0, written.size() - 2) + L"\n";
    if (expected.find_first_of(L"\r\n") != expected.size() - 1)
        return;
    const auto bytes = bytesOf(written);
    LineReader reader{std::span<const std::uint8_t>(bytes)};
    const auto read = readAll(reader);
    FX_FUZZ_CHECK(read.lines.size() == 1 && read.lines[0] == expected && !read.overlong[0]);
}

bool sameNode(const NodeLine& a, const NodeLine& b)
{
    return a.name == b.name && a.protocol == b.protocol && a.port == b.port && a.speed == b.speed && a.ip == b.ip &&
           a.tcpPort == b.tcpPort && a.slave == b.slave && a.simulate == b.simulate && a.setAside == b.setAside;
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
        written = tcpNodeLine(depth, itemId, n.protocol, n.ip, n.tcpPort, n.slave, n.simulate);
    } else {
        written = plainNodeLine(depth, itemId, n.protocol, n.slave, n.simulate);
        expected.port.clear();
        expected.speed = 0;
        expected.ip.clear();
    }
    written = withSetAside(written, n.setAside);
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

    // Read whole, and as a file that gives its bytes in pieces of 1 to 16 bytes, odd ones too;
    // with the format's bound and with a small one that the input's lines can pass.
    const std::size_t smallBound = 1 + control % 64;
    LineReader whole(bytes);
    const Lines read = readAll(whole);
    FX_FUZZ_CHECK(read == expectedLines(bytes, maxLineLength));
    for (const std::size_t bound : {maxLineLength, smallBound}) {
        std::size_t at = 0;
        std::size_t step = 0;
        LineReader pieces(
            [&](std::span<std::uint8_t> out) {
                const std::size_t piece = 1 + ((control + 7 * step++) % 16);
                const std::size_t k = std::min({piece, out.size(), n - at});
                std::memcpy(out.data(), bytes.data() + at, k);
                at += k;
                return k;
            },
            bound);
        FX_FUZZ_CHECK(readAll(pieces) == expectedLines(bytes, bound));
    }
    const std::vector<std::wstring>& lines = read.lines;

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
