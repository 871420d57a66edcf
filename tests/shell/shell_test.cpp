/*
 * Checks the texts and sizes that Ferrox's window shows, by calling the functions that make them,
 * with no window or device. Most cases are tables of an input and the exact text expected, so a
 * change of wording or number format fails here first. The monitor's texts are looked up by item
 * id in the process-wide address space, which is why those tests first fill it with leaves; the
 * other tests pass their input directly.
 */
#include <gtest/gtest.h>

#include <climits>

#include "ferrox/shell/dialog_text.h"
#include "ferrox/shell/ferrox_dlg.h"
#include "ferrox/shell/monitor_text.h"
#include "ferrox/shell/statistics_text.h"
#include "fxl/opc/address_space/address_space.h"

namespace {

using fxl::opc::address_space::AddressSpace;

TEST(MainLayout, aClientAreaOf766PixelsGivesTheFourColumnWidths)
{
    const ferrox::MainLayout l = ferrox::mainLayout(766, 464);
    EXPECT_EQ(std::vector<int>(l.columnWidths, l.columnWidths + 4), (std::vector<int>{153, 96, 80, 80}));
}

TEST(StatisticsTexts, qualitiesByNameAndNumber)
{
    // The sub-status is named together with the main quality: 0x18 is 24, "comm failure" under
    // Bad, while 0xD8 is 192 + 24 and reads "local override" under Good. A value without a
    // sub-status gets the plain name. The number in brackets is the full value, limit bits
    // included.
    const struct {
        std::uint16_t quality;
        const wchar_t* text;
    } cases[] = {
        {192, L"Good (192)"},
        {0, L"Bad (0)"},
        {0x18, L"Bad, comm failure (24)"},
        {0x0C, L"Bad, device failure (12)"},
        {0x04, L"Bad, configuration error (4)"},
        {64, L"Uncertain (64)"},
        {0x44, L"Uncertain, last usable value (68)"},
        {0xD8, L"Good, local override (216)"},
        {0x1B, L"Bad, comm failure (27)"}, // limit bits do not hide the sub-status
    };
    for (const auto& c : cases)
        EXPECT_EQ(ferrox::qualityName(c.quality), c.text) << c.quality;
}

TEST(StatisticsTexts, aNodesRowsNameOnlyTheExceptionCodesThatCame)
{
    ferrox::modbus::LinkStatisticsSnapshot s;
    s.requests = 7;
    s.good = 4;
    s.exceptionsByCode[2] = 2;
    // Slot 0 collects the codes without a slot of their own. The total row adds up the slots, 2 +
    // 1 = 3, and slot 0 appears as "other codes".
    s.exceptionsByCode[0] = 1;
    s.lastError = L"Exception 2 (illegal data address)";
    s.maxResponse = std::chrono::microseconds(12345);
    // The function stands in for the formatting of time, so the "at T" in the last error does not
    // depend on clock or time zone. The flag true marks the node as set aside.
    const auto rows = ferrox::statisticsRows(s, true, [](auto) { return std::wstring(L"T"); }, L"C:\\p\\x.log");
    std::vector<std::wstring> texts;
    for (const auto& r : rows)
        texts.push_back(r.name + L"=" + r.value);
    const std::vector<std::wstring> expected{
        L"Requests=7", L"Good replies=4", L"Time-outs=0", L"Bad frames: CRC=0", L"Bad frames: length=0",
        L"Bad frames: unit or function=0", L"Bad frames: other transaction=0", L"Exception replies=3",
        L"Exception 2 (illegal data address)=2", L"Exception, other codes=1", L"Late bytes thrown away=0",
        L"Reopen attempts=0", L"Last error=Exception 2 (illegal data address) at T", L"Response time, last=0.000 ms",
        L"Response time, mean=0.000 ms", L"Response time, maximum=12.345 ms", L"State=set aside (not answering)",
        L"Frame log=C:\\p\\x.log"};
    EXPECT_EQ(texts, expected);
    // With no log path given, the last row, the frame log, reads "off".
    EXPECT_EQ(ferrox::statisticsRows({}, false, [](auto) { return std::wstring(); }).back().value, L"off");
}

TEST(DialogNumbers, readAsTheOperatorTypedThem)
{
    struct Case {
        const wchar_t* text;
        int value;
    };
    // Leading blanks and a sign are accepted and reading stops at the first other character, so "
    // -12x" gives -12. Text without digits gives 0, and numbers beyond the range of int stop at
    // its ends.
    for (const Case& c : {Case{L"4800", 4800}, Case{L"  -12x", -12}, Case{L"+7", 7}, Case{L"", 0}, Case{L"abc", 0},
                          Case{L"99999999999", INT_MAX}, Case{L"-99999999999", INT_MIN}})
        EXPECT_EQ(ferrox::decimalValue(c.text), c.value) << testing::PrintToString(std::wstring(c.text));
}

TEST(NodeSettings, nameEachProtocolsSettingsAndThePortsState)
{
    struct Case {
        ferrox::NodeSettingsView node;
        const wchar_t* text;
    };
    // The protocol numbers here are not the indices of the dialog's list: 1 is Modbus RTU, 2
    // Modbus TCP and 0 none. The two flags at the end, false when left out, add "simulated" and
    // "port not available".
    const Case cases[] = {
        {{L"Pump1", 1, L"COM7", 19200, {}, 0, 17}, L"Pump1: Modbus RTU, COM7, 19200 baud, slave 17"},
        {{L"A.B", 1, L"COM250", 9600, {}, 0, 1, true, true},
         L"A.B: Modbus RTU, COM250, 9600 baud, slave 1, simulated, port not available"},
        {{L"Meter", 2, {}, 0, L"10.0.0.5", 1502, 3}, L"Meter: Modbus TCP, 10.0.0.5:1502, unit 3"},
        {{L"Line", 0, {}, 0, {}, 0, 0, true}, L"Line: no protocol, simulated"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ferrox::nodeSettingsText(c.node), c.text);
}

class MonitorTexts : public testing::Test {
protected:
    // Runs once for the suite, as the address space is a singleton. Its leaves stay from one test
    // to the next, so an id should be used once.
    static void SetUpTestSuite() { AddressSpace::getInstance().finalConstruct(L"."); }

    // A leaf `id` holding `value` at `quality`.
    static void leaf(const wchar_t* id, VARIANT value, std::uint16_t quality)
    {
        // The VARIANT arrives as a shallow copy, and clearing it at the end also frees a string
        // the caller's variable still points to. The caller must therefore set a new type and
        // value before using that variable again.
        auto& space = AddressSpace::getInstance();
        if (!space.isExistBranch(L"M"))
            space.addBranch(L"M");
        auto tag = space.addLeaf(id);
        tag->setValue(value);
        tag->setQuality(quality);
        ::VariantClear(&value);
    }
};

TEST_F(MonitorTexts, showTheValueOnlyWhenItIsGood)
{
    VARIANT v;
    struct Case {
        const wchar_t* id;
        VARTYPE type;
        std::uint16_t quality;
        const wchar_t* type_;
        const wchar_t* shown;
    };
    v.vt = VT_R4;
    v.fltVal = 1.5f;
    leaf(L"M.F", v, 192);
    v.vt = VT_R8;
    v.dblVal = -2.25;
    leaf(L"M.D", v, 192);
    v.vt = VT_I4;
    v.lVal = -42;
    leaf(L"M.L", v, 64);
    v.vt = VT_I1;
    v.cVal = static_cast<CHAR>(-5);
    leaf(L"M.B", v, 192);
    v.vt = VT_BSTR;
    // The string is freed inside leaf; the tag's own text is checked at the end of the test.
    v.bstrVal = ::SysAllocString(L"text");
    leaf(L"M.S", v, 0);
    v.vt = VT_UI2;
    v.uiVal = 3;
    leaf(L"M.U", v, 192);
    // A failed read keeps the value with a bad quality that says why: an exception reply, a
    // time-out; a good quality with a substatus still shows the value.
    v.vt = VT_I4;
    v.lVal = 7;
    leaf(L"M.E", v, 0x0C);
    leaf(L"M.T", v, 0x18);
    leaf(L"M.O", v, 0xD8);
    leaf(L"M.W", v, 0x54);

    v.vt = VT_I8;
    // This is 2^40 + 5, so a value cut to 32 bits would show as 5.
    v.llVal = 1099511627781;
    leaf(L"M.I8", v, 192);
    v.vt = VT_BOOL;
    // VARIANT_TRUE is -1 as a number, yet the monitor shows 1.
    v.boolVal = VARIANT_TRUE;
    leaf(L"M.On", v, 192);
    v.vt = VT_R8;
    v.dblVal = 12.5;
    leaf(L"M.Bar", v, 192);
    AddressSpace::getInstance().getLeaf(L"M.Bar")->setEngineeringUnits({L"bar", true, 0, 16});
    v.vt = VT_DATE;
    v.date = 45000;
    leaf(L"M.Date", v, 192);

    // Three rows are special: M.none was not added and reads as Bad with no type, M.Date is good
    // but its type has neither name nor text, and M.Bar has its unit after the value.
    for (const Case& c : {Case{L"M.F", VT_R4, 192, L"Float", L"1.500000"}, Case{L"M.D", VT_R8, 192, L"Double", L"-2.250000"},
                          Case{L"M.L", VT_I4, 64, L"Long", L"Uncertain"}, Case{L"M.B", VT_I1, 192, L"Byte", L"-5"},
                          Case{L"M.S", VT_BSTR, 0, L"String", L"Bad"}, Case{L"M.U", VT_UI2, 192, L"Word", L"3"},
                          Case{L"M.I8", VT_I8, 192, L"LLong", L"1099511627781"},
                          Case{L"M.On", VT_BOOL, 192, L"Boolean", L"1"},
                          Case{L"M.Bar", VT_R8, 192, L"Double", L"12.500000 bar"},
                          Case{L"M.Date", VT_DATE, 192, L"", L""},
                          Case{L"M.none", VT_EMPTY, 0, L"", L"Bad"}, Case{L"M.E", VT_I4, 0x0C, L"Long", L"Bad"},
                          Case{L"M.T", VT_I4, 0x18, L"Long", L"Bad"}, Case{L"M.O", VT_I4, 0xD8, L"Long", L"7"},
                          Case{L"M.W", VT_I4, 0x54, L"Long", L"Uncertain"}}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.id)));
        EXPECT_EQ(ferrox::typeText(c.id), c.type_);
        EXPECT_EQ(ferrox::monitorValueText(c.id), c.shown);
    }
    // Unlike monitorValueText, valueText ignores the quality: M.L shows "Uncertain" in the monitor
    // but still gives its -42 here.
    EXPECT_EQ(ferrox::valueText(L"M.L"), L"-42");
    EXPECT_EQ(ferrox::valueText(L"M.S"), L"text");
    EXPECT_EQ(ferrox::qualityText(L"M.F"), L"Good");
    EXPECT_EQ(ferrox::shortName(L"M.F"), L"F");
    EXPECT_EQ(ferrox::shortName(L"Top"), L"Top");
}

} // namespace
