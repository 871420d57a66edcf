/*
 * Turns dotted IPv4 text into a number in one pass, refusing anything left over.
 */
#include "ferrox/transport/tcp_address.h"

namespace ferrox::transport {

std::optional<std::uint32_t> parseIpv4(std::wstring_view text) noexcept
{
    std::uint32_t address = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != L'.')
                return std::nullopt;
            ++i;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        // Takes up to four digits so that 1234 is refused as too long, while value stays at 9999
        // or less and cannot overflow.
        while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && digits < 4) {
            value = value * 10 + static_cast<std::uint32_t>(text[i] - L'0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return std::nullopt;
        address = address << 8 | value;
    }
    if (i != text.size())
        return std::nullopt;
    return address;
}

} // namespace ferrox::transport
